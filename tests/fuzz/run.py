#!/usr/bin/env python3
"""The fuzzing harness: damaged files against every reader of outside bytes.

Each target (targets.py) first makes a small valid file at run time. Then:

- the null-node sweep: every node of every archive tree in the file is
  replaced by a null record, one at a time; each variant must raise (one
  that reads without error is a finding too);
- mutation: deterministic damage drawn from `--seed`: integers the tree
  holds (leaf values, counts, lengths) set to edge values, nodes replaced by
  null records in place, bit flips, byte runs overwritten, cut, repeated or
  truncated.

Inputs are read in worker processes, so a crash is recorded (with the input
kept under --out) instead of ending the harness. A worker runs one target
with one OpenMP thread and an address-space cap, so an allocation no
reader should make shows as a MemoryError finding. An input that runs past
--timeout seconds is a hang. The exit status is 1 when anything was found,
2 when the run cannot start.

The harness reads the `_velmora` this interpreter imports. Some targets
build or use their files through the test-only module `_velmora_testing`,
which a build makes in build/tests/python (or where
VELMORA_TESTING_MODULE_DIR points) and which loads its own build's
`_velmora` by path: before anything is made the harness checks that the
module is there and loads the very `_velmora` it reads, and stops saying
what is missing otherwise (an installed `_velmora` runs the other targets:
name them with --targets).

Everything it makes goes under the temporary folder (TMPDIR; the inputs
handed to the workers in /dev/shm unless TMPDIR is set) and is removed when
the run ends, also on an error or Ctrl-C; only inputs that found something
are kept, in --out or in a velmora-fuzz-* folder the summary names.

    run.py --smoke                      # what `make test` runs
    run.py --seconds 600 --jobs 3       # `make fuzz FUZZ_SECONDS=600`
    run.py --inputs 20000 --targets qvm_ner,ner_qvm --seed 7
"""

import argparse
import collections
import os
import random
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import archive_tree  # noqa: E402

SMOKE_INPUTS_PER_TARGET = 120


# --- Worker ------------------------------------------------------------------

def _testing_module_path():
    import _velmora  # noqa: PLC0415

    build = os.path.dirname(os.path.dirname(os.path.abspath(_velmora.__file__)))
    return os.environ.get("VELMORA_TESTING_MODULE_DIR", os.path.join(build, "tests", "python"))


_CHECK_TESTING_MODULE = """
import os, sys
sys.path.insert(0, sys.argv[1])
import _velmora
try:
    import _velmora_testing
except ImportError as error:
    print("missing: " + str(error))
    sys.exit(0)
mine = os.path.realpath(_velmora.__file__)
name = os.path.basename(mine)
others = set()
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split(None, 5)
        if len(fields) == 6:
            path = fields[5].strip()
            if os.path.basename(path) == name and os.path.realpath(path) != mine:
                others.add(path)
print("second copy: " + " ".join(sorted(others)) if others else "ok")
"""


def testing_module_problem():
    """Why _velmora_testing cannot serve this run, None when it can. It is
    imported in a child process, so that a wrong one never reaches this
    one: it must be found, and must not bring a second _velmora with it
    (it names its build's library by path)."""
    import _velmora  # noqa: PLC0415

    directory = _testing_module_path()
    where = (f"_velmora is read from {os.path.realpath(_velmora.__file__)}; "
             f"_velmora_testing was looked for in {directory}")
    try:
        child = subprocess.run([sys.executable, "-c", _CHECK_TESTING_MODULE, directory],
                               capture_output=True, text=True, timeout=300,
                               env=dict(os.environ, OMP_NUM_THREADS="1"))
    except subprocess.TimeoutExpired:
        return "importing it did not finish in 300 s (" + where + ")"
    answer = child.stdout.strip().splitlines()[-1:] or [""]
    if child.returncode != 0:
        return f"importing it failed with exit status {child.returncode} ({where})"
    if answer[0] == "ok":
        return None
    if answer[0].startswith("missing"):
        return f"it is not there ({where})"
    return (f"it loads another _velmora ({answer[0].split(': ', 1)[-1]}), a second copy of the "
            f"engine beside the one read ({where})")


