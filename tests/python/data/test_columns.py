import numpy as np
import pytest

from _velmora.data import columns


def test_max_dim():
    assert columns.MAX_DIM == 4294967295


@pytest.mark.parametrize("make", [
    lambda: columns.TokenColumn([3, 9], dim=10),
    lambda: columns.TokenColumn(np.array([3, 9], dtype=np.uint32), dim=10),
])
def test_token_column_within_dim(make):
    column = make()
    assert len(column) == 2 and column.dim() == 10
    assert column.data() == [3, 9]
    assert isinstance(column, columns.Column)


@pytest.mark.parametrize("make, message", [
    (lambda: columns.TokenColumn([3, 10], dim=10), "Invalid index 10 for TokenColumn with dimension 10."),
    (lambda: columns.TokenColumn(np.zeros((2, 2), dtype=np.uint32)),
     "Expected 1D array when creating ValueColumn."),
    (lambda: columns.DecimalColumn(np.zeros((2, 2), dtype=np.float32)),
     "Expected 1D array when creating ValueColumn."),
    (lambda: columns.TokenArrayColumn(np.zeros(3, dtype=np.uint32)),
     "Expected 2D array when creating ArrayColumn."),
    (lambda: columns.TokenArrayColumn([[1], [5]], dim=5),
     "Invalid index 5 for TokenArrayColumn with dimension 5."),
    (lambda: columns.DecimalArrayColumn([[1.0, 2.0], [3.0]], dim=2),
     "Not all rows in DecimalArray column match provided dimension."),
])
def test_construction_errors(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


def test_dimensions_by_kind():
    assert columns.TokenColumn([7]).dim() is None
    assert columns.DecimalColumn([1.5]).dim() == 1
    assert columns.DecimalColumn(np.array([1.5], dtype=np.float32)).dim() == 1
    for empty in [columns.StringColumn([]), columns.TimestampColumn([])]:
        assert len(empty) == 0 and empty.dim() is None
    assert columns.DecimalArrayColumn([[1.0, 2.0], [3.0]]).dim() is None


def test_numpy_arrays_are_cast_and_copied():
    source = np.array([2.7, 1.0])
    column = columns.TokenColumn(source)
    assert column.data() == [2, 1]
    source[0] = 9
    assert column.data() == [2, 1]

    array = columns.TokenArrayColumn(np.zeros((3, 4), dtype=np.uint32), dim=1)
    row = array[2]
    assert row.dtype == np.uint32 and row.tolist() == [0, 0, 0, 0]
    row[0] = 5
    assert array[2].tolist() == [0, 0, 0, 0]
    with pytest.raises(IndexError, match="ArrayColumn::row"):
        array[3]

    decimals = columns.DecimalArrayColumn(np.arange(6, dtype=np.float32).reshape(2, 3), dim=3)
    assert decimals[1].dtype == np.float32 and decimals[1].tolist() == [3.0, 4.0, 5.0]


def test_rows_and_values():
    assert columns.StringColumn(["a", "é"])[1] == "é"
    assert columns.TimestampColumn([-5, 2**40]).data() == [-5, 2**40]
    strings = columns.StringArrayColumn([["a", "b"], []])
    assert strings[0] == ["a", "b"] and strings.data() == [["a", "b"], []]
    assert strings.__getitem__(n=1) == []
    tokens = columns.TokenColumn([3, 1])
    assert list(tokens) == [3, 1]  # iteration ends at the IndexError
    data = tokens.data()
    data.append(4)
    assert tokens.data() == [3, 1]
    with pytest.raises(IndexError, match="ValueColumn::value"):
        tokens[2]
    with pytest.raises(TypeError):
        tokens[-1]


def test_column_base_has_no_constructor():
    with pytest.raises(TypeError):
        columns.Column()
    with pytest.raises(TypeError):
        columns.TokenColumn([-1])
    with pytest.raises(TypeError):
        columns.TokenColumn([2**32])
