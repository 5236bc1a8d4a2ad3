import os
import pickle
import struct

import pytest

from _velmora import search


def test_tokenizers_and_their_defaults():
    text = "Hello, World! e-mail\tto be  or not to be"
    assert search.DefaultTokenizer(False, True).tokenize(text) == [
        "hello", "world", "e", "mail", "to", "be", "or", "not", "to", "be"]
    assert search.DefaultTokenizer().tokenize("Running CATS") == ["run", "cat"]
    assert search.DefaultTokenizer(False).tokenize("Running CATS") == ["running", "cats"]
    assert search.DefaultTokenizer(lowercase=False, stem=False).tokenize("A b") == ["A", "b"]
    assert search.WordKGrams(3).tokenize("Hello") == ["hello", "h", "he", "hel", "ell", "llo"]
    assert isinstance(search.WordKGrams(), search.Tokenizer)
    with pytest.raises(TypeError):
        search.Tokenizer()
    with pytest.raises(ValueError, match="^Invalid parameter: k for Char-k grams must be"):
        search.WordKGrams(0).tokenize("word")


@pytest.mark.parametrize("text,k,expected", [
    # A prefix cut inside a character reaches Python as the whole characters it holds.
    ("na\u00efve", 4, ["na\u00efve", "n", "na", "na", "na\u00efv", "a\u00efve"]),
    ("\u00e9t\u00e9", 3, ["\u00e9t\u00e9", "", "\u00e9", "\u00e9t\u00e9"]),
    ("\u20acx", 3, ["\u20acx", "", "", "\u20acx"]),
    ("\U0001F600ab", 4, ["\U0001F600ab", "", "", "", "\U0001F600ab"]),
    ("naive", 4, ["naive", "n", "na", "nai", "naiv", "aive"]),
])
def test_word_k_grams_hand_python_whole_characters(text, k, expected):
    tokens = search.WordKGrams(k, stem=False).tokenize(text)
    assert tokens == expected
    assert all(isinstance(token, str) for token in tokens)
    assert all(isinstance(token, str) for token in search.WordKGrams().tokenize(text))


def test_index_config_forms():
    search.IndexConfig()
    search.IndexConfig(search.WordKGrams())
    search.IndexConfig(100, search.DefaultTokenizer())
    search.IndexConfig(shard_size=100, tokenizer=search.DefaultTokenizer())
    with pytest.raises(TypeError):
        search.IndexConfig(100)
    with pytest.raises(ValueError, match="^Invalid parameter: shard_size must be greater than 0.$"):
        search.InvertedIndex(search.IndexConfig(0, search.DefaultTokenizer()))


@pytest.fixture
def fruit():
    index = search.InvertedIndex()
    index.index([1, 2], ["apple banana", "apple"])
    return index


def test_exact_scores(fruit):
    assert fruit.query("banana", 5) == [(1, pytest.approx(0.60996950, rel=1e-6))]
    assert fruit.query("apple", 5) == [(2, pytest.approx(0.21110918, rel=1e-6)),
                                       (1, pytest.approx(0.16044298, rel=1e-6))]
    assert fruit.query("apple", 5, parallelize=False) == fruit.query("apple", 5)
    assert fruit.query(["banana", "apple"], 5) == [fruit.query("banana", 5),
                                                   fruit.query("apple", 5)]
    assert fruit.query([], 5) == []
    assert fruit.query(["apple"], 5) == [fruit.query("apple", 5)]
    assert fruit.rank("apple", {1}, 5) == [(1, pytest.approx(0.16044298, rel=1e-6))]
    assert fruit.rank(["apple", "banana"], [{2}, {2}], 5) == [[fruit.query("apple", 5)[0]], []]
    assert fruit.size() == 2


@pytest.fixture
def threads():
    """Sets the thread count for a test, then restores OpenMP's default."""
    import _velmora
    yield _velmora.set_global_num_threads
    _velmora.set_global_num_threads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))


