import struct

import pytest

import _velmora

kesh = _velmora.kesh
types = kesh.types

ARCHITECTURE = "Model architecture is not compatible for use with CppClassifier."


def two_class_model(**kwargs):
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=16, **kwargs)


@pytest.fixture(scope="module")
def train_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("cpp") / "train.csv"
    rows = ["text,label"]
    for i in range(200):
        rows.append(f"apple melon {i % 7},0" if i % 2 else f"engine brake {i % 5},1")
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def test_threshold_record_ends_the_file(train_file, tmp_path):
    _velmora.set_seed(3)
    model = two_class_model()
    options = kesh.TrainOptions()
    options.verbose = False
    # A training metric tunes the threshold of a two-class model.
    model.train(_velmora.dataset.FileDataSource(train_file), learning_rate=0.01, epochs=2,
                train_metrics=["categorical_accuracy"], options=options)
    tuned = tmp_path / "tuned.bin"
    model.save_cpp_classifier(save_path=str(tuned))
    data = tuned.read_bytes()
    (threshold,) = struct.unpack("<f", data[-4:])
    assert data.endswith(b"\x00" + struct.pack("<f", threshold))
    assert 0.0 < threshold < 1.0

    plain = tmp_path / "plain.bin"
    two_class_model().save_cpp_classifier(str(plain))
    assert plain.read_bytes().endswith(b"\x01")


@pytest.mark.parametrize("options", [{"sigmoid_bce": True}, {"normalize_embeddings": True}])
def test_other_architectures_are_refused_before_the_file_opens(options, tmp_path):
    target = tmp_path / "model.bin"
    with pytest.raises(ValueError, match=f"^{ARCHITECTURE}$"):
        two_class_model(**options).save_cpp_classifier(str(target))
    assert not target.exists()


def test_only_classifiers_export(tmp_path):
    regression = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "y": types.numerical(range=(0, 1))}, target="y")
    with pytest.raises(RuntimeError, match="^Method 'save_cpp_classifier' is not supported"):
        regression.save_cpp_classifier(str(tmp_path / "r.bin"))
    with pytest.raises(RuntimeError, match="^Unable to open output file '/no/such/dir/m.bin'"):
        two_class_model().save_cpp_classifier("/no/such/dir/m.bin")
