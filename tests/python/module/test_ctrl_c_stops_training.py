"""Ctrl-C sent to a process that trains or cold-starts a QuorumVectorModel
or a MachRetriever while it is blocked writing its progress into a full pipe
that nobody reads ends the call with what the signal handler raised, and the
model still answers afterwards; the pipe is not read until the process has
ended. Whatever the handler is (the interpreter's own, a function, a
functools.partial, a class, an object with __call__, a C function called
with arguments it refuses), its exception ends the call, as plain Python's
print into the same pipe would end with it. A handler that only counts runs
once per signal. A Ctrl-C during a write that no interrupt check follows
(making a model) is raised as soon as Python code runs again."""

import array
import fcntl
import os
import platform
import random
import signal
import subprocess
import sys
import termios
import time

import pytest

pytestmark = pytest.mark.python_runs_inside

# Run by a child given `stdout`: "file" keeps the interpreter's standard
# output, "python" puts a writer in Python code around it.
WRAP_STDOUT = r"""
if stdout == "python":
    # Standard output written by Python code, as a notebook's or a
    # capturing test runner's is.
    class Writer:
        def __init__(self, stream):
            self.stream = stream

        def write(self, text):
            return self.stream.write(text)

        def flush(self):
            self.stream.flush()

        def isatty(self):
            return False

    sys.stdout = Writer(sys.stdout)
"""

CHILD = r"""
import functools
import os
import signal
import sys
import _velmora
from _velmora import kesh

road, path, handler, epochs, stdout, report_path, *second = sys.argv[1:]
epochs = int(epochs)
report = open(report_path, "w")
if second:
    # A second signal raised at one step of the write path, once a write
    # has raised: (step, signal number, directory of _velmora_testing).
    step, number, module_dir = second
    sys.path.insert(0, module_dir)
    import _velmora_testing
    _velmora_testing.raise_signal_in_write_path(step, int(number))


def tell(line):
    report.write(line + "\n")
    report.flush()


""" + WRAP_STDOUT + r"""
handled = []


def refuse(message, number, frame):
    raise RuntimeError(message)


def on_signal(number, frame):
    raise RuntimeError("refused by the handler")


def leave(number, frame):
    raise SystemExit(3)


class Refuser:
    def __call__(self, number, frame):
        raise RuntimeError("refused by the handler")

    def on_signal(self, number, frame):
        raise RuntimeError("refused by the handler")


class RefusingClass:
    def __init__(self, number, frame):
        raise RuntimeError("refused by the handler")


handlers = {
    "default_int_handler": lambda: signal.default_int_handler,
    "function": lambda: on_signal,
    "partial": lambda: functools.partial(refuse, "refused by the handler"),
    # Called with (signum, frame), both raise TypeError.
    "C function": lambda: sys.exit,
    "C type": lambda: int,
    "class": lambda: RefusingClass,
    "callable object": lambda: Refuser(),
    "partial of a partial of a method": lambda: functools.partial(
        functools.partial(Refuser().on_signal)),
    "partial of a callable object": lambda: functools.partial(Refuser()),
    "exit": lambda: leave,
    "count": lambda: lambda number, frame: handled.append(number),
}
signal.signal(signal.SIGINT, handlers[handler]())


def stop(number, frame):
    raise SystemExit(4)


signal.signal(signal.SIGTERM, stop)


def new_model():
    return kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=32)


def new_retriever():
    return (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(32)
            .text_feature_dim(5000).n_buckets(n_bukcets=50).n_hashes(2).build())


if road == "construct":
    # Each new model writes a status line, and making one checks for no
    # interrupt: what a handler raises inside such a write must still end
    # the loop around it.
    def call():
        for _ in range(epochs):
            new_model()
    answer = lambda: new_model().predict({"text": "red hot x"}).shape
elif road.startswith("qvm"):
    model = new_model()
    source = _velmora.dataset.FileDataSource(path)
    if road == "qvm train":
        call = lambda: model.train(source, learning_rate=0.01, epochs=epochs)
    else:
        call = lambda: model.cold_start(
            source, ["title"], ["body"], learning_rate=0.01, epochs=epochs, train_metrics=[],
            val_data=None, val_metrics=[], callbacks=[], options=kesh.TrainOptions())
    answer = lambda: model.predict({"text": "red hot x"}).shape
else:
    model = new_retriever()
    if road == "mach train":
        call = lambda: model.train(path, 0.01, epochs, verbose=True)
    else:
        call = lambda: model.coldstart(path, ["title"], ["body"], 0.01, epochs, verbose=True)
    answer = lambda: len(model.search("w1 w2 w3", 3))


def nothing():
    pass


# Once the call has ended, no signal comes any more (a second one sent
# shortly after the first may still be on its way, and the report would be
# cut short): those that came before run their handlers here, at the start
# of a Python function.
def settle():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    nothing()


# "finished", or "raised " and the exceptions that ended the call, the first
# first: a handler of a signal still pending when the call ended runs as
# soon as Python code does, and its exception chains to the call's, as in
# plain Python.
def outcome_of(call):
    try:
        try:
            call()
        finally:
            settle()
    except BaseException as error:
        chain = []
        while error is not None:
            chain.insert(0, f"{type(error).__name__}: {error}")
            error = error.__context__
        return "raised " + ", then ".join(chain)
    return "finished"


tell("calling")
outcome = outcome_of(call)
# Nobody reads the pipe: nothing more goes into it, and the process ends
# without flushing what the interpreter's stdout still holds.
sys.stdout = None
tell(outcome)
tell(f"handled {len(handled)}")
tell(f"answers {answer()}")
if second:
    raised = _velmora_testing.signal_raised_in_write_path()
    tell(f"second signal {'raised' if raised else 'not raised'}")
report.close()
os._exit(0)
"""

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
# Longer than any one write of the child's progress lines.
LONGEST_WRITE = 512
# How long the interrupted call may take to end once signalled: it ends
# within a batch, a fraction of a second; this leaves room for a slow,
# loaded machine.
DEADLINE = 30
# The number of the write system call, by machine.
WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(platform.machine())


