import gc
import sys

import numpy as np
import pytest

from _velmora import dataset

MAX_U64 = 2**64 - 1


def rows(data):
    return [vector.to_numpy() for batch in data for vector in batch]


def sparse(indices, values, offsets):
    return (np.array(indices, dtype=np.uint32), np.array(values, dtype=np.float32),
            np.array(offsets, dtype=np.uint32))


def test_dense_rows_point_into_the_array():
    array = np.arange(28, dtype=np.float32).reshape(7, 4)
    data = dataset.from_numpy(array, 3)
    assert isinstance(data, dataset.KeshDataset)
    assert [len(batch) for batch in data] == [3, 3, 1]
    assert data[1][2].to_numpy().tolist() == array[5].tolist()
    array[5, 1] = -1.0
    assert data[1][2].to_numpy().tolist() == [20.0, -1.0, 22.0, 23.0]


def test_dense_one_dimensional_array_gives_rows_of_one():
    data = dataset.from_numpy(np.arange(5, dtype=np.float32), batch_size=2)
    assert [r.tolist() for r in rows(data)] == [[0.0], [1.0], [2.0], [3.0], [4.0]]


def test_non_contiguous_array_is_copied_and_later_writes_do_not_reach_it():
    array = np.arange(12, dtype=np.float32).reshape(3, 4)
    columns = array[:, ::2]
    data = dataset.from_numpy(columns, 2)
    array[0, 0] = 100.0
    assert rows(data)[0].tolist() == [0.0, 2.0]


def test_dataset_keeps_the_array_alive():
    array = np.arange(6, dtype=np.float32).reshape(2, 3)
    references = sys.getrefcount(array)
    data = dataset.from_numpy(array, 1)
    assert sys.getrefcount(array) == references + 1
    del data
    gc.collect()
    assert sys.getrefcount(array) == references


def test_token_rows_are_copied_with_activations_of_one():
    array = np.array([[4, 4, 9], [1, 2, 3]], dtype=np.uint32)
    data = dataset.from_numpy(array, 5)
    ids, values = rows(data)[0]
    assert ids.tolist() == [4, 4, 9] and values.tolist() == [1.0, 1.0, 1.0]
    array[0, 0] = 7
    assert rows(data)[0][0].tolist() == [4, 4, 9]


def test_sparse_triple_gives_an_empty_middle_vector():
    indices, values, offsets = sparse([1, 5, 2], [0.5, 1.0, 2.0], [0, 2, 2, 3])
    data = dataset.from_numpy((indices, values, offsets), 2)
    got = [(ids.tolist(), vals.tolist()) for ids, vals in rows(data)]
    assert got == [([1, 5], [0.5, 1.0]), ([], []), ([2], [2.0])]
    values[0] = 9.0
    assert rows(data)[0][1].tolist() == [9.0, 1.0]


def test_sparse_offsets_need_not_start_at_zero():
    data = dataset.from_numpy(sparse([8, 1, 5], [0.0, 0.5, 1.0], [1, 3]), 1)
    ids, values = rows(data)[0]
    assert ids.tolist() == [1, 5] and values.tolist() == [0.5, 1.0]


@pytest.mark.parametrize("data", [
    np.ones((5, 2), dtype=np.float32),
    np.ones((5, 2), dtype=np.uint32),
    sparse([1] * 5, [1.0] * 5, [0, 1, 2, 3, 4, 5]),
])
@pytest.mark.parametrize("batch_size", [6, MAX_U64])
def test_a_batch_size_at_or_above_the_rows_gives_one_batch(data, batch_size):
    result = dataset.from_numpy(data, batch_size)
    assert len(result) == 1 and len(result[0]) == 5


