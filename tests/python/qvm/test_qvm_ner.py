import pickle
import random

import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types
dataset = _velmora.dataset

# Entities follow a cue word, so a token's tag is readable from its context.
FOODS = ["apples", "bread", "cheese", "noodles", "plums", "rice"]
CITIES = ["paris", "lima", "oslo", "cairo", "quito", "delhi"]
FILLER = ["today", "again", "later", "happily", "quickly", "twice"]


def tagged_rows(n, seed):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        tokens, tags = [], []
        for _ in range(rng.randrange(1, 3)):
            if rng.random() < 0.5:
                part = [("we", "O"), ("ate", "O"), (rng.choice(FOODS), "FOOD")]
            else:
                part = [("we", "O"), ("visited", "O"), (rng.choice(CITIES), "CITY")]
            part.append((rng.choice(FILLER), "O"))
            for token, tag in part:
                tokens.append(token)
                tags.append(tag)
        rows.append((" ".join(tokens), " ".join(tags)))
    return rows


def write_csv(path, rows):
    with open(path, "w") as f:
        f.write("text,tags\n")
        for text, tags in rows:
            f.write(f"{text},{tags}\n")


def new_ner(tags=("FOOD", "CITY"), default_tag="O", **options):
    options.setdefault("input_dim", 20000)
    options.setdefault("embedding_dimension", 64)
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(),
                    "tags": types.token_tags(tags=list(tags), default_tag=default_tag)},
        target="tags", **options)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    directory = tmp_path_factory.mktemp("qvm_ner")
    train, test = directory / "train.csv", directory / "test.csv"
    write_csv(train, tagged_rows(400, 1))
    write_csv(test, tagged_rows(100, 2))
    _velmora.set_seed(5)
    model = new_ner()
    model.train(source(train), learning_rate=0.01, epochs=20,
                options=quiet())
    return model, str(test)


def test_announces_itself_with_dims_with_and_without_rules(capfd):
    model = new_ner(input_dim=5000, embedding_dimension=16)
    assert capfd.readouterr().out == "Initialized a QuorumVectorModel for Token Classification\n"
    assert model.model_dims() == [5000, 16, 3]
    ruled = new_ner(tags=("EMAIL", "FOOD"), input_dim=5000, embedding_dimension=16, rules=True)
    assert ruled.model_dims() == [5000, 16, 2]
    learned = new_ner(tags=("EMAIL", "FOOD"), input_dim=5000, embedding_dimension=16,
                      rules=True, ignore_rule_tags=False)
    assert learned.model_dims() == [5000, 16, 3]


def test_construction_refusals():
    with pytest.raises(ValueError, match="^Token classification models must have a single "
                                         "text input.$"):
        kesh.QuorumVectorModel(
            data_types={"a": types.text(), "b": types.text(),
                        "tags": types.token_tags(tags=["X"], default_tag="O")},
            target="tags")
    with pytest.raises(ValueError, match="^Expected parameter 'rules' to have type boolean.$"):
        new_ner(rules="yes")


def test_training_reaches_accuracy_and_tags_by_context(trained):
    model, test = trained
    history = model.evaluate(source(test), metrics=["categorical_accuracy"],
                             verbose=False)
    assert history["val_categorical_accuracy"][-1] >= 0.9
    tags = model.predict({"text": "we ate cheese today"})
    assert [token[0][0] for token in tags] == ["O", "O", "FOOD", "O"]
    assert all(len(token) == 1 for token in tags)
    batch = model.predict_batch([{"text": "we visited oslo"}, {"text": ""}])
    assert batch[0][2][0][0] == "CITY" and batch[1] == []
    with pytest.raises(ValueError, match="^Expected input to contain column 'text'.$"):
        model.predict_batch([{"text": "we"}, {"other": "x"}])


def test_offsets_are_utf8_bytes(trained):
    model, _ = trained
    found = model.predict({"text": "we ate  cheese today"}, return_offsets=True)
    assert [(d["BeginOffset"], d["EndOffset"], d["Type"]) for d in found] == [(8, 14, "FOOD")]
    assert list(found[0]) == ["BeginOffset", "EndOffset", "Score", "Type"]
    text = "w\u00e9 visited  oslo"
    found = model.predict({"text": text}, return_offsets=True)
    begin, end = found[0]["BeginOffset"], found[0]["EndOffset"]
    assert text.encode()[begin:end] == b"oslo" and (begin, end) == (13, 17)


def test_rules_decide_emails_with_offsets():
    # Every learned token is the default tag: only the rules find entities.
    model = new_ner(tags=("EMAIL",), input_dim=5000, embedding_dimension=16, rules=True)
    assert model.model_dims() == [5000, 16, 1]
    found = model.predict({"text": "mail john@x.com  now"}, return_offsets=True)
    assert [(d["BeginOffset"], d["EndOffset"], d["Type"]) for d in found] == [(5, 15, "EMAIL")]


def test_a_default_tag_other_than_o_is_reported_with_offsets():
    model = new_ner(tags=("FOOD",), default_tag="NONE", input_dim=5000, embedding_dimension=16)
    found = model.predict({"text": "the ."}, return_offsets=True)
    assert [(d["Type"], d["Score"]) for d in found] == [("NONE", 1.0), ("NONE", 1.0)]
    # A model of the default tag alone reports every token.
    only = new_ner(tags=(), default_tag="NONE", input_dim=5000, embedding_dimension=16)
    spread = only.predict({"text": "abcd  efghi"}, return_offsets=True)
    assert [(d["BeginOffset"], d["EndOffset"], d["Type"]) for d in spread] == [
        (0, 4, "NONE"), (6, 11, "NONE")]


def test_top_k_zero_keeps_one_candidate(trained):
    model, _ = trained
    assert all(len(t) == 1 for t in model.predict({"text": "we ate rice"}, top_k=0))
    assert all(len(t) == 2 for t in model.predict({"text": "we ate rice"}, top_k=5))


def test_save_load_and_pickle_tag_identically(trained, tmp_path):
    model, _ = trained
    samples = [{"text": "we ate plums later"}, {"text": "we visited lima twice"}]
    expected = model.predict_batch(samples)
    path = str(tmp_path / "ner.qvm")
    model.save(path)
    assert kesh.QuorumVectorModel.load(path).predict_batch(samples) == expected
    assert pickle.loads(pickle.dumps(model)).predict_batch(samples) == expected


def test_pretrained_ner_sizes_the_head_to_the_new_tags(trained):
    model, _ = trained
    transferred = kesh.QuorumVectorModel(
        data_types={"text": types.text(),
                    "tags": types.token_tags(tags=["FOOD", "CITY", "DRINK"], default_tag="O")},
        target="tags", pretrained_model=model, input_dim="ignored")
    assert transferred.model_dims() == [20000, 64, 4]
    classifier = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=2)},
        target="label", embedding_dimension=8)
    with pytest.raises(ValueError, match="^Only QVM NER models can be used as the base "
                                         "pretrained model for NER tasks.$"):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(),
                        "tags": types.token_tags(tags=["X"], default_tag="O")},
            target="tags", pretrained_model=classifier)
