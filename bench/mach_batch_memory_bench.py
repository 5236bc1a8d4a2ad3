"""Peak memory of one large MACH query batch against the same queries in batches.

Three roads, each with a wide output: `kesh.MachRetriever.search` with the
default `MachConfig` (50,000 buckets), and `predict_batch` of the
extreme-classification `kesh.QuorumVectorModel`, columnar and block-based
(`v1=True`), both with 50,000 buckets. A process of its own trains the
retriever and the columnar model briefly on generated documents and saves
them; every variant then runs in a fresh process that loads (or, for the
block-based model, which does not save, builds and trains) the model,
resets its peak resident memory (`/proc/self/clear_refs`), answers QUERIES
generated queries either in one call or in calls of SLICE queries, and
reports `ru_maxrss` beyond the resident memory it had before the queries,
the time the queries took and a digest of the answers (equal digests: the
same answers whichever way the queries were cut).

    PYTHONPATH=build/python python3 bench/mach_batch_memory_bench.py [queries] [slice]

Defaults: 5,000 queries, calls of 500. The training takes about 2.7 GB; the
queries take little beside the model, however they are cut: a call works
through its batch in slices of bounded output.
"""
import hashlib
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

CHILD = len(sys.argv) > 1 and sys.argv[1] in ("--prepare", "--variant")
ARGS = [] if CHILD else sys.argv[1:]
QUERIES = int(ARGS[0]) if len(ARGS) > 0 else int(os.environ.get("BENCH_QUERIES", "5000"))
SLICE = int(ARGS[1]) if len(ARGS) > 1 else 500
DOCS = 5000
BUCKETS = 50000
ID_DIM = 2**32 - 1


def texts(count, seed):
    rng = random.Random(seed)
    return [" ".join(f"w{rng.randrange(20000)}" for _ in range(rng.randrange(4, 16)))
            for _ in range(count)]


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def reset_peak():
    """Whether the peak now starts from the current resident memory (the
    kernel may refuse; then the peak includes loading the model)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def qvm_types(kesh):
    return {"text": kesh.types.text(),
            "label": kesh.types.categorical(n_classes=DOCS, type="int")}


def write_labelled(path):
    with open(path, "w") as out:
        out.write("text,label\n")
        for label, text in enumerate(texts(DOCS, 1)):
            out.write(f"{text},{label}\n")


def prepare(folder):
    """Trains and saves the retriever and the columnar model."""
    import _velmora
    from _velmora import data, kesh

    _velmora.set_seed(1)
    retriever = kesh.MachConfig().text_col("text").id_col("id").build()
    docs = data.ColumnMap({"text": data.columns.StringColumn(texts(DOCS, 1)),
                           "id": data.columns.TokenColumn(list(range(DOCS)), dim=ID_DIM)})

    from column_maps import Once

    retriever.train(Once(docs, "docs"), 0.001, 1, verbose=False)
    retriever.save(os.path.join(folder, "retriever.bin"))

    write_labelled(os.path.join(folder, "docs.csv"))
    model = qvm_model(kesh, v1=False)
    model.train(data_source(folder), learning_rate=0.001, epochs=1, options=quiet(kesh))
    model.save(os.path.join(folder, "qvm.bin"))


def data_source(folder):
    from _velmora import dataset
    return dataset.FileDataSource(os.path.join(folder, "docs.csv"))


def quiet(kesh):
    options = kesh.TrainOptions()
    options.verbose = False
    options.batch_size = 256
    return options


def qvm_model(kesh, v1):
    options = dict(extreme_classification=True, extreme_output_dim=BUCKETS)
    if v1:
        options.update(v1=True, fhr=100000)
    return kesh.QuorumVectorModel(data_types=qvm_types(kesh), target="label", **options)


def run_variant(road, folder, slice_size):
    import _velmora
    from _velmora import kesh

    queries = texts(QUERIES, 2)
    if road == "retriever":
        model = kesh.MachRetriever.load(os.path.join(folder, "retriever.bin"))
        answer = lambda batch: model.search(batch, top_k=5)  # noqa: E731
    else:
        if road == "qvm":
            model = kesh.QuorumVectorModel.load(os.path.join(folder, "qvm.bin"))
        else:
            _velmora.set_seed(1)
            model = qvm_model(kesh, v1=True)
            model.train(data_source(folder), learning_rate=0.001, epochs=1,
                        options=quiet(kesh))
        answer = lambda batch: model.predict_batch(  # noqa: E731
            [{"text": text} for text in batch], top_k=5)
    before = rss_kb()
    reset = reset_peak()
    start = time.perf_counter()
    answers = []
    for begin in range(0, len(queries), slice_size):
        answers.extend(answer(queries[begin:begin + slice_size]))
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    digest = hashlib.sha256(repr(
        [[(i, round(s, 5)) for i, s in row] for row in answers]).encode()).hexdigest()[:12]
    print(json.dumps({"before_mb": before / 1024, "peak_mb": peak / 1024,
                      "extra_mb": (peak - before) / 1024, "seconds": seconds,
                      "digest": digest, "reset": reset}))


def child(*args):
    """The last line this script prints when run with `args`, in a fresh process."""
    out = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                         env=os.environ)
    if out.returncode != 0:
        sys.exit(f"{' '.join(args)} failed:\n{out.stderr}")
    lines = out.stdout.strip().splitlines()
    return lines[-1] if lines else ""


def main():
    # The models are prepared in a process of their own: a process started
    # from a large one starts with the large one's peak as its own.
    with tempfile.TemporaryDirectory() as folder:
        child("--prepare", folder)
        print(f"{QUERIES} queries, {BUCKETS} buckets: one call against calls of {SLICE}")
        print(f"{'road':<12}{'batch':>7}{'before MB':>11}{'peak MB':>9}{'extra MB':>10}"
              f"{'seconds':>9}  answers")
        for road in ("retriever", "qvm", "qvm-v1"):
            for size in (QUERIES, SLICE):
                result = json.loads(child("--variant", road, folder, str(size)))
                print(f"{road:<12}{size:>7}{result['before_mb']:>11.0f}{result['peak_mb']:>9.0f}"
                      f"{result['extra_mb']:>10.0f}{result['seconds']:>9.2f}  {result['digest']}"
                      + ("" if result["reset"] else "  (peak not reset: it includes the load)"))


if __name__ == "__main__":
    if CHILD and sys.argv[1] == "--prepare":
        prepare(sys.argv[2])
    elif CHILD:
        run_variant(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        os.environ["BENCH_QUERIES"] = str(QUERIES)
        main()
