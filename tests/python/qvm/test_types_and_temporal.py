import pytest

import _velmora

kesh = _velmora.kesh
types = kesh.types
learned = _velmora.data.transformations.NERLearnedTag
temporal = kesh.temporal


@pytest.mark.parametrize("column,text", [
    (types.date(), '{"type": "date"}'),
    (types.node_id(), '{"type": "node id"}'),
    (types.token_tags(tags=["PER"], default_tag="O"), '{"type": "token tags"}'),
    (types.token_tags(tags=[learned("LOC"), "PER"], default_tag="O"), '{"type": "token tags"}'),
    (types.text(), '{"type": "text"}'),
])
def test_types_print_as_their_description(column, text):
    assert str(column) == text and repr(column) == text


def test_categorical_delimiter_and_lazy_type_check():
    assert types.categorical().delimiter is None
    assert types.categorical(delimiter=" ").delimiter == " "
    assert types.categorical(delimiter="\xe9").delimiter == "\xe9"
    odd = types.categorical(n_classes=3, type="float")  # checked when a model is built
    with pytest.raises(ValueError, match="Invalid categorical type. Must be either 'int' or 'str'."):
        kesh.QuorumVectorModel(data_types={"t": types.text(), "y": odd}, target="y")


@pytest.mark.parametrize("make,error,message", [
    (lambda: types.sequence(max_length=0), ValueError, "Sequence max_length cannot be 0."),
    (lambda: types.sequence(delimiter="ab"), ValueError,
     "Expected a character, but multi-character string found"),
    (lambda: types.text(tokenizer="char-0"), ValueError, None),
    (lambda: types.text(contextual_encoding="ngram-0"), ValueError,
     "Specified 'ngram-N' option with N = 0. Please use N > 0."),
    (lambda: types.token_tags(tags=["A B"], default_tag="O"), ValueError,
     "Tags with spaces are not allowed. Found tag: 'A B'"),
    (lambda: types.token_tags(tags=["A B"], default_tag="O O"), ValueError,
     "Tags with spaces are not allowed. Found tag: 'O O'"),
    # Learned tags are checked by their tag name, in list order.
    (lambda: types.token_tags(tags=["PER", learned("L C"), "A B"], default_tag="O"), ValueError,
     "Tags with spaces are not allowed. Found tag: 'L C'"),
    (lambda: types.token_tags(tags=["PER", 3], default_tag="O"), TypeError, None),
    (lambda: types.categorical(n_classes=-1), TypeError, None),
    (lambda: types.ColumnType(), TypeError, None),
    (lambda: temporal.TemporalConfig(), TypeError, None),
])
def test_constructor_refusals(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message:
        assert str(raised.value) == message


def test_constructors_that_succeed():
    types.sequence()
    types.text(tokenizer="char-3", contextual_encoding="ngram-2")
    types.numerical(range=[0, 25], granularity="xs")
    types.metadata("meta.csv", "id", {"age": types.numerical(range=(0, 100))})
    assert isinstance(temporal.numerical("amount", 5), temporal.TemporalConfig)
    assert isinstance(temporal.categorical("item", 3, use_metadata=True), temporal.TemporalConfig)


def test_one_column_type_object_is_shared():
    column = types.text()
    first = {"a": column}
    second = {"b": column}
    assert first["a"] is second["b"]
