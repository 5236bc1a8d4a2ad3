"""Documents introduced with the default settings are found again by their
own text, in a narrow and in a wide index, for the retriever and the
extreme-classification QuorumVectorModel; the small version of
bench/mach_introduce_eval.py, whose generators and measures it uses. Also
documents whose texts a trained model scores alike (they get bucket sets of
their own), and the retriever after a cold start on a name and a
description: the defaults find new documents by their own text and by half
of it as well as their whole text alone does, densely and through sparse
inference."""
import os
import random
import sys
import tempfile

import pytest

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import mach_introduce_eval as bench  # noqa: E402
from column_maps import Once  # noqa: E402

TRAIN, NEW = 200, 30
EMBEDDING = 128


class Qvm(bench.ExtremeQvm):
    # Few documents and steps: a faster rate fits them.
    learning_rate = 0.05


@pytest.fixture(scope="module")
def documents():
    return (bench.make_documents(TRAIN, 1, common=600),
            bench.make_documents(NEW, 1001, common=600))


def figures(model, documents, tmp_path):
    train_docs, new_docs = documents
    _velmora.set_seed(3)
    return bench.evaluate(model, train_docs, new_docs, list(range(TRAIN, TRAIN + NEW)),
                          str(tmp_path), epochs=20, sample=NEW)


class BalancedQvm(Qvm):
    """The QuorumVectorModel introducing with load balancing."""

    def introduce(self, docs, ids, directory):
        path = bench.write_csv(os.path.join(directory, "new.csv"), docs, ids)
        self.model.introduce_documents(_velmora.dataset.FileDataSource(path), [], ["text"],
                                       load_balancing=True, verbose=False)


# A narrow index (the used buckets leave room under the load) and a wide one
# (every bucket the model scores well for a document is at the load already).
@pytest.mark.parametrize("buckets", [400, 4000])
@pytest.mark.parametrize("make", [
    lambda buckets: bench.Retriever(buckets, EMBEDDING),
    lambda buckets: Qvm(buckets, EMBEDDING, TRAIN + NEW),
    lambda buckets: BalancedQvm(buckets, EMBEDDING, TRAIN + NEW),
], ids=["retriever", "qvm", "qvm-balanced"])
def test_introduced_documents_are_found_by_their_text(make, buckets, documents, tmp_path):
    _velmora.set_seed(3)
    result = figures(make(buckets), documents, tmp_path)
    assert result["trained own (before)"] >= 0.9, result
    assert result["introduced own"] >= 0.9, result
    # Trained documents stay found, and half of an introduced document's
    # words find it about as often as half of a trained one's.
    assert result["trained own"] >= result["trained own (before)"] - 0.1, result
    assert result["introduced half"] >= result["trained half"] - 0.2, result
    # Sparse inference scores only the buckets the output layer's frozen
    # hash tables hold under the query's hash codes; introduce puts the new
    # ids there, as training puts the trained ones.
    assert result["introduced own sparse"] >= result["introduced own"] - 0.15, result


# --- documents whose texts light the same buckets ---------------------------

def common_word_documents(count, seed, prefix):
    """Documents of 3 words of their own among 8 of 50 common words (drawn
    with Zipf-like weights): a model trained on other such documents knows
    only the common words, so every new one lights the same buckets."""
    rng = random.Random(seed)
    common = [f"c{i}" for i in range(50)]
    weights = [1.0 / (i + 3) for i in range(50)]
    documents = []
    for d in range(count):
        words = [f"{prefix}{d}x{j}" for j in range(3)] + rng.choices(common, weights, k=8)
        rng.shuffle(words)
        documents.append(" ".join(words))
    return documents


@pytest.fixture
def one_thread():
    """Training on one thread, so that the model and its figures are the
    same on every run; then OpenMP's default again."""
    _velmora.set_global_num_threads(1)
    yield
    _velmora.set_global_num_threads(int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))


