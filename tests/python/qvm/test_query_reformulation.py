import os
import random
import struct

import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types

WORDS = ["apple", "banana", "cherry", "engine", "wheel", "violin", "piano", "river",
         "mountain", "forest", "ocean", "desert", "lantern", "pebble", "harbor"]


def phrases_and_typos(count=20, seed=3):
    rng = random.Random(seed)
    phrases = []
    while len(phrases) < count:
        phrase = " ".join(rng.sample(WORDS, 3))
        if phrase not in phrases:
            phrases.append(phrase)
    typos = []
    for phrase in phrases:
        i = rng.randrange(len(phrase))
        typos.append(phrase[:i] + phrase[i + 1:])
    return phrases, typos


@pytest.fixture(scope="module")
def train_csv(tmp_path_factory):
    phrases, typos = phrases_and_typos()
    path = tmp_path_factory.mktemp("query_reformulation") / "train.csv"
    with open(path, "w") as f:
        f.write("source,target\n")
        for typo, phrase in zip(typos, phrases):
            f.write(f"{typo},{phrase}\n")
    return str(path), phrases


def new_model(**options):
    return kesh.QuorumVectorModel(
        data_types={"source": types.text(), "target": types.text()}, target="target",
        dataset_size="small", **options)


def trained(train_csv, spell):
    path, _ = train_csv
    model = new_model(use_spell_checker=spell)
    assert model.train(source(path), learning_rate=0.1, epochs=1, options=quiet()) is None
    return model


def test_a_text_target_builds_the_query_reformulation_model(capfd):
    new_model()
    assert capfd.readouterr().out == "Initialized a QuorumVectorModel for Query Reformulation\n"


@pytest.mark.parametrize("options,message", [
    ({"dataset_size": "huge"},
     "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'."),
    ({"n_grams": [3, 0]}, "n_grams argument must contain only positive integers."),
    ({"n_grams": 3}, "Expected parameter 'n_grams' to have type List[int]."),
    ({"use_spell_checker": "yes"},
     "Expected parameter 'use_spell_checker' to have type boolean."),
])
def test_option_messages(options, message):
    arguments = {"dataset_size": "small", **options}
    with pytest.raises(ValueError) as error:
        kesh.QuorumVectorModel(data_types={"target": types.text()}, target="target", **arguments)
    assert str(error.value) == message


def test_column_messages():
    with pytest.raises(ValueError, match="^Only either target or source/target columns"):
        kesh.QuorumVectorModel(
            data_types={"a": types.text(), "b": types.text(), "target": types.text()},
            target="target")
    with pytest.raises(ValueError, match=r"^Non target column should be kesh\.types\.text\(\)"):
        kesh.QuorumVectorModel(
            data_types={"n": types.numerical(range=(0, 1)), "target": types.text()},
            target="target")


@pytest.mark.parametrize("spell", [False, True])
def test_every_trained_phrase_is_its_own_best_match(train_csv, spell):
    path, phrases = train_csv
    model = trained(train_csv, spell)
    found, scores = model.predict_batch([{"phrase": p} for p in phrases], top_k=1)
    assert [row[0] for row in found] == phrases
    assert all(len(row) == 1 and row[0] > 0 for row in scores)
    assert model.evaluate(source(path), top_k=1, verbose=False) == {"val_recall": [1.0]}

    one = model.predict({"phrase": phrases[0]}, top_k=2)
    assert isinstance(one, tuple) and len(one[0]) == 1 and one[0][0][0] == phrases[0]


def test_top_k_is_required(train_csv):
    path, _ = train_csv
    model = new_model()
    message = "top_k is a required argument for query reformulation."
    with pytest.raises(ValueError, match=message):
        model.predict({"phrase": "x"})
    with pytest.raises(ValueError, match=message):
        model.evaluate(source(path), verbose=False)


@pytest.mark.parametrize("spell", [False, True])
def test_saved_models_answer_identically(train_csv, tmp_path, spell):
    _, phrases = train_csv
    model = trained(train_csv, spell)
    queries = [{"phrase": p[1:]} for p in phrases]
    model.save(str(tmp_path / "model.bin"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "model.bin"))
    assert loaded.predict_batch(queries, top_k=3) == model.predict_batch(queries, top_k=3)


@pytest.fixture
def threads():
    """Sets the thread count for one test and restores the default after it."""
    yield _velmora.set_global_num_threads
    _velmora.set_global_num_threads(os.cpu_count())


