import os
import pathlib
import sys

import pytest

import _velmora


def _import_testing_module():
    """The test-only module _velmora_testing lives beside the build's tests
    (build/tests/python), or where VELMORA_TESTING_MODULE_DIR points."""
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
    _velmora.set_seed(1234)
