"""A small model file whose layer settings ask for a hash table larger than
the memory the process can still obtain is refused before the table is
allocated."""

import os
import struct

from _velmora import kesh

from conftest import run_python

SCRAMBLE = bytes([0x9C, 0x3E, 0x71, 0xD5, 0x0B, 0xA8, 0x46, 0xE2])


def scrambled(text):
    """A map key as the archive writes it."""
    return bytes(byte ^ SCRAMBLE[i % len(SCRAMBLE)] for i, byte in enumerate(text.encode()))


def with_sparsity(saved, sparsity):
    """The file with every layer's sparsity (1.0, so no saved table) set to
    `sparsity`: loading it builds tables sized for that sparsity."""
    key = struct.pack("<Q", len("sparsity")) + scrambled("sparsity")
    one = struct.pack("<f", 1.0)
    data = bytearray(saved)
    start, patched = data.find(key), 0
    while start >= 0:
        value = data.find(one, start + len(key), start + len(key) + 64)
        assert value > 0
        data[value:value + 4] = struct.pack("<f", sparsity)
        patched += 1
        start = data.find(key, value)
    assert patched > 0
    return bytes(data)


# Loads the file in a fresh interpreter whose data limit lies 2 GiB above
# what it uses once the module is imported (a sanitizer's runtime maps
# terabytes, so a fixed limit would not do), then prints the error and the
# peak resident memory.
LOAD = """
import os, resource
import _velmora

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

_, hard = resource.getrlimit(resource.RLIMIT_DATA)
limit = status("VmData:") + (2 << 30)
if hard != resource.RLIM_INFINITY:
    limit = min(limit, hard)
resource.setrlimit(resource.RLIMIT_DATA, (limit, hard))
try:
    _velmora.kesh.QuorumVectorModel.load(os.environ["MODEL_PATH"])
    print("loaded")
except Exception as error:
    print(type(error).__name__, error)
print(status("VmHWM:"))
"""


def test_a_20_kb_file_asking_for_gigabytes_is_refused_before_allocating(tmp_path):
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=8, input_dim=512)
    path = tmp_path / "model.qvm"
    model.save(str(path))
    saved = path.read_bytes()
    assert len(saved) < 32 << 10
    # 4e-6 of 2 output neurons: a table of 67 * 2^24 buckets of 4 slots,
    # about 17 GiB.
    path.write_bytes(with_sparsity(saved, 4e-6))

    done = run_python(LOAD, env=dict(os.environ, MODEL_PATH=str(path)))
    assert done.returncode == 0, done.stderr
    error, peak = done.stdout.strip().splitlines()[-2:]
    assert error.startswith("RuntimeError Sampled hash table of "), error
    assert "more than this process can spare for it" in error
    # The file that asks for it is named, without calling it damaged.
    assert error.endswith(f" The file '{path}' asks for it: it is damaged or needs more memory "
                          "than this process can obtain."), error
    # Nothing near the table's size was ever resident.
    assert int(peak) < 1 << 30
