"""Spell correction as a Python user reaches it, beside symspellpy in the same run.

Dictionary: the 82,834 words of the English frequency list that the symspellpy
package installs (`frequency_dictionary_en_82_765.txt`), each counted once on
both sides. Queries: dictionary words with 0 to 2 random byte edits (seeded).

velmora: a `kesh.QuorumVectorModel` with a text target and
`use_spell_checker=True`, trained on a CSV file of the words (one per row), then
one `predict_batch` call over all queries with top_k 1. Each query is corrected
word by word (edit distance up to 3, the model's fixed bound, prefix length 7)
and its candidate phrases are searched in the model's MinHash index.

symspellpy: `SymSpell(max_dictionary_edit_distance=3, prefix_length=7)`,
`load_dictionary` of the same words with count 1, and `lookup(query,
Verbosity.TOP, max_edit_distance=3)` per query (the best suggestion, which is
what the model keeps of each word's corrections). symspellpy runs on one thread;
the model runs on 1 thread and on 8 (or the second argument).

Rounds alternate (velmora 1 thread, velmora N threads, symspellpy); medians of
queries per second and the ratios are printed, then the share of queries whose
answer is the same on both sides (the model answers with an indexed phrase, so
shares below 100% are expected where several words are equally close).

With `--answers FILE` the model's answers (top 5 phrases and scores per query,
training on 1 thread) are written to FILE when it does not exist, and otherwise
compared with it: run once with one build and again with another to check that
both answer alike.

When the C++ harness `spell_bench` (bench/spell_bench.cpp) is built
(`cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target
spell_bench`), its dictionary-only figure is printed as a secondary line: raw
lookups of the best suggestion at distance 2 over the same list with its
counts, which no Python user reaches directly.

symspellpy is needed for this benchmark only (`pip install symspellpy`); the
benchmark is skipped without it.

    PYTHONPATH=build/python python3 bench/spell_bench.py [queries] [threads] [rounds] [--answers FILE]
"""
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent

MAX_EDIT_DISTANCE = 3  # the model's spell checker is built with this bound
PREFIX_LENGTH = 7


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


def parse_arguments(argv):
    answers = None
    if "--answers" in argv:
        at = argv.index("--answers")
        answers = argv[at + 1]
        argv = argv[:at] + argv[at + 2:]
    count = int(argv[0]) if len(argv) > 0 else 5000
    threads = int(argv[1]) if len(argv) > 1 else 8
    rounds = int(argv[2]) if len(argv) > 2 else 5
    return count, threads, rounds, answers


def train_model(words_csv):
    import _velmora
    kesh = _velmora.kesh
    model = kesh.QuorumVectorModel(data_types={"target": kesh.types.text()}, target="target",
                                   use_spell_checker=True)
    options = kesh.TrainOptions()
    options.verbose = False
    model.train(_velmora.dataset.FileDataSource(words_csv), learning_rate=0.1, epochs=1,
                options=options)
    return model


def check_answers(model, rows, path):
    phrases, scores = model.predict_batch(rows, top_k=5)
    answers = {"phrases": phrases, "scores": scores}
    if not os.path.exists(path):
        with open(path, "w", encoding="utf-8") as out:
            json.dump(answers, out)
        print(f"answers:    written to {path} ({len(rows)} queries, top 5)")
        return
    with open(path, encoding="utf-8") as saved_file:
        saved = json.load(saved_file)
    if len(saved["phrases"]) != len(rows):
        print(f"answers:    {path} holds {len(saved['phrases'])} queries, not {len(rows)}: "
              "not compared")
        return
    differ = sum(a != b or sa != sb for a, b, sa, sb in zip(
        phrases, saved["phrases"], scores, saved["scores"]))
    print(f"answers:    {len(rows) - differ} of {len(rows)} identical to {path} "
          f"(phrases and scores, top 5)")


def cpp_figure(dictionary, queries):
    program = here.parent / "build" / "bench" / "spell_bench"
    if not program.exists():
        return None
    with tempfile.TemporaryDirectory() as folder:
        query_file = os.path.join(folder, "queries.txt")
        top_file = os.path.join(folder, "top.txt")
        with open(query_file, "w", encoding="utf-8") as out:
            out.write("".join(q + "\n" for q in queries))
        report = subprocess.run([str(program), str(dictionary), query_file, top_file],
                                check=True, capture_output=True, text=True).stdout
    values = dict(line.split(" ", 1) for line in report.strip().splitlines())
    return float(values["lookups_per_second_1_thread"])


