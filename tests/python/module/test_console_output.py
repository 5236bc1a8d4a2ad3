"""Status lines and progress bars go through sys.stdout: redirection and
capture see them, and a bar redraws in place only where a carriage return
redraws the line: a terminal or a notebook kernel's stream."""

import contextlib
import functools
import io
import random
import signal
import sys
import textwrap
import threading

import pytest

import _velmora
from conftest import run_python

pytestmark = pytest.mark.python_runs_inside

kesh = _velmora.kesh
types = kesh.types


class TerminalBuffer(io.StringIO):
    def isatty(self):
        return True


class KernelStream(io.StringIO):
    """Looks like the stream a notebook kernel puts in sys.stdout: not a
    terminal, but the notebook draws carriage returns as redraws."""


KernelStream.__module__ = "ipykernel.iostream"
KernelStream.__name__ = KernelStream.__qualname__ = "OutStream"


class DerivedKernelStream(KernelStream):
    """A stream class derived from the kernel's, in some other module."""


class OtherOutStream(io.StringIO):
    """A stream named like the kernel's, but from another package."""


OtherOutStream.__module__ = "somewhere.iostream"
OtherOutStream.__name__ = OtherOutStream.__qualname__ = "OutStream"


def new_model():
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=32)


@pytest.fixture(scope="module")
def train_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("console") / "train.csv"
    rng = random.Random(0)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(200):
            c = rng.randrange(2)
            f.write(f"{'red hot' if c else 'cold blue'} {rng.choice('xyz')},{c}\n")
    return str(path)


def train_verbose(model, path):
    options = kesh.TrainOptions()
    options.batch_size = 20  # ten batches: the bar has steps to draw
    model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01, epochs=1,
                options=options)


