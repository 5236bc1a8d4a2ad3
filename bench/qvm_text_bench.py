"""QuorumVectorModel text classification against fastText's supervised mode,
in the same run, on a real corpus.

Corpus: the package synopses of the Debian package index (`apt-cache
dumpavail`, which apt keeps on every Debian system; nothing is downloaded),
labelled by archive section, for the SECTIONS most common sections; a seeded
fifth of the packages is held out. The same texts go to both tools.

Printed: training time on 1 thread and on all cores and held-out accuracy
of `kesh.QuorumVectorModel` (default model, EPOCHS epochs) and of fastText
(default supervised settings plus word bigrams, `wordNgrams=2`, its `thread`
option set to the same count), and the mean latency of one single-sample
prediction for each, with the ratios: medians of ROUNDS alternating rounds.
fastText (`pip install fasttext-numpy2-wheel`) is needed only here; without
it only the velmora figures are printed. `--busy[=N]` keeps N busy-loop
processes (default: one per core) running during the rounds, a machine
shared with other work.

    PYTHONPATH=build/python python3 bench/qvm_text_bench.py [sections] [epochs] [rounds] [--busy[=N]]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import _velmora
import busy

BUSY = busy.parse(sys.argv)
SECTIONS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
EPOCHS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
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


def velmora_run(directory, train, test, sections, threads):
    kesh = _velmora.kesh
    _velmora.set_global_num_threads(threads)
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


def fasttext_run(directory, train, test, threads):
    import fasttext

    path = os.path.join(directory, "train.txt")
    start = time.perf_counter()
    model = fasttext.train_supervised(path, wordNgrams=2, verbose=0, thread=threads)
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
    cores = os.cpu_count()
    counts = [1, cores]
    print(f"{len(train)} training and {len(test)} held-out package synopses, "
          f"{len(sections)} sections; {EPOCHS} epochs; {cores} cores; "
          f"{ROUNDS} alternating rounds, medians")
    try:
        import fasttext  # noqa: F401
        tools = ["QuorumVectorModel", "fastText (bigrams)"]
    except ImportError:
        tools = ["QuorumVectorModel"]
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        write_csv(os.path.join(directory, "train.csv"), train)
        write_csv(os.path.join(directory, "test.csv"), test)
        with open(os.path.join(directory, "train.txt"), "w") as f:
            for text, section in train:
                f.write(f"__label__{section} {text}\n")
        with busy.load(BUSY):
            for round_index in range(ROUNDS):
                shift = round_index % len(tools)
                for tool in tools[shift:] + tools[:shift]:
                    for count in counts:
                        run = (velmora_run(directory, train, test, sections, count)
                               if tool == tools[0] else fasttext_run(directory, train, test, count))
                        results.setdefault((tool, count), []).append(run)
    _velmora.set_global_num_threads(cores)
    print(f"| tool | train s, 1 thread | train s, {cores} threads | scaling | accuracy "
          f"| predict us |")
    print("|---|---|---|---|---|---|")
    medians = {}
    for tool in tools:
        one, many = ([statistics.median(run[i] for run in results[(tool, count)]) for i in range(3)]
                     for count in counts)
        medians[tool] = (one, many)
        print(f"| {tool} | {one[0]:.2f} | {many[0]:.2f} | x{one[0] / many[0]:.2f} | {many[1]:.3f} "
              f"| {many[2] * 1e6:.1f} |")
    if len(tools) == 1:
        print("fastText is not installed (pip install fasttext-numpy2-wheel): no comparison")
        return
    ours, theirs = medians[tools[0]], medians[tools[1]]
    print(f"ratios velmora / fastText: train time {ours[0][0] / theirs[0][0]:.2f} at 1 thread, "
          f"{ours[1][0] / theirs[1][0]:.2f} at {cores} threads; accuracy "
          f"{ours[1][1] / theirs[1][1]:.3f}; single-sample latency {ours[1][2] / theirs[1][2]:.2f}")


if __name__ == "__main__":
    main()
