import os
import random
import sys
import threading

import pytest

import _velmora
from _velmora import data, kesh

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from mach_introduce_eval import assignment  # noqa: E402

ID_DIM = 2**32 - 1


def make_docs(count, seed):
    rng = random.Random(seed)
    return [" ".join(f"w{rng.randrange(2000)}" for _ in range(12)) for _ in range(count)]


def small_config(buckets=100, hashes=4):
    return (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(64)
            .text_feature_dim(20000).n_buckets(n_bukcets=buckets).n_hashes(hashes))


def write_csv(path, docs, ids=None):
    ids = ids if ids is not None else list(range(len(docs)))
    with open(path, "w") as out:
        out.write("text,id\n")
        for doc, doc_id in zip(docs, ids):
            out.write(f"{doc},{doc_id}\n")
    return str(path)


class Batches(data.ColumnMapIterator):
    def __init__(self, maps):
        super().__init__()
        self.maps = maps
        self.at = 0

    def next(self):
        if self.at == len(self.maps):
            return None
        self.at += 1
        return self.maps[self.at - 1]

    def restart(self):
        self.at = 0

    def resource_name(self):
        return "batches"


def documents(texts, ids, text_column="doc"):
    return data.ColumnMap({text_column: data.columns.StringColumn(texts),
                           "id": data.columns.TokenColumn(ids, dim=ID_DIM)})


@pytest.fixture(scope="module")
def corpus():
    return make_docs(50, 11)


@pytest.fixture
def trained(tmp_path, corpus):
    _velmora.set_seed(5)
    retriever = small_config().build()
    history = retriever.train(write_csv(tmp_path / "train.csv", corpus), 0.01, 10,
                              metrics=["precision@1"], verbose=False)
    return retriever, history, str(tmp_path / "train.csv")


# --- MachConfig ---------------------------------------------------------------

def test_setters_change_the_config_and_return_copies():
    a = kesh.MachConfig()
    b = a.text_col("text")
    assert b is not a
    c = b.id_col("id")
    # a carries the text column too, but not the id column set on b.
    with pytest.raises(ValueError, match="^Must set the id column of the MachConfig"):
        a.build()
    a.id_col("id").tokenizer("words").n_buckets(n_bukcets=100).emb_dim(8).build()
    c.n_buckets(n_bukcets=100).emb_dim(8).build()
    with pytest.raises(TypeError):
        kesh.MachConfig().n_buckets(n_buckets=100)
    kesh.MachConfig().num_buckets_to_eval(n_buckets_to_eval=5)
    assert not hasattr(kesh.MachConfig(), "n_buckets_to_eval")
    kesh.MachConfig().emb_bias().output_bias().lowercase()
    kesh.MachConfig().mach_memory_params(max_memory_ids=5, max_memory_samples_per_id=2)
    kesh.MachConfig().freeze_hash_tables_epoch(epoch=2).index_seed(seed=3)
    kesh.MachConfig().mach_sampling_threshold(threshold=0.5).contextual_encoding(encoding="none")
    with pytest.raises(TypeError):
        kesh.MachConfig().index_seed(-1)


@pytest.mark.parametrize("setter", ["text_feature_dim", "emb_dim", "n_buckets", "n_hashes",
                                    "num_buckets_to_eval"])
def test_sizes_are_refused_where_they_are_set(setter):
    # 0 would make a retriever whose training fails without naming anything
    # (an embedding width of 0), and a value past 32 bits would become another
    # (2**32 + 16 buckets would be 16). Negative values and values past 64
    # bits get the same words, not an argument-type error.
    config = small_config()
    for value in (0, 2**32, 2**32 + 16, -1, 2**64, -(2**70)):
        with pytest.raises(ValueError) as raised:
            getattr(config, setter)(value)
        assert str(raised.value) == (f"Invalid value {value} for MachConfig.{setter}: it accepts "
                                     "an integer from 1 to 4294967295.")
    # The refused value left the configuration as it was.
    config.build()
    for value in (1, 2**32 - 1):
        getattr(kesh.MachConfig(), setter)(value)