@pytest.mark.parametrize("data, batch_size, error, message", [
    ([1.0], 0, ValueError, r"^Passed in batch size was 0, but must be greater than 0$"),
    (np.ones(2, dtype=np.float32), 0, ValueError, "Passed in batch size was 0"),
    ([1.0], 1, ValueError,
     r"^Expected a numpy array or a tuple of numpy arrays, but instead received an object of "
     r"type <class 'list'>$"),
    (np.ones(2), 1, ValueError,
     r"^Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
     r"type float64$"),
    (np.ma.masked_array(np.ones(2, dtype=np.float32)), 1, ValueError,
     "Expected a numpy array or a tuple of numpy arrays"),
    (np.ones((2, 2, 2), dtype=np.float32), 1, ValueError,
     r"^For now, Numpy dense data must be 2D \(each row is a dense data vector\) or 1D \(each "
     r"element is treated as a row\)\.$"),
    (np.ones((2, 2, 2), dtype=np.uint32), 1, ValueError, r"^Expected 1D or 2D array of tokens\.$"),
    (np.array(1.0, dtype=np.float32), 1, IndexError, "zero-dimensional"),
    (np.ones(0, dtype=np.float32), 1, ValueError,
     r"^Must pass in at least one batch to the dataset constructor but found 0\.$"),
    (sparse([], [], [0]), 1, ValueError, "Must pass in at least one batch"),
    (sparse([], [], []), 1, ValueError, r"^Offsets array must be at least of size 1, since it has "
     r"n \+ 1 entries \(where n is the number of vectors in the sparse dataset\)$"),
    (sparse([1, 2, 3, 4], [1.0] * 5, [0, 2, 5]), 1, ValueError,
     r"^According to the offsets array, the flattened indices array should be of length 5, but "
     r"it is actually of length 4$"),
    (sparse([1, 2, 3, 4, 5], [1.0] * 4, [0, 2, 5]), 1, ValueError,
     r"^According to the offsets array, the flattened values array should be of length 5, but "
     r"it is actually of length 4$"),
    (sparse([1, 2], [1.0, 1.0], [2, 0, 2]), 1, ValueError,
     r"^Offsets must not decrease, but offset 0 is 2 and offset 1 is 0\.$"),
    ((np.zeros((3, 0), dtype=np.uint32), np.ones(3, dtype=np.float32),
      np.array([0, 3], dtype=np.uint32)), 1, ValueError,
     "flattened indices array should be of length 3, but it is actually of length 0"),
    ((np.array(1, dtype=np.uint32), np.ones(1, dtype=np.float32), np.array([0, 1], np.uint32)), 1,
     IndexError, "invalid axis"),
    (sparse([1], [1.0], [0, 1])[:2], 1, ValueError,
     r"you passed in a tuple of length: 2$"),
    ((np.ones(1, np.uint32), [1.0], np.ones(1, np.uint32)), 1, ValueError,
     r"but you passed in a non numpy array for one of the tuple elements\.$"),
    ((np.ones(1, np.float32), np.ones(1, np.float32), np.ones(1, np.uint32)), 1, ValueError,
     r"^The first element of a tuple for conversion must be a uint32 numpy array$"),
    ((np.ones(1, np.uint32), np.ones(1, np.uint32), np.ones(1, np.uint32)), 1, ValueError,
     r"^The second element of a tuple for conversion must be a float32 numpy array$"),
    ((np.ones(1, np.uint32), np.ones(1, np.float32), np.ones(1, np.int64)), 1, ValueError,
     r"^The third element of a tuple for conversion must be a uint32 numpy array$"),
])
def test_refused_inputs(data, batch_size, error, message):
    with pytest.raises(error, match=message):
        dataset.from_numpy(data, batch_size)


def test_rows_too_wide_for_a_vector_are_refused_before_any_copy():
    # A strided view of 2^32 zeros that would need 16 GB once made contiguous.
    wide = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.float32), shape=(1, 2**32),
                                           strides=(0, 0))
    with pytest.raises(ValueError, match="Rows of 4294967296 elements are not supported"):
        dataset.from_numpy(wide, 1)


def test_batch_size_is_required_and_non_negative():
    with pytest.raises(TypeError):
        dataset.from_numpy(np.ones(2, dtype=np.float32))
    with pytest.raises(TypeError):
        dataset.from_numpy(np.ones(2, dtype=np.float32), -1)
