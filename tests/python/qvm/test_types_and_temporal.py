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
    # A count of classes or bins of 0 cannot make a model, and models label
    # classes in 32 bits: n_classes is refused where it is given.
    *[(lambda value=value: types.categorical(n_classes=value), ValueError,
       f"Invalid value {value} for n_classes of kesh.types.categorical: it accepts an integer "
       "from 1 to 4294967295.") for value in (0, -1, 2**32, 2**40, 2**64)],
    (lambda: types.sequence(n_classes=0, max_length=2), ValueError,
     "Invalid value 0 for n_classes of kesh.types.sequence: it accepts an integer of at least 1."),
    (lambda: types.numerical(range=(0, 1), explicit_granularity=0), ValueError,
     "Invalid value 0 for explicit_granularity of kesh.types.numerical: it accepts an integer of "
     "at least 1."),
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
    types.categorical(n_classes=1)
    types.categorical(n_classes=2**32 - 1)
    types.numerical(range=(0, 1), explicit_granularity=1)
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


def train_with_metric(tmp_path, metric):
    from qvm_helpers import quiet, source
    path = tmp_path / "train.csv"
    path.write_text("text,label\n" + "".join(f"w{i % 3} x,{i % 3}\n" for i in range(30)))
    model = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=3, type="int")},
        target="label")
    model.train(source(path), learning_rate=0.01, epochs=1, train_metrics=[metric],
                options=quiet())


def model_with_column(name):
    kesh.QuorumVectorModel(
        data_types={name: types.text(), "label": types.categorical(n_classes=3, type="int")},
        target="label")


# Strings long enough to overflow the stack of a recursive regular-expression
# matcher are refused with an error naming what was wrong.
@pytest.mark.parametrize("call,message", [
    (lambda tmp: types.text(tokenizer="char-" + "1" * 50000), "invalid tokenizer 'char-111"),
    (lambda tmp: types.text(contextual_encoding="ngram-" + "1" * 50000),
     "invalid contextual_encoding 'ngram-111"),
    (lambda tmp: train_with_metric(tmp, "precision@" + "1" * 50000), "Metric 'precision@111"),
    (lambda tmp: model_with_column("__" + "a" * 50000),
     "A column name in data_types is 50002 bytes long; column names are at most 4096 bytes."),
    (lambda tmp: learned("EMAIL", validation_pattern="x" * 200000),
     "The validation_pattern of the tag EMAIL is 200000 bytes long"),
])
def test_long_strings_are_refused(tmp_path, call, message):
    with pytest.raises(ValueError) as raised:
        call(tmp_path)
    assert message in str(raised.value)


def test_long_strings_that_fit_their_shape_are_accepted():
    model_with_column("__" + "a" * 4092 + "_z")  # 4096 bytes
    learned("EMAIL", validation_pattern="x" * 4096)
    # A reserved name is refused by its shape whatever its length.
    with pytest.raises(ValueError, match="is a reserved column name"):
        model_with_column("__" + "a" * 4000 + "__")
