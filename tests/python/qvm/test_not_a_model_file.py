"""Loading bytes that were never a saved model says so and names the file;
a real model of another format version still gets the version message."""

import re
import struct

import pytest

import _velmora

kesh = _velmora.kesh


def header(version, build):
    return struct.pack("<IQ", version, len(build)) + build


@pytest.fixture(scope="module")
def saved_model(tmp_path_factory):
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=8)
    path = tmp_path_factory.mktemp("saved") / "model.qvm"
    model.save(str(path))
    return path.read_bytes()


def not_a_model(path):
    return f"^The file '{re.escape(str(path))}' is not a velmora model file: it holds no " \
           r"velmora build version\.$"


JUNK = {
    "zeros": lambda saved: bytes(100),
    "empty": lambda saved: b"",
    "cut-in-the-version-number": lambda saved: saved[:3],
    "cut-in-the-build-version": lambda saved: saved[:14],
    "text": lambda saved: b"text,label\nhello,1\n",
    "no-build-version": lambda saved: header(1, b"") + bytes(64),
    "binary-build-version": lambda saved: header(1, b"\x00\xff\x07") + bytes(64),
}


@pytest.mark.parametrize("kind", JUNK)
def test_junk_is_not_a_model_file(saved_model, tmp_path, kind):
    path = tmp_path / "junk.bin"
    path.write_bytes(JUNK[kind](saved_model))
    with pytest.raises(ValueError, match=not_a_model(path)):
        kesh.QuorumVectorModel.load(str(path))


def test_an_engine_model_load_of_zeros_names_the_file(tmp_path):
    path = tmp_path / "zeros.bin"
    path.write_bytes(bytes(100))
    with pytest.raises(ValueError, match=not_a_model(path)):
        kesh.nn.Model.load(str(path))


@pytest.mark.parametrize("load", [kesh.QuorumVectorModel.load, kesh.nn.Model.load],
                         ids=["qvm", "engine-model"])
def test_an_old_model_still_gets_the_version_message(tmp_path, load):
    path = tmp_path / "old.bin"
    path.write_bytes(header(1, b"0.0.1+abc") + bytes(64))
    current = _velmora.__version__.split("+")[0]
    with pytest.raises(ValueError, match=re.escape(
            "The model you are loading is not compatible with the current version of velmora "
            f"(v{current}). Please downgrade to the version the model was saved with (v0.0.1)")):
        load(str(path))


def test_a_saved_model_still_loads(saved_model, tmp_path):
    path = tmp_path / "copy.qvm"
    path.write_bytes(saved_model)
    loaded = kesh.QuorumVectorModel.load(str(path))
    assert loaded.predict({"text": "a b"}).shape == (2,)