def case_pairs(count):
    """`count` distinct random phrases, each in lower case and in capitals."""
    rng = random.Random(17)
    phrases = set()
    while len(phrases) < count:
        phrases.add(" ".join("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(6))
                             for _ in range(2)))
    return [(phrase, phrase.upper()) for phrase in sorted(phrases)]


def case_pairs_csv(path, pairs, with_source):
    """The pairs in blocks of 500: the block's lower-case phrases, then their
    capitals, so that the two of a pair are featurised in one batch but by
    different threads. Both lower-case alike and score the same for either
    query, so the later id comes first among them: the capitals' when ids
    follow the rows."""
    with open(path, "w") as f:
        f.write("source,target\n" if with_source else "target\n")
        for start in range(0, len(pairs), 500):
            block = pairs[start:start + 500]
            for phrase in [lower for lower, _ in block] + [upper for _, upper in block]:
                f.write(f"{phrase},{phrase}\n" if with_source else f"{phrase}\n")
    return [{"phrase": lower} for lower, _ in pairs]


def expected_pairs(pairs):
    return [[upper, lower] for lower, upper in pairs]


@pytest.mark.parametrize("num_threads", [1, 8])
def test_phrase_ids_follow_the_rows_on_any_thread_count(tmp_path, threads, num_threads):
    threads(num_threads)
    path = str(tmp_path / "pairs.csv")
    pairs = case_pairs(3000)
    queries = case_pairs_csv(path, pairs, with_source=False)
    for _ in range(3):
        model = new_model()
        model.train(source(path), learning_rate=0.1, epochs=1, options=quiet())
        assert model.predict_batch(queries, top_k=2)[0] == expected_pairs(pairs)

    # The five-row file of the fault report.
    small = tmp_path / "small.csv"
    small.write_text("target\nsolo phrase here\ndouble phrase there\ndouble phrase there\n"
                     "mixed case\nMixed Case\n")
    for _ in range(5):
        model = new_model()
        model.train(source(str(small)), learning_rate=0.1, epochs=1, options=quiet())
        assert model.predict({"phrase": "mixed case"}, top_k=2)[0] == [["Mixed Case", "mixed case"]]


@pytest.mark.parametrize("num_threads", [1, 8])
def test_evaluation_numbers_new_phrases_in_row_order(tmp_path, threads, num_threads):
    # Evaluation meets the phrases first and numbers them; training on the
    # same file then keeps those ids.
    threads(num_threads)
    path = str(tmp_path / "pairs.csv")
    pairs = case_pairs(3000)
    queries = case_pairs_csv(path, pairs, with_source=True)
    for _ in range(2):
        model = new_model()
        assert model.evaluate(source(path), top_k=1, verbose=False) == {"val_recall": [0.0]}
        model.train(source(path), learning_rate=0.1, epochs=1, options=quiet())
        assert model.predict_batch(queries, top_k=2)[0] == expected_pairs(pairs)


# The featurizer reading "phrase" as character 3-grams and the vocabulary
# {"apple pie": 0, "cherry tart": 1}, in their own old byte forms (type names 3
# to 6 and pointers 3 to 8 of the file).
FEATURIZER_AND_VOCABULARY = bytes.fromhex(
    "0000004003000080002c01010000000001000000000000000100000000000000030000801b0000000000"
    "000076656c6d6f72613a3a646174617365743a3a54657874426c6f636b0400008001000600000000000000"
    "7068726173650104000080240000000000000076656c6d6f72613a3a646174617365743a3a436861724b"
    "4772616d546f6b656e697a65720500008003000000050000801e0000000000000076656c6d6f72613a3a64"
    "6174617365743a3a4e4772616d456e636f6465720600008001000000ffffffff0000000000ffffffff00ff"
    "ffffff06000080220000000000000076656c6d6f72613a3a646174617365743a3a4e6f4f704175676d656e"
    "746174696f6e0700008008000080020000000000000009000000000000006170706c652070696500000000"
    "0b00000000000000636865727279207461727401000000020000000000000009000000000000006170706c"
    "65207069650b0000000000000063686572727920746172740200000001")


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def string(text):
    data = text.encode()
    return u64(len(data)) + data


