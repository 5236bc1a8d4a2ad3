"""Native exceptions reach Python as the type the binding library maps them to,
with their text intact even when it echoes bytes that are not UTF-8 (a damaged
file's type names, say): such bytes appear as backslash escapes."""

import struct

import pytest

from _velmora.data import transformations
from _velmora.kesh import nn

RAW = b"bad \xff\xfe byte \xc3\xa9"
SHOWN = "bad \\xff\\xfe byte \u00e9"


@pytest.mark.parametrize("kind, error", [
    ("invalid_argument", ValueError),
    ("domain_error", ValueError),
    ("length_error", ValueError),
    ("range_error", ValueError),
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("runtime_error", RuntimeError),
    ("logic_error", RuntimeError),
    ("value_error", ValueError),
    ("type_error", TypeError),
    ("key_error", KeyError),
    ("index_error", IndexError),
    ("stop_iteration", StopIteration),
    ("attribute_error", AttributeError),
    ("cast_error", RuntimeError),
])
def test_each_kind_keeps_its_python_type_and_its_text(native, kind, error):
    with pytest.raises(error) as raised:
        native.throw_native(kind, RAW)
    assert type(raised.value) is error
    assert raised.value.args == (SHOWN,)


def test_nested_exception_becomes_the_cause(native):
    with pytest.raises(RuntimeError) as raised:
        native.throw_native("nested", RAW)
    assert raised.value.args == (SHOWN,)
    assert isinstance(raised.value.__cause__, ValueError)
    assert raised.value.__cause__.args == (SHOWN,)


def test_something_not_an_exception_class(native):
    with pytest.raises(RuntimeError, match="^Caught an unknown exception!$"):
        native.throw_native("unknown", b"")


def test_damaged_transformation_archive_names_the_bad_type():
    archive = bytearray(transformations.ToTokens("a", "b", 10).serialize())
    # The first string value is the registry type; its first byte's top bit
    # is flipped, which makes it invalid UTF-8.
    start = archive.index(b"velmora::ar::Value<std::string>") + 31 + 4 + 8
    archive[start] ^= 0x80
    with pytest.raises(RuntimeError) as raised:
        transformations.deserialize(bytes(archive))
    assert str(raised.value) == ("Invalid transformation type '\\xe3ast_to_value_u32' in "
                                 "fromArchive.")


def test_damaged_model_state_names_the_bad_op_type(native):
    state = bytearray(native.make_model("dense").__getstate__())
    # The op type "fc", as saved: u64 length 2, then the bytes XORed with the
    # archive's string key (0x9c, 0x3e, ...).
    saved_fc = struct.pack("<Q", 2) + bytes([ord("f") ^ 0x9C, ord("c") ^ 0x3E])
    state[state.index(saved_fc) + 8] ^= 0x80
    with pytest.raises(ValueError) as raised:
        nn.Model.__new__(nn.Model).__setstate__(bytes(state))
    # The loader's words follow the damage, and stay the cause.
    assert str(raised.value) == ("The data being loaded is not an nn.Model: it is cut short or "
                                 "damaged (Invalid op type '\\xe6c'.).")
    assert str(raised.value.__cause__) == "Invalid op type '\\xe6c'."