def test_build_messages_come_in_order():
    with pytest.raises(ValueError, match=r"^Must set the id column of the MachConfig before calling "
                       r"build\. This can be done by calling the `id_col\('column name'\)` method "
                       r"on the MachConfig\.$"):
        kesh.MachConfig().build()
    with pytest.raises(ValueError, match='^Invalid output_act_func "tanh". Choose one of "softmax" '
                       'or "sigmoid".$'):
        kesh.MachConfig().id_col("id").n_buckets(n_bukcets=100).emb_dim(8).output_activation(
            "tanh").build()
    with pytest.raises(ValueError, match="^Must set the text column of the MachConfig"):
        kesh.MachConfig().id_col("id").n_buckets(n_bukcets=100).emb_dim(8).build()
    small_config().output_activation("SoftMax").build()
    small_config().output_activation("sigmoid").build()


def test_retrievers_come_only_from_build_and_load():
    with pytest.raises(TypeError):
        kesh.MachRetriever()
    empty = kesh.MachRetriever.__new__(kesh.MachRetriever)
    with pytest.raises(RuntimeError, match="never initialised"):
        empty.search("query", 1)
    with pytest.raises(RuntimeError, match="never initialised"):
        kesh.MachConfig.__new__(kesh.MachConfig).build()


# --- training and evaluation --------------------------------------------------

def test_train_evaluate_and_metric_names(trained, tmp_path):
    retriever, history, path = trained
    assert set(history) == {"train_precision@1", "epoch_times"}
    assert len(history["train_precision@1"]) == 10
    # evaluate reads no batch size: the keyword is warned about, not read.
    with pytest.warns(UserWarning, match="evaluate got unknown .*'batch_size'"):
        evaluated = retriever.evaluate(path, ["precision@1"], verbose=False,
                                       batch_size="ignored")
    assert evaluated["val_precision@1"][0] >= 0.9

    fresh = small_config().build()
    with pytest.raises(ValueError, match=r"^Invalid metric 'Precision@1'\. Please use precision@k, "
                       r"recall@k, or loss\.$"):
        fresh.train(path, 0.01, 10, metrics=["Precision@1"], verbose=False)
    assert fresh.index.num_entities() == 0
    with pytest.raises(ValueError, match=r"^Invalid entity in index: \d+\.$"):
        fresh.evaluate(path, ["loss"], verbose=False)


def test_keyword_arguments(tmp_path, corpus):
    path = write_csv(tmp_path / "train.csv", corpus[:5])
    retriever = small_config().build()
    # An unknown key is warned about and not read.
    with pytest.warns(UserWarning, match="'batchsize'"):
        retriever.train(path, 0.01, 1, batchsize=10, verbose=False)
    # The delimiter is read before the file is opened.
    with pytest.raises(ValueError, match="^Expected a character"):
        retriever.train(str(tmp_path / "missing.csv"), 0.01, 1, delimiter=",;")
    with pytest.raises(RuntimeError, match="^Unable to open input file"):
        retriever.train(str(tmp_path / "missing.csv"), 0.01, 1)
    with pytest.raises(RuntimeError, match="^Unable to cast"):
        retriever.train(path, 0.01, 1, batch_size="ten")
    for key in ("variable_length", "splade_config"):
        with pytest.raises(TypeError):
            retriever.coldstart(path, ["text"], [], 0.01, 1, verbose=False, **{key: None})
    retriever.coldstart(path, ["text"], [], 0.01, 1, verbose=False,
                        variable_length=data.transformations.VariableLengthConfig(),
                        max_in_memory_batches=None)

    # Several ids in one cell, split at the label delimiter; another column
    # delimiter.
    multi = tmp_path / "multi.csv"
    multi.write_text("text;id\nw1 w2 w3;4|17\nw4 w5;256\n")
    retriever = small_config().build()
    retriever.train(str(multi), 0.01, 1, delimiter=";", label_delimiter="|", verbose=False)
    assert retriever.index.num_entities() == 3


@pytest.mark.python_runs_inside
def test_training_from_an_iterator_and_callbacks(corpus):
    retriever = small_config().build()
    calls = []

    class Count(kesh.train.callbacks.Callback):
        def on_epoch_end(self):
            calls.append(1)

    texts = data.ColumnMap({"text": data.columns.StringColumn(corpus[:10]),
                            "id": data.columns.TokenColumn(list(range(10)), dim=ID_DIM)})
    history = retriever.train(Batches([texts]), 0.01, 2, ["loss"], [Count()], verbose=False)
    assert len(history["train_loss"]) == 2
    assert len(calls) == 2


