"""None inside a list or dict argument that holds native objects is a
TypeError before any native code runs (it used to reach native code as a null
pointer and crash the interpreter)."""

import pytest

import _velmora

kesh = _velmora.kesh
types = kesh.types
T = _velmora.data.transformations
QVM = kesh.QuorumVectorModel


def new_model(**data_types):
    data_types = data_types or {"text": types.text(),
                                "label": types.categorical(n_classes=3, type="int")}
    return QVM(data_types=data_types, target="label")


def train_with_callbacks(tmp_path, callbacks):
    path = tmp_path / "train.csv"
    path.write_text("text,label\n" + "".join(f"w{i % 3},{i % 3}\n" for i in range(9)))
    options = kesh.TrainOptions()
    options.verbose = False
    new_model().train(_velmora.dataset.FileDataSource(str(path)), learning_rate=0.01, epochs=1,
                      callbacks=callbacks, options=options)


BATCH = [{"text": "a"}]


@pytest.mark.parametrize("call", [
    lambda tmp: QVM.parallel_inference([None], BATCH),
    lambda tmp: QVM.parallel_inference([new_model(), None], BATCH),
    lambda tmp: QVM.label_probe_multiple_mach([None], BATCH),
    lambda tmp: QVM.label_probe_multiple_shards([[None]], BATCH),
    lambda tmp: new_model(text=types.text(), label=None),
    lambda tmp: train_with_callbacks(tmp, [None]),
    lambda tmp: T.Pipeline([None]),
    lambda tmp: _velmora.data.ColumnMap({"a": None}),
    lambda tmp: _velmora.dataset.UnifiedDataSource([None], [1.0], 0),
    lambda tmp: kesh.NER("tokens", "tags", {"O": 0}, target_word_tokenizers=[None]),
], ids=["parallel_inference", "parallel_inference_mixed", "label_probe_multiple_mach",
        "label_probe_multiple_shards", "data_types", "callbacks", "pipeline", "column_map",
        "unified_data_source", "ner_tokenizers"])
def test_none_in_a_container_of_native_objects_is_a_type_error(tmp_path, call):
    with pytest.raises(TypeError, match="incompatible"):
        call(tmp_path)


def test_containers_without_none_still_work():
    pipeline = T.Pipeline([T.ToTokens("a", "t")])
    columns = _velmora.data.ColumnMap({"a": _velmora.data.columns.StringColumn(["1"])})
    assert sorted(pipeline(columns).columns()) == ["a", "t"]
    # Refused for what the models are, not for the list holding them.
    with pytest.raises(ValueError, match="non mach model"):
        QVM.parallel_inference([new_model()], BATCH)
