import socket
import subprocess
import sys

import pytest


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