def write_rows(path, road):
    rng = random.Random(2)
    label = "id" if road.startswith("mach") else "label"
    texts = "title,body" if road.endswith("cold_start") or road.endswith("coldstart") else "text"
    with open(path, "w") as out:
        out.write(f"{texts},{label}\n")
        for row in range(500 if label == "label" else 200):
            if label == "label":
                c = rng.randrange(2)
                words = ["red hot" if c else "cold blue", rng.choice("xyz")]
            else:
                c = row
                words = [" ".join(f"w{rng.randrange(500)}" for _ in range(4)) for _ in range(2)]
            out.write(f"{' '.join(words) if texts == 'text' else ','.join(words)},{c}\n")


def filled(fd):
    """Bytes waiting in the pipe."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def blocked_in_write(pid):
    """Whether the process's main thread sleeps in a write to its standard
    output: asleep (not merely preempted inside the call), and in the write
    system call where the kernel shows it, else by its wait channel where
    the kernel names it."""
    with open(f"/proc/{pid}/stat") as stat:
        if stat.read().rsplit(")", 1)[1].split()[0] != "S":
            return False
    try:
        with open(f"/proc/{pid}/syscall") as syscall:
            fields = syscall.read().split()
        if WRITE_SYSCALL is not None and fields and fields[0].isdigit():
            return int(fields[0]) == WRITE_SYSCALL and int(fields[1], 16) == 1
    except OSError:
        pass
    with open(f"/proc/{pid}/wchan") as wchan:
        channel = wchan.read().strip()
    return channel in ("", "0") or "pipe_write" in channel


def wait_until_blocked(child, fd, capacity, report):
    """Waits, however long it takes, until the child is in its call with its
    pipe full, and blocked writing into it: seen twice, a while apart, with
    nothing more written in between."""
    seen = None
    while True:
        assert child.poll() is None, "the child ended before it blocked"
        level = filled(fd)
        if (report.exists() and "calling" in report.read_text()
                and level >= capacity - LONGEST_WRITE and blocked_in_write(child.pid)):
            if seen == level:
                return
            seen = level
        else:
            seen = None
        time.sleep(0.05)


def run_into_a_one_page_pipe(tmp_path, script, args, act=lambda child, fd, capacity: None):
    """Runs `script` in a child whose standard output is a one-page pipe
    that nobody reads, calls act(child, read end, capacity), then waits for
    the child to end and checks it ended well. Fails the test when the child
    has not ended DEADLINE seconds after `act`."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, F_SETPIPE_SZ, 4096)
    capacity = fcntl.fcntl(read_end, F_GETPIPE_SZ)
    with open(tmp_path / "stderr.txt", "w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                                 stdout=write_end, stderr=errors)
        os.close(write_end)
        try:
            act(child, read_end, capacity)
            try:
                child.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the child had not ended {DEADLINE} s after it was signalled, "
                            "the pipe unread")
        finally:
            child.kill()
            child.wait()
            os.close(read_end)
        errors.seek(0)
        assert child.returncode == 0, errors.read()[-2000:]


def run_blocked_then_signal(tmp_path, road, handler, epochs, stdout="file",
                            read_after_signal=False, second=()):
    """Runs the child with its standard output into a one-page pipe that
    nobody reads; once the child is in its call and blocked writing into the
    full pipe, sends SIGINT and waits for the child to end, reading the pipe
    only if `read_after_signal`. Returns the child's report: its outcome
    ("finished" or "raised <type>: <message>", followed by ", then
    <type>: <message>" for each exception chained to it), "handled <count>"
    and "answers <answer>". `stdout`: "file" (the interpreter's own) or
    "python" (a writer in Python code around it). `second`: (step, signal
    number, directory of _velmora_testing) makes the child raise that second
    signal at that step of its write path, and its report end with "second
    signal raised" (or "not raised")."""
    path = tmp_path / "rows.csv"
    write_rows(path, road)
    report = tmp_path / "report.txt"

    def signal_once_blocked(child, fd, capacity):
        wait_until_blocked(child, fd, capacity, report)
        child.send_signal(signal.SIGINT)
        if read_after_signal:
            while os.read(fd, 65536):
                pass

    run_into_a_one_page_pipe(tmp_path, CHILD,
                             [road, path, handler, epochs, stdout, report, *second],
                             signal_once_blocked)
    return report.read_text().splitlines()[1:]


