import pickle
import struct

import pytest

from _velmora import data
from _velmora.data import columns, transformations as T
from _velmora.dataset import WordpieceTokenizer

DEFAULT_STATE = struct.pack('<QQBQBIBBIBffffQQQQ', 5, 40, 1, 5, 1, 7, 1, 1, 3, 1,
                            0, 0, 0, 0, 0, 0, 0, 0)


def unpickled(state):
    config = T.VariableLengthConfig.__new__(T.VariableLengthConfig)
    config.__setstate__(state)
    return config


def test_variable_length_config_state():
    config = T.VariableLengthConfig()
    assert len(DEFAULT_STATE) == 85
    assert config.__getstate__() == DEFAULT_STATE
    again = pickle.loads(pickle.dumps(config))
    assert again.__getstate__() == DEFAULT_STATE
    # Settings other than the defaults arrive only by unpickling.
    custom = struct.pack('<QQBIQBQIBBIBIffffQQQQ', 2, 9, 0, 4, 3, 0, 8, 11, 0, 0, 5, 0, 2,
                         0.25, 0.5, 0.125, 1.0, 1, 2, 3, 4)
    assert len(custom) == 101
    assert unpickled(custom).__getstate__() == custom
    with pytest.raises(TypeError):
        T.VariableLengthConfig(covering_min_length=3)


@pytest.mark.parametrize("state, error", [
    (DEFAULT_STATE[:84], RuntimeError),
    (struct.pack('<Q', 0) + DEFAULT_STATE[8:], ValueError),
    (DEFAULT_STATE[:16] + b'\x02' + DEFAULT_STATE[17:], ValueError),
])
def test_variable_length_config_refuses_bad_states(state, error):
    config = T.VariableLengthConfig.__new__(T.VariableLengthConfig)
    with pytest.raises(error):
        config.__setstate__(state)
    # A failed unpickling leaves an object that refuses to be used.
    with pytest.raises(RuntimeError, match="never initialised"):
        config.__getstate__()


def test_zero_covering_length_is_named():
    with pytest.raises(ValueError,
                       match="Invalid parameter: covering_min_length must be greater than 0."):
        unpickled(struct.pack('<Q', 0) + DEFAULT_STATE[8:])


def test_ner_feature_config_takes_seven_flags():
    assert T.NerFeatureConfig(True, False, True, False, True, False, True) is not None
    with pytest.raises(TypeError):
        T.NerFeatureConfig(True, True)


def test_learned_tag_defaults_keep_tags():
    tag = T.NERLearnedTag("X")
    tags = [[("X", 0.75), ("O", 0.25)], [("O", 1.0)], [("X", 0.5)]]
    tokens = ["12", "b", "c"]
    assert tag.process_tags(tags, tokens) == tags
    with pytest.raises(ValueError, match="Size of tags and tokens should be the same."):
        tag.process_tags(tags, tokens[:2])
    assert tags == [[("X", 0.75), ("O", 0.25)], [("O", 1.0)], [("X", 0.5)]]


@pytest.mark.parametrize("supported_type, expected", [
    ("int", ["X", "O"]),
    ("alpha", ["O", "X"]),
    ("Int", ["X", "X"]),
    ("", ["X", "X"]),
])
def test_learned_tag_type_checks(supported_type, expected):
    tag = T.NERLearnedTag("X", supported_type)
    result = tag.process_tags([[("X", 0.9)], [("X", 0.9)]], ["123", "abc"])
    assert [row[0][0] for row in result] == expected


def test_learned_tag_arguments():
    tag = T.NERLearnedTag("X", "all", 2, {"-"}, {3}, r"\w+ \w+")
    tags = [[("X", 0.9)], [("X", 0.9)], [("O", 1.0)], [("X", 0.9)]]
    result = tag.process_tags(tags, ["ab", "cd", "e", "fg"])
    assert [row[0][0] for row in result] == ["X", "X", "O", "O"]
    with pytest.raises((TypeError, ValueError)):
        T.NERLearnedTag("X", special_characters={"ab"})
    with pytest.raises(ValueError, match="Invalid validation pattern"):
        T.NERLearnedTag("X", validation_pattern="(")


