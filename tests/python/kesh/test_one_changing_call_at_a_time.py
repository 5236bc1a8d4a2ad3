"""Calls that change a seismic, generative or NER model run one at a time.

Their training runs Python code inside it (callbacks, data sources, signal
handlers, writes to sys.stdout). A changing call on the same model made
there is refused with a RuntimeError naming both calls; one made from another
thread waits until the running call has returned. Calls that only read the
model run there as anywhere."""

import json
import threading
import time

import numpy as np
import pytest

from _velmora import dataset, kesh
from _velmora.kesh import seismic
from _velmora.kesh.train import callbacks
from test_generative import lines_file

pytestmark = pytest.mark.python_runs_inside

N_PATCHES = 8
PATCH_SIZE = 8


def subcubes(n, seed=0):
    return np.random.default_rng(seed).random((n, N_PATCHES, PATCH_SIZE), dtype=np.float32)


def metadata(n):
    return [("v", 32 * i, 0, 0) for i in range(n)]


def small_embedding():
    return seismic.SeismicEmbedding(8, 4, 16, size="small", max_pool=2)


class Inside:
    """What a running training call does at one of its Python points: the
    first time, `call` in this thread (its outcome kept), or in a thread of
    its own that nobody waits for (later points sleep a little, so that the
    thread gets the interpreter); the ordering of the events is kept."""

    def __init__(self, call, where):
        self.call, self.where = call, where
        self.outcome, self.events, self.thread = None, [], None

    def __call__(self):
        if self.thread is not None:
            # Later points leave the interpreter to the other thread a while.
            time.sleep(0.005)
            return
        if self.outcome is not None:
            return
        if self.where == "in this thread":
            self.outcome = self.run()
        else:
            self.thread = threading.Thread(target=lambda: setattr(self, "outcome", self.run()))
            self.thread.start()

    def run(self):
        try:
            self.call()
        except RuntimeError as error:
            if " cannot run while " in str(error):
                return error
        except ValueError:
            pass  # the call's own refusal (a step out of order): it ran
        self.events.append("inner call returned")
        return "returned"

    def check(self, running, inner):
        """After the running call returned: the inner call was refused naming
        both calls, or (from another thread) ran after the running one."""
        self.events.append("running call returned")
        if self.where == "in this thread":
            assert isinstance(self.outcome, RuntimeError), self.outcome
            assert str(self.outcome).startswith(
                f"{inner} cannot run while {running} runs on the same model and calls it")
        else:
            self.thread.join(timeout=120)
            assert self.outcome == "returned"
            assert self.events == ["running call returned", "inner call returned"]


class OnBatchEnd(callbacks.Callback):
    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def on_batch_end(self):
        self.hook()


WHERE = ["in this thread", "from another thread"]


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("inner, name", [
    (lambda m, x: m.train_on_patches(x, metadata(len(x)), 0.01, 4, [], None),
     "SeismicEmbedding.train_on_patches"),
    (lambda m, x: setattr(m, "model", m.model), "setting SeismicBase.model"),
    (lambda m, x: m.forward_finetuning(x), "SeismicEmbedding.forward_finetuning"),
    (lambda m, x: m.backpropagate_finetuning(np.ones((len(x), 16), np.float32)),
     "SeismicEmbedding.backpropagate_finetuning"),
    (lambda m, x: m.update_parameters(0.01), "SeismicEmbedding.update_parameters"),
])
def test_seismic_embedding_training_refuses_or_waits_for_changing_calls(where, inner, name):
    model = small_embedding()
    x = subcubes(12)
    engine = model.model
    inside = Inside(lambda: inner(model, x), where)
    history = model.train_on_patches(x, metadata(12), 0.01, 4, [OnBatchEnd(inside)], None)
    inside.check("SeismicEmbedding.train_on_patches", name)
    assert len(history["train_loss"]) == 1
    if where == "in this thread":
        # Nothing of the refused call happened: still the pretraining model.
        assert model.model is engine
        model.train_on_patches(x, metadata(12), 0.01, 4, [], None)


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("inner, name", [
    (lambda m, x: m.train_on_patches(x, [[0]] * len(x), 0.01, 4, [], None),
     "SeismicClassifier.train_on_patches"),
    (lambda m, x: setattr(m, "model", m.model), "setting SeismicBase.model"),
])
def test_seismic_classifier_training_refuses_or_waits_for_changing_calls(where, inner, name):
    model = seismic.SeismicClassifier(small_embedding(), 3)
    x = subcubes(12)
    inside = Inside(lambda: inner(model, x), where)
    model.train_on_patches(x, [[i % 3] for i in range(12)], 0.01, 4, [OnBatchEnd(inside)], None)
    inside.check("SeismicClassifier.train_on_patches", name)