ANSWERS = {"qvm train": "answers (2,)", "qvm cold_start": "answers (2,)",
           "mach train": "answers 3", "mach coldstart": "answers 3"}
RAISED = {
    "default_int_handler": "raised KeyboardInterrupt: ",
    "function": "raised RuntimeError: refused by the handler",
    "partial": "raised RuntimeError: refused by the handler",
    "C function": "raised TypeError: exit expected at most 1 argument, got 2",
}


@pytest.mark.parametrize("handler", list(RAISED))
@pytest.mark.parametrize("stdout", ["file", "python"])
@pytest.mark.parametrize("road", list(ANSWERS))
def test_ctrl_c_ends_a_call_blocked_on_a_full_pipe_with_what_the_handler_raised(
        tmp_path, road, stdout, handler):
    report = run_blocked_then_signal(tmp_path, road, handler, 100000, stdout)
    assert report == [RAISED[handler], "handled 0", ANSWERS[road]]


@pytest.mark.parametrize("handler", ["class", "callable object",
                                     "partial of a partial of a method",
                                     "partial of a callable object", "C type"])
@pytest.mark.parametrize("road, stdout", [("qvm train", "file"), ("qvm train", "python"),
                                          ("mach train", "file"), ("mach train", "python")])
def test_a_handler_of_any_kind_ends_a_call_blocked_on_a_full_pipe(tmp_path, road, stdout,
                                                                   handler):
    report = run_blocked_then_signal(tmp_path, road, handler, 100000, stdout)
    assert report[0].startswith("raised TypeError" if handler == "C type"
                                else "raised RuntimeError: refused by the handler"), report
    assert report[1:] == ["handled 0", ANSWERS[road]]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_a_handler_raising_system_exit_ends_a_call_blocked_on_a_full_pipe(tmp_path, stdout):
    report = run_blocked_then_signal(tmp_path, "qvm train", "exit", 100000, stdout)
    assert report == ["raised SystemExit: 3", "handled 0", "answers (2,)"]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_ctrl_c_during_a_write_outside_any_loop_check_is_raised_when_python_runs_again(
        tmp_path, stdout):
    report = run_blocked_then_signal(tmp_path, "construct", "default_int_handler", 3000, stdout)
    assert report == ["raised KeyboardInterrupt: ", "handled 0", "answers (2,)"]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_a_counting_handler_runs_once_for_a_signal_that_arrives_during_a_blocked_write(
        tmp_path, stdout):
    # Nothing ends the call here: the pipe is read after the signal, and
    # training runs to its end.
    report = run_blocked_then_signal(tmp_path, "qvm train", "count", 300, stdout,
                                     read_after_signal=True)
    assert report == ["finished", "handled 1", "answers (2,)"]


WRITE_AFTER_SIGINT = r"""
import fcntl
import os
import signal
import sys

module_dir, stdout, report_path, second = sys.argv[1:]
second = int(second) or None
sys.path.insert(0, module_dir)
import _velmora_testing


def stop(number, frame):
    raise SystemExit(4)


signal.signal(signal.SIGTERM, stop)

""" + WRAP_STDOUT + r"""
# Fill the pipe to its last byte: any write now blocks.
flags = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
for size in (512, 1):
    try:
        while True:
            os.write(1, b"x" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(1, fcntl.F_SETFL, flags)


# Calling a Python function runs the handlers of pending signals.
def settle():
    pass


try:
    try:
        _velmora_testing.write_after_sigint("a status line\n", second)
    finally:
        settle()
    outcome = "finished"
except BaseException as error:
    chain = []
    while error is not None:
        chain.insert(0, type(error).__name__)
        error = error.__context__
    outcome = "raised " + ", then ".join(chain)
sys.stdout = None
with open(report_path, "w") as report:
    report.write(outcome + "\n")
os._exit(0)
"""


@pytest.mark.parametrize("second, raised", [
    (None, "KeyboardInterrupt"),
    # A SIGTERM too: its handler runs once the call has ended, and its
    # exception chains to the first's.
    (signal.SIGTERM, "KeyboardInterrupt, then SystemExit"),
], ids=["one signal", "and SIGTERM"])
@pytest.mark.parametrize("stdout", ["file", "python"])
def test_a_sigint_that_came_before_a_write_into_a_full_pipe_ends_the_call(
        native, tmp_path, stdout, second, raised):
    # The signal came between an interrupt check and the next status line:
    # its handler runs before the write, which would block for ever.
    report = tmp_path / "report.txt"
    run_into_a_one_page_pipe(tmp_path, WRITE_AFTER_SIGINT,
                             [os.path.dirname(native.__file__), stdout, report, second or 0])
    assert report.read_text() == f"raised {raised}\n"
