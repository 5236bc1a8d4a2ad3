import re

import numpy as np
import pytest

import _velmora
from _velmora import search

DIM = 32
NOT_IMPLEMENTED = "Function not yet implemented: Deleting documents is not yet implemented."


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def corpus(rng):
    """50 random documents of 6 vectors each, in an index of 16 centroids."""
    centroids = rng.standard_normal((16, DIM)).astype(np.float32)
    index = search.DocRetrieval(centroids.tolist(), 4, 32, DIM)
    docs = [rng.standard_normal((6, DIM)).astype(np.float32) for _ in range(50)]
    for i, doc in enumerate(docs):
        assert index.add_doc("doc%d" % i, "text %d" % i, doc) is True
    return index, docs


def test_construction_messages():
    search.DocRetrieval([[1.0, 0.0]], 4, 8, 2)
    with pytest.raises(ValueError) as error:
        search.DocRetrieval([[1.0, 0.0]], 4, 8, 3)
    assert str(error.value) == (
        "Every centroids must have dimension equal to dense_dim. Instead found centroid 0 "
        "with dimension of 2 and passed in dense_dim of 3")
    with pytest.raises(ValueError, match="^Must pass in at least one centroid, found 0.$"):
        search.DocRetrieval([], 4, 8, 2)
    with pytest.raises(TypeError):
        search.DocRetrieval([[1.0, 0.0]], -4, 8, 2)


def test_own_vectors_find_their_document(corpus):
    index, docs = corpus
    result = index.query(docs[17], top_k=1)
    assert isinstance(result, np.ndarray)
    assert result.shape == (1, 2)
    assert result.dtype.kind == "U"
    assert result.tolist() == [["doc17", "text 17"]]
    # Other dtypes and non-contiguous arrays are converted.
    assert index.query(docs[17].astype(np.float64), 1).tolist() == [["doc17", "text 17"]]
    assert index.query(np.asfortranarray(docs[17]), 1).tolist() == [["doc17", "text 17"]]
    # Precomputed centroid ids: probing every centroid finds it too.
    assert index.query(docs[17], list(range(16)), 1).tolist() == [["doc17", "text 17"]]
    assert index.query(docs[17], 3, num_to_rerank=3).shape == (3, 2)


def test_second_add_of_an_id_changes_nothing(corpus, tmp_path):
    index, docs = corpus
    before = tmp_path / "before"
    index.serialize_to_file(str(before))
    for call in (lambda: index.add_doc("doc3", "other", docs[5]),
                 lambda: index.add_doc("doc3", "other", docs[5], [0, 1])):
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == NOT_IMPLEMENTED
    assert index.get_doc("doc3") == "text 3"
    assert index.query(docs[5], 1).tolist() == [["doc5", "text 5"]]
    after = tmp_path / "after"
    index.serialize_to_file(str(after))
    assert search.DocRetrieval.deserialize_from_file(str(after)).query(docs[3], 5).tolist() == \
        search.DocRetrieval.deserialize_from_file(str(before)).query(docs[3], 5).tolist()
    assert after.stat().st_size == before.stat().st_size
    with pytest.raises(RuntimeError, match=NOT_IMPLEMENTED):
        index.delete_doc("doc3")
    assert index.delete_doc("missing") is False
    assert index.get_doc("missing") is None


def test_refused_adds_leave_the_index_unchanged(corpus, tmp_path):
    index, docs = corpus
    with pytest.raises(ValueError, match="^Embedding 0 has dimension 31 but should have"):
        index.add_doc("new", "", docs[0][:, :31])
    with pytest.raises(IndexError):
        index.add_doc("new", "", np.zeros((0, DIM), np.float32))
    with pytest.raises(IndexError, match="^Centroid id 16 is out of range"):
        index.add_doc("new", "", docs[0], [0, 16])
    assert index.get_doc("new") is None
    # The id is still free and the index answers as before.
    assert index.add_doc("new", "n", docs[0] + 1, [0])
    assert index.get_doc("new") == "n"
    assert index.query(docs[0], 1).tolist() == [["doc0", "text 0"]]


def test_query_messages(corpus):
    index, docs = corpus
    with pytest.raises(ValueError,
                       match="^The passed in top_k must be <= the passed in num_to_rerank$"):
        index.query(docs[0], 9000)
    with pytest.raises(ValueError) as error:
        index.query(docs[0][:, :5], 3)
    assert str(error.value) == (
        "Embedding 0 has dimension 5 but should have dimension equal to the original passed "
        "in dense dimension, 32")
    with pytest.raises(ValueError, match="^The passed in top_k must be at least 1, was 0$"):
        index.query(docs[0], 0)
    with pytest.raises(ValueError, match="^For now, Numpy dense data must be 2D"):
        index.query(np.zeros((1, 2, DIM), np.float32), 1)
    with pytest.raises(TypeError):
        index.query(docs[0], -1)