# --- queries and files ----------------------------------------------------------

def test_search_rank_save_and_load(trained, tmp_path, corpus):
    retriever, _, _ = trained
    single = retriever.search(corpus[7], 3)
    assert single[0][0] == 7
    assert isinstance(single[0], tuple) and isinstance(single[0][1], float)
    assert retriever.search([corpus[7]], 3) == [single]
    assert retriever.search(corpus[7], 3, sparse_inference=True)[0][0] == 7
    queries = data.ColumnMap({"text": data.columns.StringColumn([corpus[1], corpus[2]])})
    assert [row[0][0] for row in retriever.search(queries, 1)] == [1, 2]

    with pytest.raises(ValueError, match="^Number of queries must match number of candidate sets.$"):
        retriever.rank([corpus[1], corpus[2], corpus[3]], [{1}, {2}], 5)
    ranked = retriever.rank(queries, [{1, 2, 3}, set()], None)
    assert len(ranked[0]) == 3 and ranked[0][0][0] == 1 and ranked[1] == []
    assert retriever.rank(corpus[1], {1, 2}, 1)[0][0] == 1
    with pytest.raises(TypeError):
        retriever.rank(corpus[1], {1, 2}, None)

    path = str(tmp_path / "mach.bin")
    retriever.save(path)
    loaded = kesh.MachRetriever.load(path)
    probe = [corpus[0], corpus[9], "w1 w2 w3"]
    assert loaded.search(probe, 5) == retriever.search(probe, 5)
    assert loaded.index.num_entities() == 50


def test_ensembles(trained, corpus):
    retriever, _, _ = trained
    results = kesh.MachRetriever.ensemble_search([retriever], [corpus[4], corpus[5]], 3)
    assert [row[0][0] for row in results] == [4, 5]
    ranked = kesh.MachRetriever.ensemble_rank([retriever, retriever], [corpus[4]], [{4, 5}], 2)
    assert ranked[0][0][0] == 4
    with pytest.raises(ValueError, match="^Invalid entity in index: 999.$"):
        kesh.MachRetriever.ensemble_rank([retriever], [corpus[4]], [{999}], 2)


def query_map(queries):
    return data.ColumnMap({"text": data.columns.StringColumn(queries)})


# Every query entry point, as (retriever, list of queries) -> one answer per
# query; the candidates are the first ten ids.
CANDIDATES = set(range(10))
QUERY_ENTRY_POINTS = {
    "search str": lambda r, qs: [r.search(q, 5) for q in qs],
    "search list": lambda r, qs: r.search(qs, 5),
    "search ColumnMap": lambda r, qs: r.search(query_map(qs), 5),
    "search sparse": lambda r, qs: r.search(qs, 5, sparse_inference=True),
    "rank str": lambda r, qs: [r.rank(q, CANDIDATES, 5) for q in qs],
    "rank list": lambda r, qs: r.rank(qs, [CANDIDATES] * len(qs), 5),
    "rank ColumnMap": lambda r, qs: r.rank(query_map(qs), [CANDIDATES] * len(qs), None),
    "ensemble_search": lambda r, qs: kesh.MachRetriever.ensemble_search([r, r], qs, 5),
    "ensemble_rank": lambda r, qs: kesh.MachRetriever.ensemble_rank([r], qs,
                                                                     [CANDIDATES] * len(qs), 5),
}
# Blank is white space by Unicode's White_Space property, ASCII's and
# beyond; zero-width characters and the ASCII separators U+001C-U+001F are
# text.
BLANK_QUERIES = ["", " ", "    ", " \t\n\r\v\f ", "\u00a0", "\u3000", "\u2003", "\u0085",
                 "\u1680\u2028\u2029\u202f\u205f\u2000\u200a",
                 " \u00a0\t\u3000\n\u2003\u0085 "]
NOT_BLANK_QUERIES = ["\u200b", "\ufeff", " \u00a0\u200b\u3000 ", "\x1c\x1d\x1e\x1f"]


