import signal
import socket
import subprocess
import sys

import pytest

# A run started with SIGINT ignored (a background job of a shell without job
# control, nohup'd CI agents) would hand that on to every child, and the
# tests that stop a child with Ctrl-C would wait for it in vain. A handler of
# our own is reset to the default in each child, as a terminal starts it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_configure(config):
    # `make test-sanitize-ci` (run by CI) takes the tests with this marker.
    config.addinivalue_line(
        "markers",
        "python_runs_inside: calls into which Python code runs: data sources, callbacks, "
        "signal handlers, writes to sys.stdout")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter (process-wide state such as the logger
    starts clean) and returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, **kwargs)


@pytest.fixture
def port():
    return free_port()


def _import_testing_module():
    """The test-only module _velmora_testing (native fixture models, a native
    training run, the op converters) lives beside the build's tests in
    build/tests/python, or where VELMORA_TESTING_MODULE_DIR points."""
    import os
    import pathlib

    import _velmora

    directory = os.environ.get("VELMORA_TESTING_MODULE_DIR")
    if not directory:
        build = pathlib.Path(_velmora.__file__).resolve().parent.parent
        directory = str(build / "tests" / "python")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    try:
        import _velmora_testing
    except ImportError:
        return None
    return _velmora_testing


@pytest.fixture(scope="session")
def native():
    module = _import_testing_module()
    if module is None:
        pytest.skip("the test-only module _velmora_testing was not built")
    return module


@pytest.fixture
def seeded():
    import _velmora

    _velmora.set_seed(1234)


@pytest.fixture(scope="session")
def lines_source():
    """A data source written in Python: a DataSource subclass over a list of
    lines (tests subclass it further to change one method)."""
    from _velmora import dataset

    class LinesSource(dataset.DataSource):
        def __init__(self, lines, name="python lines"):
            dataset.DataSource.__init__(self)
            self.lines, self.position, self.name = list(lines), 0, name

        def next_batch(self, size):
            batch = self.lines[self.position:self.position + size]
            self.position += len(batch)
            return batch or None

        def next_line(self):
            batch = self.next_batch(1)
            return batch[0] if batch else None

        def resource_name(self):
            return self.name

        def restart(self):
            self.position = 0

    return LinesSource
