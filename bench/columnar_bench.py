"""Rows per second of the columnar road: a 1,000,000-row CSV read by a
CsvIterator, cast (tokens, decimals, timestamps), string-hashed (whole cells
and ';'-separated items) and batched into tensors by a Loader, at 1 thread and
at all threads. When pandas is importable, its read_csv of the same file runs
in the same process for comparison (parsing only, no featurisation).

    PYTHONPATH=build/python python3 bench/columnar_bench.py [rows]
"""
import os
import random
import struct
import sys
import tempfile
import time

import _velmora
from _velmora import data
from _velmora.data import transformations as T

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000


class ArchiveBytes:
    """Writes a flat transformation archive (a Map of string, char and u64
    values) in the archive tree's byte form. StringHash has no Python class;
    `deserialize` of these bytes is how Python code gets one."""

    SCRAMBLE = bytes([0x9C, 0x3E, 0x71, 0xD5, 0x0B, 0xA8, 0x46, 0xE2])

    def __init__(self):
        self.out = bytearray()
        self.types = {}
        self.nodes = 0

    def scrambled(self, text):
        raw = text.encode()
        return bytes(b ^ self.SCRAMBLE[i % 8] for i, b in enumerate(raw))

    def string(self, raw):
        self.out += struct.pack("<Q", len(raw)) + raw

    def node(self, type_name):
        if type_name in self.types:
            self.out += struct.pack("<I", self.types[type_name])
        else:
            self.types[type_name] = len(self.types) + 1
            self.out += struct.pack("<I", 0x80000000 | self.types[type_name])
            self.string(type_name.encode())
        self.nodes += 1
        self.out += struct.pack("<I", 0x80000000 | self.nodes)

    def map(self, entries):
        self.node("velmora::ar::Map")
        self.out += struct.pack("<Q", len(entries))
        for key, value in entries.items():
            self.string(self.scrambled(key))
            if isinstance(value, str):
                self.node("velmora::ar::Value<std::string>")
                self.string(self.scrambled(value))
            elif isinstance(value, bytes):
                self.node("velmora::ar::Value<char>")
                self.out += value
            else:
                self.node("velmora::ar::Value<uint64_t>")
                self.out += struct.pack("<Q", value)
        return bytes(self.out)


def string_hash(input_column, output_column, output_range, delimiter=None, seed=42):
    entries = {"type": "string_hash", "input_column": input_column,
               "output_column": output_column, "output_range": output_range, "seed": seed}
    if delimiter is not None:
        entries["delimiter"] = delimiter.encode()
    return T.deserialize(ArchiveBytes().map(entries))


def write_csv(path, rows):
    rng = random.Random(7)
    categories = [f"cat{i}" for i in range(5000)]
    tags = [f"tag{i}" for i in range(20000)]
    with open(path, "w") as f:
        f.write("label,price,date,category,tags\n")
        for i in range(rows):
            f.write(f"{rng.randrange(100)},{rng.random() * 100:.2f},"
                    f"2023-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d},"
                    f"{rng.choice(categories)},"
                    f"{';'.join(rng.choice(tags) for _ in range(rng.randrange(1, 6)))}\n")


def pipeline():
    return T.Pipeline([
        T.ToTokens("label", "label", dim=100),
        T.ToDecimals("price", "price"),
        T.ToTimestamps("date", "date"),
        string_hash("category", "category_id", 100_000),
        string_hash("tags", "tag_ids", 100_000, delimiter=";"),
    ])


def featurise(path):
    loader = data.Loader(data.CsvIterator(path), pipeline(), None,
                         [data.OutputColumns("tag_ids"), data.OutputColumns("category_id")],
                         [data.OutputColumns("label")], batch_size=2048, shuffle=True,
                         verbose=False)
    rows = 0
    start = time.perf_counter()
    while (batches := loader.next(max_batches=100)) is not None:
        rows += sum(len(batch[0]) for batch in batches[0])
    elapsed = time.perf_counter() - start
    assert rows == ROWS, rows
    return rows / elapsed


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rows.csv")
        write_csv(path, ROWS)
        print(f"{ROWS} rows, {os.path.getsize(path) / 1e6:.1f} MB")

        threads = os.cpu_count()
        results = {}
        for count in [1, threads]:
            _velmora.set_global_num_threads(count)
            results[count] = featurise(path)
            print(f"velmora CSV -> casts + string hashing -> tensors, {count} thread(s): "
                  f"{results[count]:,.0f} rows/s")

        try:
            import pandas
        except ImportError:
            print("pandas not importable: no comparison")
            return
        start = time.perf_counter()
        frame = pandas.read_csv(path)
        pandas_rate = len(frame) / (time.perf_counter() - start)
        print(f"pandas.read_csv (parsing only): {pandas_rate:,.0f} rows/s")
        print(f"ratio velmora ({threads} threads) / pandas read_csv: "
              f"{results[threads] / pandas_rate:.2f}")
        print(f"ratio velmora (1 thread) / pandas read_csv: {results[1] / pandas_rate:.2f}")


if __name__ == "__main__":
    main()