@pytest.fixture(scope="module", params=["words", "char-4"])
def retriever_by_tokenizer(request, tmp_path_factory, corpus):
    # Word tokenisers find no token in blanks; character 4-grams find runs
    # of blanks, so both readings of "blank" are covered.
    _velmora.set_seed(5)
    retriever = small_config().tokenizer(request.param).build()
    retriever.train(write_csv(tmp_path_factory.mktemp("blank") / "train.csv", corpus), 0.01, 10,
                    verbose=False)
    return retriever


@pytest.mark.parametrize("entry", QUERY_ENTRY_POINTS)
def test_blank_queries_have_no_answer_and_leave_the_others_alone(retriever_by_tokenizer, corpus,
                                                                  entry):
    ask = QUERY_ENTRY_POINTS[entry]
    retriever = retriever_by_tokenizer
    assert ask(retriever, BLANK_QUERIES) == [[] for _ in BLANK_QUERIES]
    assert all(ask(retriever, NOT_BLANK_QUERIES))
    mixed = ask(retriever, [corpus[3], "", corpus[8], " \t\n", "a", "\u3000\u00a0 ", "\u200b"])
    assert mixed[1] == [] and mixed[3] == [] and mixed[5] == []
    # The other rows are answered as they are without the blank ones.
    assert ([mixed[0], mixed[2], mixed[4], mixed[6]] ==
            ask(retriever, [corpus[3], corpus[8], "a", "\u200b"]))
    assert mixed[0] and mixed[2] and mixed[4] and mixed[6]


# --- introduction and feedback -------------------------------------------------------

# The caller's maps are read, never emptied: the whole text of a document of
# one column is that very column.
@pytest.mark.parametrize("text_augmentation", [True, False])
@pytest.mark.parametrize("text_column", ["doc", "text"])
def test_introduce_leaves_the_callers_maps_as_they_were(trained, text_augmentation, text_column):
    retriever, _, _ = trained
    extra = make_docs(4, 21)
    given = documents(extra, [200, 201, 202, 203], text_column)
    column = given[text_column]
    retriever.introduce(Batches([given]), [text_column], [], text_augmentation=text_augmentation)
    assert given[text_column].data() == extra and column.data() == extra
    assert given["id"].data() == [200, 201, 202, 203]


def test_introduce_reads_the_iterator_to_its_end(trained):
    retriever, _, _ = trained
    extra = make_docs(30, 3)
    batches = Batches([documents(extra[:10], list(range(100, 110))),
                       documents(extra[10:20], list(range(110, 120)))])
    retriever.introduce(batches, ["doc"], [], load_balancing=False)
    assert retriever.index.num_entities() == 70
    assert 103 in [doc_id for doc_id, _ in retriever.search(extra[3], 10)]

    failing = Batches([documents(extra[20:25], list(range(120, 125))),
                       documents(extra[25:], [125, 126, 127, 128, 125])])
    with pytest.raises(ValueError, match="^Found duplicate ID 125$"):
        retriever.introduce(failing, ["doc"], [])
    assert retriever.index.num_entities() == 75  # the first batch stays
    with pytest.raises(ValueError, match="^n_random_hashes cannot be greater than num hashes.$"):
        retriever.introduce(Batches([documents(["w1"], [500])]), ["doc"], [], n_random_hashes=5)
    with pytest.raises(ValueError, match="^Sampling from fewer buckets than n_hashes"):
        retriever.introduce(Batches([documents(["w1"], [500])]), ["doc"], [],
                            n_buckets_to_sample=2, load_balancing=False)
    with pytest.raises(ValueError, match="^Cannot sample more buckets than there are"):
        retriever.introduce(Batches([documents(["w1"], [500])]), ["doc"], [],
                            n_buckets_to_sample=101, load_balancing=False)
    assert retriever.index.num_entities() == 75


