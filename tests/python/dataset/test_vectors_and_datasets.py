import gc
import math

import numpy as np
import pytest

from _velmora import dataset, dataset_internal

CAST_ERROR = r"^Unable to cast Python instance to C\+\+ type \(compile in debug mode for details\)$"


def dense(*values):
    return dataset.make_dense_vector(list(values))


def batches_of(*sizes):
    value = 0.0
    batches = []
    for size in sizes:
        vectors = []
        for _ in range(size):
            vectors.append(dense(value))
            value += 1
        batches.append(dataset.KeshBatch(vectors))
    return batches


def test_to_numpy_of_dense_sparse_and_empty_vectors():
    values = dense(1.0, 2.0).to_numpy()
    assert values.dtype == np.float32 and values.tolist() == [1.0, 2.0]

    ids, activations = dataset.make_sparse_vector([3, 7], [0.5, 0.25]).to_numpy()
    assert ids.dtype == np.uint32 and ids.tolist() == [3, 7]
    assert activations.dtype == np.float32 and activations.tolist() == [0.5, 0.25]

    ids, activations = dataset.make_sparse_vector([], []).to_numpy()
    assert ids.size == 0 and activations.size == 0
    ids, activations = dense().to_numpy()  # length 0 is not dense
    assert ids.size == 0 and activations.size == 0


def test_vector_text_forms():
    vector = dataset.make_sparse_vector(indices=[3], values=[0.5])
    assert vector.to_string() == str(vector) == repr(vector) == "[(3, 0.5)]"
    assert str(dense(1.5, 2.0)) == "[1.5, 2]"


def test_make_sparse_vector_refuses_lists_of_different_lengths():
    with pytest.raises(ValueError, match="3 indices and 2 values"):
        dataset.make_sparse_vector([1, 2, 3], [0.5, 0.5])


def test_vectors_have_no_python_constructor():
    for cls in [dataset.KeshVector, dataset.Explanation, dataset.NumpyInMemoryDataset,
                dataset.QueryDocumentRanker]:
        with pytest.raises(TypeError):
            cls()


def test_batch_copies_its_vectors_and_hands_out_views():
    vector = dense(1.0, 2.0)
    batch = dataset.KeshBatch([vector, dense(3.0)])
    assert batch.batch_size() == len(batch) == 2
    assert [str(v) for v in batch] == ["[1, 2]", "[3]"]
    with pytest.raises(IndexError):
        batch.get(2)
    with pytest.raises(TypeError):
        batch.get(-1)
    assert len(dataset.KeshBatch([])) == 0


@pytest.mark.parametrize("argument", [
    (v for v in [dataset.make_dense_vector([1.0])]),   # a generator is not a sequence
    [dataset.make_dense_vector([1.0]), 3],             # an element of another type
    [None],
    "ab",
])
def test_batch_from_other_than_a_sequence_of_vectors_raises_the_cast_error(argument):
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        dataset.KeshBatch(argument)


def test_batch_of_a_non_iterable_does_not_match():
    with pytest.raises(TypeError):
        dataset.KeshBatch(3)


def test_elements_keep_their_container_alive():
    data = dataset.KeshDataset(batches_of(2, 1))
    batch = data.get(0)
    vector = data[1][0]
    del data
    gc.collect()
    assert [str(v) for v in batch] == ["[0]", "[1]"]
    assert str(vector) == "[2]"

    from_array = dataset.from_numpy(np.arange(6, dtype=np.float32).reshape(3, 2), 2)
    vector = from_array[1][0]
    del from_array
    gc.collect()
    assert vector.to_numpy().tolist() == [4.0, 5.0]


def test_iteration_gives_the_views_indexing_gives_and_holds_the_container():
    data = dataset.from_numpy(np.arange(10, dtype=np.float32).reshape(5, 2), 2)
    batches = iter(data)
    del data
    gc.collect()
    rows = [[vector.to_numpy().tolist() for vector in batch] for batch in batches]
    assert rows == [[[0.0, 1.0], [2.0, 3.0]], [[4.0, 5.0], [6.0, 7.0]], [[8.0, 9.0]]]
    made = dataset.KeshDataset(batches_of(2, 1))
    assert [str(v) for b in made for v in b] == [str(made[i][j]) for i, j in [(0, 0), (0, 1),
                                                                             (1, 0)]]
    # Each iteration starts afresh; an empty container yields nothing.
    assert len(list(made)) == len(list(made)) == 2
    assert list(dataset.KeshBatch([])) == []


def test_dataset_construction_copies_and_checks_batch_sizes():
    source = batches_of(2, 2, 1)
    data = dataset.KeshDataset(source)
    assert len(data) == 3
    assert [len(b) for b in data] == [2, 2, 1]
    with pytest.raises(IndexError):
        data.get(3)
    with pytest.raises(ValueError,
                       match=r"^Must pass in at least one batch to the dataset constructor but found 0\.$"):
        dataset.KeshDataset([])
    with pytest.raises(ValueError, match="All batches but the last batch must have the same size."):
        dataset.KeshDataset(batches_of(2, 3, 1))
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        dataset.KeshDataset([dense(1.0)])


def test_copies_do_not_follow_later_changes_of_the_source_array():
    array = np.ones((2, 2), dtype=np.float32)
    view = dataset.from_numpy(array, 2)
    copy = dataset.KeshDataset([view[0]])
    array[0, 0] = 5
    assert view[0][0].to_numpy().tolist() == [5.0, 1.0]
    assert copy[0][0].to_numpy().tolist() == [1.0, 1.0]


