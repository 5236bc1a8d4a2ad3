import struct

import numpy as np
import pytest

from _velmora.kesh import compression


def words(array):
    return np.frombuffer(np.asarray(array, dtype=np.int8).tobytes(), dtype="<u4")


def gradient(size, seed):
    return np.random.default_rng(seed).normal(size=size).astype(np.float32)


def test_dragon_layout():
    compressed = compression.compress(np.arange(1000, dtype=np.float32), "Dragon", 0.1, 7, 100)
    assert compressed.dtype == np.int8 and compressed.shape == (820,)
    assert list(words(compressed)[:4]) == [0, 1000, 7, 100]
    assert words(compressed)[104] == 100


def test_dragon_decompression_keeps_stored_entries_only():
    values = gradient(1000, 1)
    decompressed = compression.decompress(compression.compress(values, "dragon", 0.1, 3, 500))
    assert decompressed.dtype == np.float32 and decompressed.shape == (1000,)
    kept = np.nonzero(decompressed)[0]
    assert 0 < len(kept) <= 100
    np.testing.assert_array_equal(decompressed[kept], values[kept])
    # What is kept are the largest magnitudes.
    assert np.abs(values[kept]).min() >= np.median(np.abs(values))


def test_count_sketch_layout_and_seeds():
    compressed = compression.compress(np.arange(1000, dtype=np.float32), "COUNT_SKETCH", 0.01, 5, 3)
    assert compressed.shape == (188,)
    w = words(compressed)
    assert (w[0], w[1], w[2], w[3], w[7]) == (1, 1000, 3, 3, 3)

    four = words(compression.compress(np.ones(50, dtype=np.float32), "count_sketch", 0.1, 9, 4))
    assert list(four[3:8]) == [4, 9, 10, 11, 12]
    assert list(four[8:13]) == [4, 9, 10, 11, 12]


def test_two_dimensional_input_is_flattened_row_major():
    values = np.arange(1000, dtype=np.float64).reshape(10, 100)
    compressed = compression.compress(values, "dragon", 1.0, 1, 1000)
    decompressed = compression.decompress(compressed)
    assert decompressed.shape == (1000,)
    assert words(compressed)[1] == 1000


def test_concat_of_dragons_decompresses_to_the_sum():
    a = compression.compress(gradient(500, 1), "dragon", 0.2, 1, 200)
    b = compression.compress(gradient(500, 2), "dragon", 0.2, 2, 200)
    joined = compression.concat([a, b])
    assert joined.dtype == np.float32
    np.testing.assert_allclose(compression.decompress(joined),
                               compression.decompress(a) + compression.decompress(b))
    # The result is the layout as byte values, which decompress accepts.
    np.testing.assert_array_equal(np.asarray(compression.concat([a]), dtype=np.int8), a)


def test_concat_of_sketches_averages_and_accepts_any_sequence():
    a = compression.compress(gradient(300, 1), "count_sketch", 0.1, 1, 2)
    b = compression.compress(gradient(300, 2), "count_sketch", 0.1, 11, 2)
    expected = (compression.decompress(a) + compression.decompress(b)) / 2
    for argument in ([a, b], (a, b), (x for x in [a, b])):
        np.testing.assert_allclose(compression.decompress(compression.concat(argument)), expected,
                                   rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ([], RuntimeError, "No compressed vectors provided for concatenating."),
        (["dragon", "count_sketch"], ValueError, "Cannot extend a DragonVector with a CountSketch"),
        (["count_sketch", "dragon"], ValueError, "Cannot extend a CountSketch with a DragonVector"),
        (["count_sketch", "wide_sketch"], ValueError,
         "Cannot extend a count sketch with another count sketch of different size."),
    ],
)
def test_concat_errors(arguments, error, message):
    values = np.arange(1000, dtype=np.float32)
    made = {
        "dragon": lambda: compression.compress(values, "dragon", 0.1, 1, 100),
        "count_sketch": lambda: compression.compress(values, "count_sketch", 0.01, 1, 2),
        "wide_sketch": lambda: compression.compress(values, "count_sketch", 0.012, 1, 2),
    }
    with pytest.raises(error) as raised:
        compression.concat([made[name]() for name in arguments])
    assert str(raised.value) == message


def test_concat_refuses_elements_that_are_not_arrays():
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance to C\+\+ type \("):
        compression.concat([object()])
    with pytest.raises(TypeError):
        compression.concat(5)


def test_unknown_scheme_is_refused():
    with pytest.raises(ValueError) as raised:
        compression.compress(np.ones(10, dtype=np.float32), "topk", 0.1, 1, 10)
    assert str(raised.value) == "Invalid compression scheme specified."


@pytest.mark.parametrize(
    "buffer",
    [
        np.zeros(1, np.int8),
        np.zeros(0, np.int8),
        # A dragon vector announcing 1000 indices in 24 bytes.
        np.frombuffer(struct.pack("<6I", 0, 10, 1, 1000, 0, 0), dtype=np.int8),
        # Index count and value count disagree.
        np.frombuffer(struct.pack("<7I", 0, 10, 1, 1, 3, 2, 0), dtype=np.int8),
        # A stored index outside the uncompressed size.
        np.frombuffer(struct.pack("<6If", 0, 10, 1, 1, 10, 1, 2.0), dtype=np.int8),
        # A count sketch with more rows than seeds.
        np.frombuffer(struct.pack("<5I", 1, 10, 2, 1, 7), dtype=np.int8),
        # A count sketch row announcing more floats than present.
        np.frombuffer(struct.pack("<8If", 1, 10, 1, 1, 3, 1, 3, 99, 1.0), dtype=np.int8),
        # Rows of different widths.
        np.frombuffer(struct.pack("<9IIfI2f", 1, 4, 2, 2, 1, 2, 2, 1, 2, 1, 1.0, 2, 1.0, 1.0),
                      dtype=np.int8),
    ],
)
def test_short_or_inconsistent_buffers_raise_value_error(buffer):
    with pytest.raises(ValueError):
        compression.decompress(buffer)
    with pytest.raises(ValueError):
        compression.concat([buffer])


def test_unknown_scheme_code_in_buffer():
    with pytest.raises(ValueError) as raised:
        compression.decompress(np.frombuffer(struct.pack("<5I", 2, 0, 0, 0, 0), dtype=np.int8))
    assert str(raised.value) == "Compression Scheme not supported. Only supports dragon and count_sketch"


def test_empty_sketch_decompresses_to_nan():
    empty = np.frombuffer(struct.pack("<5I", 1, 3, 0, 0, 0), dtype=np.int8)
    assert np.isnan(compression.decompress(empty)).all()


@pytest.mark.parametrize(
    "values, scheme, population",
    [
        (np.zeros(0, np.float32), "dragon", 10),
        (np.ones(10, np.float32), "dragon", 0),
        (np.ones(10, np.float32), "count_sketch", 0),
    ],
)
def test_parameters_that_divide_by_zero_are_refused(values, scheme, population):
    with pytest.raises(ValueError):
        compression.compress(values, scheme, 0.5, 1, population)


@pytest.mark.parametrize(
    "buffer",
    [
        # A dragon vector of uncompressed size 0 with no stored entries.
        struct.pack("<6I", 0, 0, 1, 0, 0, 0),
        # A count sketch of uncompressed size 0 with no rows.
        struct.pack("<5I", 1, 0, 0, 0, 0),
    ],
)
def test_uncompressed_size_zero_decompresses_to_an_empty_array(buffer):
    decompressed = compression.decompress(np.frombuffer(buffer, dtype=np.int8))
    assert decompressed.dtype == np.float32 and decompressed.shape == (0,)
