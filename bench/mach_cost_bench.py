"""What one text costs a MachRetriever, by its length.

`search` of one query and `introduce` of one document (a short name and a
long description, with the default text augmentation) of 10, 1,000, 100,000
and 1,000,000 generated words, on an untrained retriever with the default
`MachConfig` (50,000 buckets), on one thread. A long text is scored whole
(one read of all its words) and in at most 16 windows of 20 words (an
introduced document is scored by its whole text alone); so the
cost of a text is bounded by a multiple of a short one's, up to the reading
of its words. Rounds alternate over the lengths (the longest texts take
fewer rounds); medians in seconds are printed, and the ratio of the longest
text to a 1,000-word one. The sections of mach_introduce_cost.py and
mach_repeated_text_cost.py follow.

    PYTHONPATH=build/python python3 bench/mach_cost_bench.py
"""
import os
import random
import statistics
import sys
import time

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.dirname(__file__))
from column_maps import Once  # noqa: E402
from mach_introduce_cost import bench_introduce_calls  # noqa: E402
from mach_repeated_text_cost import bench_repeated_text  # noqa: E402

ID_DIM = 2**32 - 1
# Words of the texts, and the rounds each length takes.
LENGTHS = {10: 5, 1_000: 5, 100_000: 3, 1_000_000: 2}


def generated_text(words, rng):
    return " ".join(f"w{rng.randrange(20000)}" for _ in range(words))


def bench_long_texts(threads=1):
    """Prints the median seconds of `search` and `introduce` of one text per
    length, and the ratio of the longest to a 1,000-word text."""
    _velmora.set_global_num_threads(threads)
    _velmora.set_seed(1)
    rng = random.Random(1)
    texts = {words: generated_text(words, rng) for words in LENGTHS}
    retriever = kesh.MachConfig().text_col("text").id_col("id").build()
    times = {(call, words): [] for call in ("search", "introduce") for words in LENGTHS}
    next_id = 0
    for round_ in range(max(LENGTHS.values())):
        for words, rounds in LENGTHS.items():
            if round_ >= rounds:
                continue
            start = time.perf_counter()
            retriever.search(texts[words], 5)
            times["search", words].append(time.perf_counter() - start)
            document = data.ColumnMap({
                "name": data.columns.StringColumn([f"n{next_id}"]),
                "description": data.columns.StringColumn([texts[words]]),
                "id": data.columns.TokenColumn([next_id], dim=ID_DIM)})
            next_id += 1
            start = time.perf_counter()
            retriever.introduce(Once(document), ["name"], ["description"])
            times["introduce", words].append(time.perf_counter() - start)
    print(f"one text, 50,000 buckets, {threads} thread(s); median seconds (rounds)")
    print(f"{'words':>10}{'search':>12}{'introduce':>12}")
    medians = {key: statistics.median(values) for key, values in times.items()}
    for words, rounds in LENGTHS.items():
        print(f"{words:>10,}{medians['search', words]:>12.3f}{medians['introduce', words]:>12.3f}"
              f"  ({rounds})")
    longest = max(LENGTHS)
    ratios = {call: medians[call, longest] / medians[call, 1_000] for call in ("search", "introduce")}
    print(f"{longest:,} words against 1,000: search x{ratios['search']:.1f}, "
          f"introduce x{ratios['introduce']:.1f}")


def main():
    bench_long_texts()
    print()
    bench_introduce_calls()
    print()
    bench_repeated_text()


if __name__ == "__main__":
    main()
