"""The build version a model file holds is a label: a file of today's format
loads whatever build wrote it (release, pre-release, development build,
local tag, any plain words), and an older format gets the version message
whatever its label says."""

import re
import struct

import numpy as np
import pytest

import _velmora
from _velmora import kesh

from qvm_helpers import quiet, source

LABELS = ["1.2.3", "0.2.0rc1", "1.0.0.dev3", "1.0+abc", "10", "v9.9.9", "unknown"]


def relabelled(saved, label):
    """The saved file with its build version replaced by `label`."""
    version, length = struct.unpack_from("<IQ", saved)
    return struct.pack("<IQ", version, len(label)) + label.encode() + saved[12 + length:]


def old_file(label):
    """The start of a file of format version 1 written by build `label`."""
    return struct.pack("<IQ", 1, len(label)) + label.encode() + bytes(64)


QUERIES = [{"text": "red green"}, {"text": "blue"}, {"text": "green blue red"}]


@pytest.fixture(scope="module")
def trained_qvm(tmp_path_factory):
    folder = tmp_path_factory.mktemp("labels")
    data = folder / "train.csv"
    words = ["red", "green", "blue", "white"]
    rows = [f"{words[i % 4]} {words[(i * 3) % 4]},{i % 2}" for i in range(64)]
    data.write_text("text,label\n" + "\n".join(rows) + "\n")
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=8, input_dim=512)
    model.train(source(data), learning_rate=0.01, epochs=3, options=quiet())
    path = folder / "model.qvm"
    model.save(str(path))
    return model, path.read_bytes()


@pytest.mark.parametrize("label", LABELS)
def test_a_qvm_file_of_any_build_loads_and_predicts_the_same(trained_qvm, tmp_path, label):
    model, saved = trained_qvm
    path = tmp_path / "model.qvm"
    path.write_bytes(relabelled(saved, label))
    loaded = kesh.QuorumVectorModel.load(str(path))
    for query in QUERIES:
        np.testing.assert_array_equal(loaded.predict(query), model.predict(query))


@pytest.mark.parametrize("label", LABELS)
def test_an_engine_model_file_of_any_build_loads_the_same(native, seeded, tmp_path, label):
    model = native.make_model("dense")
    native.train(model, epochs=1)
    path = tmp_path / "model.bin"
    path.write_bytes(relabelled(model.__getstate__(), label))
    loaded = kesh.nn.Model.load(str(path))
    np.testing.assert_array_equal(native.flat_parameters(loaded), native.flat_parameters(model))


@pytest.mark.parametrize("load", [kesh.QuorumVectorModel.load, kesh.nn.Model.load],
                         ids=["qvm", "engine-model"])
@pytest.mark.parametrize("label", LABELS)
def test_an_older_format_gets_the_version_message_whatever_its_label(tmp_path, load, label):
    path = tmp_path / "old.bin"
    path.write_bytes(old_file(label))
    current = _velmora.__version__.split("+")[0]
    saved = label.split("+")[0]
    with pytest.raises(ValueError, match="^" + re.escape(
            "The model you are loading is not compatible with the current version of velmora "
            f"(v{current}). Please downgrade to the version the model was saved with "
            f"(v{saved})") + "$"):
        load(str(path))