def test_ner_token_from_string_array():
    tokens = T.NerTokenFromStringArray("source", "token", "next", "previous", None, None)
    assert isinstance(tokens, T.Transformation)
    column_map = data.ColumnMap({"source": columns.StringArrayColumn([["a", "b"]])})
    result = tokens(column_map)
    assert result["token"].data() == ["a", "b"]
    assert result["next"].data() == ["b", "198"]
    labelled = T.NerTokenFromStringArray("source", "token", "next", "previous", "tags",
                                         {"O": 0, "NAME": 1})
    tagged = labelled(data.ColumnMap({"source": columns.StringArrayColumn([["a", "b"]]),
                                      "tags": columns.StringArrayColumn([["NAME", "O"]])}))
    assert tagged["tags"].data() == [1, 0]
    with pytest.raises(RuntimeError, match="Invalid transformation type "
                                           "'ner_token_from_string_array' in fromArchive."):
        T.deserialize(tokens.serialize())
    with pytest.raises(TypeError):
        T.NerTokenFromStringArray("source", "token", "next", "previous")


VOCAB = "[UNK]\n[MASK]\napple\nbanana\ncherry\n##ing\n42\nan\n.\ndate\n"


@pytest.fixture
def splade_files(tmp_path, native):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text(VOCAB)
    model = tmp_path / "model.bin"
    native.make_expansion_model(10).save(str(model), save_metadata=False)
    return str(model), str(vocab)


def expand(augmentation, *texts):
    result = augmentation(data.ColumnMap({"text": columns.StringColumn(list(texts))}))
    assert result["text"].data() == list(texts)
    return result["out"].data()


def test_splade_from_a_model(native, splade_files):
    _, vocab = splade_files
    model = native.make_expansion_model(10)
    tokenizer = WordpieceTokenizer(vocab)
    with pytest.raises(ValueError,
                       match="Must specified exactly one of n_augmented_tokens and "
                             "augmentation_frac."):
        T.SpladeAugmentation("text", "out", model, tokenizer, augmentation_frac=0.5)
    half = T.SpladeAugmentation("text", "out", model, tokenizer, n_augmented_tokens=None,
                                augmentation_frac=0.5, filter_tokens=False)
    # 7 tokens get 3, 1 token none; weakest first.
    assert expand(half, "apple banana cherry date apple banana cherry", "apple") == \
        ["apple banana cherry", ""]
    fixed = T.SpladeAugmentation("text", "out", model, tokenizer, 5)
    assert expand(fixed, "apple banana") == ["date apple banana"]
    with pytest.raises(RuntimeError, match="toArchive is not supported for SpladeAugmentation."):
        fixed.serialize()

    with pytest.raises(ValueError, match="SpladeAugmentation model must have 1 input and output."):
        T.SpladeAugmentation("text", "out", native.make_expansion_model(10, 2), tokenizer)
    with pytest.raises(ValueError, match="SpladeAugmentation model input and output dim should "
                                         "match tokenizer vocab size."):
        T.SpladeAugmentation("text", "out", native.make_expansion_model(11), tokenizer)


def test_splade_config(splade_files):
    model, vocab = splade_files
    both = T.SpladeConfig(model, vocab, augmentation_frac=0.5)
    with pytest.raises(ValueError, match="Must specified exactly one of n_augmented_tokens"):
        T.SpladeAugmentation("text", "out", both)

    config = T.SpladeConfig(model, vocab, n_augmented_tokens=None, augmentation_frac=0.5,
                            filter_tokens=False, batch_size=3, strong_sample_override=None)
    again = pickle.loads(pickle.dumps(config))
    assert again.__getstate__() == config.__getstate__()
    augmentation = T.SpladeAugmentation("text", "out", again)
    # Half the token count; filter_tokens False came back, so "." stays.
    assert expand(augmentation, "apple", "", "apple banana cherry date", "apple " * 6) == \
        ["", "", "cherry date", ". date apple"]
    wide = T.SpladeAugmentation("text", "out", T.SpladeConfig(model, vocab, 3,
                                                               filter_tokens=False))
    assert expand(wide, "") == ["an . date"]

    with pytest.raises(RuntimeError, match="Unable to open input file"):
        T.SpladeConfig(model + ".missing", vocab)
