"""Ctrl-C sent to a process that trains a QuorumVectorModel or a
MachRetriever, while it is blocked writing its progress into a full pipe,
stops the training with a KeyboardInterrupt once the pipe is read again, and
the model still answers afterwards. A handler of the process's own that
raises (SystemExit, or an ordinary exception from a handler of any kind:
an object with __call__, a functools.partial, ...) ends the process the same
way; one that only counts runs once per signal. A Ctrl-C during a write that no interrupt check follows
(making a model) is raised as soon as Python code runs again."""

import array
import fcntl
import os
import random
import signal
import subprocess
import sys
import termios
import time

import pytest

CHILD = r"""
import functools
import signal
import sys
import _velmora
from _velmora import kesh

kind, path, handler, epochs, stdout = sys.argv[1:]
epochs = int(epochs)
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
handled = []


def refuse(message, number, frame):
    raise RuntimeError(message)


class Refuser:
    def __call__(self, number, frame):
        raise RuntimeError("refused by the handler")

    def on_signal(self, number, frame):
        raise RuntimeError("refused by the handler")


class RefusingClass:
    def __init__(self, number, frame):
        raise RuntimeError("refused by the handler")


# Handlers of every kind that raise an ordinary exception.
refusers = {
    "class": lambda: RefusingClass,
    "callable object": lambda: Refuser(),
    "partial": lambda: functools.partial(refuse, "refused by the handler"),
    "partial of a partial of a method": lambda: functools.partial(
        functools.partial(Refuser().on_signal)),
    "partial of a callable object": lambda: functools.partial(Refuser()),
}
if handler == "exit":
    def on_signal(number, frame):
        raise SystemExit(3)
    signal.signal(signal.SIGINT, on_signal)
elif handler == "count":
    signal.signal(signal.SIGINT, lambda number, frame: handled.append(number))
elif handler in refusers:
    signal.signal(signal.SIGINT, refusers[handler]())
def new_model():
    return kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=32)
if kind == "construct":
    # Each new model writes a status line, and making one checks for no
    # interrupt: what a handler raises inside such a write must still end
    # the loop around it.
    def train():
        for _ in range(epochs):
            new_model()
    answer = lambda: new_model().predict({"text": "red hot x"}).shape
elif kind == "qvm":
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=32)
    train = lambda: model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01,
                                epochs=epochs)
    answer = lambda: model.predict({"text": "red hot x"}).shape
else:
    model = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(32)
             .text_feature_dim(5000).n_buckets(n_bukcets=50).n_hashes(2).build())
    train = lambda: model.train(path, 0.01, epochs, verbose=True)
    answer = lambda: len(model.search("w1 w2 w3", 3))
print("training", flush=True)
try:
    train()
    print("finished")
except KeyboardInterrupt:
    print("stopped")
print("handled", len(handled))
print("answers", answer())
"""

F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032
# Longer than any one write of the child's progress lines.
LONGEST_WRITE = 512


def write_rows(path, kind):
    rng = random.Random(2)
    with open(path, "w") as out:
        if kind == "qvm":
            out.write("text,label\n")
            for _ in range(500):
                label = rng.randrange(2)
                out.write(f"{'red hot' if label else 'cold blue'} {rng.choice('xyz')},{label}\n")
        else:
            out.write("text,id\n")
            for doc_id in range(200):
                out.write(" ".join(f"w{rng.randrange(500)}" for _ in range(8)) + f",{doc_id}\n")


