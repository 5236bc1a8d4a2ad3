"""An instance made by __new__ and never initialised (as pickle does before
__setstate__) holds no native object: every method on it, and every call that
takes it as an argument, raises a clear error. Each call runs in a fresh
interpreter, so a crash fails its own case instead of ending the test run."""

import pytest

from conftest import run_python

# (class, statement run with `empty` = class.__new__(class))
CASES = [
    # hashing
    ("hashing.DWTA", "empty.get_num_tables()"),
    ("hashing.DWTA", "empty.save('unused')"),
    ("hashing.DWTA", "pickle.dumps(empty)"),
    ("hashing.MinHash", "empty.get_range()"),
    # data
    ("data.ColumnMap", "empty.num_rows()"),
    ("data.ColumnMap", "list(empty)"),
    ("data.ColumnMap", "empty['a']"),
    ("data.columns.TokenColumn", "empty[0]"),
    ("data.columns.DecimalColumn", "len(empty)"),
    ("data.columns.StringArrayColumn", "empty.data()"),
    ("data.transformations.ToTokens", "empty.serialize()"),
    ("data.transformations.Pipeline", "empty.then(transformations.ToDecimals('a', 'b'))"),
    ("data.CsvIterator", "empty.next()"),
    ("data.Tensor", "empty.indices"),
    ("data.Tensor", "empty.lengths"),
    ("data.Tensor", "len(empty)"),
    ("data.Loader", "empty.all()"),
    # dataset
    ("dataset.MachIndex", "empty.num_entities()"),
    ("dataset.WordpieceTokenizer", "empty.tokenize('a b')"),
    ("dataset.DatasetLoader", "empty.get_input_dim()"),
    ("dataset.FileDataSource", "empty.next_line()"),
    ("dataset.KeshDataset", "len(empty)"),
    # kesh
    ("kesh.nn.Model", "empty.num_params()"),
    ("kesh.nn.Model", "pickle.dumps(empty)"),
    ("kesh.train.callbacks.TrainState", "empty.learning_rate"),
    ("kesh.train.callbacks.LinearLR", "empty.model"),
    ("kesh.QuorumVectorModel", "empty.predict({'a': 'b'})"),
    ("kesh.QuorumVectorModel", "empty.save('unused')"),
    ("kesh.QuorumVectorModel", "empty.get_parameters()"),
    ("kesh.QuorumVectorModel", "pickle.dumps(empty)"),
    ("kesh.TrainOptions", "empty.batch_size"),
    ("kesh.TrainOptions", "empty.shuffle_config"),
    # the empty instance as an argument
    ("data.ColumnMap", "transformations.ToTokens('a', 'b')(empty)"),
    ("data.ColumnMap", "data.ColumnMap({'a': data.columns.TokenColumn([1], 5)}).concat(empty)"),
    ("data.ColumnMap", "data.to_tensors(empty, [], 1)"),
    ("data.OutputColumns",
     "data.to_tensors(data.ColumnMap({'a': data.columns.TokenColumn([1], 5)}), [empty], 1)"),
    ("data.OutputColumns",
     "data.Loader(data.ColumnMapIterator(), transformations.ToTokens('a', 'b'), None, [empty], "
     "[], 1)"),
    ("kesh.nn.Model", "kesh.train.Trainer(empty)"),
]

CHILD = """
import pickle
import _velmora
from _velmora import data, dataset, kesh
from _velmora.data import transformations
cls = _velmora.{cls}
empty = cls.__new__(cls)
try:
    {call}
except Exception as error:
    print(type(error).__name__ + ": " + str(error))
else:
    print("no error")
"""


@pytest.mark.parametrize("cls, call", CASES)
def test_uninitialised_instance_raises_a_clear_error(cls, call):
    proc = run_python(CHILD.format(cls=cls, call=call))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "RuntimeError: This object was never initialised: it holds no native object (it was "
        "made by __new__ without __init__, or a __setstate__ failed).\n")


def test_instance_left_empty_by_a_failed_setstate_raises_the_same_error():
    from _velmora import hashing

    target = hashing.DWTA.__new__(hashing.DWTA)
    with pytest.raises(RuntimeError):
        target.__setstate__(b"\x01")
    with pytest.raises(RuntimeError, match="^This object was never initialised"):
        target.get_num_tables()
