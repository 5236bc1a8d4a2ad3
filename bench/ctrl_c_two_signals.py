"""Two signals close together while a training call is blocked writing its
progress into a full pipe that nobody reads: does every run end with a
signal handler's exception, and none stay blocked?

Each run is a fresh process (the child of the Ctrl-C tests,
tests/python/module/test_ctrl_c_stops_training.py) that trains verbosely
with its standard output a one-page pipe. Once it is asleep in the write
with the pipe full, it gets SIGINT and, `gap` later (a busy wait between
the two kill calls), a second signal: SIGINT again, or SIGTERM, whose
handler raises SystemExit(4). The pipe is never read. A run counts by how
the child's call ended: with the first handler's exception and the
second's chained to it, with the first's alone (the second signal's handler
ran before the first's: two SIGINTs taken as one, or a SIGTERM whose handler
ran at the start of the first, a Python function, and cut it short), with
the second's alone, any other way (finished, or with an exception no
handler raised), or not at all: the child still alive 10 s after the
signals (it is then killed).

Runs cover every road (QuorumVectorModel train and cold_start,
MachRetriever train), first handler (a Python function,
signal.default_int_handler, sys.exit), kind of standard output (the
interpreter's own, a writer in Python code around it), second signal and
gap (0.1 and 0.2 ms), `runs` times each:

    PYTHONPATH=build/python python3 bench/ctrl_c_two_signals.py [runs] [--jobs N]

Defaults: 2 runs of each of the 72 combinations, 2 children at a time.
The gaps are those from the first kill call to the second, as measured in
the parent (printed: median, largest, and how many runs were within 0.3
ms); on a loaded machine the parent may be preempted in between, and the
child scheduled later than that.
"""
import collections
import itertools
import multiprocessing
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent
                       / "tests" / "python" / "module"))
from test_ctrl_c_stops_training import (  # noqa: E402
    CHILD, F_GETPIPE_SZ, F_SETPIPE_SZ, RAISED, wait_until_blocked, write_rows)

import fcntl  # noqa: E402

ROADS = ["qvm train", "qvm cold_start", "mach train"]
HANDLERS = ["function", "default_int_handler", "C function"]
STDOUTS = ["file", "python"]
SECONDS = [signal.SIGINT, signal.SIGTERM]
GAPS_MS = [0.1, 0.2]
BLOCKED_AFTER = 10  # seconds
KINDS = ["first, then second", "first alone", "second alone", "other", "blocked"]


def one_run(case):
    """Runs one child; returns (case, outcome, measured gap in ms)."""
    road, handler, stdout, second, gap_ms = case
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        rows = folder / "rows.csv"
        write_rows(rows, road)
        report = folder / "report.txt"
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, F_SETPIPE_SZ, 4096)
        capacity = fcntl.fcntl(read_end, F_GETPIPE_SZ)
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, road, str(rows), handler, "100000", stdout,
             str(report)], stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            wait_until_blocked(child, read_end, capacity, report)
            gap = int(gap_ms * 1e6)
            os.kill(child.pid, 0)  # the first call of the run is not the timed one
            start = time.perf_counter_ns()
            os.kill(child.pid, signal.SIGINT)
            while time.perf_counter_ns() - start < gap:
                pass
            measured = (time.perf_counter_ns() - start) / 1e6
            os.kill(child.pid, second)
            try:
                child.wait(timeout=BLOCKED_AFTER)
            except subprocess.TimeoutExpired:
                return case, "blocked", measured
        finally:
            child.kill()
            child.wait()
            os.close(read_end)
        lines = report.read_text().splitlines()
    outcome = lines[1] if len(lines) > 1 else ""
    first = RAISED[handler]
    then = first.removeprefix("raised ") if second == signal.SIGINT else "SystemExit: 4"
    # After a second SIGINT, the second handler's exception alone reads as
    # the first's: counted as the first's.
    kinds = {f"{first}, then {then}": "first, then second", f"raised {then}": "second alone",
             first: "first alone"}
    return case, kinds.get(outcome, f"other ({outcome})"), measured


def main():
    argv = sys.argv[1:]
    jobs = 2
    if "--jobs" in argv:
        at = argv.index("--jobs")
        jobs = int(argv[at + 1])
        del argv[at:at + 2]
    runs = int(argv[0]) if argv else 2
    cases = list(itertools.product(ROADS, HANDLERS, STDOUTS, SECONDS, GAPS_MS)) * runs
    counts = collections.defaultdict(collections.Counter)
    gaps = []
    others = collections.Counter()
    late = []  # gaps of runs whose second signal, a SIGTERM, left no exception
    with multiprocessing.Pool(jobs) as pool:
        for (road, handler, stdout, second, gap_ms), outcome, measured in \
                pool.imap_unordered(one_run, cases):
            gaps.append(measured)
            kind = outcome if not outcome.startswith("other") else "other"
            if kind == "first alone" and second == signal.SIGTERM:
                late.append(measured)
            if kind == "other":
                others[outcome] += 1
            for key in ("all", road, handler, f"stdout {stdout}", second.name,
                        f"gap {gap_ms} ms"):
                counts[key][kind] += 1
    within = sum(gap <= 0.3 for gap in gaps)
    print(f"{len(cases)} runs; gap from the first kill call to the second: median "
          f"{statistics.median(gaps):.3f} ms, max {max(gaps):.3f} ms, "
          f"{within} runs at most 0.3 ms")
    print("| runs | " + " | ".join(KINDS) + " |")
    print("|---|" + "---:|" * len(KINDS))
    keys = (["all"] + ROADS + HANDLERS + [f"stdout {kind}" for kind in STDOUTS]
            + [second.name for second in SECONDS] + [f"gap {gap} ms" for gap in GAPS_MS])
    for key in keys:
        counter = counts[key]
        print(f"| {key} | " + " | ".join(str(counter[kind]) for kind in KINDS) + " |")
    if late:
        # The child takes no signal once its call has ended (so that its
        # report is whole): a SIGTERM sent after that is never handled.
        print("first alone after a SIGTERM, gaps (ms): "
              + ", ".join(f"{gap:.3f}" for gap in sorted(late)))
    for outcome, number in others.most_common():
        print(f"{number} x {outcome}")


if __name__ == "__main__":
    main()
