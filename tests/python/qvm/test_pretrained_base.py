import pytest

import _velmora

PretrainedBase = _velmora.kesh.PretrainedBase


def test_pretrained_base_is_only_loaded(tmp_path):
    with pytest.raises(TypeError):
        PretrainedBase()
    with pytest.raises(RuntimeError, match="^Unable to open input file '/no/such/base'"):
        PretrainedBase.load("/no/such/base")
    junk = tmp_path / "junk"
    junk.write_bytes(b"not an archive")
    with pytest.raises(Exception):
        PretrainedBase.load(str(junk))
    with pytest.raises(RuntimeError, match="never initialised"):
        PretrainedBase.__new__(PretrainedBase).save(str(tmp_path / "x"))


def test_classification_over_something_else_is_a_cast_error():
    kesh = _velmora.kesh
    data_types = {"text": kesh.types.text(), "label": kesh.types.categorical(n_classes=3)}
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        kesh.QuorumVectorModel(data_types=data_types, target="label", pretrained_model=object())
    with pytest.raises(ValueError, match="Pretrained models are only supported for "
                                         "classification or NER tasks."):
        kesh.QuorumVectorModel(data_types={"text": kesh.types.text(),
                                           "y": kesh.types.numerical(range=(0, 1))},
                               target="y", pretrained_model=object())