def _mapped_bytes():
    """The process's address space now (VmSize), in bytes."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def worker_main(name, result_fd, memory_mb):
    sys.path.insert(0, _testing_module_path())
    import targets  # noqa: PLC0415

    chosen = targets.TARGETS[name]
    if memory_mb:
        # The limit lies memory_mb above what the worker maps once its
        # targets are imported: a sanitizer's runtime maps terabytes up
        # front, and a fixed limit below that fails every allocation.
        limit = _mapped_bytes() + memory_mb * 1024 * 1024
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    results = os.fdopen(result_fd, "w", buffering=1)
    for line in sys.stdin:
        path = line.rstrip("\n")
        try:
            chosen.run(path)
            outcome = "ok"
        except MemoryError as error:
            if getattr(chosen, "memory_by_design", False):
                outcome = "raised MemoryError (a declared size past the cap)"
            else:
                outcome = "memory " + repr(error)[:200]
        except Exception as error:  # every other exception is a clean refusal
            outcome = "raised " + type(error).__name__ + ": " + str(error)[:200].replace("\n", " ")
        results.write(outcome + "\n")


class Worker:
    """A child process reading inputs of one target from its stdin."""

    def __init__(self, name, memory_mb):
        self.name = name
        self.memory_mb = memory_mb
        self.process = None
        self.started = 0.0
        self.current = None
        self.spawn()

    def spawn(self):
        read_fd, write_fd = os.pipe()
        env = dict(os.environ, OMP_NUM_THREADS="1")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", self.name,
             "--result-fd", str(write_fd), "--memory-mb", str(self.memory_mb)],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(write_fd,), env=env, text=True)
        os.close(write_fd)
        self.results = os.fdopen(read_fd, "r")
        self.buffer = ""

    def submit(self, case):
        self.current = case
        self.started = time.monotonic()
        try:
            self.process.stdin.write(case.path + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def read_outcome(self):
        """The finished input's outcome line, None if the worker died."""
        chunk = os.read(self.results.fileno(), 65536).decode("utf-8", "replace")
        if not chunk:
            return None
        self.buffer += chunk
        if "\n" not in self.buffer:
            return ""
        line, self.buffer = self.buffer.split("\n", 1)
        return line

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.results.close()
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def death(self):
        code = self.process.wait()
        self.kill()
        if code < 0:
            return "signal " + signal.Signals(-code).name
        return f"exit status {code}"


# --- Inputs ------------------------------------------------------------------

class Case:
    __slots__ = ("target", "label", "files", "path")

    def __init__(self, target, label, files):
        self.target = target
        self.label = label
        self.files = files  # bytes, or {relative path: bytes}


def write_case(case, path):
    if isinstance(case.files, dict):
        if os.path.exists(path):
            shutil.rmtree(path)
        for relative, content in case.files.items():
            full = os.path.join(path, relative)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
    else:
        with open(path, "wb") as f:
            f.write(case.files)
    case.path = path


INTERESTING = [0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 63, 64, 65, 127, 128, 255, 256, 1000, 1023,
               1024, 4095, 4096, 65535, 65536, 1 << 20, 8323075, 1 << 24, (1 << 31) - 1, 1 << 31,
               (1 << 32) - 1, 1 << 32, 1 << 40, 1 << 53, (1 << 63) - 1, 1 << 63, (1 << 64) - 1]


class Seed:
    """One file of a target's valid save, with what the mutator aims at."""

    def __init__(self, content):
        self.content = content
        self.fields = archive_tree.number_fields(content)
        self.spans = archive_tree.node_spans(content)
        # The sweep rewrites files node by node: with nothing dropped the
        # rewrite must give the file back, or its variants mean nothing.
        if archive_tree.rewrite(content, archive_tree.find_trees(content)) != content:
            raise RuntimeError("the archive trees of a seed do not rewrite to the same bytes")


def _edge_value(rng, original, width):
    choice = rng.random()
    if choice < 0.6:
        value = rng.choice(INTERESTING)
    elif choice < 0.8:
        value = original + rng.choice([-2, -1, 1, 2, 3])
    else:
        value = original * rng.choice([2, 3, 10, 1000, 1 << 16])
    return value % (1 << (8 * width))


