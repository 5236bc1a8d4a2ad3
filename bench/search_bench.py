"""Keyword search: velmora's InvertedIndex against bm25s and tantivy in the same run.

Corpus: generated, so every machine builds the same one without downloads: 200,000
documents (the first argument) of about 20 words each, like dictionary definitions,
over 60,000 made-up words drawn by a Zipf-Mandelbrot law (word r with weight
1 / (r + 2.7)), a quarter of them with an English ending ("s", "ing", "ed") for the
stemmers to strip. Queries: 5,000 (the second argument) runs of 20 consecutive words
starting at a random document, so long queries that hold common and rare words.

Peers, each written the way its documentation shows as fastest:
- bm25s with its numba backend (`BM25(backend="numba")`, batch `retrieve` with
  `n_threads`), tokenised with `bm25s.tokenize` and PyStemmer's English stemmer;
  "bm25s retrieve" is the same call on queries tokenised beforehand.
- tantivy's Python package: an index in memory, its writer on all threads, a
  lowercase + stopword + English stemmer analyzer, `Searcher.search` per query (from N
  Python threads for N threads).
The words velmora's default cutoff leaves out (those in more than a fifth of the
documents) are the peers' stopwords, so all three answer the same question.

Printed: documents indexed per second, queries answered per second (top 10, text in,
ids out) at 1 thread and at all threads, medians over alternating rounds, the ratios,
velmora's scaling; the memory each tool's index holds (RSS growth of a fresh process
building it and answering the queries once, and its peak); and the top-10 overlap
of velmora with bm25s on identical tokens.

    pip install bm25s numba PyStemmer tantivy   # peers, for this benchmark only
    PYTHONPATH=build/python python3 bench/search_bench.py [docs] [queries] [threads] [rounds]

A peer that is not installed is skipped.
"""
import concurrent.futures
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import _velmora
from _velmora import search

NUM_DOCS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--memory" else 200_000
NUM_QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--memory" else 5000
THREADS = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[1] != "--memory" else (
    os.cpu_count() or 1)
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[1] != "--memory" else 5
VOCABULARY = 60_000
QUERY_WORDS = 20
CUTOFF = 0.2  # velmora's default max_token_occurrence_frac
TOP_K = 10


# --- corpus ------------------------------------------------------------------

def make_words(rng, count):
    onsets = ["b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z",
              "br", "cl", "dr", "gr", "pl", "st", "tr"]
    vowels = ["a", "e", "i", "o", "u", "ai", "ou"]
    codas = ["", "", "", "n", "r", "l", "m", "st"]
    words, seen = [], set()
    while len(words) < count:
        parts = rng.integers(0, 1 << 30, size=10)
        syllables = 2 + parts[0] % 3
        word = "".join(onsets[parts[1 + 2 * i] % len(onsets)] + vowels[parts[2 + 2 * i] % len(vowels)]
                       for i in range(syllables)) + codas[parts[9] % len(codas)]
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def make_corpus(num_docs, num_queries, seed=2026):
    """(documents, queries, stopwords): texts, query texts, and every surface form
    of the words held by more than CUTOFF of the documents."""
    rng = np.random.default_rng(seed)
    words = np.array(make_words(rng, VOCABULARY))
    weights = 1.0 / (np.arange(VOCABULARY) + 2.7)
    lengths = np.clip(rng.lognormal(2.85, 0.55, size=num_docs), 3, 120).astype(np.int64)
    starts = np.concatenate([[0], np.cumsum(lengths)])
    drawn = rng.choice(VOCABULARY, size=int(starts[-1]), p=weights / weights.sum())
    endings = np.array(["", "s", "ing", "ed"])
    ending = rng.choice(4, size=drawn.size, p=[0.75, 0.15, 0.05, 0.05])
    forms = np.char.add(words[drawn], endings[ending]).tolist()
    docs = [" ".join(forms[starts[i]:starts[i + 1]]) for i in range(num_docs)]

    doc_of = np.repeat(np.arange(num_docs), lengths)
    doc_freq = np.bincount(np.unique(drawn * num_docs + doc_of) // num_docs,
                           minlength=VOCABULARY)
    common = words[doc_freq > CUTOFF * num_docs]
    stopwords = sorted(w + e for w in common.tolist() for e in endings.tolist())

    first = rng.integers(0, num_docs, size=num_queries)
    queries = [" ".join(forms[starts[d]:starts[d] + QUERY_WORDS]) for d in first]
    return docs, queries, stopwords


# --- tools -------------------------------------------------------------------

