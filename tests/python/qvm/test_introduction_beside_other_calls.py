"""introduce_documents beside other calls. Calls that change one model run
one at a time: a forget made from inside a running introduction (its data
source, a signal handler) is refused with RuntimeError naming both calls,
and the introduction, failing, keeps nothing of its own; a forget from
another thread waits for the introduction to return. A model that shares
the index (set_index) is another model: its forget runs at once, and a class
of the introduction it takes out ends up absent. Each test acts at every
point where the introduction runs Python code: every interrupt check and
every checkpoint of its data source's methods (python_points.py)."""

import random
import threading

import pytest

import _velmora
from _velmora import kesh

from python_points import at_every_python_point
from qvm_helpers import ActingSource as Source, holds, quiet

pytestmark = pytest.mark.python_runs_inside

pytestmark = pytest.mark.python_runs_inside

WORDS = [f"w{i}" for i in range(600)]
_rng = random.Random(5)
TRAINING = ["text,label"] + [f"{' '.join(_rng.sample(WORDS, 10))},{d % 100}"
                             for d in range(1000)]
NEW_TEXTS = [" ".join(_rng.sample(WORDS, 10)) for _ in range(20)]
# A trained class no test means to forget.
KEPT = 7


def documents(first, texts=NEW_TEXTS):
    """The documents as lines, of classes first, first + 1, ..."""
    return ["text,label"] + [f"{text},{first + i}" for i, text in enumerate(texts)]


def make_model(backend, output_dim=500):
    older = {"v1": True} if backend == "blocks" else {}
    return kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=100, type="int")},
        target="label", extreme_classification=True, extreme_output_dim=output_dim, rlhf=True,
        embedding_dimension=128, fhr=5000, **older)


@pytest.fixture(params=["columns", "blocks"])
def model(request):
    """A trained extreme classifier with RLHF over 500 buckets (the blocks
    backend is the older one)."""
    _velmora.set_seed(1)
    model = make_model(request.param)
    model.train(Source(TRAINING), learning_rate=0.01, epochs=2, options=quiet())
    return model


def introduce(model, source, fast_approximation=False):
    model.introduce_documents(source, ["text"], [], fast_approximation=fast_approximation,
                              verbose=False)


# A class no model holds.
NEVER = 999_999


def points_inside(native, model, first, fast_approximation=False):
    """The points (python_points.py) of one introduction at which it runs:
    those where a forget on the model is refused (elsewhere it refuses a
    class the model does not hold)."""
    inside = []

    def probe(n):
        try:
            model.forget(NEVER)
        except RuntimeError:
            inside.append(n)
        except ValueError:
            pass

    with at_every_python_point(native, probe):
        introduce(model, Source(documents(first)), fast_approximation)
    assert inside
    return inside


def answers(model):
    """How many classes the model holds, and its answers to the trained and
    the new texts, with and without sparse inference."""
    queries = [{"text": line.rsplit(",", 1)[0]} for line in TRAINING[1:61]]
    queries += [{"text": text} for text in NEW_TEXTS]
    return (model.get_index().num_entities(),
            [model.predict_batch(queries, top_k=5, sparse_inference=sparse)
             for sparse in (False, True)])


def test_a_forget_from_inside_an_introduction_is_refused_and_the_introduction_keeps_nothing(
        model, native, tmp_path):
    # At every point: the model then answers as it did before the call and
    # (the backend that saves) saves as it did: its index, sparse tables and
    # balancing samples.
    inside = points_inside(native, model, 1000)
    saves = not model.is_v1()
    if saves:
        model.save(str(tmp_path / "before"))
    before = answers(model)
    for at in inside:
        first = 1000 + 100 * at

        def act(n):
            if n == at:
                model.forget(KEPT)

        with pytest.raises(RuntimeError) as refused:
            with at_every_python_point(native, act):
                introduce(model, Source(documents(first)))
        assert str(refused.value).startswith(
            "QuorumVectorModel.forget cannot run while QuorumVectorModel.introduce_documents "
            "runs on the same model"), at
        assert answers(model) == before, at
        assert holds(model, KEPT) and not any(holds(model, first + i) for i in range(20)), at
        if saves:
            model.save(str(tmp_path / "after"))
            assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes(), at


@pytest.mark.parametrize("fast_approximation", [False, True])
def test_a_forget_from_another_thread_waits_for_the_introduction(model, native,
                                                                 fast_approximation):
    # The forget, started at any point, runs once the introduction has
    # returned: the class is then absent, whether or not it was placed
    # when the forget was made, and the others stay.
    inside = points_inside(native, model, 1000, fast_approximation)
    for at in inside:
        first = 1000 + 100 * at
        started = []

        def forget():
            model.forget(first)
            started[0]["done"] = True

        def act(n):
            if n == at:
                started.append({"thread": threading.Thread(target=forget), "done": False})
                started[0]["thread"].start()
            elif started and n in inside:
                # Still waiting at every later point of the introduction.
                assert not started[0]["done"], (at, n)

        with at_every_python_point(native, act):
            introduce(model, Source(documents(first)), fast_approximation)
        started[0]["thread"].join()
        assert started[0]["done"], at
        assert not holds(model, first), at
        assert all(holds(model, first + i) for i in range(1, 20)), at
    samples = [{"text": text} for text in NEW_TEXTS]
    for sparse_inference in (False, True):
        assert all(model.predict_batch(samples, sparse_inference=sparse_inference))


