"""Readers of bytes and arrays give back every buffer they take, also when
they refuse the input: a bytearray can be resized afterwards (it raises
BufferError while any buffer of it is still held)."""

import gc

import numpy as np
import pytest

from _velmora import data, dataset
from _velmora.data import transformations
from _velmora.kesh import compression, nn

GARBAGE = bytes(range(7, 71))  # 64 bytes no reader accepts


def _view(dtype, shape=None):
    """A reader input that is a view over a bytearray (no copy): the reader
    holds the bytearray's buffer for as long as it holds the array."""
    def make(raw):
        array = np.frombuffer(raw, dtype=dtype)
        return array if shape is None else array.reshape(shape)
    return make


CASES = [
    ("decompress", compression.decompress, lambda raw: raw),
    ("decompress int8 view", compression.decompress, _view(np.int8)),
    ("concat", lambda b: compression.concat([b, b]), lambda raw: raw),
    ("concat int8 view", lambda b: compression.concat([b]), _view(np.int8)),
    ("from_numpy batch size 0", lambda b: dataset.from_numpy(b, batch_size=0),
     _view(np.float32)),
    ("from_numpy 3-d", lambda b: dataset.from_numpy(b, batch_size=2), _view(np.float32, (2, 2, 4))),
    ("from_numpy sparse tuple", lambda b: dataset.from_numpy(b, batch_size=2),
     lambda raw: (np.frombuffer(raw, np.uint32), np.frombuffer(raw, np.float32),
                  np.frombuffer(raw, np.uint32))),
    ("decimal column 2-d", data.columns.DecimalColumn, _view(np.float32, (4, 4))),
    ("token array column 1-d", lambda b: data.columns.TokenArrayColumn(b, dim=5),
     _view(np.uint32)),
    ("deserialize", transformations.deserialize, lambda raw: raw),
    ("model state", lambda b: nn.Model.__new__(nn.Model).__setstate__(b), lambda raw: raw),
]


@pytest.mark.parametrize("name, reader, wrap", CASES, ids=[case[0] for case in CASES])
def test_a_refused_input_leaves_no_buffer_held(name, reader, wrap):
    raw = bytearray(GARBAGE)
    with pytest.raises(Exception):
        reader(wrap(raw))
    gc.collect()
    raw.extend(b"more")  # BufferError if a buffer of it is still held
    raw.clear()
