"""A signal handler that runs at every point where a native call runs Python
code: every interrupt check of the call (each asks the interpreter for
pending signals) and the checkpoints of the Python code the call runs (a
data source's or an iterator's methods)."""

import contextlib
import signal


@contextlib.contextmanager
def at_every_python_point(native, act):
    """While the block runs, a SIGUSR1 handler calls act(n) at the n-th point
    where signal handlers run; what act raises is what the handler raises,
    and the points end there. `native` is the test-only module, whose
    rearming_handler keeps the signal pending from one point to the next.
    Yields a list holding the number of points so far."""
    count = [0]
    armed = [True]

    def step():
        if not armed[0]:
            return False
        count[0] += 1
        act(count[0])
        return True

    def drain():
        # A call of a Python function is a point: a signal still pending is
        # handled here, by a step that no longer acts.
        pass

    previous = signal.signal(signal.SIGUSR1, native.rearming_handler(step, signal.SIGUSR1))
    try:
        signal.raise_signal(signal.SIGUSR1)
        yield count
    finally:
        armed[0] = False
        drain()
        signal.signal(signal.SIGUSR1, previous)