def test_documents_lighting_the_same_buckets_get_sets_of_their_own_and_are_found(one_thread,
                                                                                  tmp_path):
    # Trained on 300 documents, the model scores the 60 new ones alike.
    # Placed by their best scores (load_balancing=False), they share bucket
    # sets (tied on every query) and take many of the trained documents' own
    # queries; with load balancing every new document has a set of its own
    # and is found, and the trained documents lose at most half as many. Both
    # placements start from one trained model, saved and loaded twice.
    _velmora.set_seed(1)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                 .emb_dim(64).text_feature_dim(20000).n_buckets(n_bukcets=5000).n_hashes(7)
                 .build())
    trained = common_word_documents(300, 11, "w")
    retriever.train(Once(data.ColumnMap({
        "text": data.columns.StringColumn(trained),
        "id": data.columns.TokenColumn(list(range(300)), dim=bench.ID_DIM)})), 0.01, 10,
        verbose=False)
    path = str(tmp_path / "trained.bin")
    retriever.save(path)
    new = common_word_documents(60, 12, "u")
    new_ids = list(range(1000, 1060))

    def found(model, texts, ids):
        rows = model.search(texts, 10)
        return sum(doc_id in [d for d, _ in row] for doc_id, row in zip(ids, rows)) / len(ids)

    trained_before = found(retriever, trained, list(range(300)))
    placements = {}
    for balance in (True, False):
        model = kesh.MachRetriever.load(path)
        _velmora.set_seed(2)
        model.introduce(Once(data.ColumnMap({
            "name": data.columns.StringColumn([text.split()[0] for text in new]),
            "text": data.columns.StringColumn(new),
            "id": data.columns.TokenColumn(new_ids, dim=bench.ID_DIM)})), ["name"], ["text"],
            load_balancing=balance)
        placed = bench.assignment(model.index, str(tmp_path))
        sets = [tuple(sorted(placed[doc_id])) for doc_id in new_ids]
        placements[balance] = {
            "distinct sets": len(set(sets)),
            "new found": found(model, new, new_ids),
            "trained loss": trained_before - found(model, trained, list(range(300))),
        }
    balanced, unbalanced = placements[True], placements[False]
    assert unbalanced["distinct sets"] < len(new_ids), placements
    assert balanced["distinct sets"] == len(new_ids), placements
    assert balanced["new found"] >= 0.95, placements
    assert balanced["trained loss"] <= unbalanced["trained loss"] / 2, placements


# --- after a cold start on a name and a description -------------------------

def package_like(count, seed=9, vocabulary=600, projects=500):
    """Package-like documents: a name of shared project words joined by
    hyphens with a common prefix and suffix, and a short description of
    common words with a punctuated tail. The cold start learns the words
    with their punctuation replaced; the names and tails as a reader writes
    them hold tokens it never saw."""
    prefixes = ["lib", "python3-", "golang-", "node-", "ruby-", "r-cran-", "librust-", ""]
    suffixes = ["", "-dev", "-doc", "-dbg", "-common", "-bin", "1", "-data"]
    tails = ["", " (development files)", " (Python 3)", " - documentation", " - debug symbols",
             " (data files)", ": runtime library", " (shared library)"]
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(vocabulary)]
    weights = [1.0 / (i + 5) for i in range(vocabulary)]
    names, documents = set(), []
    while len(documents) < count:
        project = "-".join(f"p{i}" for i in rng.sample(range(projects), rng.randint(1, 2)))
        name = rng.choice(prefixes) + project + rng.choice(suffixes)
        if name in names:
            continue
        names.add(name)
        description = " ".join(rng.choices(words, weights, k=rng.randint(3, 7)))
        documents.append((name, description.capitalize() + rng.choice(tails)))
    return documents


def package_columns(documents, ids):
    return data.ColumnMap({
        "name": data.columns.StringColumn([name for name, _ in documents]),
        "description": data.columns.StringColumn([text for _, text in documents]),
        "id": data.columns.TokenColumn(ids, dim=bench.ID_DIM)})


def own_text_recall(retriever, documents, ids):
    found = retriever.search([f"{name} {text}" for name, text in documents], 10)
    return sum(doc_id in [d for d, _ in row] for doc_id, row in zip(ids, found)) / len(ids)


@pytest.fixture(scope="module")
def cold_started(tmp_path_factory):
    """A retriever cold-started on 600 package-like documents (name strong,
    description weak), saved; and 150 more documents to introduce."""
    documents = package_like(750)
    trained, new = documents[:600], documents[600:]
    _velmora.set_seed(3)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                 .emb_dim(EMBEDDING).text_feature_dim(20000).n_buckets(n_bukcets=1000).build())
    retriever.coldstart(Once(package_columns(trained, list(range(600)))), ["name"],
                        ["description"], 0.01, 10, verbose=False)
    path = str(tmp_path_factory.mktemp("cold") / "retriever.bin")
    retriever.save(path)
    return path, trained, new


@pytest.mark.parametrize("settings", [{}, {"load_balancing": False}], ids=["defaults", "unbalanced"])
def test_documents_introduced_after_a_cold_start_are_found_by_their_own_text(cold_started,
                                                                              settings):
    # The cold start taught the model phrases with their punctuation
    # replaced, not whole texts as a reader writes them; the whole text
    # (the query) must still find its document.
    path, trained, new = cold_started
    new_ids = list(range(600, 600 + len(new)))
    _velmora.set_seed(3)
    retriever = kesh.MachRetriever.load(path)
    trained_before = own_text_recall(retriever, trained[:150], list(range(150)))
    retriever.introduce(Once(package_columns(new, new_ids)), ["name"], ["description"],
                        **settings)
    assert own_text_recall(retriever, new, new_ids) >= 0.95
    assert own_text_recall(retriever, trained[:150], list(range(150))) >= trained_before - 0.05


