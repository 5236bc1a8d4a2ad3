import copy
import pickle

import pytest

from _velmora import dataset, kesh
from _velmora.kesh import nn, train

GenerativeModel = kesh.GenerativeModel
GenerativeDecoder = kesh.GenerativeDecoder

ALL_TOKENS = set(range(8))


@pytest.fixture
def model_file(native, tmp_path):
    """Writes a small generative model file and returns its path."""

    def write(name="model.bin", **kwargs):
        path = str(tmp_path / name)
        native.save_generative_model(path, **kwargs)
        return path

    return write


def lines_file(tmp_path, count=24, name="data.jsonl"):
    path = tmp_path / name
    with open(path, "w") as out:
        for i in range(count):
            target = " ".join(str((i + j) % 8) for j in range(5))
            out.write('{"target": "%s", "prompt": "%d"}\n' % (target, i % 8))
    return str(path)


def test_no_constructors_and_the_two_classes_in_order():
    with pytest.raises(TypeError):
        GenerativeModel()
    with pytest.raises(TypeError):
        GenerativeDecoder()
    names = [name for name in vars(kesh) if name in ("GenerativeDecoder", "GenerativeModel")]
    assert names == ["GenerativeDecoder", "GenerativeModel"]


@pytest.mark.parametrize("kind", ["dyadic", "contextual"])
def test_save_load_pickle_and_generate_agree(model_file, tmp_path, kind):
    model = GenerativeModel.load(model_file(kind=kind, prompt=True, conditional_repeats={3},
                                            threshold=0.2))
    expected = model.generate([1, 2, 3], prompt=[4], max_predictions=5, beam_width=3)
    assert len(expected) == 5

    # The pickled bytes are the file's bytes.
    path = str(tmp_path / "again.bin")
    model.save(path)
    with open(path, "rb") as saved:
        file_bytes = saved.read()
    assert model.__getstate__() == file_bytes

    for other in (GenerativeModel.load(path), pickle.loads(pickle.dumps(model)),
                  copy.deepcopy(model)):
        assert other.generate([1, 2, 3], prompt=[4], max_predictions=5, beam_width=3) == expected
        assert other.generate([5], [], 4, 2, 0.5) == model.generate([5], [], 4, 2, 0.5)


def test_streaming_chunks_and_independent_iterators(model_file):
    model = GenerativeModel.load(model_file(allowed_repeats=ALL_TOKENS))
    decoder = model.streaming_generate([1, 2], prediction_chunk_size=4, max_predictions=10,
                                       beam_width=2)
    assert isinstance(decoder, GenerativeDecoder)
    chunks = list(decoder)
    assert [len(chunk) for chunk in chunks] == [4, 8, 10]
    assert chunks[-1] == model.generate([1, 2], max_predictions=10, beam_width=2)
    # list() iterated over a copy: the decoder itself has not moved.
    first = next(decoder)
    assert first == chunks[0]

    copy_of = iter(decoder)
    assert copy_of is not decoder
    assert next(copy_of) == chunks[1]
    assert next(copy_of) == chunks[2]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(copy_of)
    assert next(decoder) == chunks[1]

    assert list(model.streaming_generate([1], [], 0, 10, 2)) == []
    assert list(model.streaming_generate([1], [], 4, 0, 2)) == []
    assert [len(c) for c in model.streaming_generate([1], [], 12, 10, 2)] == [10]
    assert model.generate([1], max_predictions=0, beam_width=1) == []


def test_argument_names_defaults_and_errors(model_file):
    model = GenerativeModel.load(filename=model_file())
    greedy = model.generate(input_tokens=[1], prompt=[], max_predictions=3, beam_width=1,
                            temperature=None)
    assert greedy == model.generate([1], max_predictions=3, beam_width=1)
    with pytest.raises(TypeError):
        model.generate([1], max_predictions=3)  # beam_width has no default
    with pytest.raises(TypeError):
        model.save(filename="x.bin")  # the path is positional only

    with pytest.raises(ValueError, match="^Invalid index 9 for TokenArrayColumn with dimension 8.$"):
        model.generate([1, 9], max_predictions=3, beam_width=1)
    with pytest.raises(ValueError, match="^The beam width must be at least 1.$"):
        model.generate([1], max_predictions=3, beam_width=0)
    with pytest.raises(ValueError, match="temperature"):
        model.streaming_generate([1], [], 1, 3, 1, 0.0)
    with pytest.raises(RuntimeError, match="^Unable to open input file '/nonexistent/m.bin': No such file or directory$"):
        GenerativeModel.load("/nonexistent/m.bin")
    with pytest.raises(RuntimeError, match="^Unable to open output file '/nonexistent/m.bin': No such file or directory$"):
        model.save("/nonexistent/m.bin")
    with pytest.raises(Exception):
        pickle.loads(pickle.dumps(model)[:-40])


def test_model_property_is_the_shared_engine_model(native, model_file):
    model = GenerativeModel.load(model_file(allowed_repeats=ALL_TOKENS))
    engine = model.model
    assert isinstance(engine, nn.Model)
    assert model.model is engine
    # Zero parameters: the softmax is uniform, and ties go to the largest id.
    native.set_parameters(engine, [0.0] * engine.num_params())
    assert model.generate([1], max_predictions=3, beam_width=1) == [7, 7, 7]


@pytest.mark.python_runs_inside
def test_train_returns_the_history(model_file, tmp_path):
    model = GenerativeModel.load(model_file())
    data = dataset.FileDataSource(lines_file(tmp_path))
    history = model.train(data, learning_rate=0.01, epochs=2, batch_size=16,
                          val_data=dataset.FileDataSource(lines_file(tmp_path, 6, "val.jsonl")),
                          val_metrics=["categorical_accuracy"], max_in_memory_batches=1)
    assert len(history["train_loss"]) > 0
    assert len(history["val_categorical_accuracy"]) > 0
    # The source is rewound before each call.
    assert model.train(data, epochs=1)["train_loss"]

    seen = []

    class Counting(train.callbacks.Callback):
        def on_batch_end(self):
            seen.append(1)

    model.train(data, epochs=1, batch_size=64, callbacks=[Counting()])
    assert seen

    with pytest.raises(TypeError):
        model.train(None)

    contextual = GenerativeModel.load(model_file("c.bin", kind="contextual"))
    with pytest.raises(RuntimeError,
                       match="^Streaming data loading is not implemented for ContextualModel$"):
        contextual.train(data, max_in_memory_batches=2)
    five = GenerativeModel.load(model_file("five.bin", kind="contextual", num_inputs=5))
    with pytest.raises(ValueError, match=r"^Unsupported model input size \(5\)\. Featurization "
                                         r"logic doesnot fits for this model's inputs\.$"):
        five.train(data)


def test_uninitialised_instances_raise_instead_of_crashing(model_file):
    empty = GenerativeModel.__new__(GenerativeModel)
    for call in (lambda: empty.generate([1], [], 2, 1),
                 lambda: empty.streaming_generate([1], [], 1, 2, 1),
                 lambda: empty.model,
                 lambda: empty.save("unused"),
                 lambda: pickle.dumps(empty)):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(Exception):
        empty.__setstate__(b"not a model")
    with pytest.raises(RuntimeError):
        empty.generate([1], [], 2, 1)

    decoder = GenerativeDecoder.__new__(GenerativeDecoder)
    for call in (lambda: next(decoder), lambda: iter(decoder)):
        with pytest.raises(RuntimeError):
            call()
