"""What a newcomer meets first: warnings about keywords nothing reads, empty
batches, the "phrase" key of query reformulation and the JSON lines NER
training reads."""

import random
import warnings

import numpy as np
import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types


def classifier(**options):
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=2, type="int")},
        target="label", **options)


@pytest.fixture(scope="module")
def train_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("face") / "train.csv"
    rng = random.Random(0)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(60):
            c = rng.randrange(2)
            f.write(f"{'red hot' if c else 'cold blue'} {rng.choice(['x', 'y'])},{c}\n")
    return str(path)


def unknown_key_warnings(record):
    return [str(w.message) for w in record if issubclass(w.category, UserWarning)
            and "unknown keyword" in str(w.message)]


@pytest.mark.parametrize("options,typo,accepted", [
    ({"embeding_dimension": 128}, "embeding_dimension", "embedding_dimension"),
    ({"n_hashes": 3, "extreme_classification": True, "extreme_output_dim": 50}, "n_hashes",
     "extreme_num_hashes"),
])
def test_constructor_typos_warn_and_still_build(options, typo, accepted):
    with pytest.warns(UserWarning) as record:
        model = classifier(**options)
    messages = unknown_key_warnings(record)
    assert len(messages) == 1
    assert f"'{typo}'" in messages[0] and accepted in messages[0]
    assert model is not None


def test_known_constructor_keys_do_not_warn():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        classifier(embedding_dimension=64, input_dim=1000, freeze_hash_tables=False)


def test_a_typo_of_options_warns_and_training_proceeds(train_csv):
    model = classifier(embedding_dimension=32)
    with pytest.warns(UserWarning, match=r"QuorumVectorModel\.train got unknown keyword "
                                         r"argument\(s\) 'option'.*options"):
        history = model.train(source(train_csv), learning_rate=0.01, epochs=1, option=quiet())
    assert isinstance(history, dict)
    with pytest.warns(UserWarning, match=r"evaluate got unknown .*'metric'.*metrics"):
        model.evaluate(source(train_csv), metric=["categorical_accuracy"], verbose=False)
    with pytest.warns(UserWarning, match=r"predict got unknown .*'topk'.*top_k"):
        model.predict({"text": "red hot"}, topk=1)
    with pytest.warns(UserWarning, match=r"predict_batch got unknown .*'sparse'"):
        model.predict_batch([{"text": "red hot"}], sparse=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.predict({"text": "red hot"}, top_k=1)


def test_option_keys_list_every_key_a_backend_reads():
    """The accepted keys named by the warning are the keys the backends read,
    found in their sources; a backend reading a new key must list it."""
    import pathlib
    import re
    root = pathlib.Path(__file__).resolve().parents[3] / "src" / "automl"
    read = set()
    for path in root.rglob("*.cpp"):
        text = path.read_text()
        read |= set(re.findall(r'options\.(?:get<[^>]*>|contains|find)\(\s*"([a-z_0-9]+)"', text))
        read |= set(re.findall(r'getValue<[^(]*>\(\s*options,\s*"([a-z_0-9]+)"', text))
    assert read, "no option reads found"
    with pytest.warns(UserWarning) as record:
        classifier(not_an_option=1)
    accepted = unknown_key_warnings(record)[0].split("Accepted keywords: ")[1].rstrip(".")
    assert read == set(accepted.split(", "))


def test_empty_batches_give_empty_results_of_the_usual_type(train_csv):
    model = classifier(embedding_dimension=32)
    model.train(source(train_csv), learning_rate=0.01, epochs=1, options=quiet())
    activations = model.predict_batch([])
    assert isinstance(activations, np.ndarray) and activations.shape == (0, 2)
    full = model.predict_batch([{"text": "red hot"}])
    assert activations.dtype == full.dtype
    classes = model.predict_batch([], return_predicted_class=True)
    assert isinstance(classes, np.ndarray) and classes.shape == (0,)
    ids, scores = model.predict_batch([], top_k=1)
    assert ids.shape == (0, 1) and scores.shape == (0, 1)


@pytest.mark.parametrize("data_types,options,expected", [
    ({"text": types.text(), "y": types.numerical(range=(0, 10))}, {}, np.ndarray),
    ({"text": types.text(), "label": types.categorical(n_classes=4, type="int")},
     {"extreme_classification": True, "extreme_output_dim": 20, "extreme_num_hashes": 2}, list),
    ({"src": types.text(), "tgt": types.sequence(n_classes=4, max_length=3)}, {}, list),
    ({"text": types.text(), "tags": types.token_tags(tags=["X"], default_tag="O")}, {}, list),
], ids=["regression", "extreme", "sequence", "token_tags"])
def test_empty_batches_of_each_backend(data_types, options, expected):
    target = list(data_types)[-1]
    model = kesh.QuorumVectorModel(data_types=data_types, target=target,
                                   embedding_dimension=32, **options)
    result = model.predict_batch([])
    assert isinstance(result, expected)
    assert len(result) == 0


@pytest.fixture(scope="module")
def reformulation(tmp_path_factory):
    path = tmp_path_factory.mktemp("reformulation") / "train.csv"
    phrases = ["apple pie", "banana split", "cherry tart"]
    with open(path, "w") as f:
        f.write("source,target\n")
        for phrase in phrases:
            f.write(f"{phrase[:-1]},{phrase}\n")
    model = kesh.QuorumVectorModel(
        data_types={"source": types.text(), "target": types.text()}, target="target",
        dataset_size="small")
    model.train(source(path), learning_rate=0.1, epochs=1, options=quiet())
    return model


def test_query_reformulation_answers_an_empty_batch(reformulation):
    assert reformulation.predict_batch([], top_k=1) == ([], [])


def test_query_rows_without_the_phrase_key_warn(reformulation):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert reformulation.predict({"phrase": "apple pi"}, top_k=1)[0] == [["apple pie"]]
    with pytest.warns(UserWarning, match=r"reads the query from the key 'phrase'.*"
                                         r"instead of the input column 'source'"):
        reformulation.predict_batch([{"source": "apple pi"}], top_k=1)
    with pytest.warns(UserWarning, match=r"keys \['query'\] has none"):
        reformulation.predict({"query": "apple pi"}, top_k=1)


def test_ner_training_on_a_csv_says_it_reads_json_lines(tmp_path):
    path = tmp_path / "train.csv"
    path.write_text("source,tags\nAnn lives here,NAME O O\n")
    ner = kesh.NER("source", "tags", {"O": 0, "NAME": 1})
    with pytest.raises(ValueError, match=r"^NER\.train reads JSON lines: .*\"source\": "
                                         r"\[.*\"tags\": \[.*A line of the data is not JSON"):
        ner.train(source(path), epochs=1)