def mutate(seed, rng):
    """The damaged bytes and a short account of the structured change."""
    data = bytearray(seed.content)
    changes = []
    # One structured change first, at the positions parsed from the seed.
    pick = rng.random()
    if pick < 0.45 and seed.fields:
        for _ in range(rng.choice([1, 1, 1, 2])):
            offset, width, path = rng.choice(seed.fields)
            original = int.from_bytes(data[offset: offset + width], "little")
            value = _edge_value(rng, original, width)
            data[offset: offset + width] = value.to_bytes(width, "little")
            changes.append(f"{path} {original} -> {value}")
    elif pick < 0.6 and seed.spans:
        start, end = rng.choice(seed.spans)
        data[start:end] = b"\0\0\0\0"
        changes.append(f"null record at {start}")
    # Then byte-level damage (sometimes none, so structured changes reach
    # the readers alone).
    rounds = 0 if pick < 0.6 and rng.random() < 0.5 else rng.choice([1, 1, 2, 3, 4])
    if rounds:
        changes.append(f"{rounds} byte-level changes")
    for _ in range(rounds):
        if not data:
            break
        op = rng.random()
        at = rng.randrange(len(data))
        if op < 0.3:
            for _ in range(rng.randint(1, 4)):
                bit = rng.randrange(len(data) * 8)
                data[bit // 8] ^= 1 << (bit % 8)
        elif op < 0.45:
            data[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        elif op < 0.6:
            width = rng.choice([4, 8])
            value = rng.choice(INTERESTING) % (1 << (8 * width))
            data[at: at + width] = value.to_bytes(width, "little")
        elif op < 0.7:
            del data[at: at + rng.randint(1, 64)]
        elif op < 0.8:
            length = rng.randint(1, 64)
            data[at:at] = data[at: at + length]
        elif op < 0.88:
            del data[rng.randrange(len(data) + 1):]
        else:
            length = rng.randint(1, 32)
            data[at: at + length] = bytes(rng.randrange(256) for _ in range(length))
    return bytes(data), "; ".join(changes)


def mutated_case(name, seeds, base_seed, number):
    rng = random.Random(f"{base_seed}:{name}:{number}")
    if isinstance(seeds, dict):
        relative = rng.choice(sorted(seeds))
        files = {path: seed.content for path, seed in seeds.items()}
        files[relative], account = mutate(seeds[relative], rng)
        return Case(name, f"mutation {number} of {relative} ({account})", files)
    content, account = mutate(seeds, rng)
    return Case(name, f"mutation {number} ({account})", content)


def sweep_cases(name, seeds):
    if isinstance(seeds, dict):
        for relative in sorted(seeds):
            for label, variant in archive_tree.null_variants(seeds[relative].content):
                files = {path: seed.content for path, seed in seeds.items()}
                files[relative] = variant
                yield Case(name, f"null node {relative}:{label}", files)
    else:
        for label, variant in archive_tree.null_variants(seeds.content):
            yield Case(name, "null node " + label, variant)


# --- Driver ------------------------------------------------------------------

class Tally:
    def __init__(self):
        self.counts = collections.Counter()
        self.slowest = 0.0


class Pool:
    """Runs cases of one target over `jobs` workers; records findings."""

    def __init__(self, name, jobs, args, findings_dir, tally, memory_mb):
        self.name = name
        self.args = args
        self.findings_dir = findings_dir
        self.tally = tally
        # Inputs are written once per case: memory-backed when there is one,
        # unless the caller names the temporary folder.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") and not os.environ.get("TMPDIR") else None
        self.scratch = tempfile.mkdtemp(prefix=f"velmora-fuzz-{name}-", dir=shm)
        self.workers = []
        try:
            for _ in range(jobs):
                self.workers.append(Worker(name, memory_mb))
        except BaseException:
            self.close()
            raise
        self.findings = []
        self.sweeping = False  # a null-node variant read without error is a finding

    def close(self):
        for worker in self.workers:
            worker.kill()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def _finish(self, worker, outcome):
        case = worker.current
        worker.current = None
        elapsed = time.monotonic() - worker.started
        self.tally.slowest = max(self.tally.slowest, elapsed)
        if elapsed > 5:
            self.tally.counts["over 5 s"] += 1
        kind = outcome.split(" ", 1)[0]
        self.tally.counts[kind] += 1
        if kind == "ok":
            if self.sweeping:
                self._keep(case, "read without error")
        elif kind in ("crash", "hang", "memory"):
            self._keep(case, outcome)

    def _keep(self, case, outcome):
        os.makedirs(self.findings_dir, exist_ok=True)
        stem = os.path.join(self.findings_dir,
                            f"{self.name}-{len(os.listdir(self.findings_dir)):05d}")
        if isinstance(case.files, dict):
            write_case(case, stem)
            kept = stem
        else:
            kept = stem + ".bin"
            with open(kept, "wb") as f:
                f.write(case.files)
        self.findings.append(f"{self.name}: {case.label}: {outcome} (input kept in {kept})")
        print("FOUND", self.findings[-1], flush=True)

    def run(self, cases, deadline=None):
        cases = iter(cases)
        exhausted = False
        slot = 0
        while True:
            for index, worker in enumerate(self.workers):
                if worker.current is None and not exhausted:
                    if deadline is not None and time.monotonic() > deadline:
                        exhausted = True
                        break
                    case = next(cases, None)
                    if case is None:
                        exhausted = True
                        break
                    slot += 1
                    write_case(case, os.path.join(self.scratch, f"in-{index}"))
                    worker.submit(case)
            busy = [w for w in self.workers if w.current is not None]
            if not busy:
                return
            ready, _, _ = select.select([w.results.fileno() for w in busy], [], [], 0.5)
            now = time.monotonic()
            for worker in busy:
                if worker.results.fileno() in ready:
                    outcome = worker.read_outcome()
                    if outcome is None:
                        case = worker.current
                        self._finish(worker, "crash " + worker.death())
                        worker.current = None
                        worker.spawn()
                    elif outcome:
                        self._finish(worker, outcome)
                elif now - worker.started > self.args.timeout:
                    worker.kill()
                    self._finish(worker, f"hang over {self.args.timeout:.0f} s")
                    worker.spawn()


def make_seeds(names, directory):
    sys.path.insert(0, _testing_module_path())
    import _velmora  # noqa: PLC0415
    import targets  # noqa: PLC0415

    seeds = {}
    for name in names:
        place = os.path.join(directory, name)
        os.makedirs(place)
        _velmora.set_seed(11)
        made = targets.TARGETS[name].make(place)
        if isinstance(made, dict):
            seeds[name] = {relative: Seed(content) for relative, content in made.items()}
        else:
            seeds[name] = Seed(made)
    return seeds


def check_seed(name, seeds, pool):
    """The unmodified seed must load, or the target tests nothing."""
    files = ({p: s.content for p, s in seeds.items()} if isinstance(seeds, dict)
             else seeds.content)
    before = pool.tally.counts["ok"]
    pool.run([Case(name, "valid seed", files)])
    if pool.tally.counts["ok"] == before:
        pool.findings.append(f"{name}: the valid seed does not load")
        print("FOUND", pool.findings[-1], flush=True)
    pool.tally.counts["ok"] -= pool.tally.counts["ok"] > before


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--result-fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--smoke", action="store_true",
                        help=f"{SMOKE_INPUTS_PER_TARGET} mutated inputs per target and the sweep")
    parser.add_argument("--seconds", type=float, default=None,
                        help="time for the mutation phase, shared by the targets")
    parser.add_argument("--inputs", type=int, default=None, help="mutated inputs per target")
    parser.add_argument("--first-input", type=int, default=0,
                        help="number of the first mutated input (to run a long campaign in parts)")
    parser.add_argument("--targets", default="", help="comma-separated target names (default all)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the mutations")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes per target")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a hang")
    parser.add_argument("--memory-mb", type=int, default=1024, help="address space per worker beyond what it maps once its targets are imported")
    parser.add_argument("--no-sweep", action="store_true", help="skip the null-node sweep")
    parser.add_argument("--out", default=None, help="folder for inputs that found something")
    parser.add_argument("--heavy", action="store_true",
                        help="also run the targets whose valid files are large")
    parser.add_argument("--list", action="store_true", help="print the target names")
    args = parser.parse_args()

    if args.worker:
        worker_main(args.worker, args.result_fd, args.memory_mb)
        return 0

    sys.path.insert(0, _testing_module_path())
    import targets  # noqa: PLC0415

    names = [n for n in args.targets.split(",") if n] or [
        n for n, t in targets.TARGETS.items() if args.heavy or not getattr(t, "heavy", False)]
    unknown = [n for n in names if n not in targets.TARGETS]
    if unknown or args.list:
        print("targets:", " ".join(n + (" (heavy)" if getattr(t, "heavy", False) else "")
                                   for n, t in targets.TARGETS.items()))
        return 1 if unknown else 0
    per_target = args.inputs
    if per_target is None and args.seconds is None:
        per_target = SMOKE_INPUTS_PER_TARGET if args.smoke else 1000

    needing = [n for n in names if getattr(targets.TARGETS[n], "uses_testing_module", False)]
    problem = testing_module_problem() if needing else None
    if problem:
        print(f"The targets {', '.join(needing)} need the test-only module _velmora_testing "
              f"built with the _velmora this interpreter reads, but {problem}. Build "
              "(make build) and run with PYTHONPATH=build/python, point "
              "VELMORA_TESTING_MODULE_DIR at that build's tests/python, or name the other "
              "targets with --targets.", file=sys.stderr, flush=True)
        return 2

    work = tempfile.mkdtemp(prefix="velmora-fuzz-")
    findings_dir = args.out or os.path.join(work, "findings")
    started = time.monotonic()
    all_findings = []
    rows = []
    budget = None if args.seconds is None else args.seconds / len(names)
    try:
        seeds = make_seeds(names, os.path.join(work, "seeds"))
        print(f"seeds made in {time.monotonic() - started:.1f} s", flush=True)
        for name in names:
            sweep_tally, mutation_tally = Tally(), Tally()
            # A heavy target's valid model alone needs more than the default.
            memory_mb = max(args.memory_mb, getattr(targets.TARGETS[name], "memory_mb", 0))
            pool = Pool(name, args.jobs, args, findings_dir, sweep_tally, memory_mb)
            try:
                check_seed(name, seeds[name], pool)
                if not args.no_sweep:
                    pool.sweeping = True
                    pool.run(sweep_cases(name, seeds[name]))
                    pool.sweeping = False
                pool.tally = mutation_tally
                if per_target is not None:
                    numbers = range(args.first_input, args.first_input + per_target)
                    pool.run(mutated_case(name, seeds[name], args.seed, n) for n in numbers)
                else:
                    numbers = iter(range(args.first_input, 1 << 62))
                    pool.run((mutated_case(name, seeds[name], args.seed, n) for n in numbers),
                             deadline=time.monotonic() + budget)
            finally:
                pool.close()
            all_findings.extend(pool.findings)
            rows.append((name, sweep_tally, mutation_tally))
            print(_row(name, sweep_tally, mutation_tally), flush=True)
    finally:
        # Only findings stay: the seeds go whatever happened, and the work
        # folder with them unless its findings folder was made.
        shutil.rmtree(os.path.join(work, "seeds"), ignore_errors=True)
        if not os.path.isdir(os.path.join(work, "findings")):
            shutil.rmtree(work, ignore_errors=True)

    total_sweep = sum(sum(s.counts[k] for k in ("ok", "raised", "crash", "hang", "memory"))
                      for _, s, _ in rows)
    total_mutated = sum(sum(m.counts[k] for k in ("ok", "raised", "crash", "hang", "memory"))
                        for _, _, m in rows)
    print(f"\n{len(rows)} targets, {total_sweep} null-node variants, {total_mutated} mutated "
          f"inputs in {time.monotonic() - started:.0f} s; findings: {len(all_findings)}")
    for finding in all_findings:
        print("  " + finding)
    return 1 if all_findings else 0


def _row(name, sweep, mutation):
    def part(tally):
        c = tally.counts
        return (f"{c['raised']} raised, {c['ok']} read, {c['crash']} crashes, {c['hang']} hangs, "
                f"{c['memory']} memory, slowest {tally.slowest:.2f} s")

    return f"{name:26s} sweep: {part(sweep)} | mutated: {part(mutation)}"


def _terminated(signum, frame):
    # The cleanup of main's finally clauses runs on the way out.
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    if "--worker" not in sys.argv:
        signal.signal(signal.SIGTERM, _terminated)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
