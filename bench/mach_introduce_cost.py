"""What introducing documents one at a time costs a MachRetriever.

A retriever with the default 50,000 buckets (and the default sizes
otherwise; the cost of a call does not depend on what the model learned, so
it is not trained) introduces generated documents of 12 words (their text as
the weak column, with the default text augmentation) on one thread:

- one document per `introduce` call, with load balancing and without;
- 100 documents handed over by one iterator in maps of one document, and
  the same 100 in one map (both with load balancing);
- one document right after the retriever was loaded, when the model's state
  is new to it (with load balancing: the made-up texts of the generic
  buckets are scored on that call).

Medians over `rounds` (5, or the first argument) alternating rounds (each round runs every setting once,
in turn), in milliseconds, and the ratios. Nothing but velmora is needed.

    PYTHONPATH=build/python python3 bench/mach_introduce_cost.py [rounds]
"""
import os
import random
import statistics
import sys
import tempfile
import time

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from column_maps import Maps  # noqa: E402

ID_DIM = 2**32 - 1
BATCH = 100


def make_documents(count, rng):
    return [" ".join(f"w{rng.randrange(20000)}" for _ in range(12)) for _ in range(count)]


def columns(texts, ids):
    return data.ColumnMap({"text": data.columns.StringColumn(texts),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


def bench_introduce_calls(rounds=5):
    _velmora.set_global_num_threads(1)
    _velmora.set_seed(7)
    retriever = kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").build()
    directory = tempfile.TemporaryDirectory()
    saved = os.path.join(directory.name, "retriever.bin")
    retriever.save(saved)
    rng = random.Random(11)
    next_id = [0]

    def new_ids(count):
        first = next_id[0]
        next_id[0] += count
        return list(range(first, first + count))

    def timed(target, maps, balance):
        start = time.perf_counter()
        target.introduce(Maps(maps), [], ["text"], load_balancing=balance)
        return (time.perf_counter() - start) * 1000

    def one(balance):
        return timed(retriever, [columns(make_documents(1, rng), new_ids(1))], balance)

    def maps_of_one():
        texts, ids = make_documents(BATCH, rng), new_ids(BATCH)
        return timed(retriever, [columns([t], [i]) for t, i in zip(texts, ids)], True)

    def one_map():
        return timed(retriever, [columns(make_documents(BATCH, rng), new_ids(BATCH))], True)

    def after_load():
        loaded = kesh.MachRetriever.load(saved)
        return timed(loaded, [columns(make_documents(1, rng), new_ids(1))], True)

    settings = {
        "one document, load balancing": lambda: one(True),
        "one document, no load balancing": lambda: one(False),
        f"{BATCH} documents in maps of one": maps_of_one,
        f"{BATCH} documents in one map": one_map,
        "one document, first call of a model state": after_load,
    }
    times = {name: [] for name in settings}
    one(True)  # warm-up: the first call of the retriever's model state
    for _ in range(rounds):
        for name, run in settings.items():
            times[name].append(run())
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"introduce at 50,000 buckets, 1 thread, medians of {rounds} alternating rounds (ms)")
    for name, value in medians.items():
        print(f"  {name:45s} {value:9.1f}")
    print("ratios")
    print(f"  load balancing / none, one document          "
          f"{medians['one document, load balancing'] / medians['one document, no load balancing']:9.2f}")
    print(f"  maps of one / one map, {BATCH} documents          "
          f"{medians[f'{BATCH} documents in maps of one'] / medians[f'{BATCH} documents in one map']:9.2f}")
    print(f"  first call of a state / later call           "
          f"{medians['one document, first call of a model state'] / medians['one document, load balancing']:9.2f}")
    directory.cleanup()


if __name__ == "__main__":
    bench_introduce_calls(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
