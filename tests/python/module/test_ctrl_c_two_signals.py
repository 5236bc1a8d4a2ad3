"""Two signals close together end a training call blocked writing its
progress into a full pipe that nobody reads as one signal does: with what
the first signal's handler raised, the second's chained to it as plain
Python chains it, the pipe unread until the process has ended. The second
signal is raised by the child itself at one step of the write path (the
write, telling its exception apart, keeping it, the check before the next
line), so each case is the same on every run. So do calls that make no
interrupt check after the write (making a model), whose exception is raised
once Python code runs again: after the second signal's handler, which runs
first."""

import itertools
import os
import signal
import subprocess
import sys

import pytest

from test_ctrl_c_stops_training import ANSWERS, RAISED, run_blocked_then_signal

pytestmark = pytest.mark.python_runs_inside

HANDLERS = ["function", "default_int_handler", "C function"]
SECONDS = [signal.SIGINT, signal.SIGTERM]
STEPS = ["write", "lookup", "keep", "check"]


# The number of calls of each road: more than it takes to fill the pipe.
EPOCHS = {"construct": 3000}


def cases():
    """(road, stdout, handler, second signal, step): every training road,
    handler, second signal and step with the interpreter's own stdout, and
    every handler, second signal and step with a Python writer around it on
    one road; making models (slow to fill the pipe), which checks nothing
    after the write, with every handler and second signal at one step.
    KeyboardInterrupt is told apart without reading the handlers: no lookup
    step with the interpreter's own handler."""
    roads = [(road, "file", STEPS) for road in ["qvm train", "qvm cold_start", "mach train"]]
    roads += [("qvm train", "python", STEPS), ("construct", "file", ["keep"])]
    for road, stdout, steps in roads:
        for handler, second, step in itertools.product(HANDLERS, SECONDS, steps):
            if not (handler == "default_int_handler" and step == "lookup"):
                yield pytest.param(road, stdout, handler, second, step,
                                   id=f"{road}-{stdout}-{handler}-{second.name}-{step}")


@pytest.mark.parametrize("road, stdout, handler, second, step", cases())
def test_a_second_signal_in_the_write_path_ends_the_call_as_one_signal_does(
        native, tmp_path, road, stdout, handler, second, step):
    report = run_blocked_then_signal(tmp_path, road, handler, EPOCHS.get(road, 100000), stdout,
                                     second=(step, int(second),
                                             os.path.dirname(native.__file__)))
    first = RAISED[handler]
    # A second SIGINT runs the first handler again; SIGTERM's raises
    # SystemExit(4).
    then = first.removeprefix("raised ") if second == signal.SIGINT else "SystemExit: 4"
    assert report == [f"{first}, then {then}", "handled 0",
                      ANSWERS.get(road, "answers (2,)"), "second signal raised"]


THREAD_MASKS = r"""
import os
import random
import sys

import _velmora
from _velmora import dataset, kesh

folder, port = sys.argv[1], int(sys.argv[2])
_velmora.set_global_num_threads(4)  # worker threads also on a machine of one or two cores
rng = random.Random(0)
with open(f"{folder}/rows.csv", "w") as out:
    out.write("text,label\n")
    for _ in range(2000):
        c = rng.randrange(2)
        out.write(f"{'red hot' if c else 'cold blue'} {rng.choice('xyz')},{c}\n")
model = kesh.QuorumVectorModel(
    data_types={"text": kesh.types.text(),
                "label": kesh.types.categorical(n_classes=2, type="int")},
    target="label", embedding_dimension=32)
options = kesh.TrainOptions()
options.verbose = False
model.train(dataset.FileDataSource(f"{folder}/rows.csv"), learning_rate=0.01, epochs=1,
            options=options)
_velmora.logging.setup(log_to_stderr=False, path=f"{folder}/log.txt", flush_interval=1)
_velmora.telemetry.start(port)
for task in sorted(os.listdir("/proc/self/task")):
    with open(f"/proc/self/task/{task}/status") as status:
        blocked = next(line.split()[1] for line in status if line.startswith("SigBlk"))
    print("main" if int(task) == os.getpid() else "other", blocked)
_velmora.telemetry.stop()
"""


def test_signals_from_outside_go_to_the_main_thread_only(tmp_path, port):
    # A signal that a thread of the library (or of NumPy's linear algebra,
    # started by the module's import) took would leave the main thread
    # asleep in a write into a full pipe, its handler never run: every
    # thread but the main one blocks the signals sent from outside.
    # NumPy's linear algebra starts as many threads as it is told, whatever
    # the cores.
    result = subprocess.run([sys.executable, "-c", THREAD_MASKS, str(tmp_path), str(port)],
                            capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, OPENBLAS_NUM_THREADS="4"))
    assert result.returncode == 0, result.stderr
    threads = [line.split() for line in result.stdout.splitlines()
               if line.startswith(("main ", "other "))]
    outside = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM]
    blocks = lambda mask: {number for number in outside if int(mask, 16) >> (number - 1) & 1}
    assert [kind for kind, _ in threads].count("main") == 1
    # The pool's, NumPy's, the log's and the server's threads: how many of
    # each depends on the cores, more than five in all on any machine.
    assert len(threads) > 5
    for kind, mask in threads:
        assert blocks(mask) == (set() if kind == "main" else set(outside)), (kind, mask)
