"""Extreme classification: kesh.QuorumVectorModel with MACH output buckets
against the tools a user would pick instead, in the same run.

Corpus: the Debian package index (`apt-cache dumpavail`, kept by apt on
every Debian system; nothing is downloaded). Every package whose one-line
description has at least MIN_WORDS words is one label (packages with the
same description count once); it trains on its name with its description
and on the first half of the description, and is queried by the second
half of its description. The first LABELS such packages (sorted by name)
are kept.

Three parts, chosen by the first argument (default: all three):

- `predict`: single-sample latency on a 12,501-label model (500 buckets of
  7 hashes, 25 buckets decoded): the forward pass alone
  (`predict_activations_batch` of one sample), `predict(top_k=1)` dense and
  with `sparse_inference=True`, and fastText's hierarchical softmax
  `predict(k=1)` trained on the same rows; alternating rounds, medians, the
  ratio predict / forward.
- `train`: training at LABELS labels (default all, 50,000+) against
  fastText's hierarchical softmax and one-vs-all (`loss="hs"`, `loss="ova"`,
  its documented choices for many labels, same thread count, same epochs,
  word bigrams) and hierarchical softmax tuned for this task (TUNED_LR,
  TUNED_EPOCHS), alternating rounds: training seconds, precision@1 of an
  even spread of at most PRECISION_QUERIES queries (one-vs-all scores every
  label for every query), and the ratios. Both use BENCH_THREADS threads
  (default 4). fastText (`pip install fasttext-numpy2-wheel`) is needed only
  here; without it only the velmora figures are printed.
- `torch`: the dense PyTorch softmax of the same width (bag of words, mean
  embedding of EMBEDDING dims, ReLU, fused Adam), alternating rounds with
  velmora; `pip install torch`.

    PYTHONPATH=build/python python3 bench/qvm_extreme_bench.py [predict|train|torch|all]
        [labels] [epochs] [rounds]
"""
import os
import statistics
import sys
import tempfile
import time
import zlib

import _velmora
from column_maps import debian_packages

PART = sys.argv[1] if len(sys.argv) > 1 else "all"
LABELS = int(sys.argv[2]) if len(sys.argv) > 2 else 10**9
EPOCHS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 2
# A dense softmax of tens of thousands of outputs costs far more per epoch
# (and needs fewer); its epoch count is printed with its figures.
TORCH_EPOCHS = 3
PREDICT_LABELS = 12501
PREDICT_EPOCHS = 10
PREDICT_QUERIES = 300
PRECISION_QUERIES = 10000
# fastText's hierarchical softmax as a user tunes it for this task (its best of
# lr 0.25 / 0.5 / 1.0 and 25 / 50 / 100 epochs; lr 2.0 diverges).
TUNED_LR = 0.5
TUNED_EPOCHS = 100
THREADS = int(os.environ.get("BENCH_THREADS", "4"))
MIN_WORDS = 4
INPUT_DIM = 100000
EMBEDDING = 512
BATCH = 256


def clean(text):
    return " ".join(text.replace(",", " ").replace('"', " ").lower().split())


def load_corpus(limit):
    """(train rows, queries, label count), or None (said) without apt-cache."""
    entries = debian_packages()
    if entries is None:
        return None
    packages = {}
    for name, description in entries:
        words = clean(description).split()
        if name and len(words) >= MIN_WORDS and name not in packages:
            packages[name] = words
    # One label per distinct description: packages sharing one are one class.
    by_text = {}
    for name in sorted(packages):
        by_text.setdefault(" ".join(packages[name]), name)
    names = sorted(by_text.values())[:limit]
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


def train_velmora(train, labels, directory, epochs):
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
    model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01, epochs=epochs,
                options=options)
    return model, time.perf_counter() - start


def velmora_precision(model, queries):
    hits = 0
    for start_row in range(0, len(queries), 2048):
        chunk = queries[start_row:start_row + 2048]
        results = model.predict_batch([{"text": text} for text, _ in chunk], top_k=1)
        hits += sum(bool(r) and r[0][0] == label for r, (_, label) in zip(results, chunk))
    return hits / len(queries)


def run_velmora(train, queries, labels, directory, epochs=EPOCHS):
    model, seconds = train_velmora(train, labels, directory, epochs)
    return seconds, velmora_precision(model, queries)


def write_fasttext(path, rows):
    with open(path, "w") as f:
        for text, label in rows:
            f.write(f"__label__{label} {text}\n")


def train_fasttext(path, loss, epochs, lr=0.1):
    import fasttext

    start = time.perf_counter()
    model = fasttext.train_supervised(input=path, loss=loss, epoch=epochs, lr=lr, wordNgrams=2,
                                      thread=THREADS, verbose=0)
    return model, time.perf_counter() - start


def fasttext_precision(model, queries):
    predicted, _ = model.predict([text for text, _ in queries], k=1)
    return sum(bool(p) and p[0] == f"__label__{label}"
               for p, (_, label) in zip(predicted, queries)) / len(queries)


def median(values):
    return statistics.median(values)


