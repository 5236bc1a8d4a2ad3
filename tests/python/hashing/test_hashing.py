import pickle
import struct

import pytest

from _velmora import hashing

# DWTA over 4 inputs with bins of 2 positions, one hash per table, two tables:
# input positions 0 and 3 fall into bin 0, positions 1 and 2 into bin 1.
FIELDS = dict(num_tables=2, range=2, hashes_per_table=1, num_hashes=2, input_dim=4,
              binsize=2, log_binsize=1, permutations=1)
BIN_MAP = [0, 1, 1, 0]
POSITIONS = [0, 0, 1, 1]


def dwta_bytes(fields=FIELDS, bin_map=BIN_MAP, positions=POSITIONS, seed=12345):
    header = struct.pack("<8I", *fields.values())
    body = struct.pack("<Q%dI" % len(bin_map), len(bin_map), *bin_map)
    body += struct.pack("<Q%dI" % len(positions), len(positions), *positions)
    return header + body + struct.pack("<I", seed)


@pytest.fixture
def dwta_file(tmp_path):
    path = tmp_path / "dwta.bin"
    path.write_bytes(dwta_bytes())
    return path


def test_shapes_reported_by_constructed_functions():
    srp = hashing.SignedRandomProjection(100, 4, 8)
    assert (srp.get_num_tables(), srp.get_range()) == (8, 16)
    assert hashing.SignedRandomProjection(100, 4, 8, range=5).get_range() == 5
    minhash = hashing.MinHash(2, 3, 1000)
    assert (minhash.get_num_tables(), minhash.get_range()) == (3, 1000)
    assert isinstance(minhash, hashing.HashFunction)


def test_signed_random_projection_refuses_32_bits():
    with pytest.raises(ValueError, match="^For now, we require <31 SRP per hash$"):
        hashing.SignedRandomProjection(10, 32, 1)


@pytest.mark.parametrize("args", [(-1, 2, 3), (2 ** 32, 2, 3), (1.5, 2, 3)])
def test_arguments_must_fit_unsigned_32_bits(args):
    with pytest.raises(TypeError):
        hashing.MinHash(*args)


def test_dwta_file_loads_and_saves_byte_for_byte(dwta_file, tmp_path):
    dwta = hashing.DWTA.load(str(dwta_file))
    assert isinstance(dwta, hashing.HashFunction)
    assert (dwta.get_num_tables(), dwta.get_range()) == (2, 2)

    saved = tmp_path / "saved.bin"
    dwta.save(str(saved))
    assert saved.read_bytes() == dwta_bytes()
    assert dwta.__getstate__() == dwta_bytes()

    copy = pickle.loads(pickle.dumps(dwta))
    assert isinstance(copy, hashing.DWTA)
    assert copy.__getstate__() == dwta_bytes()


def test_dwta_missing_and_truncated_files(dwta_file, tmp_path):
    missing = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError, match="^Unable to open input file '.*missing.bin'"):
        hashing.DWTA.load(str(missing))
    with pytest.raises(RuntimeError, match="Unable to open output file"):
        hashing.DWTA.load(str(dwta_file)).save(str(tmp_path / "no" / "such" / "dir"))

    data = dwta_bytes()
    for cut in (0, 7, 32, 40, len(data) - 1):
        dwta_file.write_bytes(data[:cut])
        with pytest.raises(RuntimeError, match="Failed to read|claims"):
            hashing.DWTA.load(str(dwta_file))


@pytest.mark.parametrize(
    "state",
    [
        # A range that does not match one 1-bit hash per table.
        dwta_bytes(fields={**FIELDS, "range": 4}),
        # Fewer permuted positions than input dimension times permutations.
        dwta_bytes(bin_map=[0, 1, 1], positions=[0, 0, 1]),
        # A bin size that is not 2 to the power log_binsize.
        dwta_bytes(fields={**FIELDS, "binsize": 3}),
        # The number of hashes does not match tables times hashes per table.
        dwta_bytes(fields={**FIELDS, "num_hashes": 5}),
    ],
)
def test_dwta_inconsistent_states_are_refused(state):
    with pytest.raises(ValueError, match="Invalid saved DWTA hash function"):
        hashing.DWTA.__new__(hashing.DWTA).__setstate__(state)


def test_dwta_hostile_count_is_refused_without_allocating():
    state = dwta_bytes()[:32] + struct.pack("<Q", 2 ** 60)
    with pytest.raises(RuntimeError):
        hashing.DWTA.__new__(hashing.DWTA).__setstate__(state)


def test_dwta_setstate_takes_bytes_only():
    with pytest.raises(TypeError):
        hashing.DWTA.__new__(hashing.DWTA).__setstate__(dwta_bytes().decode("latin-1"))