def test_batch_answers_equal_single_answers_on_any_thread_count(threads):
    import random
    rng = random.Random(7)
    words = ["w%d" % i for i in range(400)]
    weights = [1.0 / (i + 1) for i in range(400)]
    docs = [" ".join(rng.choices(words, weights, k=rng.randint(0, 25))) for _ in range(3000)]
    config = search.IndexConfig(1200, search.DefaultTokenizer())
    index = search.InvertedIndex(config)
    index.index(list(range(3000)), docs)
    index.remove(list(range(0, 3000, 7)))
    queries = [" ".join(rng.choices(words, weights, k=20)) for _ in range(120)]
    threads(1)
    single = [index.query(q, 10, parallelize=False) for q in queries]
    for count in (1, 4):
        threads(count)
        # Same ids, scores and order, whether batched or not, on any thread count.
        assert index.query(queries, 10) == single
        assert [index.query(q, 10) for q in queries] == single
    assert all(doc % 7 != 0 for answer in single for doc, _ in answer)


def test_common_tokens_are_cut_off():
    index = search.InvertedIndex()
    docs = ["word%d%s%s" % (i, " common" if i < 201 else "", " rare" if i < 200 else "")
            for i in range(1001)]
    index.index(list(range(1001)), docs)
    assert len(index.query("rare", 1000)) == 200
    assert index.query("common", 1000) == []
    index.update_idf_cutoff(1.0)
    assert len(index.query("common", 1000)) == 201


def test_errors_leave_the_index_unchanged(fruit):
    with pytest.raises(RuntimeError, match="^Document with id 7 is already in InvertedIndex.$"):
        fruit.index([7, 8, 7], ["pear", "plum", "fig"])
    with pytest.raises(RuntimeError, match="^Document with id 2 is already in InvertedIndex.$"):
        fruit.index([9, 2], ["pear", "plum"])
    with pytest.raises(ValueError, match="^Number of ids must match the number of docs in index.$"):
        fruit.index([7, 8], ["pear"])
    with pytest.raises(ValueError,
                       match="^Number of queries must match number of candidate sets for ranking.$"):
        fruit.rank(["a", "b"], [{1}], 5)
    assert fruit.size() == 2
    assert fruit.query("pear", 5) == []
    with pytest.raises(TypeError):
        fruit.rank("apple", [1, 2], 5)
    with pytest.raises(TypeError):
        fruit.index([-1], ["pear"])
    with pytest.raises(TypeError):
        fruit.query("apple", -1)


def test_remove_and_empty_answers(fruit):
    fruit.remove([1, 42])
    assert fruit.size() == 1
    assert fruit.query("banana", 5) == []
    assert [doc for doc, _ in fruit.query("apple", 5)] == [2]
    assert fruit.query("apple", 0) == []


def test_save_load_and_pickle_agree(fruit, tmp_path):
    fruit.index([3, 4], ["banana split", "cherry"])
    fruit.remove([4])
    path = str(tmp_path / "index")
    fruit.save(path)
    state = fruit.__getstate__()
    with open(path, "rb") as saved:
        assert saved.read() == state
    loaded = search.InvertedIndex.load(path)
    copy = pickle.loads(pickle.dumps(fruit))
    for query in ["apple", "banana", "cherry banana", "split apple"]:
        expected = sorted(fruit.query(query, 10))
        assert sorted(loaded.query(query, 10)) == expected
        assert sorted(copy.query(query, 10)) == expected
    assert os.listdir(tmp_path) == ["index"]


def legacy_index(idf=2.0):
    data = struct.pack("<Q", 1)
    data += struct.pack("<Q", 5) + b"apple" + struct.pack("<QQI", 1, 7, 1)
    data += struct.pack("<Q", 1) + struct.pack("<Q", 5) + b"apple" + struct.pack("<f", idf)
    data += struct.pack("<QQQ", 1, 7, 1)
    data += struct.pack("<fQfff", 0.2, 1, 1.0, 1.2, 0.75) + bytes([0, 1])
    return data


def test_legacy_bytes_unpickle_through_the_fallback(tmp_path):
    index = search.InvertedIndex.__new__(search.InvertedIndex)
    index.__setstate__(legacy_index())
    assert index.query("Apple", 5) == [(7, 2.0)]
    # Saved or pickled again, both copies answer alike.
    path = str(tmp_path / "index")
    index.save(path)
    assert search.InvertedIndex.load(path).query("apple", 5) == pickle.loads(
        pickle.dumps(index)).query("apple", 5)

    broken = search.InvertedIndex.__new__(search.InvertedIndex)
    with pytest.raises(RuntimeError, match="^Failed to read"):
        broken.__setstate__(legacy_index()[:-1])
    # A count far beyond the bytes given is refused before anything is allocated.
    with pytest.raises(RuntimeError, match="^Serialized data claims"):
        broken.__setstate__(struct.pack("<QQ", 1, 1) + b"a" + struct.pack("<Q", 1 << 60))
    with pytest.raises(RuntimeError):
        broken.query("apple", 5)


