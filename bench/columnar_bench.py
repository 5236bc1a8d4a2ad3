"""Rows per second of the columnar road against the tools a user already has.

A generated CSV (label, price, date, category, ';'-separated tags, a short
text) becomes shuffled training batches three ways, in the same process:

- velmora: CsvIterator -> casts (tokens, decimals, timestamps), string
  hashing (whole cells and items), TextTokenizer (lowercased words hashed
  into the range) and Date (four calendar tokens) -> Loader -> sparse
  tensors of 2048 rows;
- pandas `read_csv` on its pyarrow engine (pyarrow-backed columns), then the
  same casts, word splitting and date splitting in pandas, each string
  column factorized and only its distinct strings hashed (NumPy), into
  shuffled batch arrays (ids, ones as values, row offsets);
- pyarrow `csv.read_csv` and pyarrow.compute, each string column
  dictionary-encoded and only its distinct strings hashed, then the same
  NumPy batch arrays.

Each is timed at 1 thread and at all threads, in alternating rounds (medians
are printed), followed by parsing alone. `--busy[=N]` keeps N busy-loop
processes (default: one per core) running during the rounds: a machine
shared with other work. pandas and pyarrow are benchmark peers only (`pip
install pandas pyarrow`); one that is absent is skipped.

    PYTHONPATH=build/python python3 bench/columnar_bench.py [rows] [rounds] [--busy[=N]]
"""
import os
import random
import statistics
import struct
import sys
import tempfile
import time

import numpy as np

import _velmora
import busy
from _velmora import data
from _velmora.data import transformations as T

BUSY = busy.parse(sys.argv) if __name__ == "__main__" else 0
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and __name__ == "__main__" else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 and __name__ == "__main__" else 3
BATCH = 2048
RANGE = 100_000


class ArchiveBytes:
    """Writes a transformation archive (a Map of string, char, bool, u64 and
    nested Map values) in the archive tree's byte form. StringHash,
    TextTokenizer and Date have no Python class; `deserialize` of these bytes
    is how Python code gets one."""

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
            elif isinstance(value, bool):
                self.node("velmora::ar::Value<bool>")
                self.out += bytes([value])
            elif isinstance(value, dict):
                self.map(value)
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


def text_tokenizer(input_column, output_column, dim):
    """Lowercased words (split at single spaces), one feature per word."""
    return T.deserialize(ArchiveBytes().map({
        "type": "text_tokenizer", "input_column": input_column, "output_indices": output_column,
        "tokenizer": {"type": "naive_split", "delimiter": b" "},
        "encoder": {"type": "ngram", "n": 1}, "lowercase": True, "dim": dim}))


def date_features(input_column, output_column):
    return T.deserialize(ArchiveBytes().map({
        "type": "date", "input_column": input_column, "output_column": output_column,
        "format": "%Y-%m-%d"}))


def write_csv(path, rows):
    rng = random.Random(7)
    categories = [f"cat{i}" for i in range(5000)]
    tags = [f"tag{i}" for i in range(20000)]
    syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po", "da", "fe"]
    words = [rng.choice(syllables) + rng.choice(syllables) + rng.choice(syllables)[:rng.randrange(3)]
             for _ in range(5000)]
    words = [word.capitalize() if i % 7 == 0 else word for i, word in enumerate(words)]
    with open(path, "w") as f:
        f.write("label,price,date,category,tags,text\n")
        for i in range(rows):
            f.write(f"{rng.randrange(100)},{rng.random() * 100:.2f},"
                    f"2023-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d},"
                    f"{rng.choice(categories)},"
                    f"{';'.join(rng.choice(tags) for _ in range(rng.randrange(1, 6)))},"
                    f"{' '.join(rng.choice(words) for _ in range(rng.randrange(3, 13)))}\n")


def pipeline():
    return T.Pipeline([
        T.ToTokens("label", "label", dim=100),
        T.ToDecimals("price", "price"),
        T.ToTimestamps("date", "timestamp"),
        string_hash("category", "category_id", RANGE),
        string_hash("tags", "tag_ids", RANGE, delimiter=";"),
        text_tokenizer("text", "text_ids", RANGE),
        date_features("date", "date_ids"),
    ])


def velmora_batches(path):
    loader = data.Loader(data.CsvIterator(path), pipeline(), None,
                         [data.OutputColumns("tag_ids"), data.OutputColumns("category_id"),
                          data.OutputColumns("text_ids"), data.OutputColumns("date_ids")],
                         [data.OutputColumns("label")], batch_size=BATCH, shuffle=True,
                         verbose=False)
    rows = 0
    while (batches := loader.next(max_batches=100)) is not None:
        rows += len(batches[0]) * BATCH
    return rows


def velmora_parse(path):
    iterator = data.CsvIterator(path)
    rows = 0
    while (columns := iterator.next()) is not None:
        rows += len(columns)
    return rows


# ---------------------------------------------------------------------------
# The peers' featurisation in NumPy: a 64-bit polynomial hash of a string's
# bytes (vectorised over a column of distinct strings), folded into the range;
# then one shuffle and batch arrays of 2048 rows (ids, ones, row offsets).

