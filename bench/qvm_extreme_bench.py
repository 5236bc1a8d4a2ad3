"""Extreme classification: kesh.QuorumVectorModel with MACH output buckets
against a dense PyTorch softmax of the same width, in the same run.

Corpus: the Debian package index (`apt-cache dumpavail`, kept by apt on
every Debian system; nothing is downloaded). Every package whose one-line
description has at least MIN_WORDS words is one label (packages with the
same description count once); it trains on its name with its description
and on the first half of the description, and is queried by the second
half of its description. The first LABELS such packages (sorted by name)
are kept.

Printed: training time and precision@1 of the queries for both, and the
ratios: medians of ROUNDS rounds that alternate between the two. The
PyTorch model hashes the same words into the same input range once (bag of
words, mean embedding of EMBEDDING dims, ReLU, then a dense softmax over all
labels, fused Adam); it is needed only here (`pip install torch`).

    PYTHONPATH=build/python python3 bench/qvm_extreme_bench.py [labels] [epochs] [torch_epochs] [rounds]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import _velmora

LABELS = int(sys.argv[1]) if len(sys.argv) > 1 else 30000
EPOCHS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
# A dense softmax of tens of thousands of outputs costs far more per epoch
# (and needs fewer); its epoch count is printed with its figures.
TORCH_EPOCHS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
MIN_WORDS = 4
INPUT_DIM = 100000
EMBEDDING = 512
BATCH = 256


def clean(text):
    return " ".join(text.replace(",", " ").replace('"', " ").lower().split())


def load_corpus():
    try:
        text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True,
                              errors="replace", check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    packages = {}
    for block in text.split("\n\n"):
        fields = dict(line.split(":", 1) for line in block.splitlines()
                      if ":" in line and not line.startswith(" "))
        name = fields.get("Package", "").strip()
        words = clean(fields.get("Description", "")).split()
        if name and len(words) >= MIN_WORDS and name not in packages:
            packages[name] = words
    # One label per distinct description: packages sharing one are one class.
    by_text = {}
    for name in sorted(packages):
        by_text.setdefault(" ".join(packages[name]), name)
    names = sorted(by_text.values())[:LABELS]
    train, queries = [], []
    for label, name in enumerate(names):
        words = packages[name]
        half = len(words) // 2
        # The package name's parts and the whole description train; the
        # description's second half is the query.
        train.append((f"{' '.join(name.replace('-', ' ').split('.'))} {' '.join(words)}", label))
        train.append((" ".join(words[:half + 1]), label))
        queries.append((" ".join(words[half:]), label))
    return train, queries, len(names)


def write_csv(path, rows):
    with open(path, "w") as f:
        f.write("text,label\n")
        for text, label in rows:
            f.write(f"{text},{label}\n")


def run_velmora(train, queries, labels, directory):
    kesh = _velmora.kesh
    path = os.path.join(directory, "train.csv")
    write_csv(path, train)
    _velmora.set_seed(1)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=labels, type="int")},
        target="label", extreme_classification=True, embedding_dimension=EMBEDDING,
        input_dim=INPUT_DIM)
    options = kesh.TrainOptions()
    options.verbose = False
    options.batch_size = BATCH
    start = time.perf_counter()
    model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01, epochs=EPOCHS,
                options=options)
    seconds = time.perf_counter() - start
    hits = 0
    for start_row in range(0, len(queries), 2048):
        chunk = queries[start_row:start_row + 2048]
        results = model.predict_batch([{"text": text} for text, _ in chunk], top_k=1)
        hits += sum(bool(r) and r[0][0] == label for r, (_, label) in zip(results, chunk))
    return seconds, hits / len(queries)


def hashed(text):
    return [zlib.crc32(word.encode()) % INPUT_DIM for word in text.split()] or [0]


def run_torch(train, queries, labels):
    import torch

    torch.manual_seed(1)
    embedding = torch.nn.EmbeddingBag(INPUT_DIM, EMBEDDING, mode="mean")
    output = torch.nn.Linear(EMBEDDING, labels)
    params = list(embedding.parameters()) + list(output.parameters())
    optimizer = torch.optim.Adam(params, lr=0.01, fused=True)

    def batch_tensors(rows):
        ids, offsets = [], []
        for words, _ in rows:
            offsets.append(len(ids))
            ids.extend(words)
        return torch.tensor(ids), torch.tensor(offsets)

    def forward(rows):
        ids, offsets = batch_tensors(rows)
        return output(torch.relu(embedding(ids, offsets)))

    start = time.perf_counter()
    train = [(hashed(text), label) for text, label in train]
    order = list(range(len(train)))
    generator = torch.Generator().manual_seed(2)
    for _ in range(TORCH_EPOCHS):
        permutation = torch.randperm(len(order), generator=generator).tolist()
        for begin in range(0, len(permutation), BATCH):
            rows = [train[i] for i in permutation[begin:begin + BATCH]]
            target = torch.tensor([label for _, label in rows])
            loss = torch.nn.functional.cross_entropy(forward(rows), target)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    seconds = time.perf_counter() - start
    queries = [(hashed(text), label) for text, label in queries]
    hits = 0
    with torch.no_grad():
        for begin in range(0, len(queries), 2048):
            rows = queries[begin:begin + 2048]
            predicted = forward(rows).argmax(dim=1).tolist()
            hits += sum(p == label for p, (_, label) in zip(predicted, rows))
    return seconds, hits / len(queries)


def main():
    corpus = load_corpus()
    if corpus is None:
        print("apt-cache dumpavail is not available; nothing to measure")
        return
    train, queries, labels = corpus
    print(f"{labels} labels, {len(train)} training rows, {len(queries)} queries, "
          f"{EPOCHS} epochs for velmora")
    try:
        import torch  # noqa: F401
        tools = ["velmora", "torch"]
    except ImportError:
        print("torch is not installed; only the velmora figures are printed")
        tools = ["velmora"]
    runs = {}
    with tempfile.TemporaryDirectory() as directory:
        for round_index in range(ROUNDS):
            shift = round_index % len(tools)
            for tool in tools[shift:] + tools[:shift]:
                result = (run_velmora(train, queries, labels, directory) if tool == "velmora"
                          else run_torch(train, queries, labels))
                runs.setdefault(tool, []).append(result)
    medians = {tool: tuple(statistics.median(run[i] for run in results) for i in range(2))
               for tool, results in runs.items()}
    print(f"medians of {ROUNDS} alternating rounds")
    v_seconds, v_p1 = medians["velmora"]
    print(f"velmora MACH      : train {v_seconds:8.2f} s  P@1 {v_p1:.3f}")
    if "torch" not in medians:
        return
    t_seconds, t_p1 = medians["torch"]
    print(f"PyTorch softmax   : train {t_seconds:8.2f} s  P@1 {t_p1:.3f}  "
          f"({TORCH_EPOCHS} epochs, fused Adam)")
    print(f"time ratio (torch / velmora) {t_seconds / v_seconds:.2f}, "
          f"P@1 difference (velmora - torch) {v_p1 - t_p1:+.3f}")


if __name__ == "__main__":
    main()
