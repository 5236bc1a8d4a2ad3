"""Sparse-output training against a dense softmax in PyTorch, on the same
generated data in the same run.

The task: 100,000 sparse features (16 per sample) -> 128 ReLU -> 100,000-way
softmax, Adam lr 0.001, batches of 512. 5,120 classes are drawn; each has 12
characteristic features, and every sample of a class carries those 12 plus 4
random ones. The training set holds 4 samples per class (40 batches), the
held-out set one more sample per class with other random features.

- velmora: the C++ program `sparse_softmax_bench` (output layer at sparsity
  0.005, so 500 active neurons per sample). Build it first:
      cmake -S . -B build -DVELMORA_BUILD_BENCH=ON
      cmake --build build --target sparse_softmax_bench
- PyTorch: EmbeddingBag(100000, 128, mode="sum") with the feature values as
  per-sample weights, a bias, ReLU, Linear(128, 100000), cross-entropy, Adam:
  by default, fused (Adam(fused=True)), and fused with the forward pass and
  loss under torch.compile. Only for this benchmark; neither the build nor
  the tests need it:
      pip install torch   (a CPU wheel)
  When it is missing its columns are skipped.

Printed: samples/s of one epoch at 1 and at all threads for each (rounds
alternate between them; medians), velmora's ratio to the fastest PyTorch, velmora's time split
(neuron-index queries, rest of forward, backward, optimizer update, index
rebuilds), and held-out precision@1 after every epoch: PyTorch (fused Adam), velmora over
all classes (full width) and velmora's sparse inference.

    python3 bench/sparse_softmax_bench.py [--rounds 3] [--epochs 10] [--skip-quality]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

FEATURES = 100_000
CLASSES = 100_000
HIDDEN = 128
PER_SAMPLE = 16
CHARACTERISTIC = 12
USED_CLASSES = 5_120
TRAIN_PER_CLASS = 4
BATCH = 512
LEARNING_RATE = 0.001

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = pathlib.Path(os.environ.get("VELMORA_BENCH_DIR", ROOT / "build" / "bench")) / (
    "sparse_softmax_bench"
)


def make_data(directory):
    rng = np.random.default_rng(7)
    classes = rng.choice(CLASSES, USED_CLASSES, replace=False).astype(np.uint32)
    characteristic = rng.integers(0, FEATURES, (USED_CLASSES, CHARACTERISTIC), dtype=np.uint32)

    def samples(per_class):
        which = np.repeat(np.arange(USED_CLASSES), per_class)
        rng.shuffle(which)
        noise = rng.integers(0, FEATURES, (len(which), PER_SAMPLE - CHARACTERISTIC),
                             dtype=np.uint32)
        ids = np.concatenate([characteristic[which], noise], axis=1)
        return np.ascontiguousarray(ids, dtype=np.uint32), classes[which].astype(np.uint32)

    data = {"train": samples(TRAIN_PER_CLASS), "test": samples(1)}
    for name, (ids, labels) in data.items():
        ids.tofile(os.path.join(directory, f"{name}_ids.u32"))
        labels.tofile(os.path.join(directory, f"{name}_labels.u32"))
    return data


def run_velmora(directory, mode, threads, *extra):
    out = subprocess.run([str(PROGRAM), directory, mode, str(threads), *map(str, extra)],
                         check=True, capture_output=True, text=True).stdout
    return out


def parse_keys(text):
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        values[key] = float(value)
    return values


def load_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        print("PyTorch is not installed (pip install torch): its columns are skipped.")
        return None
    import torch
    return torch


# The PyTorch variants timed: "default" is Adam as constructed by default
# (the for-each implementation), "fused" Adam(fused=True), one kernel over
# all parameters, and "compiled" the fused Adam with the forward pass and
# loss under torch.compile (its first steps, which compile, are not timed).
VARIANTS = ("default", "fused", "compiled")


class TorchNet:
    def __init__(self, torch, variant="fused"):
        self.torch = torch
        torch.manual_seed(42)
        nn = torch.nn
        self.embedding = nn.EmbeddingBag(FEATURES, HIDDEN, mode="sum")
        self.bias = nn.Parameter(torch.zeros(HIDDEN))
        self.output = nn.Linear(HIDDEN, CLASSES)
        params = list(self.embedding.parameters()) + [self.bias] + list(self.output.parameters())
        self.optimizer = torch.optim.Adam(params, lr=LEARNING_RATE,
                                          fused=True if variant != "default" else None)
        self.loss = self.eager_loss
        if variant == "compiled":
            self.loss = torch.compile(self.eager_loss)

    def logits(self, ids):
        torch = self.torch
        weights = torch.ones(ids.shape, dtype=torch.float32)
        hidden = self.embedding(ids, per_sample_weights=weights) + self.bias
        return self.output(torch.relu(hidden))

    def eager_loss(self, ids, labels):
        return self.torch.nn.functional.cross_entropy(self.logits(ids), labels)

    def step(self, ids, labels):
        loss = self.loss(ids, labels)
        self.optimizer.zero_grad(set_to_none=True)
        loss.backward()
        self.optimizer.step()

    def precision(self, ids, labels):
        torch = self.torch
        hits = 0
        with torch.no_grad():
            for first in range(0, len(labels), BATCH):
                predicted = self.logits(ids[first:first + BATCH]).argmax(dim=1)
                hits += int((predicted == labels[first:first + BATCH]).sum())
        return hits / len(labels)


def torch_batches(torch, ids, labels):
    return [(torch.from_numpy(ids[f:f + BATCH].astype(np.int64)),
             torch.from_numpy(labels[f:f + BATCH].astype(np.int64)))
            for f in range(0, len(labels), BATCH)]


def torch_speed(torch, batches, threads, variant):
    torch.set_num_threads(threads)
    net = TorchNet(torch, variant)
    for warm_up in batches[:3 if variant == "compiled" else 1]:
        net.step(*warm_up)
    start = time.perf_counter()
    for ids, labels in batches:
        net.step(ids, labels)
    return len(batches) * BATCH / (time.perf_counter() - start)


def torch_quality(torch, batches, test_ids, test_labels, epochs, threads):
    torch.set_num_threads(threads)
    net = TorchNet(torch, "fused")
    scores = []
    for _ in range(epochs):
        for ids, labels in batches:
            net.step(ids, labels)
        scores.append(net.precision(test_ids, test_labels))
    return scores


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--skip-quality", action="store_true")
    args = parser.parse_args()
    all_threads = os.cpu_count() or 1

    if not PROGRAM.exists():
        print(f"{PROGRAM} is missing: build it with -DVELMORA_BUILD_BENCH=ON "
              "(target sparse_softmax_bench); velmora's columns are skipped.")
    torch = load_torch()
    with tempfile.TemporaryDirectory() as directory:
        data = make_data(directory)
        train_ids, train_labels = data["train"]
        test_ids, test_labels = data["test"]
        batches = torch_batches(torch, train_ids, train_labels) if torch else None

        print(f"{FEATURES} features ({PER_SAMPLE} per sample) -> {HIDDEN} ReLU -> {CLASSES}-way "
              f"softmax; batch {BATCH}, {len(train_labels) // BATCH} batches per epoch")
        speeds = {}
        splits = {}
        tools = (["velmora"] if PROGRAM.exists() else []) + (list(VARIANTS) if torch else [])
        for round_index in range(args.rounds):
            shift = round_index % max(len(tools), 1)
            for tool in tools[shift:] + tools[:shift]:
                for threads in (1, all_threads):
                    if tool == "velmora":
                        values = parse_keys(run_velmora(directory, "speed", threads))
                        speeds.setdefault(("velmora", threads), []).append(
                            values["samples_per_second"])
                        splits.setdefault(threads, []).append(values)
                    else:
                        speeds.setdefault((tool, threads), []).append(
                            torch_speed(torch, batches, threads, tool))
            print(f"  round {round_index + 1}: " + ", ".join(
                f"{name} {threads}t {runs[-1]:.0f}" for (name, threads), runs in
                sorted(speeds.items())))
            sys.stdout.flush()

        print("\nsamples/s, medians of alternating rounds; the ratio is velmora's against "
              "the fastest PyTorch variant")
        names = {"default": "PyTorch Adam", "fused": "PyTorch fused Adam",
                 "compiled": "PyTorch compiled + fused Adam"}
        print(f"| threads | velmora | {' | '.join(names[v] for v in VARIANTS)} | ratio |")
        print("|---|---|" + "---|" * len(VARIANTS) + "---|")
        for threads in (1, all_threads):
            medians = {tool: statistics.median(runs) for (tool, count), runs in speeds.items()
                       if count == threads}
            ours = medians.get("velmora", float("nan"))
            best = max((medians[v] for v in VARIANTS if v in medians), default=float("nan"))
            print(f"| {threads} | {ours:,.0f} | "
                  + " | ".join(f"{medians.get(v, float('nan')):,.0f}" for v in VARIANTS)
                  + f" | {ours / best:.2f}x |")

        if splits:
            print("\nvelmora time split per epoch (seconds, medians)")
            keys = ["query", "forward", "backward", "update", "rebuild", "total"]
            print(f"{'threads':>8} " + " ".join(f"{k:>9}" for k in keys))
            for threads, runs in sorted(splits.items()):
                print(f"{threads:>8} " + " ".join(
                    f"{statistics.median(r['seconds_' + k] for r in runs):>9.3f}" for k in keys))

        if args.skip_quality:
            return
        print(f"\nheld-out precision@1 per epoch ({len(test_labels)} samples, all "
              f"{CLASSES} classes), {all_threads} threads")
        ours = []
        if PROGRAM.exists():
            for line in run_velmora(directory, "quality", all_threads, args.epochs).splitlines():
                fields = line.split()
                ours.append((float(fields[3]), float(fields[5]), float(fields[7])))
        theirs = []
        if torch:
            test_t = torch.from_numpy(test_ids.astype(np.int64))
            labels_t = torch.from_numpy(test_labels.astype(np.int64))
            theirs = torch_quality(torch, batches, test_t, labels_t, args.epochs, all_threads)
        print(f"{'epoch':>6} {'PyTorch':>8} {'full':>8} {'sparse':>8} {'label in active':>16}")
        for epoch in range(args.epochs):
            t = f"{theirs[epoch]:.3f}" if epoch < len(theirs) else "-"
            if epoch < len(ours):
                full, sparse, among = ours[epoch]
                print(f"{epoch + 1:>6} {t:>8} {full:>8.3f} {sparse:>8.3f} {among:>16.3f}")
            else:
                print(f"{epoch + 1:>6} {t:>8} {'-':>8} {'-':>8} {'-':>16}")


if __name__ == "__main__":
    main()
