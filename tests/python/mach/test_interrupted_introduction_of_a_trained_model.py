"""Ctrl-C during an introduction into a trained model, whose last step puts
the new ids' buckets into the output layer's frozen sparse-inference
tables: the call stops, the map (the retriever) or the call (the
QuorumVectorModel) adds no id, and sparse search answers as before the
call, so a retry introduces the same ids. Each call runs in a child
process that sends or gets SIGINT."""

import json
import os
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.python_runs_inside

HERE = os.path.dirname(__file__)
BENCH = os.path.join(HERE, "..", "..", "..", "bench")

COMMON = r"""
import json
import os
import random
import signal
import sys
import time

import _velmora
from _velmora import data, dataset, kesh

sys.path.insert(0, sys.argv[1])
from column_maps import Once

_velmora.set_global_num_threads(1)
_velmora.set_seed(1)
rng = random.Random(1)


def text(words):
    return " ".join(f"w{rng.randrange(5000)}" for _ in range(words))


def report(call, state, answers):
    before, answered = state(), answers()
    print("busy", flush=True)
    start = time.process_time()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "stopped"
    seconds = time.process_time() - start
    # A SIGINT sent after the call ended (the parent was late) changes nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    print(json.dumps({"outcome": outcome, "seconds": seconds, "before": before,
                      "after": state(), "same answers": answers() == answered}), flush=True)
"""

# A retriever trained on 200 short texts (training froze its tables), then
# 120 documents of 600 words in one map: half the call puts their windows
# into the tables. The parent sends SIGINT once the child spent the given
# processor time in the call.
RETRIEVER = COMMON + r"""
model = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(64)
         .n_buckets(n_bukcets=10000).build())
trained = [text(12) for _ in range(200)]
model.train(Once(data.ColumnMap({
    "text": data.columns.StringColumn(trained),
    "id": data.columns.TokenColumn(list(range(200)), dim=2**32 - 1)})), 0.01, 2,
    verbose=False)
documents = [text(600) for _ in range(120)]
columns = data.ColumnMap({
    "name": data.columns.StringColumn([f"n{i}" for i in range(len(documents))]),
    "description": data.columns.StringColumn(documents),
    "id": data.columns.TokenColumn(list(range(1000, 1000 + len(documents))), dim=2**32 - 1)})
queries = trained + [f"n{i} {document}" for i, document in enumerate(documents[:20])]
report(lambda: model.introduce(Once(columns), ["name"], ["description"]),
       lambda: model.index.num_entities(),
       lambda: model.search(queries, 5, sparse_inference=True))
"""

# A QuorumVectorModel cold-started on 200 documents, then 600 more from a
# data source that sends SIGINT to its own process half way through the
# read that carries the new classes into the sparse tables (the third read
# of the documents: the first finds the classes, the second places them).
QVM = COMMON + r"""
class Lines(dataset.DataSource):
    def __init__(self, lines, signal_at="never"):
        dataset.DataSource.__init__(self)
        self.lines, self.position, self.reads = lines, 0, 0
        self.signal_at = signal_at

    def next_batch(self, size):
        if self.position == 0 and self.position < len(self.lines):
            self.reads += 1
        batch = self.lines[self.position:self.position + size]
        self.position += len(batch)
        if self.signal_at == "sparse" and self.reads == 3 and \
                self.position - len(batch) < len(self.lines) // 2 <= self.position:
            os.kill(os.getpid(), signal.SIGINT)
        return batch or None

    def next_line(self):
        batch = self.next_batch(1)
        return batch[0] if batch else None

    def resource_name(self):
        return "lines"

    def restart(self):
        self.position = 0


def entries(count):
    return [(f"h{rng.randrange(10**6)}", text(rng.randint(8, 25))) for _ in range(count)]


def lines(documents, first):
    return ["name,description,id"] + [f"{name},{words},{first + i}"
                                      for i, (name, words) in enumerate(documents)]


model = kesh.QuorumVectorModel(
    data_types={"text": kesh.types.text(),
                "id": kesh.types.categorical(n_classes=1000, type="int")},
    target="id", extreme_classification=True, extreme_output_dim=1000)
trained, introduced = entries(200), entries(600)
options = kesh.TrainOptions()
options.verbose = False
model.cold_start(Lines(lines(trained, 0)), ["name"], ["description"], learning_rate=0.05,
                 epochs=3, train_metrics=[], val_data=None, val_metrics=[], callbacks=[],
                 options=options)
queries = [{"text": f"{name} {words}"} for name, words in trained + introduced[:50]]
report(lambda: model.introduce_documents(Lines(lines(introduced, 200), sys.argv[2]),
                                         ["name"], ["description"], verbose=False),
       lambda: model.get_index().num_entities(),
       lambda: model.predict_batch(queries, top_k=5, sparse_inference=True))
"""


def processor_seconds(pid):
    """User and system time of the process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(child, *arguments, interrupt_after=None):
    """Runs a child script; with `interrupt_after`, sends SIGINT once the child
    has spent that much processor time in its call. Returns its report."""
    process = subprocess.Popen([sys.executable, "-c", child, BENCH, *arguments],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while not lines or lines[-1] not in ("busy\n", ""):
            lines.append(process.stdout.readline())
        if interrupt_after is not None:
            start = processor_seconds(process.pid)
            while process.poll() is None and \
                    processor_seconds(process.pid) - start < interrupt_after:
                pass
            process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=600)
    finally:
        process.kill()
    assert process.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


def test_ctrl_c_late_in_a_retriever_introduction_adds_no_id():
    whole = run(RETRIEVER)
    assert (whole["outcome"], whole["after"] - whole["before"]) == ("finished", 120), whole
    assert not whole["same answers"], "the new documents change what sparse search finds"
    # Late in the call, where the documents' windows enter the sparse tables.
    # The processor time of one call varies by a fifth or more from run to
    # run: where the call ended before the signal came, it is sent earlier.
    for share in (0.6, 0.8):
        for attempt in range(4):
            stopped = run(RETRIEVER, interrupt_after=share * 0.85**attempt * whole["seconds"])
            if stopped["outcome"] == "stopped":
                break
        assert stopped["outcome"] == "stopped", (share, stopped, whole)
        assert stopped["after"] == stopped["before"], (share, stopped)
        assert stopped["same answers"], (share, stopped)


def test_ctrl_c_while_a_qvm_fills_its_sparse_tables_adds_no_class():
    whole = run(QVM, "never")
    assert (whole["outcome"], whole["after"] - whole["before"]) == ("finished", 600), whole
    assert not whole["same answers"], "the new classes change what sparse inference finds"
    stopped = run(QVM, "sparse")
    assert stopped["outcome"] == "stopped", stopped
    assert stopped["after"] == stopped["before"], stopped
    assert stopped["same answers"], stopped