PRIME = np.uint64(0x100000001B3)


def hash_strings(data_bytes, offsets):
    """Hashes the strings data_bytes[offsets[i]:offsets[i+1]]."""
    offsets = offsets.astype(np.int64)
    lengths = np.diff(offsets)
    sums = np.zeros(len(lengths), dtype=np.uint64)
    if len(data_bytes) > 0:
        position = np.arange(len(data_bytes), dtype=np.int64) - np.repeat(offsets[:-1], lengths)
        with np.errstate(over="ignore"):
            powers = np.cumprod(np.full(int(lengths.max()), PRIME, dtype=np.uint64))
            terms = (data_bytes.astype(np.uint64) + np.uint64(1)) * powers[position]
            nonempty = lengths > 0
            sums[nonempty] = np.add.reduceat(terms, offsets[:-1][nonempty])
    with np.errstate(over="ignore"):
        sums ^= sums >> np.uint64(29)
        sums *= np.uint64(0xBF58476D1CE4E5B9)
        sums ^= sums >> np.uint64(32)
    return (sums % np.uint64(RANGE)).astype(np.uint32)


def date_ids(days):
    """The four calendar tokens of Date from days since 1970-01-01: day of the
    week (0 = Thursday), 7 + month, 19 + week of the month, 24 + week of the
    year; one row of four per date."""
    days = days.astype(np.int64)
    dates = days.astype("datetime64[D]")
    months = dates.astype("datetime64[M]")
    day_of_month = (dates - months.astype("datetime64[D]")).astype(np.int64)
    day_of_year = (dates - dates.astype("datetime64[Y]").astype("datetime64[D]")).astype(np.int64)
    return np.stack([days % 7, months.astype(np.int64) % 12 + 7, day_of_month // 7 + 19,
                     day_of_year // 7 + 24], axis=1).astype(np.uint32)


def shuffled_ragged(ids, offsets, order):
    """The rows ids[offsets[r]:offsets[r+1]] in the given row order, and their offsets."""
    lengths = np.diff(offsets)[order]
    starts = offsets[:-1][order]
    row_offsets = np.concatenate(([0], np.cumsum(lengths)))
    gather = np.repeat(starts - row_offsets[:-1], lengths) + np.arange(row_offsets[-1])
    return ids[gather], row_offsets


def numpy_batches(labels, prices, seconds, category_ids, ragged, dates):
    """Shuffled batches of every feature: `ragged` holds (ids, row offsets)
    pairs (tags, text words), `dates` four tokens per row."""
    rng = np.random.default_rng(1)
    order = rng.permutation(len(labels))
    shuffled = [shuffled_ragged(ids, offsets, order) for ids, offsets in ragged]
    shuffled_categories = category_ids[order]
    shuffled_labels = labels[order]
    shuffled_dates = dates[order]
    _ = prices[order], seconds[order]
    batches = []
    for begin in range(0, len(order), BATCH):
        end = min(begin + BATCH, len(order))
        batch = []
        for ids, row_offsets in shuffled:
            part = ids[row_offsets[begin]:row_offsets[end]]
            batch.append((part, np.ones(len(part), dtype=np.float32),
                          row_offsets[begin:end + 1] - row_offsets[begin]))
        batch.append((shuffled_dates[begin:end], np.ones(shuffled_dates[begin:end].shape,
                                                         dtype=np.float32)))
        batches.append((batch, shuffled_categories[begin:end], shuffled_labels[begin:end]))
    return sum(len(batch[2]) for batch in batches)


def arrow_strings(array):
    """The data bytes and offsets of a pyarrow string array."""
    array = array.combine_chunks() if hasattr(array, "combine_chunks") else array
    _, offset_buffer, data_buffer = array.buffers()
    offsets = np.frombuffer(offset_buffer, dtype=np.int32)[array.offset:array.offset + len(array) + 1]
    data_bytes = np.frombuffer(data_buffer, dtype=np.uint8) if data_buffer else np.zeros(0, np.uint8)
    return data_bytes[offsets[0]:offsets[-1]], offsets - offsets[0]


def hash_distinct(array):
    """Hashes a pyarrow string array the way a pyarrow user does: dictionary-
    encode it, hash each distinct string once, and look the codes up."""
    encoded = array.dictionary_encode()
    return hash_strings(*arrow_strings(encoded.dictionary))[encoded.indices.to_numpy()]


def pyarrow_batches(path, threads):
    import pyarrow as pa
    import pyarrow.compute as pc
    from pyarrow import csv

    pa.set_cpu_count(threads)
    table = csv.read_csv(path, read_options=csv.ReadOptions(use_threads=threads > 1),
                         convert_options=csv.ConvertOptions(column_types={
                             "label": pa.int64(), "price": pa.float32(), "date": pa.date32(),
                             "category": pa.string(), "tags": pa.string()}))
    labels = table["label"].to_numpy().astype(np.uint32)
    prices = table["price"].to_numpy()
    days = table["date"].combine_chunks().cast(pa.int32()).to_numpy()
    seconds = days.astype(np.int64) * 86400
    category_ids = hash_distinct(table["category"].combine_chunks())
    ragged = []
    for column, pattern, lower in (("tags", ";", False), ("text", " ", True)):
        strings = table[column].combine_chunks()
        items = pc.split_pattern(pc.ascii_lower(strings) if lower else strings, pattern)
        offsets = items.offsets.to_numpy().astype(np.int64)
        ragged.append((hash_distinct(items.flatten()), offsets - offsets[0]))
    return numpy_batches(labels, prices, seconds, category_ids, ragged, date_ids(days))


def pyarrow_parse(path, threads):
    import pyarrow as pa
    from pyarrow import csv

    pa.set_cpu_count(threads)
    return csv.read_csv(path, read_options=csv.ReadOptions(use_threads=threads > 1)).num_rows


def factorized_hash(series):
    """Hashes a pandas string column the way a pandas user does: factorize it,
    hash each distinct string once, and look the codes up."""
    import pandas
    import pyarrow as pa

    codes, uniques = pandas.factorize(series)
    return hash_strings(*arrow_strings(pa.array(uniques, type=pa.string())))[codes]


def pandas_batches(path, threads):
    import pandas
    import pyarrow as pa

    pa.set_cpu_count(threads)
    frame = pandas.read_csv(path, engine="pyarrow", dtype_backend="pyarrow")
    labels = frame["label"].to_numpy(dtype=np.uint32)
    prices = frame["price"].to_numpy(dtype=np.float32)
    days = frame["date"].astype("date32[pyarrow]").astype("int32[pyarrow]").to_numpy(dtype=np.int64)
    seconds = days * 86400
    category_ids = factorized_hash(frame["category"])
    ragged = []
    for column, pattern, lower in (("tags", ";", False), ("text", " ", True)):
        strings = frame[column].str.lower() if lower else frame[column]
        items = strings.str.split(pattern)
        offsets = np.concatenate(([0], np.cumsum(items.list.len().to_numpy(dtype=np.int64))))
        ragged.append((factorized_hash(items.list.flatten()), offsets))
    return numpy_batches(labels, prices, seconds, category_ids, ragged, date_ids(days))


def pandas_parse(path, threads):
    import pandas
    import pyarrow as pa

    pa.set_cpu_count(threads)
    return len(pandas.read_csv(path, engine="pyarrow", dtype_backend="pyarrow"))


def available(module):
    try:
        __import__(module)
        return True
    except ImportError:
        print(f"{module} not importable: skipped (pip install {module})")
        return False


def measure(tools, counts, path, rates):
    """Alternating rounds: each round runs every tool at every thread count."""
    for round_index in range(ROUNDS):
        order = tools[round_index % len(tools):] + tools[:round_index % len(tools)]
        for name, batches, parse in order:
            for count in counts:
                for stage, make in (("batches", batches), ("parse", parse)):
                    run = make(count)
                    start = time.perf_counter()
                    rows = run(path)
                    elapsed = time.perf_counter() - start
                    assert rows >= ROWS - BATCH, (name, stage, rows)
                    rates.setdefault((stage, name, count), []).append(ROWS / elapsed)


def main():
    threads = os.cpu_count()
    counts = [1, threads]

    def on(count, work):
        def run(path):
            _velmora.set_global_num_threads(count)
            return work(path)
        return run

    tools = [("velmora", lambda count: on(count, velmora_batches), lambda count: on(count, velmora_parse))]
    if available("pandas") and available("pyarrow"):  # pandas on its pyarrow engine
        tools.append(("pandas + NumPy", lambda count: lambda path: pandas_batches(path, count),
                      lambda count: lambda path: pandas_parse(path, count)))
    if available("pyarrow"):
        tools.append(("pyarrow + NumPy", lambda count: lambda path: pyarrow_batches(path, count),
                      lambda count: lambda path: pyarrow_parse(path, count)))

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "rows.csv")
        write_csv(path, ROWS)
        print(f"{ROWS} rows, {os.path.getsize(path) / 1e6:.1f} MB, {ROUNDS} alternating rounds, "
              f"{threads} threads available; medians in rows/s")

        rates = {}
        with busy.load(BUSY):
            measure(tools, counts, path, rates)
        _velmora.set_global_num_threads(threads)

        for stage, title in (("batches", "CSV -> casts, string hashing, words, dates -> shuffled batches"),
                             ("parse", "parsing alone")):
            print(f"\n{title}")
            print(f"| tool | 1 thread | {threads} threads | scaling |")
            print("|---|---|---|---|")
            medians = {}
            for name, _, _ in tools:
                one = statistics.median(rates[(stage, name, 1)])
                many = statistics.median(rates[(stage, name, threads)])
                medians[name] = (one, many)
                print(f"| {name} | {one:,.0f} | {many:,.0f} | x{many / one:.2f} |")
            own = medians["velmora"]
            for name, (one, many) in medians.items():
                if name != "velmora":
                    print(f"ratio velmora / {name}: {own[0] / one:.2f} at 1 thread, "
                          f"{own[1] / many:.2f} at {threads} threads")


if __name__ == "__main__":
    main()
