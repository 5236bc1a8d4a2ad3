import pytest

from _velmora import data
from _velmora.data import columns, transformations as T


def strings(**named):
    return data.ColumnMap({name: columns.StringColumn(values) for name, values in named.items()})


@pytest.mark.parametrize("transformation, values, expected", [
    (T.ToTokens("c", "out"), ["5", " 7", "12abc", "0"], [5, 7, 12, 0]),
    (T.ToDecimals("c", "out"), ["", "1.5e2"], [0.0, 150.0]),
    (T.ToTimestamps("c", "out"), ["1968-01-01", "2023-07-15"], [-63158400, 1689379200]),
    (T.ToTimestamps("c", "out", "%d/%m/%Y"), ["01/01/1970"], [0]),
    (T.ToTokenArrays("c", "out", ","), [",1,,2,", ""], [[1, 2], []]),
    (T.ToStringArrays("c", "out", " "), ["a  b"], [["a", "b"]]),
    (T.ToDecimalArrays("c", "out", ",", 2), ["1,2"], [[1.0, 2.0]]),
])
def test_casts(transformation, values, expected):
    assert transformation(strings(c=values))["out"].data() == expected


@pytest.mark.parametrize("transformation, row, tag", [
    (T.ToTokens("c", "out"), "-3", "u32"),
    (T.ToTokens("c", "out"), "3000000000", "u32"),
    (T.ToDecimals("c", "out"), "abc", "f32"),
    (T.ToTimestamps("c", "out"), "15/07/2023", "i64"),
    (T.ToTokenArrays("c", "out", ","), "1,x", "u32 array"),
])
def test_cast_errors(transformation, row, tag):
    with pytest.raises(ValueError) as error:
        transformation(strings(c=["1", row]))
    assert str(error.value) == f"Invalid row '{row}' in column 'c'. Cannot cast '{row}' to {tag}"


def test_dims_at_the_python_boundary():
    assert T.ToDecimalArrays("c", "out", ",", 2**32) is not None
    with pytest.raises(TypeError):
        T.ToTokenArrays("c", "out", ",", 2**32)
    with pytest.raises(ValueError):
        T.ToTokenArrays("c", "out", ", ")
    assert T.ToTokens("c", "out")(strings(c=["1"]))["out"].dim() is None
    with pytest.raises(ValueError, match="Invalid index 10 for TokenColumn with dimension 10."):
        T.ToTokens("c", "out", 10)(strings(c=["10"]))


def test_calls_leave_the_input_unchanged():
    column_map = strings(c=["1"])
    result = T.ToTokens("c", "t")(column_map, T.State())
    assert column_map.columns() == ["c"] and sorted(result.columns()) == ["c", "t"]
    with pytest.raises(TypeError):
        T.ToTokens("c", "t")(None)
    with pytest.raises(TypeError):
        T.ToTokens("c", "t")(column_map, None)
    with pytest.raises(TypeError):
        T.Transformation()


def test_pipeline_then_is_a_new_pipeline():
    first = T.Pipeline([T.ToTokens("a", "t")])
    second = first.then(T.ToDecimals("a", "d"))
    third = first.then(T.ToTimestamps("a", "s", "%Y"))
    assert sorted(first(strings(a=["1"])).columns()) == ["a", "t"]
    assert sorted(second(strings(a=["1"])).columns()) == ["a", "d", "t"]
    assert sorted(third(strings(a=["1"])).columns()) == ["a", "s", "t"]
    assert T.Pipeline()(strings(a=["x"])).columns() == ["a"]
    with pytest.raises(TypeError):
        first.then(None)
    with pytest.raises(TypeError):
        T.Pipeline([None])


@pytest.mark.parametrize("transformation", [
    T.Pipeline([T.ToTokens("a", "b", 5), T.Pipeline([])]),
    T.ToTokens("a", "b"), T.ToTokenArrays("a", "b", ";", 9), T.ToStringArrays("a", "b", "|"),
    T.ToDecimals("a", "b"), T.ToDecimalArrays("a", "b", " "), T.ToTimestamps("a", "b", "%Y"),
])
def test_serialize_round_trips_to_the_same_class(transformation):
    loaded = T.deserialize(transformation.serialize())
    assert type(loaded) is type(transformation)
    assert loaded.serialize() == transformation.serialize()


def test_pipeline_archive_keeps_the_step_order():
    # Splitting "a" into tokens must run before "a" itself becomes an array.
    steps = [T.ToTokenArrays("a", "b", ","), T.ToStringArrays("a", "a", ",")]
    loaded = T.deserialize(T.Pipeline(steps).serialize())
    result = loaded(strings(a=["7,8"]))
    assert result["b"].data() == [[7, 8]] and result["a"].data() == [["7", "8"]]
    reversed_pipeline = T.deserialize(T.Pipeline(steps[::-1]).serialize())
    with pytest.raises(ValueError, match="Column 'a' cannot be converted to ValueColumn."):
        reversed_pipeline(strings(a=["7,8"]))


def test_deserialize_errors():
    with pytest.raises(RuntimeError):
        T.deserialize(b"")
    assert type(T.deserialize(T.ToTokens("a", "b").serialize())) is T.ToTokens
