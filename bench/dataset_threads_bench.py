"""Throughput of the dataset submodule's native calls from several Python
threads: WordPiece tokenising, keyword-overlap ranking and SVM loading run
without the interpreter lock, so Python threads overlap them. Each workload
runs on 1 Python thread and on THREADS Python threads (same total work) and
the speed-up is printed; 1 thread is what a user is left with when calls hold
the interpreter lock. When the `tokenizers` package is importable, its
WordPiece tokenizer runs the same texts on 1 and THREADS threads too.

    PYTHONPATH=build/python python3 bench/dataset_threads_bench.py [threads]
"""
import os
import random
import sys
import tempfile
import threading
import time

import _velmora
from _velmora import dataset

THREADS = int(sys.argv[1]) if len(sys.argv) > 1 else min(8, os.cpu_count() or 1)
TEXTS = 4000

_velmora.set_global_num_threads(1)  # one native thread per Python thread
rng = random.Random(7)
syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "zen", "qua"]
words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
                for _ in range(3000)})
vocab = words + ["##" + s for s in syllables] + ["[UNK]", "[MASK]"]
texts = [" ".join(rng.choice(words) + rng.choice(["", "ka", "zen"]) for _ in range(200))
         for _ in range(TEXTS)]


def timed(work, threads):
    """Seconds to run work(part) over `threads` threads, the items split
    evenly."""
    parts = [list(range(i, TEXTS, threads)) for i in range(threads)]
    workers = [threading.Thread(target=work, args=(part,)) for part in parts]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def report(name, work):
    one = timed(work, 1)
    many = timed(work, THREADS)
    print(f"{name:<28} 1 thread {TEXTS / one:10.0f}/s | {THREADS} threads "
          f"{TEXTS / many:10.0f}/s | speed-up {one / many:.2f}x")
    return one, many


with tempfile.TemporaryDirectory() as folder:
    vocab_path = os.path.join(folder, "vocab.txt")
    with open(vocab_path, "w") as out:
        out.write("\n".join(vocab) + "\n")
    tokenizer = dataset.WordpieceTokenizer(vocab_path)
    report("wordpiece tokenize", lambda part: [tokenizer.tokenize(texts[i]) for i in part])

    ranker = dataset.KeywordOverlapRanker()
    documents = texts[:50]
    report("keyword overlap rank",
           lambda part: [ranker.rank(texts[i][:200], documents) for i in part])

    svm_paths = []
    for t in range(TEXTS // 100):
        path = os.path.join(folder, f"part{t}.svm")
        with open(path, "w") as out:
            for _ in range(200):
                features = " ".join(f"{rng.randrange(100000)}:{rng.random():.3f}" for _ in range(40))
                out.write(f"{rng.randrange(100)}\t{features}\n")
        svm_paths.append(path)

    def load(part):
        for i in part:
            if i % 100 == 0:
                dataset.load_kesh_svm_dataset(svm_paths[i // 100], 256)

    # Loads run one at a time (data sources are not shared between threads),
    # so only other Python work overlaps them; printed for completeness.
    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)  # the loader's progress lines
    try:
        one, many = timed(load, 1), timed(load, THREADS)
    finally:
        os.dup2(saved, 1)
    print(f"{'svm load (one at a time)':<28} 1 thread {len(svm_paths) / one:10.1f} files/s | "
          f"{THREADS} threads {len(svm_paths) / many:10.1f} files/s")

    try:
        from tokenizers import BertWordPieceTokenizer
    except ImportError:
        print("tokenizers not importable: peer WordPiece skipped (pip install tokenizers)")
    else:
        peer = BertWordPieceTokenizer(vocab_path, lowercase=True)
        report("peer wordpiece encode", lambda part: [peer.encode(texts[i]) for i in part])
