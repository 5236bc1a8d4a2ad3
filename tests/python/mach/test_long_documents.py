"""Long documents introduced into a cold-started retriever are found by their
own text. The sum of a long text's features used to put nearly every hidden
unit of the model below zero, so every long text scored alike (at some
length every bucket the same) and none of them was found."""
import os
import random
import sys

import pytest

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from column_maps import Once  # noqa: E402

ID_DIM = 2**32 - 1
TRAINED, LONG = 400, 20


def entries(count, rng, shortest, longest, common=3000):
    """Dictionary-like (headword, definition) pairs: a made-up headword and
    a definition of `shortest` to `longest` words drawn with Zipf-like
    weights from `common` words."""
    vocabulary = [f"w{i}" for i in range(common)]
    weights = [1.0 / (i + 10) for i in range(common)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    return [("".join(rng.choice(letters) for _ in range(rng.randint(5, 10))),
             " ".join(rng.choices(vocabulary, weights, k=rng.randint(shortest, longest))))
            for _ in range(count)]


def columns(documents, ids):
    return data.ColumnMap({"name": data.columns.StringColumn([n for n, _ in documents]),
                           "description": data.columns.StringColumn([d for _, d in documents]),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


@pytest.fixture(scope="module")
def introduced():
    """A retriever with the default featurisation at 10,000 buckets,
    cold-started on short entries, then entries of 300 to 700 words
    introduced: (retriever, long entries, their ids)."""
    rng = random.Random(1)
    trained = entries(TRAINED, rng, 8, 25)
    long_entries = entries(LONG, rng, 300, 700)
    _velmora.set_seed(1)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(64)
                 .n_buckets(n_bukcets=10000).build())
    # Small batches: enough training steps for the model's features to lean
    # the way a larger cold start leaves them.
    retriever.coldstart(Once(columns(trained, list(range(TRAINED)))), ["name"], ["description"],
                        0.01, 5, verbose=False, batch_size=256)
    ids = list(range(TRAINED, TRAINED + LONG))
    retriever.introduce(Once(columns(long_entries, ids)), ["name"], ["description"])
    return retriever, long_entries, ids


def test_long_documents_introduced_after_a_cold_start_are_found_by_their_own_text(introduced):
    retriever, long_entries, ids = introduced
    found = retriever.search([f"{name} {text}" for name, text in long_entries], 10)
    ranked = [[doc for doc, _ in row] for row in found]
    assert sum(doc in row for doc, row in zip(ids, ranked)) >= 0.9 * LONG, ranked
    # Different long texts rank the ids differently.
    assert len({tuple(row) for row in ranked}) == LONG


def test_long_documents_are_found_by_their_own_text_with_sparse_inference(introduced):
    """Sparse inference scores only the buckets the output layer's hash
    tables activate for the text and each of its windows; introduce puts a
    long document's buckets there under its windows, so that at least half
    of the long documents are found through it (all of them densely)."""
    retriever, long_entries, ids = introduced
    queries = [f"{name} {text}" for name, text in long_entries]
    found = {sparse: [[doc for doc, _ in row]
                      for row in retriever.search(queries, 10, sparse_inference=sparse)]
             for sparse in (False, True)}
    assert [len(row) for row in found[True]] == [10] * LONG
    hits = {sparse: sum(doc in row for doc, row in zip(ids, rows))
            for sparse, rows in found.items()}
    assert hits[False] == LONG and hits[True] >= LONG // 2, found[True]