def test_saved_dataset_made_from_python_loads_back(tmp_path):
    data = dataset.KeshDataset([dataset.KeshBatch([dataset.make_sparse_vector([4], [0.5])])])
    path = str(tmp_path / "data.bin")
    data.save(path)
    assert str(dataset.KeshDataset.load(path)[0][0]) == "[(4, 0.5)]"


@pytest.mark.parametrize("number, name, keyword, significance, text", [
    (None, "c", "k", 12.5, 'column_name: "c" | keyword: "k" | percentage_significance: 12.5'),
    (3, None, "k", 0.0, 'column_name: "" | keyword: "k" | percentage_significance: 0'),
    (1, "a", 'q"x', 1 / 3, 'column_name: "a" | keyword: "q"x" | percentage_significance: 0.333333'),
])
def test_explanation_text_and_properties(native, number, name, keyword, significance, text):
    explanation = native.explanation(number, name, keyword, significance)
    assert isinstance(explanation, dataset.Explanation)
    assert str(explanation) == repr(explanation) == text
    assert explanation.keyword == keyword
    assert explanation.column_name == (name or "")
    assert explanation.percentage_significance == pytest.approx(significance)
    with pytest.raises(AttributeError):
        explanation.keyword = "other"


def test_explanation_docstrings():
    for doc in [dataset.Explanation.__doc__, dataset.Explanation.keyword.__doc__,
                dataset.Explanation.column_name.__doc__]:
        assert doc.startswith("\n     ") and doc.endswith("\n      ")
    assert "A brief description of the value in this column." in dataset.Explanation.keyword.__doc__


# --- comparison functions -----------------------------------------------------

def test_matches_dense_matrix_walks_rows_with_the_first_batch_size():
    data = dataset.KeshDataset(batches_of(2, 1))
    assert dataset_internal.dense_kesh_dataset_matches_dense_matrix(data, [[0.0], [1.0], [2.0]])
    assert not dataset_internal.dense_kesh_dataset_matches_dense_matrix(data, [[0.0], [1.0], [9.0]])
    # Rows that are missing or shorter than the vectors do not match.
    assert not dataset_internal.dense_kesh_dataset_matches_dense_matrix(data, [[0.0], [1.0]])
    assert not dataset_internal.dense_kesh_dataset_matches_dense_matrix(data, [[0.0], [1.0], []])


def test_datasets_are_equal():
    data = dataset.KeshDataset(batches_of(2, 1))
    assert dataset_internal.dense_kesh_datasets_are_equal(data, data)
    assert not dataset_internal.dense_kesh_datasets_are_equal(
        data, dataset.KeshDataset([dataset.KeshBatch([dense(0.0), dense(5.0)]),
                                   dataset.KeshBatch([dense(2.0)])]))
    with_nan = dataset.KeshDataset([dataset.KeshBatch([dense(math.nan)])])
    assert not dataset_internal.dense_kesh_datasets_are_equal(with_nan, with_nan)
    # What the second dataset lacks (a batch, a vector, activations) differs.
    for shorter in [batches_of(2), [dataset.KeshBatch([dense(0.0), dense(1.0, 7.0)])]]:
        assert not dataset_internal.dense_kesh_datasets_are_equal(data, dataset.KeshDataset(shorter))
    wide = dataset.KeshDataset([dataset.KeshBatch([dense(0.0, 1.0)])])
    narrow = dataset.KeshDataset([dataset.KeshBatch([dense(0.0)])])
    assert not dataset_internal.dense_kesh_datasets_are_equal(wide, narrow)
    assert dataset_internal.dense_kesh_datasets_are_equal(narrow, wide)


def test_is_permutation_of_dense_matrix():
    data = dataset.KeshDataset(batches_of(2, 1))
    check = dataset_internal.dense_kesh_dataset_is_permutation_of_dense_matrix
    assert check(data, [[2.0], [0.0], [1.0]])
    assert not check(data, [[2.0], [2.0], [1.0]])
    assert not check(data, [[2.0], [0.0], [1.0], [1.0]])
    with pytest.raises(IndexError):
        check(data, [[2.0], [], [1.0]])
    empty_vector = dataset.KeshDataset([dataset.KeshBatch([dense()])])
    with pytest.raises(IndexError):
        check(empty_vector, [[1.0]])


def test_comparison_functions_refuse_none():
    with pytest.raises(TypeError):
        dataset_internal.dense_kesh_datasets_are_equal(None, None)


# --- instances that were never initialised ------------------------------------

@pytest.mark.parametrize("cls, call", [
    (dataset.KeshVector, lambda v: v.to_numpy()),
    (dataset.KeshBatch, lambda b: b.get(0)),
    (dataset.KeshBatch, len),
    (dataset.KeshDataset, lambda d: d[0]),
    (dataset.KeshDataset, lambda d: iter(d)),
    (dataset.KeshBatch, lambda b: list(b)),
    (dataset.Explanation, lambda e: e.keyword),
    (dataset.KeywordOverlapRanker, lambda r: r.rank("query", ["doc"])),
])
def test_uninitialised_instances_are_refused(cls, call):
    with pytest.raises(RuntimeError):
        call(cls.__new__(cls))


def test_uninitialised_elements_are_refused_by_constructors():
    with pytest.raises(RuntimeError):
        dataset.KeshBatch([dataset.KeshVector.__new__(dataset.KeshVector)])
    with pytest.raises(RuntimeError):
        dataset.KeshDataset([dataset.KeshBatch.__new__(dataset.KeshBatch)])
