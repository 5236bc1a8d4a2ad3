import struct

import pytest

from _velmora import dataset


def u32(value):
    return struct.pack("<I", value)


def u64(value):
    return struct.pack("<Q", value)


def sparse_vector(ids, values):
    return u32(len(ids)) + b"\x01\x00" + b"".join(u32(i) for i in ids) + b"".join(
        struct.pack("<f", v) for v in values)


def dense_vector(values):
    return u32(len(values)) + b"\x00\x00" + b"".join(struct.pack("<f", v) for v in values)


def dataset_file(batches, length, batch_size):
    data = u64(len(batches))
    for batch in batches:
        data += u64(len(batch)) + b"".join(batch)
    return data + u64(length) + u64(batch_size)


def test_dataset_file_built_by_hand_loads_and_saves_the_same_bytes(tmp_path):
    data = dataset_file([[dense_vector([1.5, 2.5]), sparse_vector([7], [0.5])],
                         [sparse_vector([1], [1.0])]], 3, 2)
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    loaded = dataset.KeshDataset.load(str(path))
    assert len(loaded) == 2
    again = tmp_path / "again.bin"
    loaded.save(str(again))
    assert again.read_bytes() == data


@pytest.mark.parametrize("data", [
    u64(1 << 60) + u64(0) + u64(0),                                   # batch count beyond the file
    u64(1) + u64(1 << 60) + u64(0) + u64(0),                           # vector count beyond the file
    dataset_file([[dense_vector([1.0])]], 1, 1)[:-3],                  # cut short
    u64(1) + u64(1) + u32(1 << 30) + b"\x00\x00" + u64(1) + u64(1),   # vector length beyond the file
    dataset_file([[dense_vector([1.0])]], 9, 1),                       # len disagrees with the batches
])
def test_damaged_dataset_files_raise(tmp_path, data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(ValueError):
        dataset.KeshDataset.load(str(path))


def mach_file(entity_to_hashes, buckets, num_hashes):
    data = u64(len(entity_to_hashes))
    for entity, hashes in entity_to_hashes:
        data += u32(entity) + u64(len(hashes)) + b"".join(u32(h) for h in hashes)
    data += u64(len(buckets))
    for bucket in buckets:
        data += u64(len(bucket)) + b"".join(u32(e) for e in bucket)
    return data + u32(num_hashes)


def test_mach_index_file_built_by_hand_loads(tmp_path):
    data = mach_file([(4, [0, 2])], [[4], [], [4]], 2)
    path = tmp_path / "index.bin"
    path.write_bytes(data)
    index = dataset.MachIndex.load(str(path))
    assert index.num_entities() == 1
    assert index.num_hashes() == 2
    assert index.output_range() == 3
    again = tmp_path / "again.bin"
    index.save(filename=str(again))
    assert again.read_bytes() == data
    with pytest.raises(TypeError):
        dataset.MachIndex.load(filename=str(path))  # positional only
    with pytest.raises(TypeError):
        dataset.MachIndex()


@pytest.mark.parametrize("data", [
    mach_file([(4, [0, 3])], [[4], [], [4]], 2),   # bucket 3 of 3 buckets
    mach_file([(4, [0, 2])], [[4], [4], []], 2),   # buckets disagree with the map
    u64(1 << 62),                                   # entity count beyond the file
])
def test_damaged_mach_index_files_raise(tmp_path, data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises((ValueError, RuntimeError)):
        dataset.MachIndex.load(str(path))


def test_shuffle_config_defaults_are_fixed_at_import():
    dataset.ShuffleConfig()
    dataset.ShuffleConfig(min_vecs_in_buffer=10, seed=3)
    with pytest.raises(TypeError):
        dataset.ShuffleConfig(-1)
