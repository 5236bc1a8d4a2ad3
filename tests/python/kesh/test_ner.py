import gc
import json
import pickle
import random

import pytest

from _velmora import dataset, kesh
from _velmora.data import transformations

NER = kesh.NER

THREE_TAGS = {"O": 0, "EMAIL": 1, "NAME": 2}
NAMES = ["alice", "bob", "carol", "dave", "erin", "frank"]
WORDS = ["called", "met", "yesterday", "with", "saw", "today", "lunch", "friend", "later"]


def tagged_sentences(seed, count=300):
    """Sentences of words (O), names (NAME) and e-mail addresses (EMAIL)."""
    rng = random.Random(seed)
    sentences = []
    for _ in range(count):
        tokens, tags = [], []
        for _ in range(rng.randint(3, 7)):
            r = rng.random()
            if r < 0.25:
                tokens.append(rng.choice(NAMES))
                tags.append("NAME")
            elif r < 0.4:
                tokens.append(rng.choice(NAMES) + "@mail.com")
                tags.append("EMAIL")
            else:
                tokens.append(rng.choice(WORDS))
                tags.append("O")
        sentences.append((tokens, tags))
    return sentences


def write_lines(path, sentences, tokens_column="source", tags_column="tags"):
    with open(path, "w") as out:
        for tokens, tags in sentences:
            out.write(json.dumps({tokens_column: tokens, tags_column: tags}) + "\n")
    return str(path)


def accuracy(ner, sentences):
    tags = ner.get_ner_tags([tokens for tokens, _ in sentences])
    pairs = [(got[0][0], gold) for sentence, (_, golds) in zip(tags, sentences)
             for got, gold in zip(sentence, golds)]
    return sum(got == gold for got, gold in pairs) / len(pairs)


@pytest.fixture
def small_model(native, tmp_path):
    """Writes a small NER model file of the given kind and returns its path."""

    def write(kind="qvm_ner", tag_to_label=None, name="small.model", **kwargs):
        path = str(tmp_path / name)
        native.save_small_ner(path, kind, tag_to_label or {"O": 0, "EMAIL": 1}, **kwargs)
        return path

    return write


def test_new_ner_is_a_full_size_qvm_model_with_the_default_tokenizers():
    ner = NER("source", "tags", {"O": 0, "EMAIL": 1})
    assert (ner.type(), ner.tokens_column(), ner.tags_column()) == ("qvm_ner", "source", "tags")
    # The default target-word tokenizers (words, character 4-grams) featurise.
    tags = ner.get_ner_tags([["mail", "john@x.com", "now"], []])
    assert [[len(token) for token in sentence] for sentence in tags] == [[1, 1, 1], []]
    assert {tag for tag, _ in sum(tags[0], [])} <= {"O", "EMAIL"}
    del ner
    gc.collect()


def test_training_reaches_high_accuracy_and_tags_shape(small_model, tmp_path, seeded):
    path = small_model(input_dim=8192, dim=64)
    ner = NER.from_pretrained(path, "source", "tags", THREE_TAGS)
    train = write_lines(tmp_path / "train.jsonl", tagged_sentences(1))
    val = write_lines(tmp_path / "val.jsonl", tagged_sentences(2))
    history = ner.train(dataset.FileDataSource(train), learning_rate=0.01, epochs=5,
                        batch_size=64, train_metrics=["categorical_accuracy"],
                        val_data=dataset.FileDataSource(val),
                        val_metrics=["categorical_accuracy"])
    assert len(history["train_categorical_accuracy"]) == 5
    assert len(history["val_categorical_accuracy"]) == 5
    assert accuracy(ner, tagged_sentences(2)) >= 0.9

    tags = ner.get_ner_tags([["met", "alice", "and", "bob@mail.com"], [], ["The", ","]])
    assert [len(sentence) for sentence in tags] == [4, 0, 2]
    assert all(len(token) == 1 for sentence in tags for token in sentence)
    assert [token[0][0] for token in tags[0]] == ["O", "NAME", "O", "EMAIL"]
    # Stop words and punctuation: the outside tag with score 1.
    assert tags[2] == [[("O", 1.0)], [("O", 1.0)]]
    two = ner.get_ner_tags([["alice"]], top_k=2)[0][0]
    assert len(two) == 2 and two[0][1] >= two[1][1]


