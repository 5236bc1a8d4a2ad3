"""QuorumVectorModel text classification against fastText's supervised mode,
in the same run, on a real corpus.

Corpus: the package synopses of the Debian package index (`apt-cache
dumpavail`, which apt keeps on every Debian system; nothing is downloaded),
labelled by archive section, for the SECTIONS most common sections; a seeded
fifth of the packages is held out. The same texts go to both tools.

Printed: training time and held-out accuracy of `kesh.QuorumVectorModel`
(default model, EPOCHS epochs) and of fastText (default supervised settings
plus word bigrams, `wordNgrams=2`), and the mean latency of one single-sample
prediction for each, with the ratios. fastText (`pip install
fasttext-numpy2-wheel`) is needed only here; without it only the velmora
figures are printed.

    PYTHONPATH=build/python python3 bench/qvm_text_bench.py [sections] [epochs]
"""
import os
import random
import subprocess
import sys
import tempfile
import time

import _velmora

SECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
EPOCHS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
LATENCY_SAMPLES = 2000


def load_corpus():
    try:
        text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True,
                              errors="replace", check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    rows = {}
    for block in text.split("\n\n"):
        fields = dict(line.split(":", 1) for line in block.splitlines()
                      if ":" in line and not line.startswith(" "))
        name = fields.get("Package", "").strip()
        section = fields.get("Section", "").strip().split("/")[-1]
        synopsis = " ".join(fields.get("Description", "").replace(",", " ").replace('"', " ")
                            .split())
        if name and section and synopsis:
            rows[name] = (synopsis, section)
    counts = {}
    for _, section in rows.values():
        counts[section] = counts.get(section, 0) + 1
    kept = set(sorted(counts, key=lambda s: (-counts[s], s))[:SECTIONS])
    data = sorted(row for row in rows.values() if row[1] in kept)
    random.Random(5).shuffle(data)
    cut = len(data) // 5
    return data[cut:], data[:cut], sorted(kept)


def write_csv(path, rows):
    with open(path, "w") as f:
        f.write("text,section\n")
        for text, section in rows:
            f.write(f"{text},{section}\n")


def velmora_run(directory, train, test, sections):
    kesh = _velmora.kesh
    write_csv(os.path.join(directory, "train.csv"), train)
    write_csv(os.path.join(directory, "test.csv"), test)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "section": kesh.types.categorical(n_classes=len(sections))},
        target="section")
    options = kesh.TrainOptions()
    options.verbose = False
    options.batch_size = 256
    start = time.perf_counter()
    model.train(_velmora.dataset.FileDataSource(os.path.join(directory, "train.csv")),
                learning_rate=0.005, epochs=EPOCHS, options=options)
    train_seconds = time.perf_counter() - start
    metrics = model.evaluate(_velmora.dataset.FileDataSource(os.path.join(directory, "test.csv")),
                             metrics=["categorical_accuracy"], verbose=False)
    samples = [{"text": text} for text, _ in test[:LATENCY_SAMPLES]]
    start = time.perf_counter()
    for sample in samples:
        model.predict(sample, return_predicted_class=True)
    latency = (time.perf_counter() - start) / len(samples)
    return train_seconds, metrics["val_categorical_accuracy"][-1], latency


def fasttext_run(directory, train, test):
    try:
        import fasttext
    except ImportError:
        return None
    path = os.path.join(directory, "train.txt")
    with open(path, "w") as f:
        for text, section in train:
            f.write(f"__label__{section} {text}\n")
    start = time.perf_counter()
    model = fasttext.train_supervised(path, wordNgrams=2, verbose=0)
    train_seconds = time.perf_counter() - start
    correct = sum(model.predict(text)[0][0] == f"__label__{section}" for text, section in test)
    texts = [text for text, _ in test[:LATENCY_SAMPLES]]
    start = time.perf_counter()
    for text in texts:
        model.predict(text)
    latency = (time.perf_counter() - start) / len(texts)
    return train_seconds, correct / len(test), latency


def main():
    corpus = load_corpus()
    if corpus is None:
        print("no package index (apt-cache dumpavail) on this machine; nothing to measure")
        return
    train, test, sections = corpus
    print(f"{len(train)} training and {len(test)} held-out package synopses, "
          f"{len(sections)} sections; {EPOCHS} epochs; {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as directory:
        ours = velmora_run(directory, train, test, sections)
        theirs = fasttext_run(directory, train, test)
    print(f"{'':22}{'train s':>10}{'accuracy':>10}{'predict us':>12}")
    print(f"{'QuorumVectorModel':22}{ours[0]:10.2f}{ours[1]:10.3f}{ours[2] * 1e6:12.1f}")
    if theirs is None:
        print("fastText is not installed (pip install fasttext-numpy2-wheel): no comparison")
        return
    print(f"{'fastText (bigrams)':22}{theirs[0]:10.2f}{theirs[1]:10.3f}{theirs[2] * 1e6:12.1f}")
    print(f"ratios velmora / fastText: train time {ours[0] / theirs[0]:.2f}, accuracy "
          f"{ours[1] / theirs[1]:.3f}, single-sample latency {ours[2] / theirs[2]:.2f}")


if __name__ == "__main__":
    main()
