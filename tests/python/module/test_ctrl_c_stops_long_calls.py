"""Ctrl-C sent to a process busy in one long call (a search of many long
queries, an ensemble search, an evaluation, an introduction of one batch of
long documents into a retriever or into a QuorumVectorModel, predictions of
a QuorumVectorModel of many samples) stops the call at its next model pass,
long before the same call runs to its end, and an interrupted introduction
adds no id. Feedback (upvote, associate of a trained retriever
or QuorumVectorModel) stops at its next training batch and keeps the batches
it finished. Speed is not measured: the interrupted call is compared with
the same call run to its end, in processor time of the child, loosely."""

import os
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_runs_inside

HERE = os.path.dirname(__file__)
BENCH = os.path.join(HERE, "..", "..", "..", "bench")

CHILD = r"""
import hashlib
import random
import sys
import time

import _velmora
from _velmora import data, kesh

kind, bench, path = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, bench)
from column_maps import Once

_velmora.set_global_num_threads(1)
_velmora.set_seed(1)
rng = random.Random(1)


def text(words):
    return " ".join(f"w{rng.randrange(5000)}" for _ in range(words))


def trained_retriever(buckets=2000):
    docs = [text(12) for _ in range(1000)]
    with open(path, "w") as out:
        out.write("text,id\n")
        for doc_id, doc in enumerate(docs):
            out.write(f"{doc},{doc_id}\n")
    model = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(64)
             .n_buckets(n_bukcets=buckets).build())
    model.train(path, 0.01, 1, verbose=False)
    return model, docs


def trained_qvm(v1, buckets=2000, **options):
    docs = [text(12) for _ in range(1000)]
    with open(path, "w") as out:
        out.write("text,label\n")
        for label, doc in enumerate(docs):
            out.write(f"{doc},{label}\n")
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=1000, type="int")},
        target="label", extreme_classification=True, extreme_output_dim=buckets,
        embedding_dimension=64, rlhf=True, v1=v1, **options)
    options = kesh.TrainOptions()
    options.verbose = False
    model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01, epochs=1,
                options=options)
    return model, docs


def fingerprint(values):
    return hashlib.sha1(repr(values).encode()).hexdigest()[:16]


if kind in ("upvote", "associate"):
    # Feedback of 40 pairs, 5 epochs: 70 batches of 200 rows.
    model, docs = trained_retriever()
    queries = [" ".join(doc.split()[:6]) for doc in docs]
    state = lambda: fingerprint([[(i, round(s, 5)) for i, s in row]
                                 for row in model.search(queries[:50], 5)])
    if kind == "upvote":
        call = lambda: model.upvote(queries[:40], list(range(500, 540)), epochs=5)
    else:
        call = lambda: model.associate(queries[:40], docs[500:540], n_buckets=4, epochs=5)
elif kind.startswith("qvm ") and kind.endswith("_batch"):
    # kind: "qvm <v1|v2> <query call>": 10,000 samples at 20,000 buckets.
    model, docs = trained_qvm(v1=kind.split()[1] == "v1", buckets=20000)
    samples = [{"text": " ".join(doc.split()[:6])} for doc in docs] * 10
    call = {"predict_batch": lambda: model.predict_batch(samples),
            "predict_hashes_batch": lambda: model.predict_hashes_batch(samples),
            "score_batch": lambda: model.score_batch(samples, [[1, 2, 3]] * len(samples))}[
                kind.split()[2]]
    state = lambda: model.get_index().num_entities()
elif kind == "parallel_inference":
    first, docs = trained_qvm(v1=False, buckets=20000)
    second, _ = trained_qvm(v1=True, buckets=20000)
    samples = [{"text": " ".join(doc.split()[:6])} for doc in docs] * 4
    call = lambda: kesh.QuorumVectorModel.parallel_inference([first, second], samples)
    state = lambda: first.get_index().num_entities() + second.get_index().num_entities()
elif kind == "label_probe_multiple_mach":
    models = [trained_qvm(v1=False, buckets=20000, extreme_num_hashes=1)[0] for _ in range(2)]
    samples = [{"text": text(6)} for _ in range(5000)]
    call = lambda: kesh.QuorumVectorModel.label_probe_multiple_mach(models, samples)
    state = lambda: sum(model.get_index().num_entities() for model in models)
elif kind.startswith("qvm "):
    # kind: "qvm <v1|v2> <upvote|associate|associate_train>"
    model, docs = trained_qvm(v1=kind.split()[1] == "v1")
    queries = [" ".join(doc.split()[:6]) for doc in docs]
    state = lambda: fingerprint(model.get_parameters().tobytes())
    if kind.endswith("upvote"):
        call = lambda: model.upvote(list(zip(queries[:40], range(500, 540))), epochs=5)
    elif kind.endswith("associate_train"):
        # The training rows mixed with the pairs: 26 batches of 64 rows an epoch.
        options = kesh.TrainOptions()
        options.verbose = False
        options.batch_size = 64
        call = lambda: model.associate_train_data_source(
            _velmora.dataset.FileDataSource(path), list(zip(queries[:40], docs[500:540])), 4,
            16, 0.01, 10, [], options)
    else:
        call = lambda: model.associate(list(zip(queries[:40], docs[500:540])), n_buckets=4,
                                       epochs=5)
elif kind == "evaluate":
    # Four batches of 2,048 rows at 20,000 buckets.
    model, docs = trained_retriever(buckets=20000)
    evaluation = path + ".evaluation.csv"
    with open(evaluation, "w") as out:
        out.write("text,id\n")
        for row in range(8000):
            out.write(" ".join(docs[row % 1000].split()[:6]) + f",{row % 1000}\n")
    call = lambda: model.evaluate(evaluation, ["precision@1"], verbose=False)
    state = lambda: model.index.num_entities()
elif kind == "ensemble_search":
    first, docs = trained_retriever()
    second, _ = trained_retriever()
    queries = [" ".join(doc.split()[:6]) for doc in docs] * 20
    call = lambda: kesh.MachRetriever.ensemble_search([first, second], queries, 5)
    state = lambda: first.index.num_entities() + second.index.num_entities()
elif kind == "qvm":
    with open(path, "w") as out:
        out.write("title,label\n")
        for label in range(1200):
            out.write(f"{text(30)},{label}\n")
    # Documents are read 256 at a time; every slice is one model pass.
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2000, type="int")},
        target="label", extreme_classification=True, extreme_output_dim=5000)
    call = lambda: model.introduce_documents(_velmora.dataset.FileDataSource(path),
                                             ["title"], [])
    state = lambda: model.get_index().num_entities()
else:
    # The default 50,000 buckets; a small hidden layer keeps each pass short.
    model = kesh.MachConfig().text_col("text").id_col("id").emb_dim(64).build()
    state = lambda: model.index.num_entities()
    if kind == "search":
        queries = [text(600) for _ in range(60)]
        call = lambda: model.search(queries, 5)
    else:
        # Enough documents for several passes: the first pass past the
        # signal ends the call well before its end, however loaded the machine.
        documents = [text(600) for _ in range(60)]
        columns = data.ColumnMap({
            "name": data.columns.StringColumn([f"n{i}" for i in range(len(documents))]),
            "description": data.columns.StringColumn(documents),
            "id": data.columns.TokenColumn(list(range(len(documents))), dim=2**32 - 1)})
        call = lambda: model.introduce(Once(columns), ["name"], ["description"])

print("before", state())
print("busy", flush=True)
start = time.process_time()
try:
    call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "stopped"
print(outcome, time.process_time() - start)
print("after", state(), flush=True)
"""