def test_a_class_a_model_sharing_the_index_forgets_ends_up_absent(model, native, tmp_path):
    # Another model holds the same index: its forget is not this model's
    # call and runs at once, wherever the introduction is. Once placed, the
    # class can be forgotten at every later point, the last included; the
    # call raises nothing for it and introduces the rest.
    sharing = make_model("columns")
    sharing.set_index(model.get_index())
    inside = points_inside(native, model, 1000)
    forgotten_at = []
    for at in inside:
        first = 1000 + 100 * at
        forgot = []

        def act(n):
            if n == at:
                try:
                    sharing.forget(first)
                    forgot.append(True)
                except ValueError:  # not placed yet
                    forgot.append(False)

        with at_every_python_point(native, act):
            introduce(model, Source(documents(first)))
        if forgot[0]:
            forgotten_at.append(at)
        assert holds(model, first) != forgot[0], at
        assert all(holds(model, first + i) for i in range(1, 20)), at
    assert forgotten_at and forgotten_at[0] > inside[0]
    assert forgotten_at == inside[inside.index(forgotten_at[0]):]
    samples = [{"text": text} for text in NEW_TEXTS]
    for sparse_inference in (False, True):
        assert all(model.predict_batch(samples, sparse_inference=sparse_inference))

    # Forgotten three calls of the source before the source fails at its
    # last: nothing of the call stays, and (the backend that saves) the
    # model saves as before the call.
    counting = Source(documents(50_000))
    introduce(model, counting)
    saves = not model.is_v1()
    if saves:
        model.save(str(tmp_path / "before"))
    before = answers(model)
    first = 100_000

    def fail(call):
        if call == counting.calls - 3 and holds(model, first):
            sharing.forget(first)
        if call == counting.calls:
            raise SourceFailed()

    with pytest.raises(SourceFailed):
        introduce(model, Source(documents(first), fail))
    assert answers(model) == before
    assert not any(holds(model, first + i) for i in range(20))
    if saves:
        model.save(str(tmp_path / "after"))
        assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes()


class SourceFailed(Exception):
    pass


def recall_at_10(model, texts, first):
    found = model.predict_batch([{"text": text} for text in texts], top_k=10,
                                sparse_inference=True)
    return sum(first + i in [label for label, _ in row] for i, row in enumerate(found)) / len(texts)


@pytest.mark.parametrize("where", ["from A's source", "from another thread"])
def test_a_failed_introduction_takes_out_nothing_of_another(where, tmp_path):
    # Introduction B (20 classes) is made at introduction A's last reads of
    # its source, then A's source fails. From inside A, B is refused; from
    # another thread, B waits for A to end: A's failure puts back only what
    # A changed, and B is found through sparse inference as it is alone.
    rng = random.Random(9)
    a_texts = [" ".join(rng.sample(WORDS, 10)) for _ in range(20)]
    b_texts = [" ".join(rng.sample(WORDS, 10)) for _ in range(20)]
    # One trained model, twice (training on several threads differs from
    # run to run).
    _velmora.set_seed(1)
    model = make_model("columns")
    model.train(Source(TRAINING), learning_rate=0.01, epochs=2, options=quiet())
    model.save(str(tmp_path / "trained"))

    def trained():
        return kesh.QuorumVectorModel.load(str(tmp_path / "trained"))

    alone = trained()
    introduce(alone, Source(documents(2000, b_texts)))
    recall_alone = recall_at_10(alone, b_texts, 2000)
    assert recall_alone > 0.2
    # How many calls A makes to its source.
    counting = Source(documents(1000, a_texts))
    introduce(alone, counting)
    reads = counting.calls

    model = trained()
    outcome = []

    def b():
        try:
            introduce(model, Source(documents(2000, b_texts)))
            outcome.append("introduced")
        except RuntimeError as error:
            outcome.append(str(error))

    def act(call):
        if call == reads - 1:
            if where == "from A's source":
                b()
            else:
                thread = threading.Thread(target=b)
                thread.start()
                # Time for B to run, were it let in now; it waits for A.
                thread.join(timeout=2)
                outcome.append(thread)
        if call == reads:
            raise SourceFailed()

    with pytest.raises(SourceFailed):
        introduce(model, Source(documents(1000, a_texts), act))
    assert not any(holds(model, 1000 + i) for i in range(20))
    if where == "from A's source":
        assert outcome == [
            "QuorumVectorModel.introduce_documents cannot run while "
            "QuorumVectorModel.introduce_documents runs on the same model and calls it (from "
            "its data source, a callback, a signal handler or a write to sys.stdout): calls "
            "that change a model run one at a time. Make the call after "
            "QuorumVectorModel.introduce_documents has returned."]
        assert not any(holds(model, 2000 + i) for i in range(20))
        return
    thread = next(item for item in outcome if isinstance(item, threading.Thread))
    thread.join()
    assert outcome == [thread, "introduced"]
    assert all(holds(model, 2000 + i) for i in range(20))
    assert abs(recall_at_10(model, b_texts, 2000) - recall_alone) <= 0.05
