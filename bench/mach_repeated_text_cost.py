"""What documents that share one text cost to introduce into a large index.

A MachRetriever of 1,000 buckets and 7 hashes (the default sizes
otherwise; not trained: the cost of the bucket choice does not depend on
what the model learned) first holds `ids` ids (200,000, or the second
argument), each with 7 random buckets, as a trained index spreads them.
Then, on one thread and with the introduce defaults (load balancing on),
each round introduces in one call 500 documents of one repeated text (a new
text each round) and in another 500 distinct texts, all generated 12-word
documents. With load balancing each id takes the best bucket set its
candidates allow that no id holds; the copies of one text all want the same
sets, so every copy after the first tries the sets the earlier ones took.

Medians over `rounds` (5, or the first argument) alternating rounds, in
milliseconds per document, and the ratio of a repeated to a distinct text.
Nothing but velmora is needed.

    PYTHONPATH=build/python python3 bench/mach_repeated_text_cost.py [rounds] [ids]
"""
import os
import random
import statistics
import sys
import time

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from column_maps import Once  # noqa: E402

ID_DIM = 2**32 - 1
BUCKETS = 1_000
HASHES = 7
DOCUMENTS = 500
# Ids are put into the index this many at a time.
FILL_SLICE = 50_000


def make_documents(count, rng):
    return [" ".join(f"w{rng.randrange(20000)}" for _ in range(12)) for _ in range(count)]


def columns(texts, ids):
    return Once(data.ColumnMap({"text": data.columns.StringColumn(texts),
                                "id": data.columns.TokenColumn(ids, dim=ID_DIM)}))


def bench_repeated_text(rounds=5, ids=200_000):
    """Prints the median milliseconds per document of introducing 500
    documents of one text and 500 distinct ones into a retriever holding
    `ids` ids, and their ratio."""
    _velmora.set_global_num_threads(1)
    _velmora.set_seed(3)
    rng = random.Random(5)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                 .n_buckets(BUCKETS).n_hashes(HASHES).build())
    start = time.perf_counter()
    for first in range(0, ids, FILL_SLICE):
        count = min(FILL_SLICE, ids - first)
        retriever.introduce(columns(make_documents(count, rng), list(range(first, first + count))),
                            [], ["text"], n_random_hashes=HASHES, load_balancing=False)
    filled = time.perf_counter() - start
    next_id = [ids]

    def introduce(texts):
        first = next_id[0]
        next_id[0] += len(texts)
        start = time.perf_counter()
        retriever.introduce(columns(texts, list(range(first, first + len(texts)))), [], ["text"])
        return (time.perf_counter() - start) * 1000 / len(texts)

    settings = {
        f"{DOCUMENTS} documents of one text": lambda: introduce(make_documents(1, rng) * DOCUMENTS),
        f"{DOCUMENTS} distinct texts": lambda: introduce(make_documents(DOCUMENTS, rng)),
    }
    introduce(make_documents(1, rng))  # warm-up: the model state's generic buckets
    times = {name: [] for name in settings}
    for _ in range(rounds):
        for name, run in settings.items():
            times[name].append(run())
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"introduce into {ids:,} ids ({BUCKETS:,} buckets, {HASHES} hashes; filled in "
          f"{filled:.1f} s), 1 thread, medians of {rounds} alternating rounds (ms a document)")
    for name, value in medians.items():
        print(f"  {name:32s} {value:9.3f}")
    repeated, distinct = medians.values()
    print(f"  one text / distinct texts        {repeated / distinct:9.2f}")


if __name__ == "__main__":
    bench_repeated_text(int(sys.argv[1]) if len(sys.argv) > 1 else 5,
                        int(sys.argv[2]) if len(sys.argv) > 2 else 200_000)
