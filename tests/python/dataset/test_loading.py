import threading

import pytest

from _velmora import dataset

CAST_ERROR = r"^Unable to cast Python instance to C\+\+ type \(compile in debug mode for details\)$"


SVM_LINES = ["1\t3:0.5 7:1.0", "2,4\t1:2.0"]


def vectors(data):
    return [str(vector) for batch in data for vector in batch]


@pytest.fixture
def svm_file(tmp_path):
    path = tmp_path / "data.svm"
    path.write_text("\n".join(SVM_LINES) + "\n")
    return str(path)


def test_svm_file_with_batch_size_one(svm_file, capfd):
    data, labels = dataset.load_kesh_svm_dataset(svm_file, 1)
    assert (len(data), len(labels)) == (2, 2)
    assert vectors(data) == ["[(3, 0.5), (7, 1)]", "[(1, 2)]"]
    assert vectors(labels) == ["[(1, 1)]", "[(2, 0.5), (4, 0.5)]"]
    assert "loaded data | source '" + svm_file + "'" in capfd.readouterr().out

    _, labels = dataset.load_kesh_svm_dataset(filename=svm_file, batch_size=2,
                                              softmax_for_multiclass=False)
    assert vectors(labels)[1] == "[(2, 1), (4, 1)]"


@pytest.mark.python_runs_inside
def test_svm_from_a_data_source_written_in_python(lines_source):
    data, labels = dataset.load_kesh_svm_dataset(lines_source(SVM_LINES), batch_size=5)
    assert len(data) == 1 and vectors(data) == ["[(3, 0.5), (7, 1)]", "[(1, 2)]"]
    data, _ = dataset.load_kesh_svm_dataset(data_source=lines_source(SVM_LINES), batch_size=1)
    assert len(data) == 2


@pytest.mark.python_runs_inside
def test_svm_load_failures(tmp_path, lines_source):
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        dataset.load_kesh_svm_dataset(str(tmp_path / "missing.svm"), 1)
    with pytest.raises(ValueError, match="Did not find any data to load from the data source."):
        dataset.load_kesh_svm_dataset(lines_source([]), 1)
    with pytest.raises(TypeError):
        dataset.load_kesh_svm_dataset(None, 1)
    with pytest.raises(ValueError, match="has no value"):
        dataset.load_kesh_svm_dataset(lines_source(["1\t3"]), 1)


def test_click_through_splits_on_tabs_by_default(tmp_path):
    path = tmp_path / "clicks.txt"
    path.write_text("1\t0\t3\t10\t11\t12\n0\t1\t\t20\t21\t22\n")
    numerical, categorical, labels = dataset.load_click_through_dataset(str(path), 2, 2, 3)
    assert [len(numerical[0]), len(categorical[0]), len(labels[0])] == [2, 2, 2]
    assert numerical[0][0].to_numpy().shape == (2,)
    comma = tmp_path / "clicks.csv"
    comma.write_text("1,0,3,10\n")
    *_, labels = dataset.load_click_through_dataset(filename=str(comma), batch_size=1,
                                                    max_num_numerical_features=2,
                                                    max_categorical_features=1, delimiter=",")
    assert vectors(labels) == ["[(1, 1)]"]
    with pytest.raises(ValueError):
        dataset.load_click_through_dataset(str(comma), 1, 2, 1, delimiter=",,")


@pytest.mark.python_runs_inside
def test_python_source_without_next_batch_gives_the_pure_virtual_error():
    class Incomplete(dataset.DataSource):
        def __init__(self):
            dataset.DataSource.__init__(self)

        def next_line(self):
            return None

        def resource_name(self):
            return "incomplete"

    with pytest.raises(RuntimeError,
                       match='^Tried to call pure virtual function "DataSource::next_batch"$'):
        dataset.load_kesh_svm_dataset(Incomplete(), 1)


@pytest.mark.python_runs_inside
def test_python_source_results_and_errors_pass_through_the_native_load(lines_source):
    class Text(lines_source):
        def next_batch(self, target_batch_size):
            return "1\t3:0.5"

    with pytest.raises(RuntimeError, match=CAST_ERROR):
        dataset.load_kesh_svm_dataset(Text([]), 1)

    class TwoThenNone(lines_source):
        def next_batch(self, target_batch_size):
            self.position += 1
            return ["1\t3:0.5", "2\t4:1.0"] if self.position == 1 else None

    data, _ = dataset.load_kesh_svm_dataset(TwoThenNone([]), 1)
    assert vectors(data) == ["[(3, 0.5)]", "[(4, 1)]"]

    class Failing(lines_source):
        def next_batch(self, target_batch_size):
            raise KeyError("broken source")

    with pytest.raises(KeyError, match="broken source"):
        dataset.load_kesh_svm_dataset(Failing([]), 1)


@pytest.mark.python_runs_inside
def test_loader_refuses_zero_batches_and_loads_in_pieces(native, lines_source):
    loader = dataset.DatasetLoader(lines_source(SVM_LINES * 3), native.svm_featurizer(), False)
    with pytest.raises(ValueError, match="Cannot load 0 batches"):
        loader.load_some(batch_size=2, num_batches=0)
    with pytest.raises(ValueError, match="Cannot load batches of size 0"):
        loader.load_some(0, 1)
    # Both datasets of the first of three batches of two.
    data, labels = loader.load_some(batch_size=2, num_batches=1, verbose=False)
    assert len(data) == len(labels) == 1 and len(data[0]) == 2
    rest, _ = loader.load_all(2, verbose=False)
    assert len(rest) == 2
    assert loader.load_some(2, 1) is None
    loader.restart()
    assert len(loader.load_all(6, False)[0][0]) == 6
    with pytest.raises(RuntimeError, match="Function not yet implemented"):
        loader.get_input_dim()


@pytest.mark.python_runs_inside
def test_threads_share_a_loader_without_losing_or_repeating_rows(native, lines_source):
    lines = ["{}\t1:{}".format(i, i) for i in range(2000)]
    loader = dataset.DatasetLoader(lines_source(lines), native.svm_featurizer(), False)
    seen, errors = [], []

    def drain():
        try:
            while (result := loader.load_some(7, 3, verbose=False)) is not None:
                seen.extend(str(v) for v in vectors(result[1]))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=drain) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert sorted(seen) == sorted("[({}, 1)]".format(i) for i in range(2000))


def test_threads_tokenise_and_rank_alongside_each_other(tmp_path):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(["the", "cat", "sat", "##s", "on", "mat"]) + "\n")
    tokenizer = dataset.WordpieceTokenizer(str(vocab))
    ranker = dataset.KeywordOverlapRanker()
    text = "the cats sat on the mat " * 200
    documents = ["a cat on a mat", "nothing", "the cats are sitting"] * 50
    expected = (tokenizer.tokenize(text), ranker.rank("sitting cats", documents))
    results = []

    def work():
        for _ in range(20):
            results.append((tokenizer.tokenize(text), ranker.rank("sitting cats", documents)))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 160
    assert all(tokens == expected[0] for tokens, _ in results)
    assert all(sorted(zip(*ranked)) == sorted(zip(*expected[1])) for _, ranked in results)