def test_save_load_and_pickle_tag_identically(small_model, tmp_path):
    sentences = [["met", "alice", "and", "bob@mail.com"], ["erin", "called"]]
    for kind in ("qvm_ner", "kesh_ner"):
        ner = NER.load(small_model(kind, THREE_TAGS))
        tokens = sentences if kind == "qvm_ner" else [["1 2", "3"], ["4"]]
        path = str(tmp_path / (kind + ".saved"))
        ner.save(path)
        state = ner.__getstate__()
        with open(path, "rb") as saved:
            assert saved.read() == state
        for copy in (NER.load(path), pickle.loads(pickle.dumps(ner))):
            assert (copy.type(), copy.tokens_column(), copy.tags_column()) == (
                kind, "source", "tags")
            assert copy.get_ner_tags(tokens, top_k=2) == ner.get_ner_tags(tokens, top_k=2)


def test_from_pretrained_keeps_the_kind_and_sizes_the_head(small_model):
    four = {"O": 0, "NAME": 1, "PHONE": 2, "EMAIL": 3}
    config = transformations.NerFeatureConfig(True, True, True, True, True, True, True)
    for kind, tokens in (("qvm_ner", [["call", "alice"]]), ("kesh_ner", [["1", "2 3"]])):
        ner = NER.from_pretrained(small_model(kind), "text", "labels", four, feature_config=config)
        assert (ner.type(), ner.tokens_column(), ner.tags_column()) == (kind, "text", "labels")
        # Four outputs: three candidates can be ranked, four cannot.
        tags = ner.get_ner_tags(tokens, top_k=3)
        assert all({tag for tag, _ in token} <= set(four) and len(token) == 3
                   for token in tags[0])
        with pytest.raises(ValueError, match="smaller than the number of labels \\(4\\)"):
            ner.get_ner_tags(tokens, top_k=4)


def test_two_models_in_one_process_and_transfer_from_the_second(small_model):
    first = NER.load(small_model(name="first.model"))
    second_path = small_model(name="second.model", tag_to_label={"O": 0, "NAME": 1, "X": 2})
    transferred = NER.from_pretrained(second_path, "source", "tags", THREE_TAGS)
    again = NER.from_pretrained(second_path, "source", "tags", {"O": 0, "EMAIL": 1})
    assert transferred.type() == again.type() == first.type() == "qvm_ner"
    assert len(transferred.get_ner_tags([["alice"]], top_k=2)[0][0]) == 2


def test_errors(small_model, tmp_path):
    ner = NER.load(small_model())
    missing = str(tmp_path / "absent.model")
    with pytest.raises(RuntimeError, match="Unable to open input file '" + missing + "'"):
        NER.load(missing)
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        NER.from_pretrained(missing, "a", "b", {"O": 0, "X": 1})
    no_dir = str(tmp_path / "no" / "model")
    with pytest.raises(RuntimeError, match="Unable to open output file '" + no_dir + "'"):
        ner.save(no_dir)
    assert not (tmp_path / "no").exists()
    with pytest.raises(TypeError):
        ner.save(filename=str(tmp_path / "x"))
    with pytest.raises(TypeError):
        ner.get_ner_tags([["a"]], top_k=-1)
    with pytest.raises(TypeError):
        NER.from_pretrained(small_model(), "a", "b", {"O": -1})
    with pytest.raises(ValueError, match="at least 1"):
        ner.get_ner_tags([["a"]], top_k=0)
    for state in (ner.__getstate__()[:-40], b"not a model"):
        with pytest.raises((RuntimeError, ValueError)):
            NER.__new__(NER).__setstate__(state)
    empty = NER.__new__(NER)
    with pytest.raises(RuntimeError, match="never initialised"):
        empty.type()