def processor_seconds(pid):
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(kind, path, interrupt_after=None):
    """Runs the call in a child; with `interrupt_after`, sends SIGINT once the
    child has spent that much processor time in it. Returns the outcome, the
    processor time of the call, and the index sizes before and after."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, BENCH, str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while not lines or lines[-1] not in ("busy\n", ""):
            lines.append(child.stdout.readline())
        if interrupt_after is not None:
            start = processor_seconds(child.pid)
            while child.poll() is None and processor_seconds(child.pid) - start < interrupt_after:
                pass
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        child.kill()
    assert child.returncode == 0, err
    # The library's own status lines may come between the child's.
    said = {line.split()[0]: line.split()[1:] for line in "".join(lines + [out]).splitlines()
            if line.split()[:1] in (["before"], ["after"], ["finished"], ["stopped"])}
    outcome = "finished" if "finished" in said else "stopped"
    assert outcome in said, out
    return outcome, float(said[outcome][0]), said["before"][0], said["after"][0]


@pytest.mark.parametrize("kind, added", [
    ("search", 0), ("ensemble_search", 0), ("evaluate", 0), ("introduce", 60), ("qvm", 1200),
    ("qvm v2 predict_batch", 0), ("qvm v1 predict_batch", 0), ("qvm v2 score_batch", 0),
    ("qvm v1 score_batch", 0), ("qvm v2 predict_hashes_batch", 0),
    ("qvm v1 predict_hashes_batch", 0), ("parallel_inference", 0),
    ("label_probe_multiple_mach", 0)])
def test_ctrl_c_stops_a_long_call_at_its_next_pass(tmp_path, kind, added):
    outcome, whole, before, after = run(kind, tmp_path / "documents.csv")
    assert (outcome, int(after) - int(before)) == ("finished", added)
    # Interrupted an eighth of the way in: it stops within about a pass,
    # never near its end, and leaves the index as it was.
    outcome, stopped, before, after = run(kind, tmp_path / "documents.csv",
                                          interrupt_after=whole / 8)
    assert (outcome, after) == ("stopped", before)
    assert stopped < 0.6 * whole, (stopped, whole)


@pytest.mark.parametrize("kind", ["upvote", "associate", "qvm v2 upvote", "qvm v2 associate",
                                  "qvm v1 upvote", "qvm v1 associate",
                                  "qvm v2 associate_train"])
def test_ctrl_c_stops_feedback_at_its_next_batch_and_keeps_the_batches_done(tmp_path, kind):
    # The same seed and one thread: the call run to its end leaves the same
    # model in every run.
    outcome, whole, before, whole_after = run(kind, tmp_path / "documents.csv")
    assert outcome == "finished" and whole_after != before
    outcome, stopped, interrupted_before, after = run(kind, tmp_path / "documents.csv",
                                                      interrupt_after=whole / 8)
    assert (outcome, interrupted_before) == ("stopped", before)
    assert stopped < 0.6 * whole, (stopped, whole)
    # Trained by the batches before the signal, and by no more.
    assert after not in (before, whole_after)