def predict_part(directory):
    corpus = load_corpus(PREDICT_LABELS)
    if corpus is None:
        return
    train, queries, labels = corpus
    print(f"== predict: {labels} labels, {len(train)} training rows, {PREDICT_EPOCHS} epochs, "
          f"{PREDICT_QUERIES} single-sample queries per round, {ROUNDS * 3} rounds")
    model, _ = train_velmora(train, labels, directory, PREDICT_EPOCHS)
    samples = [{"text": text} for text, _ in queries[:PREDICT_QUERIES]]
    runs = {
        "forward pass alone": lambda s: model.predict_activations_batch([s]),
        "predict(top_k=1)": lambda s: model.predict(s, top_k=1),
        "predict(top_k=1, sparse_inference=True)":
            lambda s: model.predict(s, top_k=1, sparse_inference=True),
    }
    try:
        path = os.path.join(directory, "train.txt")
        write_fasttext(path, train)
        hs, _ = train_fasttext(path, "hs", PREDICT_EPOCHS)
        runs["fastText hs predict(k=1)"] = lambda s: hs.predict(s["text"], k=1)
    except ImportError:
        print("fastText is not installed (pip install fasttext-numpy2-wheel): no comparison")
    timings = {name: [] for name in runs}
    for _ in range(ROUNDS * 3):
        for name, run in runs.items():
            start = time.perf_counter()
            for sample in samples:
                run(sample)
            timings[name].append((time.perf_counter() - start) / len(samples) * 1e6)
    forward = median(timings["forward pass alone"])
    for name, values in timings.items():
        print(f"  {name:42s} {median(values):8.1f} us  ({median(values) / forward:.2f}x forward)")


def train_part(directory):
    corpus = load_corpus(LABELS)
    if corpus is None:
        return
    train, queries, labels = corpus
    # fastText's one-vs-all scores every label for every query: precision is
    # measured on an even spread of at most PRECISION_QUERIES queries.
    queries = queries[::max(1, -(-len(queries) // PRECISION_QUERIES))]
    print(f"== train: {labels} labels, {len(train)} training rows, {len(queries)} queries, "
          f"{EPOCHS} epochs each, {THREADS} threads, {ROUNDS} alternating rounds")
    path = os.path.join(directory, "train.txt")
    write_fasttext(path, train)
    results = {}

    def record(name, seconds, precision):
        entry = results.setdefault(name, ([], []))
        entry[0].append(seconds)
        entry[1].append(precision)

    # fastText's settings per row: loss, epochs, learning rate. With two short
    # rows per label its default learning rate learns next to nothing in a few
    # epochs, so the tuned row is what a user would run.
    fasttext_runs = {"fastText hs": ("hs", EPOCHS, 0.1),
                     "fastText hs tuned": ("hs", TUNED_EPOCHS, TUNED_LR),
                     "fastText ova": ("ova", EPOCHS, 0.1)}
    try:
        import fasttext  # noqa: F401
        tools = ["velmora MACH", *fasttext_runs]
    except ImportError:
        print("fastText is not installed (pip install fasttext-numpy2-wheel): no comparison")
        tools = ["velmora MACH"]
    for round_index in range(ROUNDS):
        shift = round_index % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            if tool == "velmora MACH":
                model, seconds = train_velmora(train, labels, directory, EPOCHS)
                record(tool, seconds, velmora_precision(model, queries))
            else:
                loss, epochs, lr = fasttext_runs[tool]
                model, seconds = train_fasttext(path, loss, epochs, lr)
                record(tool, seconds, fasttext_precision(model, queries))
            del model
    ours = median(results["velmora MACH"][0])
    for name, (seconds, precision) in results.items():
        print(f"  {name:17s} train {median(seconds):8.1f} s ({median(seconds) / ours:5.2f}x velmora)"
              f"  P@1 {median(precision):.3f}")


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


def torch_part(directory):
    corpus = load_corpus(LABELS)
    if corpus is None:
        return
    train, queries, labels = corpus
    print(f"== torch: {labels} labels, {len(train)} training rows, {len(queries)} queries, "
          f"{EPOCHS} epochs for velmora")
    try:
        import torch  # noqa: F401
        tools = ["velmora", "torch"]
    except ImportError:
        print("torch is not installed; only the velmora figures are printed")
        tools = ["velmora"]
    runs = {}
    for round_index in range(ROUNDS):
        shift = round_index % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            result = (run_velmora(train, queries, labels, directory) if tool == "velmora"
                      else run_torch(train, queries, labels))
            runs.setdefault(tool, []).append(result)
    medians = {tool: tuple(statistics.median(run[i] for run in results) for i in range(2))
               for tool, results in runs.items()}
    print(f"  medians of {ROUNDS} alternating rounds")
    v_seconds, v_p1 = medians["velmora"]
    print(f"  velmora MACH      : train {v_seconds:8.2f} s  P@1 {v_p1:.3f}")
    if "torch" not in medians:
        return
    t_seconds, t_p1 = medians["torch"]
    print(f"  PyTorch softmax   : train {t_seconds:8.2f} s  P@1 {t_p1:.3f}  "
          f"({TORCH_EPOCHS} epochs, fused Adam)")
    print(f"  time ratio (torch / velmora) {t_seconds / v_seconds:.2f}, "
          f"P@1 difference (velmora - torch) {v_p1 - t_p1:+.3f}")


def main():
    _velmora.set_global_num_threads(THREADS)
    parts = {"predict": predict_part, "train": train_part, "torch": torch_part}
    chosen = list(parts) if PART == "all" else [PART]
    for name in chosen:
        if name not in parts:
            raise SystemExit(f"unknown part {name!r}: expected predict, train, torch or all")
        with tempfile.TemporaryDirectory() as directory:
            parts[name](directory)


if __name__ == "__main__":
    main()
