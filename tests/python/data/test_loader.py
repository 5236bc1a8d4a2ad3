import gc

import numpy as np
import pytest

from _velmora import data
from _velmora.data import columns, transformations


class Rows(data.ColumnMapIterator):
    """Rows 0 .. n-1 as string column "n" (and an unused column), in loads."""

    def __init__(self, rows, per_load):
        data.ColumnMapIterator.__init__(self)
        self.rows, self.per_load, self.position = rows, per_load, 0

    def next(self):
        if self.position >= self.rows:
            return None
        end = min(self.rows, self.position + self.per_load)
        values = [str(i) for i in range(self.position, end)]
        self.position = end
        return data.ColumnMap({"n": columns.StringColumn(values), "unused": columns.StringColumn(values)})

    def restart(self):
        self.position = 0

    def resource_name(self):
        return "rows"


def make_loader(rows=10, per_load=3, batch_size=4, **kwargs):
    return data.Loader(Rows(rows, per_load), transformations.ToTokens("n", "n", dim=1000), None,
                       [data.OutputColumns("n")], [data.OutputColumns("n", data.SumToOne)],
                       batch_size, **kwargs)


def batch_rows(batches):
    return [batch[0].indices.tolist() for batch in batches]


def test_batches_in_order_without_shuffle():
    loader = make_loader(shuffle=False)
    gc.collect()  # the Python iterator lives as long as the loader
    inputs, labels = loader.next(max_batches=2)
    assert batch_rows(inputs) == [[0, 1, 2, 3], [4, 5, 6, 7]]
    assert len(labels) == 2 and labels[0][0].values.tolist() == [1.0] * 4
    inputs, _ = loader.next()
    assert batch_rows(inputs) == [[8, 9]]
    assert loader.next() is None and loader.next_column_map() is None
    with pytest.raises(ValueError, match="Could not load data from 'rows'."):
        loader.all()


def test_zero_batches_buffer_rows():
    loader = make_loader(shuffle_buffer_size=64000)
    assert loader.next(max_batches=0) == ([], [])
    inputs, _ = loader.all()
    assert sorted(sum(batch_rows(inputs), [])) == list(range(10))
    assert loader.next() is None


def test_same_seed_same_batches():
    first = make_loader(rows=100, per_load=7, shuffle_seed=5, shuffle_buffer_size=10)
    second = make_loader(rows=100, per_load=7, shuffle_seed=5, shuffle_buffer_size=10)
    for _ in range(3):
        assert batch_rows(first.next(2)[0]) == batch_rows(second.next(2)[0])


def test_next_column_map_keeps_only_tensor_columns():
    loader = make_loader(shuffle=False, shuffle_buffer_size=0)
    column_map = loader.next_column_map(1)
    assert column_map.columns() == ["n"]
    assert column_map["n"].data() == [0, 1, 2, 3]


def test_restarting_the_iterator_reads_again():
    iterator = Rows(4, 4)
    loader = data.Loader(iterator, transformations.ToTokens("n", "n", dim=10), transformations.State(),
                         [data.OutputColumns("n")], [], 2, shuffle=False)
    assert len(loader.all()[0]) == 2
    iterator.restart()
    assert len(loader.all()[0]) == 2


def test_batch_size_zero_is_refused():
    with pytest.raises(ValueError, match="Invalid batch size 0"):
        make_loader(batch_size=0)
    with pytest.raises(ValueError, match="Invalid batch size 0"):
        data.to_tensors(data.ColumnMap({"t": columns.TokenColumn([1], dim=2)}), [], 0)


def test_none_where_objects_are_required():
    with pytest.raises(TypeError):
        data.Loader(None, transformations.Pipeline(), None, [], [], 1)
    with pytest.raises(TypeError):
        data.Loader(Rows(1, 1), None, None, [], [], 1)
    with pytest.raises(TypeError):
        data.to_tensors(None, [], 1)


def test_output_columns_and_fill_types():
    assert data.Ones is data.ValueFillType.Ones
    assert data.ValueFillType(1) == data.SumToOne
    with pytest.raises(TypeError):
        data.OutputColumns("a", 3)
    column_map = data.ColumnMap({"i": columns.TokenArrayColumn([[1, 2, 3, 4], []], dim=5),
                                 "v": columns.DecimalArrayColumn([[1.0, 2.0, 3.0, 4.0], []])})
    batches = data.to_tensors(column_map, [data.OutputColumns("i"), data.OutputColumns("i", "v"),
                                           data.OutputColumns("i", value_fill_type=data.SumToOne)], 2)
    assert len(batches) == 1 and len(batches[0]) == 3
    ones, weighted, sum_to_one = batches[0]
    assert ones.values.tolist() == [1.0] * 4
    assert weighted.values.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert sum_to_one.values.tolist() == [0.25] * 4
    assert ones.lengths.tolist() == [4, 0] and ones.dim == 5 and ones.batch_size == 2 and len(ones) == 2


def test_tensor_views_are_read_only_and_keep_the_tensor():
    column_map = data.ColumnMap({"t": columns.TokenColumn([3, 1, 2], dim=4)})
    indices = data.to_tensors(column_map, [data.OutputColumns("t")], 3)[0][0].indices
    gc.collect()
    assert indices.tolist() == [3, 1, 2] and indices.dtype == np.uint32
    with pytest.raises(ValueError):
        indices[0] = 0


def test_to_tensors_batch_counts():
    column_map = data.ColumnMap({"t": columns.TokenColumn(list(range(7)), dim=7)})
    assert [len(batch) for batch in data.to_tensors(column_map, [], 3)] == [0, 0, 0]
    empty = data.ColumnMap({"t": columns.TokenColumn([], dim=7)})
    assert data.to_tensors(empty, [data.OutputColumns("t")], 3) == []
    no_dim = data.ColumnMap({"t": columns.TokenColumn([1])})
    with pytest.raises(ValueError, match="No dimension found for column 't'. Indices must have dimension"):
        data.to_tensors(no_dim, [data.OutputColumns("t")], 3)


def test_stem():
    assert isinstance(data.stem("running"), str)
    words = data.stem(["running", "Cats"], lowercase=True)
    assert len(words) == 2 and words[0] == data.stem("running")