def test_redirect_stdout_captures_the_status_line_and_the_bar(train_csv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        model = new_model()
        train_verbose(model, train_csv)
    text = out.getvalue()
    assert text.startswith("Initialized a QuorumVectorModel for Classification\n")
    assert "train | epoch 0 | train_steps 10 |" in text
    # Not a terminal: the bar's closing line alone, no redraws.
    assert "\r" not in text and "[=" not in text


@pytest.mark.parametrize("stream", [TerminalBuffer, KernelStream, DerivedKernelStream],
                         ids=["terminal", "notebook-kernel", "derived-from-kernel"])
def test_a_bar_redraws_in_place_on_a_terminal_and_in_a_notebook(train_csv, stream):
    model = new_model()
    out = stream()
    with contextlib.redirect_stdout(out):
        train_verbose(model, train_csv)
    text = out.getvalue()
    assert text.startswith("\rtrain: [")
    assert "] 100%" in text and "\rtrain | epoch 0 |" in text


def test_a_stream_only_named_like_the_kernels_gets_the_closing_line_alone(train_csv):
    model = new_model()
    out = OtherOutStream()
    with contextlib.redirect_stdout(out):
        train_verbose(model, train_csv)
    text = out.getvalue()
    assert "\r" not in text and "[=" not in text
    assert text.startswith("train | epoch 0 | train_steps 10 |")


def train_in_a_child(train_csv, before_training=""):
    """Trains a small model for 2 epochs in a fresh interpreter whose stdout
    is a pipe, running `before_training` first; the child writes "done" to
    its standard output at the end."""
    return run_python(textwrap.dedent(f"""
        import os
        import sys
        import _velmora
        from _velmora import kesh
        model = kesh.QuorumVectorModel(
            data_types={{"text": kesh.types.text(),
                         "label": kesh.types.categorical(n_classes=2, type="int")}},
            target="label", embedding_dimension=32)
        options = kesh.TrainOptions()
        options.batch_size = 20
        {before_training}
        model.train(_velmora.dataset.FileDataSource({train_csv!r}), learning_rate=0.01,
                    epochs=2, options=options)
        os.write(1, b"done\\n")
    """))


def test_bars_into_a_pipe_have_no_carriage_returns(train_csv):
    result = train_in_a_child(train_csv)
    assert result.returncode == 0, result.stderr
    assert "\r" not in result.stdout
    assert result.stdout.count("train | epoch") == 2
    assert result.stdout.endswith("done\n")


@pytest.mark.parametrize("stdout, lines", [
    ("sys.stdout = None", 0),  # no console at all: the lines have nowhere to go
    ("del sys.stdout", 2),     # no sys.stdout: the process's standard output
])
def test_status_lines_without_a_python_stdout(train_csv, stdout, lines):
    result = train_in_a_child(train_csv, stdout)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("train | epoch") == lines, result.stdout
    assert result.stdout.endswith("done\n")


class ClosedStream(io.StringIO):
    def write(self, text):
        raise ValueError("I/O operation on closed file.")


@pytest.mark.parametrize("c_handler", [False, True], ids=["no-c-handler", "c-handler"])
def test_a_failing_stdout_ends_a_call_only_while_a_handler_written_in_c_is_installed(
        train_csv, capfd, c_handler):
    # A handler implemented in C leaves no frame that tells its exception
    # from the stream's: with one installed, what the write raises ends the
    # call; without, the lines go to the process's standard output.
    model = new_model()
    capfd.readouterr()
    previous = signal.getsignal(signal.SIGUSR1)
    if c_handler:
        signal.signal(signal.SIGUSR1, sys.exit)
    options = kesh.TrainOptions()
    options.batch_size = 20
    train = lambda: model.train(_velmora.dataset.FileDataSource(train_csv),  # noqa: E731
                                learning_rate=0.01, epochs=2, options=options)
    try:
        with contextlib.redirect_stdout(ClosedStream()):
            if c_handler:
                with pytest.raises(ValueError, match="closed file"):
                    train()
            else:
                train()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert capfd.readouterr().out.count("train | epoch") == (0 if c_handler else 2)


class WatchedHandler:
    """A signal handler whose attribute reads run Python code (and are
    counted)."""
    reads = []

    def __getattribute__(self, name):
        WatchedHandler.reads.append(name)
        return object.__getattribute__(self, name)

    def __call__(self, number, frame):
        raise RuntimeError("refused by the handler")


def refuse(message, number, frame):
    raise RuntimeError(message)


@pytest.mark.parametrize("handler", [
    lambda number, frame: None,
    WatchedHandler(),
    functools.partial(refuse, "refused by the handler"),
    sys.exit,
], ids=["function", "object reading attributes in python", "partial", "c-handler"])
def test_telling_a_failed_writes_exception_apart_runs_no_python_code(train_csv, capfd, handler):
    # Python code run there would check for signals, and a handler run
    # inside could lose what another had raised: the only Python code that
    # runs is the stream's own write.
    model = new_model()
    capfd.readouterr()
    options = kesh.TrainOptions()
    options.batch_size = 20
    previous = signal.getsignal(signal.SIGUSR1)
    signal.signal(signal.SIGUSR1, handler)
    WatchedHandler.reads.clear()
    called = []

    def record(frame, event, arg):
        if event == "call":
            called.append(frame.f_code.co_name)

    try:
        with contextlib.redirect_stdout(ClosedStream()):
            sys.setprofile(record)
            try:
                model.train(_velmora.dataset.FileDataSource(train_csv), learning_rate=0.01,
                            epochs=2, options=options)
            except ValueError:
                assert handler is sys.exit  # taken for the handler's
            finally:
                sys.setprofile(None)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert set(called) == {"write"} and WatchedHandler.reads == []
    # Told apart all the same: an ordinary failure of the stream.
    assert capfd.readouterr().out.count("train | epoch") == (0 if handler is sys.exit else 2)


def test_training_in_python_threads_writes_through_the_interpreter(train_csv):
    models = [new_model() for _ in range(2)]
    out = io.StringIO()
    errors = []

    def run(model):
        try:
            train_verbose(model, train_csv)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    with contextlib.redirect_stdout(out):
        threads = [threading.Thread(target=run, args=(m,)) for m in models]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    assert not errors and not any(thread.is_alive() for thread in threads)
    assert out.getvalue().count("train | epoch 0") == 2


def test_exit_while_a_daemon_thread_trains_does_not_hang(train_csv):
    result = run_python(textwrap.dedent(f"""
        import threading
        import _velmora
        from _velmora import kesh
        model = kesh.QuorumVectorModel(
            data_types={{"text": kesh.types.text(),
                         "label": kesh.types.categorical(n_classes=2, type="int")}},
            target="label", embedding_dimension=32)
        options = kesh.TrainOptions()
        options.batch_size = 1
        def train():
            model.train(_velmora.dataset.FileDataSource({train_csv!r}), learning_rate=0.01,
                        epochs=50, options=options)
        threading.Thread(target=train, daemon=True).start()
        print("leaving")
    """))
    assert "leaving" in result.stdout
