import pytest

from _velmora import dataset, dataset_internal


@pytest.fixture
def vocab_file(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("un\n##aff\n##able\n!\nis\n")
    return str(path)


def test_wordpiece_example(vocab_file):
    tokenizer = dataset.WordpieceTokenizer(vocab_file)
    assert isinstance(tokenizer, dataset_internal.TextTokenizer)
    assert tokenizer.unk_id() == 5
    assert tokenizer.mask_id() == 6
    assert tokenizer.size() == 7
    assert tokenizer.tokenize("unaffable! is") == [0, 1, 2, 3, 4]
    assert tokenizer.tokenize(sequence="UNAFFABLE") == [0, 1, 2]
    assert tokenizer.decode([0, 1, 2, 3, 4]) == "unaffable ! is"
    assert tokenizer.id(token="is") == 4
    assert tokenizer.id("zebra") == 5
    with pytest.raises(ValueError, match=r"^Attempting to decode invalid token: 7\.$"):
        tokenizer.decode(piece_ids=[7])


def test_wordpiece_case_and_accents(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("Cafe\ncafe\n")
    cased = dataset.WordpieceTokenizer(str(path), lower_case=False)
    assert cased.tokenize("Café") == [0]
    assert dataset.WordpieceTokenizer(str(path)).tokenize("Café") == [1]


def test_wordpiece_decodes_characters_outside_the_basic_plane(tmp_path):
    path = tmp_path / "vocab.txt"
    path.write_text("😀\n##😀\n", encoding="utf-8")
    tokenizer = dataset.WordpieceTokenizer(str(path))
    ids = tokenizer.tokenize("😀😀")
    assert ids == [0, 1]
    assert tokenizer.decode(ids) == "😀😀"


def test_wordpiece_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        dataset.WordpieceTokenizer(str(tmp_path / "missing.txt"))


def test_tokenizer_and_encoder_constructors():
    assert isinstance(dataset.NaiveSplitTokenizer(delimiter=","), dataset_internal.TextTokenizer)
    assert isinstance(dataset.WordPunctTokenizer(), dataset_internal.TextTokenizer)
    assert isinstance(dataset.CharKGramTokenizer(k=3), dataset_internal.TextTokenizer)
    assert isinstance(dataset.NGramEncoder(n=2), dataset.TextEncoder)
    assert isinstance(dataset.PairGramEncoder(), dataset.TextEncoder)
    with pytest.raises(ValueError):
        dataset.NaiveSplitTokenizer(",,")
    with pytest.raises(TypeError):
        dataset_internal.TextTokenizer()
    with pytest.raises(TypeError):
        dataset.TextEncoder()
    with pytest.raises(TypeError):
        dataset.CharKGramTokenizer(-1)
