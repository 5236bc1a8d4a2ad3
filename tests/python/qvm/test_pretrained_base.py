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