def main():
    try:
        import symspellpy
    except ImportError:
        print("symspellpy is not installed (pip install symspellpy): skipped")
        return
    import _velmora

    count, threads, rounds, answers = parse_arguments(sys.argv[1:])
    dictionary = pathlib.Path(symspellpy.__file__).parent / "frequency_dictionary_en_82_765.txt"
    words = [line.split()[0] for line in dictionary.read_text(encoding="utf-8").splitlines()
             if line.split()]
    rng = random.Random(30)
    queries = [misspell(rng.choice(words), rng) for _ in range(count)]
    rows = [{"phrase": q} for q in queries]

    with tempfile.TemporaryDirectory() as folder:
        words_csv = os.path.join(folder, "words.csv")
        with open(words_csv, "w", encoding="utf-8") as out:
            out.write("target\n" + "".join(w + "\n" for w in words))
        counts_file = os.path.join(folder, "counts.txt")
        with open(counts_file, "w", encoding="utf-8") as out:
            out.write("".join(f"{w} 1\n" for w in words))

        _velmora.set_seed(7)
        _velmora.set_global_num_threads(1)
        start = time.perf_counter()
        model = train_model(words_csv)
        ours_build = time.perf_counter() - start

        checker = symspellpy.SymSpell(max_dictionary_edit_distance=MAX_EDIT_DISTANCE,
                                      prefix_length=PREFIX_LENGTH)
        start = time.perf_counter()
        checker.load_dictionary(counts_file, term_index=0, count_index=1)
        peer_build = time.perf_counter() - start

    if answers:
        check_answers(model, rows, answers)

    verbosity = symspellpy.Verbosity.TOP

    def peer():
        return [checker.lookup(q, verbosity, max_edit_distance=MAX_EDIT_DISTANCE) for q in queries]

    def ours(num_threads):
        _velmora.set_global_num_threads(num_threads)
        return model.predict_batch(rows, top_k=1)

    rates = {"one": [], "many": [], "peer": []}
    ours_result = peer_result = None
    for _ in range(rounds):
        for key, run in (("one", lambda: ours(1)), ("many", lambda: ours(threads)),
                         ("peer", peer)):
            start = time.perf_counter()
            result = run()
            rates[key].append(len(queries) / (time.perf_counter() - start))
            if key == "one":
                ours_result = result
            elif key == "peer":
                peer_result = result
    one, many, theirs = (statistics.median(rates[k]) for k in ("one", "many", "peer"))

    ours_top = [found[0] if found else "" for found in ours_result[0]]
    peer_top = [found[0].term if found else q for found, q in zip(peer_result, queries)]
    same = sum(a == b for a, b in zip(ours_top, peer_top)) / len(queries)

    print(f"dictionary: {dictionary.name} ({len(words)} words, count 1 each), "
          f"{len(queries)} queries, max edit distance {MAX_EDIT_DISTANCE}, prefix length "
          f"{PREFIX_LENGTH}, medians of {rounds} alternating rounds")
    print(f"build:      velmora {ours_build:.2f} s (train, 1 thread), "
          f"symspellpy {peer_build:.2f} s (load_dictionary)")
    print(f"{'':12}{'1 thread':>14}{f'{threads} threads':>14}")
    print(f"{'velmora':12}{one:>14,.0f}{many:>14,.0f}   queries/s (QuorumVectorModel.predict_batch)")
    print(f"{'symspellpy':12}{theirs:>14,.0f}{'':>14}   lookups/s (lookup, Verbosity.TOP)")
    print(f"{'ratio':12}{one / theirs:>13.2f}x{many / theirs:>13.2f}x")
    print(f"same answer: {same:.1%} of queries")

    cpp_rate = cpp_figure(dictionary, queries)
    if cpp_rate is not None:
        print(f"secondary:  C++ SymSpell.lookup alone (bench/spell_bench.cpp, mode Best, "
              f"distance 2, real counts): {cpp_rate:,.0f} lookups/s on 1 thread")


if __name__ == "__main__":
    main()