class Velmora:
    name = "velmora"

    def __init__(self, stopwords):
        pass

    def index(self, docs, threads):
        _velmora.set_global_num_threads(threads)
        self.engine = search.InvertedIndex()
        self.engine.index(list(range(len(docs))), docs)

    def query(self, queries, threads):
        _velmora.set_global_num_threads(threads)
        return [[doc for doc, _ in result] for result in self.engine.query(queries, TOP_K)]


class Bm25s:
    name = "bm25s"

    def __init__(self, stopwords):
        import bm25s
        import Stemmer
        self.bm25s = bm25s
        self.stemmer = Stemmer.Stemmer("english")
        self.stopwords = stopwords

    def tokenize(self, texts):
        return self.bm25s.tokenize(texts, stopwords=self.stopwords, stemmer=self.stemmer,
                                   show_progress=False)

    def index(self, docs, threads):
        self.engine = self.bm25s.BM25(k1=1.2, b=0.75, backend="numba")
        self.engine.index(self.tokenize(docs), show_progress=False)

    def query(self, queries, threads, tokens=None):
        tokens = self.tokenize(queries) if tokens is None else tokens
        ids, _ = self.engine.retrieve(tokens, k=TOP_K, n_threads=threads, show_progress=False)
        return ids


class Tantivy:
    name = "tantivy"

    def __init__(self, stopwords):
        import tantivy
        self.tantivy = tantivy
        self.analyzer = (tantivy.TextAnalyzerBuilder(tantivy.Tokenizer.simple())
                         .filter(tantivy.Filter.lowercase())
                         .filter(tantivy.Filter.custom_stopword(stopwords))
                         .filter(tantivy.Filter.stemmer("english"))
                         .build())

    def index(self, docs, threads):
        tantivy = self.tantivy
        builder = tantivy.SchemaBuilder()
        builder.add_integer_field("id", stored=True)
        builder.add_text_field("body", tokenizer_name="words")
        self.engine = tantivy.Index(builder.build())
        self.engine.register_tokenizer("words", self.analyzer)
        writer = self.engine.writer(heap_size=512_000_000, num_threads=threads)
        for i, doc in enumerate(docs):
            writer.add_document(tantivy.Document(id=i, body=doc))
        writer.commit()
        writer.wait_merging_threads()
        self.engine.reload()
        self.searcher = self.engine.searcher()

    def _answer(self, queries):
        searcher, parse = self.searcher, self.engine.parse_query
        out = []
        for text in queries:
            hits = searcher.search(parse(text, ["body"]), TOP_K).hits
            out.append([searcher.doc(address)["id"][0] for _, address in hits])
        return out

    def query(self, queries, threads):
        if threads == 1:
            return self._answer(queries)
        chunks = [queries[i::threads * 4] for i in range(threads * 4)]
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            return [r for part in pool.map(self._answer, chunks) for r in part]


def peers(stopwords):
    tools = [Velmora(stopwords)]
    for kind, package in ((Bm25s, "bm25s numba PyStemmer"), (Tantivy, "tantivy")):
        try:
            tools.append(kind(stopwords))
        except ImportError:
            print(f"{kind.name} is not installed (pip install {package}): skipped")
    return tools


# --- measuring ---------------------------------------------------------------