@pytest.mark.parametrize("strong,weak,refused", [
    ([" ", "w1 w2", ""], ["", "w3", "\t\n "], 300),
    (["w1", "", "w2"], ["w3", " \r\v\f", "w4"], 301),
    (["w1", "w2", ""], ["w3", "w4", " "], 302),
    (["w1", "\u00a0", "w2"], ["w3", "\u3000\u2003 \u0085", "w4"], 301),
    (["w1", "w2", " \u2028"], ["w3", "w4", "\u1680\t\u205f"], 302),
    # A blank cell beside a text is no blank document, and zero-width
    # characters are text.
    (["", "w1", " "], ["w2", "", "w3"], None),
    (["\u200b", "w1", "\u00a0"], ["\ufeff", "\u3000", "w3"], None),
])
@pytest.mark.parametrize("settings", [{}, {"text_augmentation": False}],
                         ids=["phrases", "whole texts"])
def test_a_blank_document_is_refused_naming_its_id(trained, strong, weak, refused, settings):
    retriever, _, _ = trained
    def named(names, docs, ids):
        return data.ColumnMap({"name": data.columns.StringColumn(names),
                               "doc": data.columns.StringColumn(docs),
                               "id": data.columns.TokenColumn(ids, dim=ID_DIM)})

    columns = named(strong, weak, [300, 301, 302])
    first = named(["w7"], ["w8"], [299])
    if refused is None:
        retriever.introduce(Batches([columns]), ["name"], ["doc"], **settings)
        assert retriever.index.num_entities() == 53
        return
    with pytest.raises(ValueError, match=f"^Document {refused} has no text to be found by: "):
        retriever.introduce(Batches([first, columns]), ["name"], ["doc"], **settings)
    # The map before stays, as with a repeated id; nothing of the refused one
    # is placed.
    assert retriever.index.num_entities() == 51
    # Without text columns every document is blank.
    with pytest.raises(ValueError, match="^Document 400 has no text to be found by: "):
        retriever.introduce(Batches([documents(["w1"], [400])]), [], [], **settings)
    assert retriever.index.num_entities() == 51


@pytest.mark.parametrize("settings", [{}, {"load_balancing": False},
                                      {"text_augmentation": False}],
                         ids=["defaults", "unbalanced", "whole texts"])
def test_one_introduce_call_places_alike_however_its_iterator_cuts_it(trained, tmp_path,
                                                                       settings):
    # 600 documents of a name and a text, from one map and from maps of 250:
    # its documents' row numbers and the loads each id sees follow the call,
    # not the maps.
    retriever, _, _ = trained
    saved = str(tmp_path / "trained.bin")
    retriever.save(saved)
    texts = make_docs(600, 21)
    names = [" ".join(text.split()[:2]) for text in texts]
    ids = list(range(1000, 1600))

    def columns(begin, end):
        return data.ColumnMap({"name": data.columns.StringColumn(names[begin:end]),
                               "doc": data.columns.StringColumn(texts[begin:end]),
                               "id": data.columns.TokenColumn(ids[begin:end], dim=ID_DIM)})

    placed = []
    for cuts in ([0, 600], [0, 250, 500, 600]):
        loaded = kesh.MachRetriever.load(saved)
        _velmora.set_seed(8)
        loaded.introduce(Batches([columns(a, b) for a, b in zip(cuts, cuts[1:])]), ["name"],
                         ["doc"], **settings)
        placed.append(assignment(loaded.index, str(tmp_path)))
    differing = [doc_id for doc_id in ids if placed[0][doc_id] != placed[1][doc_id]]
    assert differing == []


# With load balancing a random bucket that joins the tally
# (sort_random_hashes) weighs what a text's best bucket does with one vote:
# it displaces the model's weaker buckets, so with each text scored alone
# (no augmentation) most choices change.
def test_sorted_random_buckets_compete_with_balanced_choices(trained, tmp_path):
    retriever, _, _ = trained
    saved = str(tmp_path / "trained.bin")
    retriever.save(saved)
    texts = make_docs(100, 23)
    ids = list(range(1000, 1100))
    placed = {}
    for random_hashes in (0, 1):
        loaded = kesh.MachRetriever.load(saved)
        _velmora.set_seed(8)
        loaded.introduce(Batches([documents(texts, ids)]), [], ["doc"], text_augmentation=False,
                         n_random_hashes=random_hashes, load_balancing=True,
                         sort_random_hashes=True)
        placed[random_hashes] = assignment(loaded.index, str(tmp_path))
    changed = sum(sorted(placed[0][i]) != sorted(placed[1][i]) for i in ids)
    assert changed >= 50, changed


