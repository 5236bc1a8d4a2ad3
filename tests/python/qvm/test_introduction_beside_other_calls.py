"""introduce_documents while other calls change the model. Calls on one
model from several threads interleave wherever a call runs Python code: at
every call it makes to a Python data source. A class of the call that is
forgotten meanwhile ends up absent and the call introduces the rest; any
other failure leaves nothing of the call, whatever was forgotten before it.
Each test acts at every call the introduction makes to its source."""

import random

import pytest

import _velmora
from _velmora import dataset, kesh

from qvm_helpers import quiet

pytestmark = pytest.mark.python_runs_inside

WORDS = [f"w{i}" for i in range(600)]
_rng = random.Random(5)
TRAINING = ["text,label"] + [f"{' '.join(_rng.sample(WORDS, 10))},{d % 100}"
                             for d in range(1000)]
NEW_TEXTS = [" ".join(_rng.sample(WORDS, 10)) for _ in range(20)]


def documents(first):
    """The 20 new documents as lines, of classes first .. first + 19."""
    return ["text,label"] + [f"{text},{first + i}" for i, text in enumerate(NEW_TEXTS)]


class Source(dataset.DataSource):
    """Lines handed over at most 4 at a time; `act(n)` runs at the source's
    n-th call (of any of its methods)."""

    def __init__(self, lines, act=lambda n: None):
        dataset.DataSource.__init__(self)
        self.lines, self.position, self.calls, self.act = lines, 0, 0, act

    def called(self):
        self.calls += 1
        self.act(self.calls)

    def next_batch(self, size):
        self.called()
        batch = self.lines[self.position:self.position + min(size, 4)]
        self.position += len(batch)
        return batch or None

    def next_line(self):
        self.called()
        line = self.lines[self.position:self.position + 1]
        self.position += len(line)
        return line[0] if line else None

    def resource_name(self):
        self.called()
        return "new documents"

    def restart(self):
        self.called()
        self.position = 0


@pytest.fixture(params=["columns", "blocks"])
def model(request):
    """A trained extreme classifier with RLHF over 500 buckets (the blocks
    backend is the older one)."""
    _velmora.set_seed(1)
    older = {"v1": True} if request.param == "blocks" else {}
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=100, type="int")},
        target="label", extreme_classification=True, extreme_output_dim=500, rlhf=True,
        embedding_dimension=128, fhr=5000, **older)
    model.train(Source(TRAINING), learning_rate=0.01, epochs=2, options=quiet())
    return model


def introduce(model, source, fast_approximation=False):
    model.introduce_documents(source, ["text"], [], fast_approximation=fast_approximation,
                              verbose=False)


def calls_of_one_introduction(model, first, fast_approximation=False):
    source = Source(documents(first))
    introduce(model, source, fast_approximation)
    return source.calls


def holds(model, label):
    try:
        model.get_entity_embedding(label)
        return True
    except ValueError:
        return False


@pytest.mark.parametrize("fast_approximation", [False, True])
def test_a_class_forgotten_while_it_is_introduced_ends_up_absent(model, take_out,
                                                                 fast_approximation):
    # The source forgets the class, or has another thread forget it and
    # waits; forget refuses a class not placed yet.
    calls = calls_of_one_introduction(model, 1000, fast_approximation)
    forgotten_at = []
    for at in range(1, calls + 1):
        first = 1000 + 100 * at
        forgot = []

        def act(call):
            if call == at:
                forgot.append(take_out(model.forget, first))

        introduce(model, Source(documents(first), act), fast_approximation)
        assert forgot, at
        if forgot[0]:
            forgotten_at.append(at)
        assert holds(model, first) != forgot[0], at
        assert all(holds(model, label) for label in range(first + 1, first + 20)), at
    # Once placed, the class could be forgotten at every later call of the
    # introduction, its last read of the source included.
    assert forgotten_at and forgotten_at[0] > 1
    assert forgotten_at == list(range(forgotten_at[0], calls + 1))
    samples = [{"text": text} for text in NEW_TEXTS]
    for sparse_inference in (False, True):
        assert all(model.predict_batch(samples, sparse_inference=sparse_inference))
    # A forgotten class is gone for good: it can be introduced again.
    model.introduce_document({"text": NEW_TEXTS[0]}, ["text"], [], 1000 + 100 * calls)
    assert holds(model, 1000 + 100 * calls)


class SourceFailed(Exception):
    pass


def answers(model):
    """How many classes the model holds, and its answers to the trained and
    the new texts, with and without sparse inference."""
    queries = [{"text": line.rsplit(",", 1)[0]} for line in TRAINING[1:200]]
    queries += [{"text": text} for text in NEW_TEXTS]
    return (model.get_index().num_entities(),
            [model.predict_batch(queries, top_k=5, sparse_inference=sparse)
             for sparse in (False, True)])


def test_a_call_that_fails_part_way_keeps_nothing_of_its_own(model, tmp_path):
    # The source fails at one of its calls; three calls before, one of the
    # call's classes was forgotten when it was already placed. The model
    # then answers as it did before the call, and (the backend that saves)
    # saves as it did: its index, sparse tables and balancing samples.
    calls = calls_of_one_introduction(model, 1000)
    saves = not model.is_v1()
    for at in range(1, calls + 1):
        first = 1000 + 100 * at
        if saves:
            model.save(str(tmp_path / "before"))
        before = answers(model)

        def act(call):
            if call == max(1, at - 3) and holds(model, first):
                model.forget(first)
            if call == at:
                raise SourceFailed(f"call {at}")

        with pytest.raises(SourceFailed, match=f"^call {at}$"):
            introduce(model, Source(documents(first), act))
        assert answers(model) == before, at
        assert not any(holds(model, label) for label in range(first, first + 20)), at
        if saves:
            model.save(str(tmp_path / "after"))
            assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes(), at