def rss_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def memory_child(name):
    """In a fresh process: the RSS growth of building the index and answering the
    queries once, and the peak growth, in MB, printed as JSON."""
    docs, queries, stopwords = make_corpus(NUM_DOCS_CHILD, NUM_QUERIES_CHILD)
    tool = {t.name: t for t in (Velmora, Bm25s, Tantivy)}[name](stopwords)
    gc.collect()
    before = rss_kb("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak to the current RSS
    # The cores this process may run on: numba refuses more threads than that
    # (as under taskset).
    cores = len(os.sched_getaffinity(0))
    tool.index(docs, cores)
    tool.query(queries, cores)
    gc.collect()
    print(json.dumps({"held": (rss_kb("VmRSS") - before) / 1024,
                      "peak": (rss_kb("VmHWM") - before) / 1024}))


def measure_memory(name):
    out = subprocess.run([sys.executable, __file__, "--memory", name, str(NUM_DOCS),
                          str(NUM_QUERIES)], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def overlap(docs, queries):
    """Mean share of velmora's top 10 that bm25s also ranks in its top 10, both on
    velmora's tokens with its cutoff's stopwords left out."""
    import bm25s
    tokenizer = search.DefaultTokenizer()
    mine = search.InvertedIndex()
    mine.index(list(range(len(docs))), docs)
    doc_tokens = [tokenizer.tokenize(d) for d in docs]
    freq = {}
    for tokens in doc_tokens:
        for token in set(tokens):
            freq[token] = freq.get(token, 0) + 1
    cut = {t for t, f in freq.items() if f > CUTOFF * len(docs)}
    retriever = bm25s.BM25(k1=1.2, b=0.75, backend="numba")
    retriever.index([[t for t in tokens if t not in cut] for tokens in doc_tokens],
                    show_progress=False)
    query_tokens = [[t for t in tokenizer.tokenize(q) if t not in cut and t in freq]
                    for q in queries]
    theirs, _ = retriever.retrieve(query_tokens, k=TOP_K, show_progress=False)
    shares = []
    for ours, other in zip(mine.query(queries, TOP_K), theirs):
        if ours:
            top = {doc for doc, _ in ours}
            shares.append(len(top & {int(d) for d in other[:len(top)]}) / len(top))
    return sum(shares) / len(shares) if shares else float("nan")


def main():
    docs, queries, stopwords = make_corpus(NUM_DOCS, NUM_QUERIES)
    words = sum(d.count(" ") + 1 for d in docs)
    print(f"corpus: {len(docs):,} generated documents, {words:,} words; {len(queries):,} "
          f"queries of {QUERY_WORDS} words, top {TOP_K}; {len(stopwords) // 4} common words "
          f"left out; {ROUNDS} alternating rounds, medians")
    tools = peers(stopwords)
    counts = sorted({1, THREADS})

    index_times = {(t.name, n): [] for t in tools for n in counts}
    query_times = {(t.name, n): [] for t in tools for n in counts}
    retrieve_times = {n: [] for n in counts}
    bm25s_tool = next((t for t in tools if t.name == "bm25s"), None)
    bm25s_tokens = None
    for round_number in range(ROUNDS):
        for n in counts:
            for tool in tools:
                seconds, _ = timed(lambda: tool.index(docs, n))
                index_times[(tool.name, n)].append(seconds)
                if round_number == 0:
                    tool.query(queries[:200], n)  # warms up JIT code and caches
                seconds, _ = timed(lambda: tool.query(queries, n))
                query_times[(tool.name, n)].append(seconds)
                if tool is bm25s_tool:
                    if bm25s_tokens is None:
                        bm25s_tokens = tool.tokenize(queries)
                    seconds, _ = timed(lambda: tool.query(queries, n, bm25s_tokens))
                    retrieve_times[n].append(seconds)
        print(f"  round {round_number + 1} of {ROUNDS} done", flush=True)

    def rate(times, items):
        return items / statistics.median(times)

    print()
    print(f"{'':16}" + "".join(f"{f'index {n}t':>13}{f'query {n}t':>13}" for n in counts)
          + "   (documents/s, queries/s)")
    rows = [(t.name, index_times, query_times, t.name) for t in tools]
    for name, idx, qry, key in rows:
        print(f"{name:16}" + "".join(
            f"{rate(idx[(key, n)], len(docs)):13,.0f}{rate(qry[(key, n)], len(queries)):13,.0f}"
            for n in counts))
        if name == "bm25s":
            print(f"{'bm25s retrieve':16}" + "".join(
                f"{'':13}{rate(retrieve_times[n], len(queries)):13,.0f}" for n in counts))
    mine = {n: rate(query_times[("velmora", n)], len(queries)) for n in counts}
    for tool in tools[1:]:
        for n in counts:
            theirs_index = rate(index_times[(tool.name, n)], len(docs))
            theirs = rate(query_times[(tool.name, n)], len(queries))
            line = (f"ratio velmora/{tool.name} at {n} thread(s): index "
                    f"{rate(index_times[('velmora', n)], len(docs)) / theirs_index:.2f}x, "
                    f"query {mine[n] / theirs:.2f}x")
            if tool.name == "bm25s":
                line += f" (against retrieve alone {mine[n] / rate(retrieve_times[n], len(queries)):.2f}x)"
            print(line)
    if len(counts) > 1:
        print(f"velmora query scaling {counts[0]} -> {counts[-1]} threads: "
              f"x{mine[counts[-1]] / mine[counts[0]]:.2f}")

    print()
    print("memory held by the index after indexing and one query batch (RSS growth of a "
          "fresh process), and its peak:")
    for tool in tools:
        figures = measure_memory(tool.name)
        if figures is None:
            print(f"  {tool.name:10} failed to measure")
        else:
            print(f"  {tool.name:10} {figures['held']:8.0f} MB held, {figures['peak']:8.0f} MB peak")

    if bm25s_tool is not None:
        _velmora.set_global_num_threads(THREADS)
        print(f"\ntop-{TOP_K} overlap with bm25s on identical tokens: "
              f"{overlap(docs, queries):.3f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        NUM_DOCS_CHILD = int(sys.argv[3])
        NUM_QUERIES_CHILD = int(sys.argv[4])
        memory_child(sys.argv[2])
    else:
        main()
