"""Calls that change a model run one at a time, and never under a call that
reads it. A changing call from another thread waits (the interpreter lock
released, Ctrl-C still ending the wait on the main thread); one from inside
a running call on the same model, changing or reading (its data source, a
signal handler), is refused with RuntimeError naming both calls. Reading
calls never wait and are never refused."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import _velmora
from _velmora import kesh

from qvm_helpers import ActingSource as Source, holds, quiet

pytestmark = pytest.mark.python_runs_inside

WORDS = [f"w{i}" for i in range(300)]
_rng = random.Random(4)
TRAINING = ["text,label"] + [f"{' '.join(_rng.sample(WORDS, 8))},{d % 50}" for d in range(400)]


def documents(first, count=8):
    return ["text,label"] + [f"{' '.join(_rng.sample(WORDS, 8))},{first + i}"
                             for i in range(count)]


@pytest.fixture
def model():
    _velmora.set_seed(2)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=50, type="int")},
        target="label", extreme_classification=True, extreme_output_dim=200,
        embedding_dimension=64, fhr=2000)
    model.train(Source(TRAINING), learning_rate=0.01, epochs=1, options=quiet())
    return model


def test_reading_calls_run_inside_a_changing_call(model, tmp_path):
    # The data source of an introduction predicts, scores and saves.
    read = []

    def act(call):
        read.append(model.predict({"text": "w1 w2 w3"}, top_k=1))
        model.save(str(tmp_path / "inside"))

    model.introduce_documents(Source(documents(1000), act), ["text"], [], verbose=False)
    assert read and all(read)
    assert all(holds(model, 1000 + i) for i in range(8))


def test_a_changing_call_inside_a_reading_call_is_refused(model):
    # The data source of an evaluation forgets a class: refused, and the
    # evaluation ends with that error.
    def act(call):
        model.forget(3)

    with pytest.raises(RuntimeError) as refused:
        model.evaluate(Source(TRAINING, act), metrics=["precision@1"], verbose=False)
    assert str(refused.value) == (
        "QuorumVectorModel.forget cannot run while QuorumVectorModel.evaluate runs on the same "
        "model and calls it (from its data source, a callback, a signal handler or a write to "
        "sys.stdout): a call that changes a model never runs inside a call that reads it. Make "
        "the call after QuorumVectorModel.evaluate has returned.")
    assert holds(model, 3)


@pytest.mark.parametrize("running", ["introduce_documents", "evaluate"])
def test_a_changing_call_from_another_thread_waits_for_the_running_call(model, running):
    # The running call's source takes its time; a forget made meanwhile on
    # the main thread runs once that call is done: no read of its source
    # comes after the forget.
    reads = []
    started = threading.Event()

    def slow(call):
        started.set()
        reads.append(1)
        if len(reads) <= 10:
            time.sleep(0.05)

    def run():
        if running == "introduce_documents":
            model.introduce_documents(Source(documents(1000), slow), ["text"], [], verbose=False)
        else:
            model.evaluate(Source(TRAINING, slow), metrics=["precision@1"], verbose=False)

    thread = threading.Thread(target=run)
    thread.start()
    started.wait(30)
    before = len(reads)
    model.forget(3)
    after = len(reads)
    thread.join()
    assert before < after == len(reads), (before, after, len(reads))
    assert not holds(model, 3)


def test_ctrl_c_ends_a_wait(model):
    # While another thread's introduction holds the model, Ctrl-C ends the
    # main thread's wait for it with KeyboardInterrupt; the forget never ran.
    started, stop = threading.Event(), threading.Event()

    def hold(call):
        started.set()
        stop.wait(30)

    thread = threading.Thread(target=lambda: model.introduce_documents(
        Source(documents(1000), hold), ["text"], [], verbose=False))
    thread.start()
    started.wait(30)
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            model.forget(3)
    finally:
        stop.set()
        thread.join()
        timer.cancel()
    assert holds(model, 3)
    assert all(holds(model, 1000 + i) for i in range(8))


# A signal handler at a prediction's interrupt check migrates or replaces
# what the prediction reads: refused. Before, the block-based backend was
# destroyed under its running predict, or the index under a decode.
CHANGE_INSIDE_A_PREDICTION = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import _velmora_testing as native
from _velmora import dataset, kesh
from python_points import at_every_python_point

lines = ["text,label"] + [f"w{i % 37} w{i % 11} w{i % 7},{i % 20}" for i in range(200)]
with open(sys.argv[3], "w") as f:
    f.write("\n".join(lines) + "\n")
model = kesh.QuorumVectorModel(
    data_types={"text": kesh.types.text(), "label": kesh.types.categorical(n_classes=20, type="int")},
    target="label", extreme_classification=True, extreme_output_dim=100, fhr=1000,
    embedding_dimension=32, **({"v1": True} if sys.argv[4] == "migrate_to_v2" else {}))
options = kesh.TrainOptions()
options.verbose = False
model.train(dataset.FileDataSource(sys.argv[3]), learning_rate=0.01, epochs=1, options=options)
state = {"inside": False, "outcome": None}

def act(n):
    if state["inside"] and state["outcome"] is None:
        state["outcome"] = "ran"
        if sys.argv[4] == "migrate_to_v2":
            model.migrate_to_v2()
        else:
            model.set_index(kesh.QuorumVectorModel.load(sys.argv[5]).get_index())

if sys.argv[4] == "set_index":
    model.save(sys.argv[5])
samples = [{"text": f"w{i % 37} w{i % 11}"} for i in range(2000)]
try:
    with at_every_python_point(native, act):
        state["inside"] = True
        model.predict_batch(samples, top_k=3)
        state["inside"] = False
    print("no error", state["outcome"])
except RuntimeError as error:
    print(str(error).split(" runs on")[0])
"""


@pytest.mark.parametrize("change", ["migrate_to_v2", "set_index"])
def test_a_change_at_a_predictions_interrupt_check_is_refused(native, tmp_path, change):
    # In a child process: before, the change could crash it.
    process = subprocess.run(
        [sys.executable, "-c", CHANGE_INSIDE_A_PREDICTION, os.path.dirname(native.__file__),
         os.path.join(os.path.dirname(__file__), ".."), str(tmp_path / "data.csv"), change,
         str(tmp_path / "model")],
        capture_output=True, text=True, timeout=300)
    assert process.returncode == 0, process.stderr[-2000:]
    assert process.stdout.strip().splitlines()[-1] == (
        f"QuorumVectorModel.{change} cannot run while QuorumVectorModel.predict_batch")