def test_empty_results_are_numpys_empty_array():
    index = search.DocRetrieval([[1.0, 0.0], [0.0, 1.0]], 2, 4, 2)
    index.add_doc("a", "", np.array([[1.0, 0.0]], np.float32), [0])
    result = index.query(np.array([[0.0, 1.0]], np.float32), [1], 3)
    assert isinstance(result, np.ndarray) and result.shape == (0,)
    # A 1-D array is one vector of length 1 per element.
    with pytest.raises(ValueError, match="^Embedding 0 has dimension 1"):
        index.query(np.array([1.0, 0.0], np.float32), 1)


def test_file_round_trip_ignores_the_seed(corpus, tmp_path):
    index, docs = corpus
    path = str(tmp_path / "index")
    index.serialize_to_file(path)
    _velmora.set_seed(12345)
    read = search.DocRetrieval.deserialize_from_file(path)
    for i in (0, 17, 42):
        assert read.query(docs[i], 5).tolist() == index.query(docs[i], 5).tolist()
    with pytest.raises(RuntimeError, match="^Unable to open input file"):
        search.DocRetrieval.deserialize_from_file(str(tmp_path / "missing"))
    spoilt = tmp_path / "spoilt"
    spoilt.write_bytes(open(path, "rb").read()[:-3])
    # The reader's own words come first, the file after them.
    with pytest.raises(RuntimeError, match=r"^(Failed to read|Serialized data claims).* \(the file '"
                       f"{re.escape(str(spoilt))}' is cut short or is not a DocRetrieval index file\\)$"):
        search.DocRetrieval.deserialize_from_file(str(spoilt))


def test_uninitialised_instance_is_refused():
    empty = search.DocRetrieval.__new__(search.DocRetrieval)
    with pytest.raises(RuntimeError, match="never initialised"):
        empty.get_doc("a")
    with pytest.raises(RuntimeError, match="never initialised"):
        empty.query(np.zeros((1, 2), np.float32), 1)


def test_docstrings_say_what_is_not_implemented():
    assert "not yet implemented" in search.DocRetrieval.add_doc.__doc__
    assert "not yet implemented" in search.DocRetrieval.delete_doc.__doc__
    assert search.DocRetrieval.__doc__ == (
        "The DocRetrieval module allows you to build, query, save, and load a semantic "
        "document search index.")


TRANSITIONS = np.array([[0.9, 0.1], [0.1, 0.9]], np.float32)
TWO_STEPS = np.array([[[0.6, 0.4], [0.5, 0.5]]], np.float32)


def test_beam_search_two_step_example():
    (result,) = search.beam_search(TWO_STEPS, TRANSITIONS, 4)
    assert [labels for labels, _ in result] == [[0, 0], [1, 1], [0, 1], [1, 0]]
    assert [cost for _, cost in result] == pytest.approx(
        [1.309333, 1.714798, 3.506558, 3.912023], abs=1e-5)
    assert search.beam_search(TWO_STEPS, TRANSITIONS, 1) == [[result[0]]]
    # float64 input is converted.
    assert search.beam_search(TWO_STEPS.astype(np.float64), TRANSITIONS, 4) == [result]


@pytest.mark.parametrize("probabilities, transitions, message", [
    (np.ones((2, 2), np.float32), TRANSITIONS, "probabilities should be 3D array."),
    (TWO_STEPS, np.ones(2, np.float32), "Transition matrix should be 2D array."),
    (np.ones((2, 3, 4), np.float32), np.ones((4, 5), np.float32),
     "transition matrix shape does not match output dimension of probabilities."),
])
def test_beam_search_shape_messages(probabilities, transitions, message):
    with pytest.raises(ValueError) as error:
        search.beam_search(probabilities, transitions, 2)
    assert str(error.value) == message


def test_beam_search_refuses_beam_size_zero_and_negative():
    with pytest.raises(ValueError, match="^The beam size must be at least 1, was 0.$"):
        search.beam_search(TWO_STEPS, TRANSITIONS, 0)
    with pytest.raises(TypeError):
        search.beam_search(TWO_STEPS, TRANSITIONS, -1)
