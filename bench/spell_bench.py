"""Spelling lookups per second at edit distance 2, velmora beside symspellpy.

Both load symspellpy's own bundled English frequency dictionary and look up
the same misspelt queries (dictionary words with 0 to 2 random byte edits),
keeping the best suggestion; prints lookups per second of each, the ratio and
the share of queries whose top suggestions are identical.

The velmora side is the C++ program bench/spell_bench.cpp; build it first:

    cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target spell_bench

symspellpy is needed for this benchmark only (`pip install symspellpy`); the
benchmark is skipped without it. Optional arguments: the query count
(default 20000) and the path of the spell_bench program.
"""
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent


def misspell(word, rng):
    letters = "abcdefghijklmnopqrstuvwxyz"
    for _ in range(rng.randint(0, 2)):
        kind = rng.randrange(4)
        i = rng.randrange(len(word) + (1 if kind == 1 else 0)) if word else 0
        if kind == 0 and len(word) > 1:
            word = word[:i] + word[i + 1:]
        elif kind == 1:
            word = word[:i] + rng.choice(letters) + word[i:]
        elif kind == 2 and word:
            word = word[:i] + rng.choice(letters) + word[i + 1:]
        elif kind == 3 and len(word) > 1 and i < len(word) - 1:
            word = word[:i] + word[i + 1] + word[i] + word[i + 2:]
    return word


def main():
    try:
        import symspellpy
    except ImportError:
        print("symspellpy is not installed (pip install symspellpy): skipped")
        return
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    program = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else here.parent / "build" / "bench" / "spell_bench"
    if not program.exists():
        print(f"{program} is not built: skipped (see the top of {pathlib.Path(__file__).name})")
        return

    dictionary = pathlib.Path(symspellpy.__file__).parent / "frequency_dictionary_en_82_765.txt"
    words = [line.split()[0] for line in dictionary.read_text(encoding="utf-8").splitlines() if line.split()]
    rng = random.Random(30)
    queries = [misspell(rng.choice(words), rng) for _ in range(count)]

    checker = symspellpy.SymSpell(max_dictionary_edit_distance=2, prefix_length=7)
    start = time.perf_counter()
    checker.load_dictionary(str(dictionary), term_index=0, count_index=1)
    peer_build = time.perf_counter() - start
    start = time.perf_counter()
    peer_top = []
    for query in queries:
        found = checker.lookup(query, symspellpy.Verbosity.TOP, max_edit_distance=2)
        peer_top.append(found[0].term if found else "")
    peer_rate = len(queries) / (time.perf_counter() - start)

    with tempfile.TemporaryDirectory() as folder:
        query_file = os.path.join(folder, "queries.txt")
        top_file = os.path.join(folder, "top.txt")
        with open(query_file, "w", encoding="utf-8") as out:
            out.write("".join(q + "\n" for q in queries))
        report = subprocess.run([str(program), str(dictionary), query_file, top_file],
                                check=True, capture_output=True, text=True).stdout
        with open(top_file, encoding="utf-8") as lines:
            ours_top = lines.read().split("\n")[: len(queries)]
    values = dict(line.split(" ", 1) for line in report.strip().splitlines())
    ours_rate = float(values["lookups_per_second_1_thread"])

    same = sum(a == b for a, b in zip(ours_top, peer_top)) / len(queries)
    print(f"dictionary: {dictionary.name} ({values['words']} words), {len(queries)} queries, "
          f"max edit distance 2, best suggestion")
    print(f"build:      velmora {float(values['build_seconds']):.2f} s, symspellpy {peer_build:.2f} s")
    print(f"velmora:    {ours_rate:,.0f} lookups/s on 1 thread, "
          f"{values['lookups_per_second_all_threads']} lookups/s on all threads")
    print(f"symspellpy: {peer_rate:,.0f} lookups/s")
    print(f"ratio:      {ours_rate / peer_rate:.1f}x (1 thread against symspellpy)")
    print(f"identical top suggestions: {same:.1%}")


if __name__ == "__main__":
    main()
