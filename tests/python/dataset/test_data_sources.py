import gc

import pytest

from _velmora import dataset

pytestmark = pytest.mark.python_runs_inside


class ListSource(dataset.DataSource):
    def __init__(self, lines, name="python-list"):
        dataset.DataSource.__init__(self)
        self._lines = list(lines)
        self._name = name
        self._position = 0

    def next_batch(self, target_batch_size):
        batch = []
        while len(batch) < target_batch_size:
            line = self.next_line()
            if line is None:
                break
            batch.append(line)
        return batch or None

    def next_line(self):
        if self._position == len(self._lines):
            return None
        self._position += 1
        return self._lines[self._position - 1]

    def resource_name(self):
        return self._name

    def restart(self):
        self._position = 0


def test_submodules_are_importable_by_full_name():
    import importlib

    for name in ["_velmora.dataset", "_velmora.dataset.blocks", "_velmora.dataset_internal"]:
        assert importlib.import_module(name).__name__ == name


def test_file_data_source_keeps_carriage_returns_and_empty_lines(tmp_path):
    path = tmp_path / "lines.csv"
    path.write_bytes(b"a\r\n\nb")
    source = dataset.FileDataSource(str(path))
    assert source.resource_name() == str(path)
    assert [source.next_line(), source.next_line(), source.next_line(), source.next_line()] == [
        "a\r", "", "b", None]
    source.restart()
    assert source.next_batch(10) == ["a\r", "b"]
    assert source.next_batch(10) is None
    with pytest.raises(TypeError):
        source.next_batch(target_batch_size=1)  # the count is positional only


def test_file_data_source_missing_file(tmp_path):
    missing = str(tmp_path / "missing.csv")
    with pytest.raises(RuntimeError, match="Unable to open input file '" + missing + "'"):
        dataset.FileDataSource(missing)


def test_python_subclass_reaches_native_callers():
    # The mixture calls back into the Python sources; they stay alive through
    # the list even when nothing else refers to them.
    mixture = dataset.UnifiedDataSource(
        [ListSource(["a", "b"], "first"), ListSource(["x"], "second")], [1.0, 0.0], 0)
    gc.collect()
    assert mixture.resource_name() == "first second "
    assert mixture.next_batch(10) == ["a", "b"]
    assert mixture.next_line() is None


def test_subclass_without_a_method_reports_the_missing_function():
    class Incomplete(dataset.DataSource):
        def __init__(self):
            dataset.DataSource.__init__(self)

    mixture = dataset.UnifiedDataSource([Incomplete()], [1.0], 0)
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "DataSource::next_line"'):
        mixture.next_line()
    with pytest.raises(RuntimeError, match='"DataSource::resource_name"'):
        mixture.resource_name()


def through_a_mixture(method):
    return lambda source: getattr(dataset.UnifiedDataSource([source], [1.0], 0), method)()


@pytest.mark.parametrize("method, result, consume", [
    ("next_line", 5, through_a_mixture("next_line")),
    ("resource_name", None, through_a_mixture("resource_name")),
    ("next_batch", 5, lambda source: dataset.load_kesh_svm_dataset(source, 1)),
    ("next_batch", ["1 3:0.5", 1], lambda source: dataset.load_kesh_svm_dataset(source, 1)),
])
def test_python_results_that_do_not_convert_raise_the_cast_error(method, result, consume):
    wrong = type("Wrong", (ListSource,), {method: lambda self, *args: result})
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        consume(wrong(["1 3:0.5", "0 2:1.0"]))


def test_unified_data_source_checks_its_arguments():
    source = ListSource(["a"])
    with pytest.raises(ValueError, match="Mismatch in counts: data sources and probabilities."):
        dataset.UnifiedDataSource([source], [0.5, 0.5], 0)
    with pytest.raises(ValueError):
        dataset.UnifiedDataSource([source], [1.0], 3)
    with pytest.raises(TypeError):
        dataset.UnifiedDataSource([source], [1.0], -1)


def test_cold_start_data_source_is_native_only():
    assert issubclass(dataset.ColdStartDataSource, dataset.DataSource)
    with pytest.raises(TypeError):
        dataset.ColdStartDataSource()