def filled(fd):
    """Bytes waiting in the pipe."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, count)
    return count[0]


def blocked_in_write(pid):
    """Whether the process's main thread sleeps in a pipe write: by its wait
    channel where the kernel names it, else by its being asleep."""
    with open(f"/proc/{pid}/wchan") as wchan:
        channel = wchan.read().strip()
    if channel not in ("", "0"):
        return "pipe_write" in channel
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "S"


def wait_until_blocked(child, fd, capacity):
    """Waits, however long it takes, until the child's pipe is full and the
    child is blocked writing into it."""
    while filled(fd) < capacity - LONGEST_WRITE or not blocked_in_write(child.pid):
        assert child.poll() is None, "the child ended before its pipe was full"
        time.sleep(0.01)


def run_until_blocked_then_signal(kind, path, handler, epochs, stdout="file"):
    """Runs the child with its standard output into a one-page pipe that is
    read up to its "training" line and then left alone; sends SIGINT once the
    child is blocked writing into the full pipe, then reads the rest. Returns
    the exit status, the output after "training" and the error output.
    `stdout`: "file" (the interpreter's own) or "python" (a writer in
    Python code around it)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, F_SETPIPE_SZ, 4096)
    capacity = fcntl.fcntl(read_end, F_GETPIPE_SZ)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, str(path), handler, str(epochs), stdout],
        stdout=write_end, stderr=subprocess.PIPE, text=True)
    os.close(write_end)
    with os.fdopen(read_end, "r") as out:
        try:
            while out.readline() not in ("training\n", ""):
                pass
            wait_until_blocked(child, read_end, capacity)
            child.send_signal(signal.SIGINT)
            rest = out.read()
            err = child.stderr.read()
            child.wait(timeout=120)
        finally:
            child.kill()
    return child.returncode, rest, err


@pytest.mark.parametrize("kind, answer", [("qvm", "answers (2,)"), ("mach", "answers 3")])
def test_ctrl_c_stops_training_and_the_model_still_answers(tmp_path, kind, answer):
    path = tmp_path / "rows.csv"
    write_rows(path, kind)
    code, out, err = run_until_blocked_then_signal(kind, path, "default", 100000)
    assert code == 0, err
    lines = out.splitlines()
    assert "stopped" in lines and "finished" not in lines, out[-500:]
    assert lines[-2:] == ["handled 0", answer]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_ctrl_c_during_a_write_outside_any_loop_check_is_raised_when_python_runs_again(
        tmp_path, stdout):
    code, out, err = run_until_blocked_then_signal("construct", tmp_path, "default", 3000,
                                                   stdout)
    assert code == 0, err[-2000:]
    lines = out.splitlines()
    assert "stopped" in lines and "finished" not in lines, out[-500:]
    # The model made for the answer writes its own status line first.
    assert lines[-3] == "handled 0" and lines[-1] == "answers (2,)", out[-500:]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_a_handler_raising_system_exit_during_a_blocked_write_ends_the_process(tmp_path, stdout):
    path = tmp_path / "rows.csv"
    write_rows(path, "qvm")
    code, out, err = run_until_blocked_then_signal("qvm", path, "exit", 100000, stdout)
    assert code == 3, err[-2000:]
    assert "finished" not in out.splitlines() and "stopped" not in out.splitlines()


@pytest.mark.parametrize("handler", ["callable object", "class", "partial",
                                     "partial of a partial of a method",
                                     "partial of a callable object"])
@pytest.mark.parametrize("kind, stdout", [("qvm", "file"), ("qvm", "python"),
                                          ("mach", "file"), ("mach", "python")])
def test_an_exception_of_a_handler_of_any_kind_raised_during_a_blocked_write_ends_training(
        tmp_path, kind, stdout, handler):
    path = tmp_path / "rows.csv"
    write_rows(path, kind)
    # Enough epochs that the progress lines fill the pipe many times over.
    code, out, err = run_until_blocked_then_signal(kind, path, handler, 300, stdout)
    assert code == 1 and "RuntimeError: refused by the handler" in err, (code, err[-2000:])
    assert "finished" not in out.splitlines(), out[-500:]


@pytest.mark.parametrize("stdout", ["file", "python"])
def test_a_counting_handler_runs_once_for_a_signal_that_arrives_during_a_blocked_write(
        tmp_path, stdout):
    path = tmp_path / "rows.csv"
    write_rows(path, "qvm")
    # Enough epochs that the progress lines fill the pipe many times over.
    code, out, err = run_until_blocked_then_signal("qvm", path, "count", 300, stdout)
    assert code == 0, err
    lines = out.splitlines()
    assert lines[-3:] == ["finished", "handled 1", "answers (2,)"], out[-500:]
