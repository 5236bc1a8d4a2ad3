"""MachRetriever.introduce beside other calls, with documents long enough to
be scored and put into the sparse tables in windows, and passes of the
model short enough to end inside a document's windows. Calls
that change one retriever run one at a time: an erase made from inside the
introduction (its iterator, a signal handler) is refused with RuntimeError
naming both calls, and the map being introduced adds nothing; an erase from
another thread waits for the introduction to return. A model that shares
the index (set_index) takes ids out at once, wherever the introduction is:
those ids end up absent, from the index and from sparse answers, after save
and load too. Each test acts at every point where the introduction runs
Python code: every interrupt check and every checkpoint of its iterator's
`next` (python_points.py)."""

import json
import os
import random
import subprocess
import sys
import threading

import pytest

import _velmora
from _velmora import data, kesh

from python_points import at_every_python_point

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench")
sys.path.insert(0, BENCH)
from column_maps import Once  # noqa: E402

pytestmark = pytest.mark.python_runs_inside

ID_DIM = 2**32 - 1
BUCKETS = 5000
# A document of 50 words is 3 windows (and its whole text when it is
# scored); passes of 7 texts end inside documents, slices of 16 documents
# make a map of several.
SLICES = {"documents": 16, "rows": 7}
TRAINED = 300
NEW = list(range(10_000, 10_024))
_rng = random.Random(3)


def text(words):
    return " ".join(f"w{_rng.randrange(20000)}" for _ in range(words))


TRAINED_TEXTS = [text(12) for _ in range(TRAINED)]
NEW_TEXTS = [text(50) for _ in NEW]