def test_introduce_from_the_csv_file_train_reads(trained, tmp_path):
    # A CSV file's columns are strings; the id column must be cast to one
    # token per row, and the message says how.
    retriever, _, _ = trained
    extra = make_docs(3, 4)
    path = write_csv(tmp_path / "new.csv", extra, [200, 201, 202])
    for ids in ("strings", "several ids per row"):
        iterator = data.CsvIterator(path)
        if ids == "several ids per row":
            iterator = data.TransformedIterator(iterator,
                                                data.transformations.ToTokenArrays("id", "id", ":"))
        with pytest.raises(ValueError) as error:
            retriever.introduce(iterator, ["text"], [])
        message = str(error.value)
        assert message.startswith("Column 'id' cannot be converted to ValueColumn.")
        assert "data.TransformedIterator(data.CsvIterator(path), " \
               "data.transformations.ToTokens('id', 'id'))" in message
    assert retriever.index.num_entities() == 50
    retriever.introduce(data.TransformedIterator(data.CsvIterator(path),
                                                 data.transformations.ToTokens("id", "id")),
                        ["text"], [])
    assert retriever.index.num_entities() == 53
    assert 201 in [doc_id for doc_id, _ in retriever.search(extra[1], 10)]


def test_erase_and_clear(trained, corpus):
    retriever, _, _ = trained
    with pytest.raises(ValueError, match=r"^Invalid entity in index: 999\.$"):
        retriever.erase([1, 999, 2])
    assert retriever.index.num_entities() == 49
    assert all(doc_id != 1 for doc_id, _ in retriever.search(corpus[1], 50))
    retriever.erase([2])  # 2 was left in the index
    with pytest.raises(ValueError):
        retriever.erase([1])
    retriever.clear()
    assert retriever.index.num_entities() == 0
    assert retriever.search(corpus[3], 5) == []


class Acting(Batches):
    """Batches whose `next` runs act(n) at its n-th call, before it hands
    over a map."""

    def __init__(self, maps, act):
        super().__init__(maps)
        self.calls, self.act = 0, act

    def next(self):
        self.calls += 1
        self.act(self.calls)
        return super().next()


def holds(retriever, doc_id):
    try:
        retriever.rank("w1", {doc_id}, 1)
        return True
    except ValueError:
        return False


# Calls that change one retriever run one at a time. An erase made from the
# iterator of a running introduce (its own thread) is refused with
# RuntimeError naming both calls, which ends the introduction: the maps
# before stay introduced, the rest add nothing. One from another thread
# waits for the introduction to return, then takes the id out.
@pytest.mark.python_runs_inside
@pytest.mark.parametrize("where", ["from the iterator", "from another thread"])
def test_an_erase_while_ids_are_introduced_is_refused_or_waits(trained, where):
    retriever, _, _ = trained
    texts = make_docs(20, 23)
    for at in range(1, 7):  # the iterator's 5 maps and its end
        ids = list(range(1000 + 100 * at, 1020 + 100 * at))
        started = []

        def act(call):
            if started:
                assert started[0].is_alive(), (at, call)
            if call != at:
                return
            if where == "from the iterator":
                retriever.erase([ids[0]])
            thread = threading.Thread(target=lambda: retriever.erase([ids[0]]))
            thread.start()
            # Time for the erase to run, were it let in now.
            thread.join(timeout=0.1)
            started.append(thread)

        maps = [documents(texts[i:i + 4], ids[i:i + 4]) for i in range(0, 20, 4)]
        if where == "from the iterator":
            with pytest.raises(RuntimeError, match=r"^MachRetriever\.erase cannot run while "
                                                   r"MachRetriever\.introduce runs"):
                retriever.introduce(Acting(maps, act), ["doc"], [])
            introduced = 4 * (at - 1)
            assert [holds(retriever, doc_id) for doc_id in ids] == \
                [True] * introduced + [False] * (20 - introduced)
            continue
        retriever.introduce(Acting(maps, act), ["doc"], [])
        started[0].join()
        assert [holds(retriever, doc_id) for doc_id in ids] == [False] + [True] * 19