def test_seismic_reads_and_the_engine_model_run_inside_training(tmp_path):
    # What a callback is meant to do: read the model, save it, steer the
    # engine model. None of it is refused.
    model = small_embedding()
    x = subcubes(12)
    seen = []

    class Reads(callbacks.Callback):
        def on_batch_end(self):
            seen.append(model.embeddings_for_patches(x[:3]).shape)
            if len(seen) == 1:
                model.save(str(tmp_path / "inside.model"))
            self.model.change_optimizer(kesh.nn.optimizers.Adam())

    model.train_on_patches(x, metadata(12), 0.01, 4, [Reads()], None)
    assert seen == [(3, 16)] * 3
    assert seismic.SeismicEmbedding.load(str(tmp_path / "inside.model")).embeddings_for_patches(
        x).shape == (12, 16)


def source_calling(lines_source, path, hook):
    """A data source over the lines of `path` that calls hook() on each read."""

    class Calling(lines_source):
        def next_batch(self, size):
            hook()
            return super().next_batch(size)

    with open(path) as lines:
        return Calling(lines.read().splitlines())


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("point", ["callback", "data source"])
def test_generative_training_refuses_or_waits_for_training(native, tmp_path, lines_source,
                                                           where, point):
    path = str(tmp_path / "model.bin")
    native.save_generative_model(path)
    model = kesh.GenerativeModel.load(path)
    data = lines_file(tmp_path, count=48)
    inside = Inside(lambda: model.train(dataset.FileDataSource(data), epochs=1, batch_size=8),
                    where)
    generated = []

    def hook():
        generated.append(model.generate([1, 2], max_predictions=2, beam_width=2))
        inside()

    if point == "callback":
        history = model.train(dataset.FileDataSource(data), epochs=1, batch_size=8,
                              callbacks=[OnBatchEnd(hook)])
    else:
        history = model.train(source_calling(lines_source, data, hook), epochs=1, batch_size=8)
    inside.check("GenerativeModel.train", "GenerativeModel.train")
    assert history["train_loss"]
    assert generated and all(len(tokens) == 2 for tokens in generated)


def tagged_lines(path, count=200):
    names = ["alice", "bob", "carol"]
    with open(path, "w") as out:
        for i in range(count):
            tokens = ["met", names[i % 3], "today"]
            out.write(json.dumps({"source": tokens, "tags": ["O", "NAME", "O"]}) + "\n")
    return str(path)


@pytest.mark.parametrize("where", WHERE)
def test_ner_training_refuses_or_waits_for_training(native, tmp_path, lines_source, where):
    path = str(tmp_path / "small.model")
    native.save_small_ner(path, "qvm_ner", {"O": 0, "NAME": 1})
    ner = kesh.NER.load(path)
    data = tagged_lines(tmp_path / "train.jsonl")
    inside = Inside(lambda: ner.train(dataset.FileDataSource(data), epochs=1, batch_size=64),
                    where)
    tagged = []

    def hook():
        tagged.append(ner.get_ner_tags([["met", "bob"]]))
        inside()

    history = ner.train(source_calling(lines_source, data, hook), epochs=1, batch_size=64)
    inside.check("NER.train", "NER.train")
    assert history["train_loss"]
    assert tagged and all(len(tags[0]) == 2 for tags in tagged)