def columns(texts, ids):
    return data.ColumnMap({"text": data.columns.StringColumn(texts),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A trained retriever (its sparse tables frozen) in a file; every test
    loads its own."""
    _velmora.set_seed(3)
    retriever = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(32)
                 .n_buckets(n_bukcets=BUCKETS).n_hashes(4)
                 .mach_sampling_threshold(threshold=0.0).build())
    retriever.train(Once(columns(TRAINED_TEXTS, list(range(TRAINED)))), 0.01, 2, verbose=False)
    path = str(tmp_path_factory.mktemp("retriever") / "trained")
    retriever.save(path)
    return path


def load(native, path):
    retriever = kesh.MachRetriever.load(path)
    native.set_introduction_slices(retriever, **SLICES)
    return retriever


def introduce(retriever):
    retriever.introduce(Once(columns(NEW_TEXTS, NEW)), ["text"], [])


# An id no retriever holds.
NEVER = 4_000_000


def points_inside(native, path):
    """The points (python_points.py) of one introduction at which it runs:
    those where an erase on the retriever is refused (elsewhere it refuses
    an id the index does not hold)."""
    retriever = load(native, path)
    inside = []

    def probe(n):
        try:
            retriever.erase([NEVER])
        except RuntimeError:
            inside.append(n)
        except ValueError:
            pass

    with at_every_python_point(native, probe):
        introduce(retriever)
    return inside


def held(retriever):
    """The new ids the index holds."""
    return {id for id in NEW if holds(retriever, id)}


def holds(retriever, id):
    try:
        retriever.rank("w1", {id}, 1)
        return True
    except ValueError:
        return False


def answers(retriever):
    queries = TRAINED_TEXTS[:100] + NEW_TEXTS
    return [retriever.search(queries, 10, sparse_inference=sparse) for sparse in (False, True)]


def answers_after_save_and_load(retriever, tmp_path):
    path = str(tmp_path / "saved")
    retriever.save(path)
    return answers(kesh.MachRetriever.load(path))


@pytest.fixture(scope="module")
def inside(native, saved):
    points = points_inside(native, saved)
    assert len(points) > 20
    return points


def test_an_erase_from_inside_an_introduction_is_refused_and_the_map_adds_nothing(
        native, saved, inside, tmp_path):
    # At every point until the map is kept, the refusal ends the call with
    # the map adding nothing: the retriever then answers as it did before,
    # with and without sparse inference, after save and load too. At the
    # points after the map (the check after it and the iterator's end) the
    # map stays introduced, as a finished map does.
    before = answers(load(native, saved))
    whole = load(native, saved)
    _velmora.set_seed(7)
    introduce(whole)
    after = answers(whole)
    kept = []
    for at in inside:
        retriever = load(native, saved)

        def act(n):
            if n == at:
                retriever.erase([1])

        _velmora.set_seed(7)
        with pytest.raises(RuntimeError) as refused:
            with at_every_python_point(native, act):
                introduce(retriever)
        assert str(refused.value).startswith(
            "MachRetriever.erase cannot run while MachRetriever.introduce runs on the same "
            "model"), at
        kept.append(bool(held(retriever)))
        expected = after if kept[-1] else before
        assert retriever.index.num_entities() == TRAINED + (len(NEW) if kept[-1] else 0), at
        assert answers(retriever) == expected, at
        assert answers_after_save_and_load(retriever, tmp_path) == expected, at
    assert kept == sorted(kept) and 0 < kept.count(True) <= 3, kept


def test_an_erase_from_another_thread_waits_for_the_introduction(native, saved, inside,
                                                                 tmp_path):
    # Started at any point, it runs once the introduction has returned:
    # the ids are then absent (placed or not when the erase was made) and
    # the others are found by their own text through sparse inference.
    erased = [NEW[0], NEW[17]]
    for at in inside:
        retriever = load(native, saved)
        started = []

        def act(n):
            if n == at:
                thread = threading.Thread(target=lambda: retriever.erase(erased))
                thread.start()
                # Time for the erase to run, were it let in now.
                thread.join(timeout=0.1)
                started.append(thread)
            elif started and n in inside:
                assert started[0].is_alive(), (at, n)

        with at_every_python_point(native, act):
            introduce(retriever)
        started[0].join()
        assert held(retriever) == set(NEW) - set(erased), at
        found = retriever.search(NEW_TEXTS, 10, sparse_inference=True)
        assert not any(id in erased for row in found for id, _ in row), at
        assert sum(NEW[d] in [id for id, _ in found[d]] for d in range(len(NEW))) >= 18, at
        assert answers_after_save_and_load(retriever, tmp_path) == answers(retriever), at


def test_ids_a_model_sharing_the_index_takes_out_end_up_absent(native, saved, inside, tmp_path):
    # At every point the sharing model forgets every new id the index then
    # holds (from the sparse-table pass on, all of them, whose windows are
    # partly in the tables): the call raises nothing, those ids end up
    # absent and are never answered, the others are found, and the
    # retriever answers alike after save and load.
    sharing = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "id": kesh.types.categorical(n_classes=BUCKETS, type="int")},
        target="id", extreme_classification=True, extreme_output_dim=BUCKETS,
        extreme_num_hashes=4, embedding_dimension=8, mach_sampling_threshold=0.0)
    every_id_erased = []
    for at in inside:
        retriever = load(native, saved)
        sharing.set_index(retriever.index)
        erased = set()

        def act(n):
            if n != at:
                return
            for id in NEW:
                try:
                    sharing.forget(id)
                    erased.add(id)
                except ValueError:  # not placed yet
                    pass

        with at_every_python_point(native, act):
            introduce(retriever)
        if erased == set(NEW):
            every_id_erased.append(at)
        assert held(retriever) == set(NEW) - erased, at
        assert retriever.index.num_entities() == TRAINED + len(NEW) - len(erased), at
        for sparse in (False, True):
            found = retriever.search(NEW_TEXTS, 10, sparse_inference=sparse)
            assert not any(id in erased for row in found for id, _ in row), at
        assert answers_after_save_and_load(retriever, tmp_path) == answers(retriever), at
    # The last points come after every id is placed, in the pass that puts
    # the documents' windows into the sparse tables.
    assert len(every_id_erased) >= 3 and every_id_erased == inside[-len(every_id_erased):]


def test_a_timer_erasing_the_ids_while_they_enter_the_sparse_tables():
    # The scenario of bench/mach_erase_while_introducing.py at a test's
    # size: 100,000 buckets, 150 documents of 50 words, a SIGALRM handler
    # every 0.5 ms that erases them, through a model sharing the index, once
    # the index holds them all: the call ends cleanly with the ids absent
    # from the index and from sparse answers, after save and load.
    script = os.path.join(BENCH, "mach_erase_while_introducing.py")
    run = subprocess.run([sys.executable, script, "--runs", "1", "--trained", "300", "--documents", "150",
                          "--erase", "index"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    line = run.stdout.strip().splitlines()[-1]
    assert line.startswith("run 1: "), run.stdout
    report = json.loads(line[len("run 1: "):])
    assert report["outcome"] == "finished", report
    assert report["erased by the handler"], report
    assert report["ids in the index"] == 0, report
    assert report["new ids in sparse answers"] == 0, report
