"""Threads that make the first calls of a process at once: a web server's
worker threads answering its first requests. Each case starts fresh
interpreters (whatever the module looks up on first use is still to be looked
up there), in which four threads make the same first call together; none may
hang, and every thread gets the answer one call on one thread gives."""

import os
import random
import subprocess
import sys
import time

import pytest

import _velmora
from _velmora import kesh

# Fresh interpreters per kind of call: a deadlock of two threads needs the
# second to arrive while the first is inside the lookup, which most but not
# all processes show.
PROCESSES_PER_KIND = 8
# Seconds every process of the test gets, all together; a process that hangs
# is stopped after it.
DEADLINE = 60.0
# Inside a process: seconds after the threads start until the process dumps
# the stacks of its threads and exits (with no lock needed to do so).
STACK_DUMP_AFTER = 30

CHILD = r"""
import faulthandler
import sys
import threading

kind, folder = sys.argv[1], sys.argv[2]

import _velmora
from _velmora import dataset, kesh

if kind in ("predict", "predict_batch"):
    model = kesh.QuorumVectorModel.load(folder + "/qvm.bin")
    if kind == "predict":
        call = lambda: model.predict({"text": "red hot x"})
    else:
        call = lambda: model.predict_batch([{"text": "red hot x"}, {"text": "cold blue y"}])
elif kind == "search":
    retriever = kesh.MachRetriever.load(folder + "/mach.bin")
    call = lambda: retriever.search(["w1 w2 w3", "w4 w5"], 3)
elif kind == "from_numpy":
    import numpy as np
    rows = np.arange(12, dtype=np.float32).reshape(4, 3)
    call = lambda: [vector.to_numpy()
                    for batch in dataset.from_numpy(rows, batch_size=3) for vector in batch]
elif kind == "status_line":
    # A new model writes its status line through sys.stdout, here a pipe.
    def call():
        kesh.QuorumVectorModel(
            data_types={"text": kesh.types.text(),
                        "label": kesh.types.categorical(n_classes=2, type="int")},
            target="label", embedding_dimension=8)
        return "made"
else:
    raise SystemExit("unknown kind " + kind)


def plain(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    return value


results = [None] * 4
start = threading.Barrier(4)


def run(slot):
    start.wait()
    results[slot] = plain(call())


faulthandler.dump_traceback_later(int(sys.argv[3]), exit=True)
threads = [threading.Thread(target=run, args=(slot,)) for slot in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
faulthandler.cancel_dump_traceback_later()
expected = plain(call())
print("answers", "same" if all(result == expected for result in results) else results)
"""


@pytest.fixture(scope="module")
def saved_models(tmp_path_factory):
    """A folder with a saved QuorumVectorModel (qvm.bin) and a saved
    MachRetriever (mach.bin), each trained briefly."""
    folder = tmp_path_factory.mktemp("first_calls")
    rng = random.Random(4)
    options = kesh.TrainOptions()
    options.verbose = False

    labelled = folder / "labelled.csv"
    with open(labelled, "w") as out:
        out.write("text,label\n")
        for _ in range(40):
            label = rng.randrange(2)
            out.write(f"{'red hot' if label else 'cold blue'} {rng.choice('xyz')},{label}\n")
    _velmora.set_seed(4)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=16)
    model.train(_velmora.dataset.FileDataSource(str(labelled)), learning_rate=0.01, epochs=1,
                options=options)
    model.save(str(folder / "qvm.bin"))

    documents = folder / "documents.csv"
    with open(documents, "w") as out:
        out.write("text,id\n")
        for doc_id in range(20):
            out.write(" ".join(f"w{rng.randrange(50)}" for _ in range(6)) + f",{doc_id}\n")
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(16)
                 .text_feature_dim(2000).n_buckets(n_bukcets=20).n_hashes(2).build())
    retriever.train(str(documents), 0.01, 1, verbose=False)
    retriever.save(str(folder / "mach.bin"))
    return folder


STATUS_LINE = "Initialized a QuorumVectorModel for Classification"

KINDS = {
    "predict": "QuorumVectorModel.predict on a loaded model",
    "predict_batch": "QuorumVectorModel.predict_batch on a loaded model",
    "search": "MachRetriever.search on a loaded retriever",
    "from_numpy": "a dataset read from NumPy and back",
    "status_line": "a new model, whose status line goes into a pipe",
}


def test_threads_making_the_first_calls_of_a_process_neither_hang_nor_differ(saved_models):
    # One native thread per process is enough here and keeps the many
    # processes from crowding the machine.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    processes = [
        (kind, subprocess.Popen(
            [sys.executable, "-c", CHILD, kind, str(saved_models), str(STACK_DUMP_AFTER)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env))
        for kind in KINDS for _ in range(PROCESSES_PER_KIND)
    ]
    deadline = time.monotonic() + DEADLINE
    failures = []
    for kind, process in processes:
        try:
            out, err = process.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
            failures.append(f"{KINDS[kind]}: hung")
            continue
        # The status lines of the four threads and of the main thread's own model.
        lines_lost = kind == "status_line" and out.count(STATUS_LINE) != 5
        if process.returncode != 0 or "answers same" not in out or lines_lost:
            failures.append(f"{KINDS[kind]}: exit status {process.returncode}, output "
                            f"{out[-300:]!r}, errors {err[-1500:]!r}")
    assert not failures, f"{len(failures)} processes failed:\n" + "\n".join(failures)