def ids_found(retriever, texts):
    return {doc_id for sparse in (False, True)
            for row in retriever.search(texts, 1000, sparse_inference=sparse)
            for doc_id, _ in row}


def test_erased_ids_stay_gone_after_feedback_on_their_samples(trained, corpus, tmp_path):
    retriever, _, _ = trained
    retriever.erase([1, 2])
    # Enough balancing samples that every remembered id, the erased ones
    # too, is drawn.
    query = " ".join(corpus[3].split()[:6])
    retriever.upvote([query], [40], n_balancing_samples=200, learning_rate=0.01, epochs=5,
                     batch_size=8)
    retriever.associate(["a brand new phrase"], [corpus[25]], n_buckets=4,
                        n_balancing_samples=200, learning_rate=0.01, epochs=5, batch_size=8)
    assert retriever.search(query, 1)[0][0] == 40
    assert retriever.search("a brand new phrase", 1)[0][0] == 25
    assert ids_found(retriever, corpus) == set(range(50)) - {1, 2}
    path = str(tmp_path / "erased.bin")
    retriever.save(path)
    assert ids_found(kesh.MachRetriever.load(path), corpus) == set(range(50)) - {1, 2}


@pytest.mark.parametrize("buckets", [100, 1000])
@pytest.mark.parametrize("reload", [False, True], ids=["kept", "saved-and-loaded"])
def test_feedback_after_clear_balances_with_the_earlier_samples(tmp_path, corpus, buckets,
                                                                reload):
    # With 1000 buckets the two introduced ids hold so few of them that the
    # output layer evaluates only theirs; the remembered samples name others.
    _velmora.set_seed(5)
    retriever = small_config(buckets=buckets).build()
    retriever.train(write_csv(tmp_path / "train.csv", corpus), 0.01, 10, verbose=False)
    retriever.clear()
    if reload:
        retriever.save(str(tmp_path / "cleared.bin"))
        retriever = kesh.MachRetriever.load(str(tmp_path / "cleared.bin"))
    new_docs = make_docs(2, 77)
    retriever.introduce(Batches([documents(new_docs, [500, 501])]), ["doc"], [],
                        load_balancing=False)
    query = " ".join(new_docs[0].split()[:6])
    assert retriever.search(query, 1)[0][0] == 500
    retriever.upvote([query], [501], n_balancing_samples=1, learning_rate=0.01, epochs=5,
                     batch_size=8)
    assert retriever.search(query, 1)[0][0] == 501
    retriever.associate(["a brand new phrase"], [new_docs[1]], n_buckets=4,
                        n_balancing_samples=1, learning_rate=0.01, epochs=5, batch_size=8)
    assert retriever.search("a brand new phrase", 1)[0][0] == 501
    assert ids_found(retriever, corpus + new_docs) == {500, 501}


def test_upvote_and_associate(trained, corpus):
    retriever, _, _ = trained
    assert "0.0010000000474974513" in kesh.MachRetriever.upvote.__doc__
    assert "0.0010000000474974513" in kesh.MachRetriever.associate.__doc__
    query = " ".join(corpus[3].split()[:6])
    assert retriever.search(query, 1)[0][0] == 3
    retriever.upvote([query], [40], learning_rate=0.01, epochs=5, batch_size=8)
    assert retriever.search(query, 1)[0][0] == 40

    retriever.associate(["a brand new phrase"], [corpus[25]], n_buckets=4, learning_rate=0.01,
                        epochs=5, batch_size=8)
    assert retriever.search("a brand new phrase", 1)[0][0] == 25

    with pytest.raises(ValueError):
        retriever.upvote([query, query], [1])
    with pytest.raises(ValueError):
        retriever.upvote([query], [ID_DIM])
    with pytest.raises(TypeError):
        retriever.upvote([query], [-1])
    # One target per source, whichever list is the longer.
    for sources, targets in [(["x", "y"], ["z"]), (["x"], ["y", "z"])]:
        with pytest.raises(ValueError, match="^Expected one target per source, but found "
                           f"{len(sources)} sources and {len(targets)} targets"):
            retriever.associate(sources, targets, n_buckets=2)
    fresh = small_config().build()
    with pytest.raises(RuntimeError, match="^Cannot call associate before training"):
        fresh.associate(["x"], ["y"], n_buckets=2)