def old_file():
    """A model file of the previous format: a query-reformulation backend whose
    index holds label 0 in every bucket, without a spell checker."""
    out = u32(2) + string("0.9.0+old")
    out += u32(0x80000001) + string("velmora::automl::qvm::QVMQueryReformulation") + b"\x01"
    # The index: MinHash of 2 tables x 1 hash, range 4.
    out += b"\x01" + u32(0x80000002) + string("velmora::hashing::MinHash") + u32(0x80000001)
    out += u32(2) + u32(4) + u32(1) + u32(2) + u64(2)
    for h in range(2):
        out += u32(100 + h) + b"".join(
            u64((w * 0x9E3779B97F4A7C15 + h) % (1 << 64)) for w in range(2048))
    buckets = u64(8) + (u64(1) + u32(0)) * 8
    out += u32(0x40000000) + u32(0x80000002) + u32(2) + u64(4)
    out += buckets + b"\x01" + buckets + u64(8) + u32(1) * 8 + u64(1) + u32(7)
    out += u64(16)
    out += FEATURIZER_AND_VOCABULARY
    # No source column, the target, ';', n-grams [3], no spell checker.
    out += b"\x01" + string("right") + b";" + u64(1) + u32(3) + b"\x00"
    return out


def test_an_old_file_loads(tmp_path):
    path = tmp_path / "old.bin"
    path.write_bytes(old_file())
    model = kesh.QuorumVectorModel.load(str(path))
    assert model.predict({"phrase": "apple p"}, top_k=1) == ([["apple pie"]], [[1.0]])
    # Saved again, it is read back in the current format.
    model.save(str(tmp_path / "new.bin"))
    again = kesh.QuorumVectorModel.load(str(tmp_path / "new.bin"))
    assert again.predict({"phrase": "apple p"}, top_k=1) == ([["apple pie"]], [[1.0]])

    truncated = tmp_path / "truncated.bin"
    truncated.write_bytes(old_file()[:-1])
    with pytest.raises(Exception):
        kesh.QuorumVectorModel.load(str(truncated))


def recipe_files(folder):
    """The training file of the query-reformulation recipe
    (docs/query-reformulation.md), and an evaluation file whose queries have
    eight letters of their phrase replaced: hard enough that the right phrase
    is often not the first suggestion."""
    rng = random.Random(0)
    words = ["apple", "banana", "cherry", "grape", "lemon", "mango", "peach", "plum"]
    phrases = sorted({" ".join(rng.sample(words, 3)) for _ in range(40)})
    train = folder / "phrases.csv"
    with open(train, "w") as f:
        f.write("source,target\n")
        for phrase in phrases:
            f.write(f"{phrase.replace('a', '', 1)},{phrase}\n")
    rng = random.Random(5)
    queries = folder / "queries.csv"
    with open(queries, "w") as f:
        f.write("source,target\n")
        for phrase in phrases:
            letters = list(phrase)
            for _ in range(8):
                letters[rng.randrange(len(letters))] = rng.choice("qxyz")
            f.write(f"{''.join(letters)},{phrase}\n")
    return train, queries, phrases


def read_pairs(path):
    with open(path) as f:
        next(f)
        return [line.rstrip("\n").split(",") for line in f]


@pytest.mark.parametrize("spell", [False, True])
def test_a_suggestion_list_names_each_phrase_once(tmp_path, spell):
    train, queries, phrases = recipe_files(tmp_path)
    _velmora.set_seed(7)
    model = new_model(use_spell_checker=spell)
    model.train(source(train), learning_rate=0.1, epochs=1, options=quiet())
    pairs = read_pairs(queries)
    # The recipe's query (its first phrase missing an "e"), each phrase as
    # trained (which needs no correction, so with spelling it is its own
    # candidate twice) and the evaluation file's queries.
    asked = ([{"phrase": phrases[0].replace("e", "", 1)}] + [{"phrase": p} for p in phrases]
             + [{"phrase": query} for query, _ in pairs])
    # Every phrase the candidates find, best first: each once.
    everything, _ = model.predict_batch(asked, top_k=len(phrases))
    for row in everything:
        assert len(set(row)) == len(row), row
    assert any(len(row) > 3 for row in everything)

    hits = {}
    for k in (2, 3):
        found, scores = model.predict_batch(asked, top_k=k)
        # The k best distinct phrases: the repeats of a phrase leave their
        # places to the next phrases, so a shorter list is a prefix of a
        # longer one and holds k phrases wherever k were found.
        assert found == [row[:k] for row in everything]
        for row_scores in scores:
            assert row_scores == sorted(row_scores, reverse=True)
        assert found[0][0] == phrases[0]
        assert model.predict(asked[0], top_k=k) == ([found[0]], [scores[0]])
        # Evaluation counts a query found when its phrase is among those k.
        suggested = found[1 + len(phrases):]
        hits[k] = sum(target in row for (_, target), row in zip(pairs, suggested))
        recall = model.evaluate(source(queries), top_k=k, verbose=False)["val_recall"][0]
        assert round(recall * len(pairs)) == hits[k]
    assert hits[3] >= hits[2] > 0
