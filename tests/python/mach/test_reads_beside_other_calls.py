"""Calls on a MachRetriever made where a running read runs Python code (its
interrupt checks): another read answers and changes nothing the running one
holds; a call that changes the retriever is refused with RuntimeError naming
both calls (python_points.py runs a signal handler at every check)."""

import os
import random
import sys

import pytest

import _velmora
from _velmora import data, kesh

from python_points import at_every_python_point

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from column_maps import Once  # noqa: E402

pytestmark = pytest.mark.python_runs_inside

_rng = random.Random(8)
TEXTS = [" ".join(f"w{_rng.randrange(3000)}" for _ in range(10)) for _ in range(200)]


def trained(seed):
    _velmora.set_seed(seed)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(32)
                 .n_buckets(n_bukcets=2000).n_hashes(4).build())
    retriever.train(Once(data.ColumnMap({
        "text": data.columns.StringColumn(TEXTS),
        "id": data.columns.TokenColumn(list(range(len(TEXTS))), dim=2**32 - 1)})),
        0.01, 3, verbose=False)
    return retriever


@pytest.fixture(scope="module")
def retrievers():
    return [trained(1), trained(2)]


def during(native, act, call, *args):
    """call(*args) with act() run at every point inside it. A flag is set
    just before the call, and `call` is native: no point comes between."""
    state = {"inside": False}

    def step(n):
        if state["inside"]:
            act()

    with at_every_python_point(native, step):
        try:
            state["inside"] = True
            return call(*args)
        finally:
            state["inside"] = False


def test_a_search_at_an_ensemble_check_leaves_the_ensemble_answers_alone(native, retrievers):
    # The ensemble scores its retrievers one after the other, a check before
    # each; a search with the first retriever at the second one's check
    # (as many queries: its model writes into the same buffers) does not
    # change what the ensemble scored with the first.
    queries, others = TEXTS[:40], TEXTS[100:140]
    alone = kesh.MachRetriever.ensemble_search(retrievers, queries, 5)
    searched = []
    beside = during(native, lambda: searched.append(retrievers[0].search(others, 5)),
                    kesh.MachRetriever.ensemble_search, retrievers, queries, 5)
    assert len(searched) >= 2
    assert beside == alone
    assert searched[0] == retrievers[0].search(others, 5)


@pytest.mark.parametrize("change", ["clear", "erase", "introduce"])
def test_a_change_at_a_searchs_check_is_refused(native, retrievers, change):
    retriever = retrievers[0]
    before = retriever.search(TEXTS[:20], 5)
    calls = {
        "clear": lambda: retriever.clear(),
        "erase": lambda: retriever.erase([3]),
        "introduce": lambda: retriever.introduce(Once(data.ColumnMap({
            "text": data.columns.StringColumn(["a new text"]),
            "id": data.columns.TokenColumn([5000], dim=2**32 - 1)})), ["text"], []),
    }
    with pytest.raises(RuntimeError) as refused:
        during(native, calls[change], retriever.search, TEXTS[:20], 5)
    assert str(refused.value) == (
        f"MachRetriever.{change} cannot run while MachRetriever.search runs on the same model "
        "and calls it (from its data source, a callback, a signal handler or a write to "
        "sys.stdout): a call that changes a model never runs inside a call that reads it. Make "
        "the call after MachRetriever.search has returned.")
    assert retriever.index.num_entities() == len(TEXTS)
    assert retriever.search(TEXTS[:20], 5) == before
