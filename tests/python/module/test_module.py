import importlib

import pytest

import _velmora


SUBMODULES = [
    "logging", "dataset_internal", "dataset", "dataset.blocks", "telemetry", "data",
    "data.columns", "data.transformations", "hashing", "kesh", "kesh.nn",
    "kesh.nn.optimizers", "kesh.train", "kesh.compression", "kesh.seismic", "kesh.types",
    "kesh.temporal", "search",
]


@pytest.mark.parametrize("path", SUBMODULES)
def test_submodule_tree(path):
    node = _velmora
    for part in path.split("."):
        node = getattr(node, part)
    assert type(node).__name__ == "module"
    assert node.__name__ == "_velmora." + path


def test_optimizers_hang_under_nn_only():
    assert hasattr(_velmora.kesh.nn, "optimizers")
    assert not hasattr(_velmora.kesh, "optimizers")


def test_version_is_release_with_optional_tag():
    release, _, tag = _velmora.__version__.partition("+")
    assert all(part.isdigit() for part in release.split("."))
    assert "+" not in tag


@pytest.mark.parametrize("bad", [-1, 2**32, 1.0, "1"])
def test_set_seed_refuses_values_outside_u32(bad):
    with pytest.raises(TypeError):
        _velmora.set_seed(bad)


def test_set_seed_accepts_the_full_u32_range():
    _velmora.set_seed(0)
    _velmora.set_seed(4294967295)


def test_set_global_num_threads():
    with pytest.raises(TypeError):
        _velmora.set_global_num_threads(1.0)
    _velmora.set_global_num_threads(max_num_threads=2)
    assert "maximum number of threads" in _velmora.set_global_num_threads.__doc__


def test_index_objects_convert():
    class Seed:
        def __index__(self):
            return 5

    _velmora.set_seed(Seed())
