"""Ctrl-C sent to a process that trains a QuorumVectorModel or a
MachRetriever (printing its progress into a pipe) stops the training with a
KeyboardInterrupt, and the model still answers afterwards."""

import random
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import sys
import _velmora
from _velmora import kesh

kind, path = sys.argv[1], sys.argv[2]
if kind == "qvm":
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=2, type="int")},
        target="label", embedding_dimension=32)
    train = lambda: model.train(_velmora.dataset.FileDataSource(path), learning_rate=0.01,
                                epochs=100000)
    answer = lambda: model.predict({"text": "red hot x"}).shape
else:
    model = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(32)
             .text_feature_dim(5000).n_buckets(n_bukcets=50).n_hashes(2).build())
    train = lambda: model.train(path, 0.01, 100000, verbose=True)
    answer = lambda: len(model.search("w1 w2 w3", 3))
print("training", flush=True)
try:
    train()
    print("finished")
except KeyboardInterrupt:
    print("stopped")
print("answers", answer())
"""


def write_rows(path, kind):
    rng = random.Random(2)
    with open(path, "w") as out:
        if kind == "qvm":
            out.write("text,label\n")
            for _ in range(500):
                label = rng.randrange(2)
                out.write(f"{'red hot' if label else 'cold blue'} {rng.choice('xyz')},{label}\n")
        else:
            out.write("text,id\n")
            for doc_id in range(200):
                out.write(" ".join(f"w{rng.randrange(500)}" for _ in range(8)) + f",{doc_id}\n")


@pytest.mark.parametrize("kind, answer", [("qvm", "answers (2,)"), ("mach", "answers 3")])
def test_ctrl_c_stops_training_and_the_model_still_answers(tmp_path, kind, answer):
    path = tmp_path / "rows.csv"
    write_rows(path, kind)
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while child.stdout.readline() not in ("training\n", ""):
            pass
        time.sleep(0.5)  # well inside the first of its many epochs
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert "stopped" in lines and "finished" not in lines, out[-500:]
    assert lines[-1] == answer