def recall_at_10(retriever, queries, ids, sparse_inference=False):
    found = retriever.search(queries, 10, sparse_inference=sparse_inference)
    return sum(doc_id in [d for d, _ in row] for doc_id, row in zip(ids, found)) / len(ids)


def recall_at(retriever, queries, ids, ks):
    """{k: recall@k} for each k of `ks`."""
    found = [[d for d, _ in row] for row in retriever.search(queries, max(ks))]
    return {k: sum(doc_id in row[:k] for doc_id, row in zip(ids, found)) / len(ids) for k in ks}


def introduce_both_ways(path, new, new_ids):
    """The retriever saved at `path` loaded again for each introduction of
    `new`: {"defaults": ..., "whole text": (text_augmentation=False)}."""
    introduced = {}
    for label, settings in (("defaults", {}), ("whole text", {"text_augmentation": False})):
        _velmora.set_seed(3)
        retriever = kesh.MachRetriever.load(path)
        retriever.introduce(Once(package_columns(new, new_ids)), ["name"], ["description"],
                            **settings)
        introduced[label] = retriever
    return introduced


@pytest.fixture(scope="module")
def introduced_after_cold_start(cold_started):
    """The cold-started retriever loaded again for each introduction of the
    150 new documents: {setting: the retriever}, with the own texts and the
    half texts (a seeded random half of the words) of the new documents."""
    path, _, new = cold_started
    new_ids = list(range(600, 600 + len(new)))
    own = [f"{name} {text}" for name, text in new]
    return introduce_both_ways(path, new, new_ids), own, bench.half_queries(own, 5), new_ids


@pytest.fixture(scope="module")
def entries_introduced_after_cold_start(tmp_path_factory):
    """Dictionary-like entries of several senses, one in ten of 60 to 300
    words: 400 cold-started briefly (5 epochs) on one thread, then 100
    introduced, as introduced_after_cold_start gives them."""
    positions = random.Random(1).sample(range(500), 50)
    documents = bench.long_entries(500, 1, long_at=positions, long_words=(60, 300),
                                   senses=(2, 8))
    trained, new = documents[:400], documents[400:]
    _velmora.set_global_num_threads(1)
    try:
        _velmora.set_seed(3)
        retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words")
                     .emb_dim(EMBEDDING).text_feature_dim(20000).n_buckets(n_bukcets=1000)
                     .build())
        retriever.coldstart(Once(package_columns(trained, list(range(400)))), ["name"],
                            ["description"], 0.005, 5, verbose=False)
        path = str(tmp_path_factory.mktemp("entries") / "retriever.bin")
        retriever.save(path)
        new_ids = list(range(400, 500))
        own = [f"{name} {text}" for name, text in new]
        return (introduce_both_ways(path, new, new_ids), own, bench.half_queries(own, 5),
                new_ids)
    finally:
        _velmora.set_global_num_threads(
            int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1)))


@pytest.mark.parametrize("corpus", ["packages", "entries"])
@pytest.mark.parametrize("queries", ["own", "half"])
def test_the_defaults_find_introduced_documents_as_well_as_their_whole_text_alone(
        request, corpus, queries):
    # The defaults place a document by its whole text alone, its columns
    # joined by a blank, as text_augmentation=False does (joined without
    # one). Scoring the cold-start phrases beside it (a long definition
    # makes dozens) takes buckets that many phrases light a little, and the
    # document loses its first place to others on its own text.
    introduced, own, half, ids = request.getfixturevalue(
        "introduced_after_cold_start" if corpus == "packages" else
        "entries_introduced_after_cold_start")
    texts, ks = (own, (1, 10)) if queries == "own" else (half, (10,))
    found = {label: recall_at(retriever, texts, ids, ks)
             for label, retriever in introduced.items()}
    for k in ks:
        assert found["defaults"][k] >= found["whole text"][k] - 0.02, found


@pytest.mark.parametrize("setting", ["defaults", "whole text"])
def test_introduced_documents_are_found_with_sparse_inference(introduced_after_cold_start,
                                                             setting):
    # Sparse inference activates the buckets the output layer's frozen hash
    # tables hold under a text's hash codes; introduce puts the new ids
    # there, as training puts the trained ones.
    introduced, own, _, ids = introduced_after_cold_start
    retriever = introduced[setting]
    dense = recall_at_10(retriever, own, ids)
    assert dense >= 0.95
    sparse = recall_at_10(retriever, own, ids, sparse_inference=True)
    assert sparse >= dense - 0.15, (sparse, dense)
