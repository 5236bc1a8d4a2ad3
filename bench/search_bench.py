"""Keyword search throughput on a real corpus, against bm25s in the same run.

Corpus: the 31,102 verses of the King James Bible that the Debian package
bible-kjv installs (`apt-get install bible-kjv`), printed by its `bible`
program; each verse is one document. Queries: 3 words drawn from random verses
(seeded), so every query has matches.

Printed: documents indexed per second and queries answered per second (top 10)
for `_velmora.search.InvertedIndex` and for bm25s (Lucene variant, k1 1.2,
b 0.75), at 1 thread and at all threads, with the ratios; and the mean top-10
overlap of the two on identical tokens (bm25s indexed with the velmora
tokenizer's output; velmora with the idf cutoff off, so both rank by the same
BM25). bm25s (`pip install bm25s`) is needed only here; without it only the
velmora figures are printed.

    PYTHONPATH=build/python python3 bench/search_bench.py [queries] [threads]
"""
import os
import random
import shutil
import subprocess
import sys
import time

import _velmora
from _velmora import search

NUM_QUERIES = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
REPEATS = 3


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


def make_queries(verses, count):
    rng = random.Random(2024)
    queries = []
    while len(queries) < count:
        words = [w.strip(".,;:?!()'\"") for w in rng.choice(verses).split()]
        words = [w for w in words if len(w) > 2]
        if len(words) >= 3:
            queries.append(" ".join(rng.sample(words, 3)))
    return queries


def best_time(run):
    best = float("inf")
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def velmora_index(ids, verses):
    index = search.InvertedIndex()
    index.index(ids, verses)
    return index


def bm25s_index(bm25s, verses):
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index(bm25s.tokenize(verses, show_progress=False), show_progress=False)
    return retriever


def bm25s_query(bm25s, retriever, queries, threads):
    tokens = bm25s.tokenize(queries, show_progress=False)
    return retriever.retrieve(tokens, k=10, show_progress=False, n_threads=threads)


def overlap(bm25s, verses, queries):
    """Mean share of velmora's top 10 that bm25s also ranks in its top 10, on
    identical tokens, over the queries that both answer."""
    tokenizer = search.DefaultTokenizer()
    index = velmora_index(list(range(len(verses))), verses)
    index.update_idf_cutoff(1.0)
    mine = index.query(queries, 10)
    retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
    retriever.index([tokenizer.tokenize(v) for v in verses], show_progress=False)
    query_tokens = [tokenizer.tokenize(q) for q in queries]
    theirs, _ = retriever.retrieve(query_tokens, k=10, show_progress=False)
    shares = []
    for ours, other in zip(mine, theirs):
        if not ours:
            continue
        top = {doc for doc, _ in ours}
        shares.append(len(top & {int(doc) for doc in other[:len(top)]}) / len(top))
    return sum(shares) / len(shares) if shares else float("nan")


def corpus_or_skip():
    """The verses, or None after saying why the benchmark is skipped."""
    verses = load_corpus()
    if verses is None:
        print("skipped: the corpus comes from the Debian package bible-kjv "
              "(apt-get install bible-kjv), which is not installed")
    return verses


def main():
    verses = corpus_or_skip()
    if verses is None:
        return
    ids = list(range(len(verses)))
    queries = make_queries(verses, NUM_QUERIES)
    try:
        import bm25s
    except ImportError:
        bm25s = None
        print("bm25s is not installed (pip install bm25s): printing velmora figures only")

    words = sum(len(v.split()) for v in verses)
    print(f"corpus: {len(verses):,} verses, {words:,} words; {len(queries):,} queries, top 10")
    for threads in sorted({1, THREADS}):
        _velmora.set_global_num_threads(threads)
        seconds, index = best_time(lambda: velmora_index(ids, verses))
        mine_index = len(verses) / seconds
        seconds, _ = best_time(lambda: index.query(queries, 10))
        mine_query = len(queries) / seconds
        print(f"{threads} thread(s): velmora index {mine_index:,.0f} docs/s, "
              f"query {mine_query:,.0f} queries/s")
        if bm25s is None:
            continue
        seconds, retriever = best_time(lambda: bm25s_index(bm25s, verses))
        their_index = len(verses) / seconds
        bm25s_threads = 0 if threads == 1 else threads
        seconds, _ = best_time(lambda: bm25s_query(bm25s, retriever, queries, bm25s_threads))
        their_query = len(queries) / seconds
        print(f"{threads} thread(s): bm25s   index {their_index:,.0f} docs/s, "
              f"query {their_query:,.0f} queries/s")
        print(f"{threads} thread(s): ratio velmora/bm25s: index {mine_index / their_index:.2f}x, "
              f"query {mine_query / their_query:.2f}x")
    if bm25s is not None:
        print(f"top-10 overlap with bm25s on identical tokens: "
              f"{overlap(bm25s, verses, queries):.3f}")


if __name__ == "__main__":
    main()
