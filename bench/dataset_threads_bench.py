"""Throughput of the dataset submodule's native calls from several Python
threads: WordPiece tokenising, keyword-overlap ranking and SVM loading run
without the interpreter lock, so Python threads overlap them. Each workload
runs on 1 Python thread and on THREADS Python threads (same total work) and
the speed-up is printed; 1 thread is what a user is left with when calls hold
the interpreter lock. Beside velmora's WordPiece, the `tokenizers` package's
WordPiece (when importable) tokenises the same texts: `encode` from 1 and
THREADS Python threads, and `encode_batch` over all texts in one call (its own
threads, all cores), no special tokens added by either. Rounds alternate; medians are printed.

    PYTHONPATH=build/python python3 bench/dataset_threads_bench.py [threads] [rounds]
"""
import os
import random
import statistics
import sys
import tempfile
import threading
import time

import _velmora
from _velmora import dataset

THREADS = int(sys.argv[1]) if len(sys.argv) > 1 else min(8, os.cpu_count() or 1)
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
TEXTS = 4000

_velmora.set_global_num_threads(1)  # one native thread per Python thread
rng = random.Random(7)
syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "zen", "qua"]
words = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
                for _ in range(3000)})
# The special tokens a BERT-style vocabulary carries: the peer's default
# post-processing and padding look them up.
vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + words + ["##" + s for s in syllables]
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


def measure(workloads):
    """Alternating rounds over the workloads, each at 1 and THREADS threads;
    returns the median seconds per (name, threads)."""
    seconds = {}
    for round_index in range(ROUNDS):
        shift = round_index % len(workloads)
        for name, work, counts in workloads[shift:] + workloads[:shift]:
            for count in counts:
                seconds.setdefault((name, count), []).append(work(count))
    return {key: statistics.median(values) for key, values in seconds.items()}


def report(name, medians, unit=TEXTS, what="texts"):
    one = medians[(name, 1)]
    many = medians.get((name, THREADS))
    line = f"| {name} | {unit / one:,.0f} |"
    if many is None:
        print(line + " | |")
    else:
        print(line + f" {unit / many:,.0f} | x{one / many:.2f} |")


def main():
    with tempfile.TemporaryDirectory() as folder:
        vocab_path = os.path.join(folder, "vocab.txt")
        with open(vocab_path, "w") as out:
            out.write("\n".join(vocab) + "\n")
        tokenizer = dataset.WordpieceTokenizer(vocab_path)
        ranker = dataset.KeywordOverlapRanker()
        documents = texts[:50]
        workloads = [
            ("velmora WordPiece tokenize",
             lambda count: timed(lambda part: [tokenizer.tokenize(texts[i]) for i in part], count),
             (1, THREADS)),
            ("velmora keyword overlap rank",
             lambda count: timed(lambda part: [ranker.rank(texts[i][:200], documents)
                                               for i in part], count),
             (1, THREADS)),
        ]
        try:
            from tokenizers import BertWordPieceTokenizer
        except ImportError:
            print("tokenizers not importable: peer WordPiece skipped (pip install tokenizers)")
        else:
            peer = BertWordPieceTokenizer(vocab_path, lowercase=True)
            # Same pieces as velmora's on these texts (both lowercase and split
            # the same way); a check, not a timing.
            sample = texts[:20]
            same = all(peer.encode(t, add_special_tokens=False).ids == tokenizer.tokenize(t)
                       for t in sample)
            print(f"peer pieces equal velmora's on {len(sample)} texts: {same}")

            def peer_batch(_count):
                # The peer's batch call spreads over its own threads (all cores).
                os.environ["TOKENIZERS_PARALLELISM"] = "true"
                start = time.perf_counter()
                peer.encode_batch(texts, add_special_tokens=False)
                return time.perf_counter() - start

            workloads += [
                ("tokenizers WordPiece encode",
                 lambda count: timed(lambda part: [peer.encode(texts[i], add_special_tokens=False)
                                                   for i in part], count),
                 (1, THREADS)),
                ("tokenizers WordPiece encode_batch (all cores)", peer_batch, (THREADS,)),
            ]
        medians = measure(workloads)
        print(f"{TEXTS} texts of 200 words, {ROUNDS} alternating rounds, medians in texts/s")
        print(f"| workload | 1 Python thread | {THREADS} Python threads | speed-up |")
        print("|---|---|---|---|")
        for name, _, counts in workloads:
            if counts == (THREADS,):
                print(f"| {name} | | {TEXTS / medians[(name, THREADS)]:,.0f} | |")
            else:
                report(name, medians)
        if len(workloads) > 2:
            ours = medians[("velmora WordPiece tokenize", 1)], medians[("velmora WordPiece tokenize",
                                                                          THREADS)]
            encode = medians[("tokenizers WordPiece encode", 1)]
            batch = medians[("tokenizers WordPiece encode_batch (all cores)", THREADS)]
            print(f"ratio velmora / tokenizers: {encode / ours[0]:.2f} at 1 thread (encode), "
                  f"{batch / ours[1]:.2f} at {THREADS} Python threads against encode_batch")

        svm_paths = []
        for t in range(TEXTS // 100):
            path = os.path.join(folder, f"part{t}.svm")
            with open(path, "w") as out:
                for _ in range(200):
                    features = " ".join(f"{rng.randrange(100000)}:{rng.random():.3f}"
                                        for _ in range(40))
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
            loads = measure([("svm load", lambda count: timed(load, count), (1, THREADS))])
        finally:
            os.dup2(saved, 1)
        print(f"svm load (one at a time): 1 thread {len(svm_paths) / loads[('svm load', 1)]:.1f} "
              f"files/s | {THREADS} threads {len(svm_paths) / loads[('svm load', THREADS)]:.1f} "
              f"files/s")


if __name__ == "__main__":
    main()
