"""MACH retriever against the keyword index in the same run, on a real corpus.

Corpus: the 31,102 verses of the King James Bible that the Debian package
bible-kjv installs (`apt-get install bible-kjv`), one document per verse. The first TRAIN verses (default 20,000) are
cold-started into a `kesh.MachRetriever` (their text as the weak column); the
remaining verses are then introduced without training (load-balanced, with
the default text augmentation), as new documents would be. Queries: 3 words
of a random verse (seeded); the verse is the one right answer.

Printed: cold-start time; documents introduced per second against documents
indexed per second by `search.InvertedIndex` (the whole corpus, median of 5
indexings); queries per second (top 10) on 1 thread and on all threads for
both (medians of 5 alternating rounds); recall@10 of both,
apart for the cold-started and the introduced verses; and, for comparison,
the introduced verses' recall when they are introduced without load
balancing. Nothing but velmora and the corpus package is needed.

    PYTHONPATH=build/python python3 bench/mach_retriever_bench.py \
        [train] [epochs] [queries] [tokenizer: words (default) or char-k]
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _velmora
from _velmora import data, kesh, search
from column_maps import Once

TRAIN = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
EPOCHS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
NUM_QUERIES = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
TOKENIZER = sys.argv[4] if len(sys.argv) > 4 else "words"
LEARNING_RATE = 0.005
THREADS = os.cpu_count() or 1
ROUNDS = 5  # alternating rounds of the timed queries and keyword indexing; medians
ID_DIM = 2**32 - 1


def load_corpus():
    program = shutil.which("bible")
    if program is None:
        return None
    out = subprocess.run([program, "-f", "Gen1:1-Rev22:21"], capture_output=True, text=True,
                         check=True).stdout
    verses = []
    for line in out.splitlines():
        reference, _, text = line.partition(" ")
        if text.strip():
            verses.append(text.strip())
    return verses


def corpus_or_skip():
    """The verses, or None after saying why the benchmark is skipped."""
    verses = load_corpus()
    if verses is None:
        print("skipped: the corpus comes from the Debian package bible-kjv "
              "(apt-get install bible-kjv), which is not installed")
    return verses


def verse_map(verses, ids):
    return data.ColumnMap({"verse": data.columns.StringColumn(verses),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


def make_queries(verses, count):
    rng = random.Random(2024)
    queries, targets = [], []
    while len(queries) < count:
        target = rng.randrange(len(verses))
        words = [w.strip(".,;:?!()'\"") for w in verses[target].split()]
        words = [w for w in words if len(w) > 2]
        if len(words) >= 3:
            queries.append(" ".join(rng.sample(words, 3)))
            targets.append(target)
    return queries, targets


def recall(results, targets, train):
    """recall@10 over the cold-started and over the introduced verses."""
    hits = {True: [], False: []}
    for row, target in zip(results, targets):
        hits[target < train].append(target in {doc for doc, _ in row[:10]})
    return tuple(sum(h) / len(h) if h else float("nan") for h in (hits[True], hits[False]))


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def main():
    verses = corpus_or_skip()
    if verses is None:
        return
    train = min(TRAIN, len(verses) - 1)
    ids = list(range(len(verses)))
    queries, targets = make_queries(verses, NUM_QUERIES)
    print(f"corpus: {len(verses):,} verses; {train:,} cold-started, "
          f"{len(verses) - train:,} introduced; {len(queries):,} queries of 3 words, top 10")

    _velmora.set_seed(1)
    _velmora.set_global_num_threads(THREADS)
    config = (kesh.MachConfig().text_col("text").id_col("id").tokenizer(TOKENIZER)
              .n_buckets(n_bukcets=10000).emb_dim(256).n_hashes(7))
    print(f"MACH: {TOKENIZER} tokens, local encoding, 100,000 features -> 256 -> 10,000 buckets, "
          f"7 hashes; cold start {EPOCHS} epochs, learning rate {LEARNING_RATE}")
    retriever = config.build()
    seconds, _ = timed(lambda: retriever.coldstart(
        Once(verse_map(verses[:train], ids[:train]), "verses"), [], ["verse"], LEARNING_RATE,
        EPOCHS, verbose=False))
    print(f"MACH cold start: {seconds:.1f} s ({train * EPOCHS / seconds:,.0f} verse-epochs/s)")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "coldstarted.mach")
        retriever.save(path)
        unbalanced = kesh.MachRetriever.load(path)

    new = verse_map(verses[train:], ids[train:])
    seconds, _ = timed(lambda: retriever.introduce(Once(new, "verses"), [], ["verse"]))
    introduce_rate = (len(verses) - train) / seconds
    unbalanced.introduce(Once(new, "verses"), [], ["verse"], load_balancing=False)

    index_seconds = []
    for _ in range(ROUNDS):
        keyword = search.InvertedIndex()
        index_seconds.append(timed(lambda: keyword.index(ids, verses))[0])
    index_rate = len(verses) / statistics.median(index_seconds)
    print(f"documents/s: MACH introduce {introduce_rate:,.0f}, keyword index {index_rate:,.0f} "
          f"(ratio {introduce_rate / index_rate:.4f}x)")

    seconds = {}
    tools = [("MACH", lambda: retriever.search(queries, 10)),
             ("keyword", lambda: keyword.query(queries, 10))]
    for round_index in range(ROUNDS):
        shift = round_index % len(tools)
        for name, run in tools[shift:] + tools[:shift]:
            for threads in sorted({1, THREADS}):
                _velmora.set_global_num_threads(threads)
                elapsed, results = timed(run)
                seconds.setdefault((name, threads), []).append(elapsed)
                if name == "MACH":
                    mach_results = results
                else:
                    keyword_results = results
    print(f"queries/s, medians of {ROUNDS} alternating rounds")
    for threads in sorted({1, THREADS}):
        mach_rate = len(queries) / statistics.median(seconds[("MACH", threads)])
        keyword_rate = len(queries) / statistics.median(seconds[("keyword", threads)])
        print(f"{threads} thread(s): queries/s MACH {mach_rate:,.0f}, keyword {keyword_rate:,.0f} "
              f"(ratio {mach_rate / keyword_rate:.3f}x)")
    _velmora.set_global_num_threads(THREADS)

    mach_trained, mach_introduced = recall(mach_results, targets, train)
    keyword_trained, keyword_introduced = recall(keyword_results, targets, train)
    _, plain_introduced = recall(unbalanced.search(queries, 10), targets, train)
    print(f"recall@10 cold-started verses: MACH {mach_trained:.3f}, keyword {keyword_trained:.3f}")
    print(f"recall@10 introduced verses:   MACH {mach_introduced:.3f} "
          f"(without load balancing {plain_introduced:.3f}), keyword {keyword_introduced:.3f}")


if __name__ == "__main__":
    main()
