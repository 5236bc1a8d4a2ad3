import random

import pytest

import _velmora
from qvm_helpers import quiet, source
from test_quorum_vector_model import FILLER, KEYWORDS, new_model

kesh = _velmora.kesh
T = _velmora.data.transformations


def document_rows(n, seed):
    """Documents with a short title (strong) and a longer body (weak); the
    class shows in both."""
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        c = rng.randrange(3)
        title = " ".join(rng.choice(KEYWORDS[c]) for _ in range(2))
        body = " ".join(rng.sample(FILLER, 4) + [rng.choice(KEYWORDS[c]) for _ in range(3)])
        rows.append((title, body, c))
    return rows


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    path = tmp_path_factory.mktemp("cold_start") / "documents.csv"
    with open(path, "w") as f:
        f.write("title,body,label\n")
        for title, body, c in document_rows(600, 3):
            f.write(f"{title},{body},{c}\n")
    return str(path)


def cold_start(model, documents, **kwargs):
    arguments = dict(strong_column_names=["title"], weak_column_names=["body"],
                     learning_rate=0.01, epochs=5, train_metrics=["categorical_accuracy"],
                     val_data=None, val_metrics=[], callbacks=[], options=quiet())
    arguments.update(kwargs)
    return model.cold_start(source(documents), **arguments)


def test_cold_start_learns_from_strong_and_weak_columns(documents):
    _velmora.set_seed(5)
    model = new_model(embedding_dimension=64)
    history = cold_start(model, documents, misspelt_keyword=1)
    assert history["train_categorical_accuracy"][-1] > 0.8
    samples = [{"text": "apple cherry"}, {"text": "wheel piston"}, {"text": "drum flute"}]
    assert model.predict_batch(samples, return_predicted_class=True).tolist() == [0, 1, 2]
    # The default and an explicit None both mean "no variable-length settings".
    assert "train_categorical_accuracy" in cold_start(
        model, documents, epochs=1, variable_length=T.VariableLengthConfig())
    assert "train_categorical_accuracy" in cold_start(model, documents, epochs=1,
                                                      variable_length=None)


def test_cold_start_arguments_and_refusals(documents):
    model = new_model(embedding_dimension=16)
    with pytest.raises(TypeError):
        model.cold_start(source(documents), ["title"], ["body"])
    with pytest.raises(TypeError):
        cold_start(model, None)
    with pytest.raises(ValueError, match="Cold start is not supported for this model."):
        kesh.QuorumVectorModel(
            data_types={"a": kesh.types.text(), "b": kesh.types.text(),
                        "label": kesh.types.categorical(n_classes=3, type="int")},
            target="label").cold_start(
                source(documents), ["title"], ["body"], learning_rate=0.01, epochs=1,
                train_metrics=[], val_data=None, val_metrics=[], callbacks=[], options=quiet())


VOCAB = "[UNK]\n[MASK]\napple\nbanana\ncherry\n##ing\n42\nan\n.\ndate\n"


@pytest.fixture
def expansion(tmp_path, native):
    """Two expansion tokens per text from a model with known scores: a text
    of unknown words gets "date"; "apple banana" gets those two words back."""
    vocab = tmp_path / "vocab.txt"
    vocab.write_text(VOCAB)
    model = tmp_path / "expansion.bin"
    native.make_expansion_model(10).save(str(model), save_metadata=False)
    return T.SpladeConfig(str(model), str(vocab), n_augmented_tokens=2)


def test_expansion_settings_reach_training_and_evaluation(tmp_path, expansion, capfd):
    # The expansion announces every pass over a loader's rows on standard
    # output; what it adds to the texts is checked with the featurizer.
    data = tmp_path / "train.csv"
    data.write_text("text,label\n" + "apple banana,0\nzebra,1\n" * 50)
    capfd.readouterr()
    model = new_model(embedding_dimension=16)
    model.train(source(str(data)), 0.01, 2, options=quiet(), splade_config=None)
    assert "data augmentation completed" not in capfd.readouterr().out
    model.train(source(str(data)), 0.01, 2, options=quiet(), splade_config=expansion)
    assert capfd.readouterr().out.count("data augmentation completed") == 1

    # Evaluation expands its rows too; validation only when asked for.
    model.evaluate(source(str(data)), metrics=["categorical_accuracy"], verbose=False,
                   splade_config=expansion)
    assert capfd.readouterr().out.count("data augmentation completed") == 1
    for use, count in [(False, 1), (True, 2), (None, 1)]:
        model.train(source(str(data)), 0.01, 1, options=quiet(), val_data=source(str(data)),
                    val_metrics=["categorical_accuracy"], splade_config=expansion,
                    use_splade_in_validation=use)
        assert capfd.readouterr().out.count("data augmentation completed") == count, use


def test_expansion_settings_are_checked(expansion, documents):
    with pytest.raises(RuntimeError, match="This method is only supported for models with a "
                                           "text input and a categorical output."):
        kesh.QuorumVectorModel(
            data_types={"a": kesh.types.text(), "b": kesh.types.text(),
                        "label": kesh.types.categorical(n_classes=3, type="int")},
            target="label").train(source(documents), 0.01, 1, options=quiet(),
                                  splade_config=expansion)
    with pytest.raises(Exception, match="cast|convert"):
        new_model().train(source(documents), 0.01, 1, options=quiet(), splade_config="expansion")


def test_cold_start_with_expansion_settings(expansion, documents, capfd):
    _velmora.set_seed(5)
    model = new_model(embedding_dimension=64)
    history = cold_start(model, documents, splade_config=expansion)
    assert "data augmentation completed" in capfd.readouterr().out
    assert history["train_categorical_accuracy"][-1] > 0.8
