import gc

import pytest

from _velmora import data, dataset
from _velmora.data import columns, transformations


@pytest.fixture
def csv_file(tmp_path):
    def write(header, rows):
        path = tmp_path / "data.csv"
        path.write_text("\n".join([header] + rows) + "\n")
        return str(path)
    return write


def load_sizes(iterator):
    sizes = []
    while (load := iterator.next()) is not None:
        sizes.append(load.num_rows())
    return sizes


def test_csv_loads_in_slices_and_restarts(csv_file):
    path = csv_file("id,text", [f"{i},row {i}" for i in range(2500)])
    iterator = data.CsvIterator(path, rows_per_load=1000)
    assert load_sizes(iterator) == [1000, 1000, 500]
    assert iterator.next() is None
    iterator.restart()
    assert load_sizes(iterator) == [1000, 1000, 500]
    assert iterator.resource_name() == path

    source_iterator = data.CsvIterator(dataset.FileDataSource(path), ",", 2000)
    assert load_sizes(source_iterator) == [2000, 500]


def test_csv_errors(csv_file, tmp_path):
    header_only = csv_file("a,b", [])
    assert data.CsvIterator(header_only).next() is None
    with pytest.raises(ValueError) as error:
        data.CsvIterator.all(dataset.FileDataSource(header_only), ",")
    assert str(error.value) == f"Unable to load data from '{header_only}'."

    wide = csv_file("a,b", ["1,2,3"])
    with pytest.raises(ValueError) as error:
        data.CsvIterator(wide).next()
    assert str(error.value) == "Expected 2 columns. But received row '1,2,3' with 3 columns."

    with pytest.raises(TypeError):
        data.CsvIterator.all(dataset.FileDataSource(wide))

    # A path that opens but cannot be read is an error, not an empty file.
    with pytest.raises(RuntimeError) as error:
        data.CsvIterator(str(tmp_path)).next()
    assert str(error.value) == f"Unable to read input file '{tmp_path}'"


@pytest.mark.parametrize("delimiter, message", [
    ("", "Cannot convert empty string to a character"),
    ("ab", "Expected a character, but multi-character string found"),
    ("\u0100", "Character code point not in range(0x100)"),
])
def test_delimiters_are_one_character(delimiter, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        data.CsvIterator("/nonexistent/file.csv", delimiter)


def test_quoted_fields_span_lines(csv_file):
    path = csv_file("label,tags", ['1,"a\nb"', "2,c"])
    column_map = data.CsvIterator.all(dataset.FileDataSource(path), ",")
    assert column_map["tags"].data() == ["a\nb", "c"]


def json_source(tmp_path, lines):
    path = tmp_path / "data.jsonl"
    path.write_text("\n".join(lines) + "\n")
    return dataset.FileDataSource(str(path))


def test_json_values_follow_the_first_line(tmp_path):
    source = json_source(tmp_path, ['{"id": 7, "tags": ["a"]}', '{"id": true, "tags": ["b", "c"]}',
                                    '{"id": 2.9, "tags": []}'])
    load = data.JsonIterator(source, ["id", "tags"]).next()
    assert load["id"].data() == [7, 1, 2]
    assert load["tags"].data() == [["a"], ["b", "c"], []]


@pytest.mark.parametrize("lines, message", [
    (['{"tags": []}'], "Expected values of fields in row to be string/integer/List[integer]/List[string]."),
    (['[1]'], "Expected row to be a JSON object"),
    (['{"other": 1}'], "Expected row to contain key 'tags'."),
])
def test_json_errors(tmp_path, lines, message):
    with pytest.raises(ValueError) as error:
        data.JsonIterator(json_source(tmp_path, lines), ["tags"]).next()
    assert str(error.value) == message


class CountingIterator(data.ColumnMapIterator):
    def __init__(self, loads=2, rows=5):
        data.ColumnMapIterator.__init__(self)
        self.loads, self.rows, self.calls = loads, rows, 0

    def next(self):
        self.calls += 1
        if self.calls > self.loads:
            return None
        return data.ColumnMap({"x": columns.StringColumn([str(i) for i in range(self.rows)])})

    def restart(self):
        self.calls = 0

    def resource_name(self):
        return "counting"


@pytest.mark.python_runs_inside
def test_python_iterators_need_next():
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "ColumnMapIterator::next"'):
        data.ColumnMapIterator().next()

    class WithoutNext(data.ColumnMapIterator):
        pass

    loader = data.Loader(WithoutNext(), transformations.Pipeline(), None, [], [], 4)
    with pytest.raises(RuntimeError, match="ColumnMapIterator::next"):
        loader.next()


@pytest.mark.python_runs_inside
def test_python_iterator_returning_something_else_fails():
    class Wrong(CountingIterator):
        def next(self):
            return 5

    loader = data.Loader(Wrong(), transformations.Pipeline(), None, [], [], 4)
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        loader.next()


@pytest.mark.python_runs_inside
def test_python_iterator_name_that_is_not_a_string_fails():
    class Unnamed(CountingIterator):
        def resource_name(self):
            return 5

    transformed = data.TransformedIterator(Unnamed(), transformations.Pipeline([]))
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        transformed.resource_name()


@pytest.mark.python_runs_inside
def test_transformed_iterator_keeps_its_python_iterator_alive():
    transformed = data.TransformedIterator(CountingIterator(), transformations.ToTokens("x", "t", dim=10))
    gc.collect()
    assert transformed.resource_name() == "counting"
    first = transformed.next()
    assert first["t"].data() == [0, 1, 2, 3, 4]
    assert transformed.next() is not None
    assert transformed.next() is None
    transformed.restart()
    assert transformed.next()["t"].data() == [0, 1, 2, 3, 4]


@pytest.mark.python_runs_inside
def test_transformed_iterator_shares_position_and_state():
    inner = CountingIterator(loads=3)
    transformed = data.TransformedIterator(inner, transformations.Pipeline([]), transformations.State())
    assert transformed.next() is not None
    assert inner.next() is not None
    assert transformed.next() is not None
    assert transformed.next() is None
    with pytest.raises(TypeError):
        data.TransformedIterator(None, transformations.Pipeline([]))


@pytest.mark.python_runs_inside
def test_iterators_keep_python_data_sources_alive(lines_source):
    csv = data.CsvIterator(lines_source(["a,b", "1,2", "3,4"]), ",", 10)
    json = data.JsonIterator(lines_source(['{"a": 1}']), ["a"])
    gc.collect()
    assert csv.resource_name() == "python lines"
    assert csv.next()["b"].data() == ["2", "4"]
    assert json.next()["a"].data() == [1]
