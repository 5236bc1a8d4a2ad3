"""Background load for the benchmarks' `--busy` mode: a machine shared with
other work, every core kept busy by other processes.

    with busy.load(count):
        ...  # timed work

starts `count` processes (default: one per core this process may run on),
each a busy loop pinned to one core, dealt round-robin over those cores, and
stops them when the block ends (also on an exception or Ctrl-C).
"""
import contextlib
import os
import subprocess
import sys

_LOOP = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"


def parse(argv):
    """Takes `--busy` or `--busy=N` out of argv; returns the process count
    (0 when absent)."""
    count = 0
    for argument in list(argv):
        if argument == "--busy" or argument.startswith("--busy="):
            argv.remove(argument)
            value = argument.partition("=")[2]
            count = int(value) if value else len(os.sched_getaffinity(0))
    return count


@contextlib.contextmanager
def load(count):
    """Keeps `count` busy-loop processes running for the block (none for 0)."""
    cores = sorted(os.sched_getaffinity(0))
    processes = []
    try:
        for index in range(count):
            processes.append(subprocess.Popen(
                [sys.executable, "-c", _LOOP, str(cores[index % len(cores)])],
                stdin=subprocess.DEVNULL))
        if count:
            print(f"background load: {count} busy-loop processes pinned over "
                  f"{len(cores)} cores")
        yield
    finally:
        for process in processes:
            process.kill()
        for process in processes:
            process.wait()
