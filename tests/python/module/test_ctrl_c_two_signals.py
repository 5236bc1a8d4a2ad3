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
