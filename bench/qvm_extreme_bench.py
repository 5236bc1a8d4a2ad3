"""Extreme classification: kesh.QuorumVectorModel with MACH output buckets
against a dense PyTorch softmax of the same width, in the same run.

Corpus: the Debian package index (`apt-cache dumpavail`, kept by apt on
every Debian system; nothing is downloaded). Every package with a long
description of at least 2 x MIN_WORDS words is one label; its synopsis plus
the first half of the long description are its training rows (the halves'
halves), and the second half of the long description is its query. The
first LABELS such packages (sorted by name) are kept.

Printed: training time and precision@1 of the queries for both, and the
ratios. The PyTorch model hashes the same words into the same input range
(bag of words, mean embedding of EMBEDDING dims, ReLU, then a dense softmax
over all labels, Adam); it is needed only here (`pip install torch`).

    PYTHONPATH=build/python python3 bench/qvm_extreme_bench.py [labels] [epochs]
"""
import os
import subprocess
import sys
import tempfile
import time
import zlib

import _velmora

LABELS = int(sys.argv[1]) if len(sys.argv) > 1 else 30000
EPOCHS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
MIN_WORDS = 8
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
        name, synopsis, long_lines, in_description = "", "", [], False
        for line in block.splitlines():
            if line.startswith(" ") and in_description:
                if line.strip() != ".":
                    long_lines.append(line)
                continue
            in_description = line.startswith("Description:")
            if line.startswith("Package:"):
                name = line.split(":", 1)[1].strip()
            elif in_description:
                synopsis = line.split(":", 1)[1]
        words = clean(" ".join(long_lines)).split()
        if name and len(words) >= 2 * MIN_WORDS and name not in packages:
            packages[name] = (clean(synopsis), words)
    names = sorted(packages)[:LABELS]
    train, queries = [], []
    for label, name in enumerate(names):
        synopsis, words = packages[name]
        half = len(words) // 2
        quarter = half // 2
        train.append((f"{synopsis} {' '.join(words[:quarter])}", label))
        train.append((f"{synopsis} {' '.join(words[quarter:half])}", label))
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
    model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.001, epochs=EPOCHS,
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
    optimizer = torch.optim.Adam(params, lr=0.001)

    def batch_tensors(rows):
        ids, offsets = [], []
        for text, _ in rows:
            offsets.append(len(ids))
            ids.extend(hashed(text))
        return torch.tensor(ids), torch.tensor(offsets)

    def forward(rows):
        ids, offsets = batch_tensors(rows)
        return output(torch.relu(embedding(ids, offsets)))

    order = list(range(len(train)))
    generator = torch.Generator().manual_seed(2)
    start = time.perf_counter()
    for _ in range(EPOCHS):
        permutation = torch.randperm(len(order), generator=generator).tolist()
        for begin in range(0, len(permutation), BATCH):
            rows = [train[i] for i in permutation[begin:begin + BATCH]]
            target = torch.tensor([label for _, label in rows])
            loss = torch.nn.functional.cross_entropy(forward(rows), target)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    seconds = time.perf_counter() - start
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
          f"{EPOCHS} epochs")
    with tempfile.TemporaryDirectory() as directory:
        v_seconds, v_p1 = run_velmora(train, queries, labels, directory)
    print(f"velmora MACH      : train {v_seconds:8.2f} s  P@1 {v_p1:.3f}")
    try:
        t_seconds, t_p1 = run_torch(train, queries, labels)
    except ImportError:
        print("torch is not installed; only the velmora figures are printed")
        return
    print(f"PyTorch softmax   : train {t_seconds:8.2f} s  P@1 {t_p1:.3f}")
    print(f"time ratio (torch / velmora) {t_seconds / v_seconds:.2f}, "
          f"P@1 difference (velmora - torch) {v_p1 - t_p1:+.3f}")


if __name__ == "__main__":
    main()