def test_uninitialised_instances_are_refused():
    with pytest.raises(RuntimeError):
        search.InvertedIndex.__new__(search.InvertedIndex).size()
    with pytest.raises(RuntimeError):
        search.FinetunableRetriever.__new__(search.FinetunableRetriever).query("a", 1)
    with pytest.raises(RuntimeError):
        search.DefaultTokenizer.__new__(search.DefaultTokenizer).tokenize("a")
    with pytest.raises((RuntimeError, TypeError)):
        search.InvertedIndex(search.IndexConfig.__new__(search.IndexConfig))


DOCS = {1: "apple pie recipe", 2: "banana bread", 3: "cherry tart", 4: "apple cider",
        5: "grape juice"}


@pytest.fixture
def retriever():
    retriever = search.FinetunableRetriever()
    retriever.index(list(DOCS), list(DOCS.values()))
    return retriever


def test_finetunable_retriever_blends_after_ten_past_queries():
    index = search.InvertedIndex()
    index.index(list(DOCS), list(DOCS.values()))
    retriever = search.FinetunableRetriever.train_from(index)
    retriever.finetune([[3]] * 9, ["sweet baking w%d" % i for i in range(9)])
    # Written into document 3 of the shared index, and answered from it alone.
    assert [doc for doc, _ in index.query("sweet", 5)] == [3]
    for query in ["apple", "apple sweet"]:
        assert retriever.query(query, 5) == index.query(query, 5)
    retriever.finetune([[2]], ["sweet baking w9"])
    assert retriever.query("apple sweet", 5) != index.query("apple sweet", 5)
    assert 2 in [doc for doc, _ in retriever.query("sweet", 5)]
    assert retriever.query(["apple sweet", "cherry"], 5) == [
        retriever.query("apple sweet", 5, False), retriever.query("cherry", 5, False)]
    with pytest.raises(ValueError,
                       match="^Number of queries must match number of candidate sets for ranking.$"):
        retriever.rank(["a", "b"], [{1}], 5)
    retriever.associate(["orchard"], ["apple"])
    retriever.remove([1])
    assert retriever.size() == 4
    retriever.prune()


def test_finetunable_retriever_construction_and_pickling(retriever):
    with pytest.raises(ValueError, match="^on-disk is not supported for windows.$"):
        search.FinetunableRetriever(save_path="/tmp/somewhere")
    with pytest.raises(ValueError, match="^Pickling is not supported for FinetunableRetriever.$"):
        pickle.dumps(retriever)
    weighted = search.FinetunableRetriever(**{"lambda": 0.25})
    weighted.index([1], ["apple"])
    assert weighted.size() == 1

    index = search.InvertedIndex()
    index.index([1], ["apple"])
    trained = search.FinetunableRetriever.train_from(index)
    index.index([2], ["apple pear"])
    assert trained.size() == 2
    assert trained.query("apple", 5) == index.query("apple", 5)


def test_finetunable_retriever_saves_a_directory(retriever, tmp_path):
    retriever.finetune([[3]] * 11, ["sweet baking w%d" % i for i in range(11)])
    path = str(tmp_path / "nested" / "retriever")
    retriever.save(path)
    assert sorted(os.listdir(path)) == ["id_map", "metadata", "primary", "secondary"]
    loaded = search.FinetunableRetriever.load(path)
    for query in ["apple sweet", "sweet", "cherry"]:
        assert sorted(loaded.query(query, 5)) == sorted(retriever.query(query, 5))
    loaded.index([6], ["melon"])

    frozen = search.FinetunableRetriever.load(path, read_only=True)
    with pytest.raises(RuntimeError,
                       match="^Cannot finetune: the retriever was loaded with read_only=True.$"):
        frozen.finetune([[1]], ["kiwi"])
    with pytest.raises(RuntimeError,
                       match="^Cannot index: the retriever was loaded with read_only=True.$"):
        frozen.index([9], ["kiwi"])
    assert frozen.size() == 5
