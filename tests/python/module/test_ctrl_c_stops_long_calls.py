"""Ctrl-C sent to a process busy in one long call (a search of many long
queries, an introduction of one batch of long documents into a retriever or
into a QuorumVectorModel) stops the call at its next model pass, long before
the same call runs to its end, and an interrupted introduction adds no id.
Speed is not measured: the interrupted call is compared with the same call
run to its end, in processor time of the child, loosely."""

import os
import signal
import subprocess
import sys

import pytest

HERE = os.path.dirname(__file__)
BENCH = os.path.join(HERE, "..", "..", "..", "bench")

CHILD = r"""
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


if kind == "qvm":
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
    return outcome, float(said[outcome][0]), int(said["before"][0]), int(said["after"][0])


@pytest.mark.parametrize("kind, added", [("search", 0), ("introduce", 60), ("qvm", 1200)])
def test_ctrl_c_stops_a_long_call_at_its_next_pass(tmp_path, kind, added):
    outcome, whole, before, after = run(kind, tmp_path / "documents.csv")
    assert (outcome, after - before) == ("finished", added)
    # Interrupted an eighth of the way in: it stops within about a pass,
    # never near its end, and leaves the index as it was.
    outcome, stopped, before, after = run(kind, tmp_path / "documents.csv",
                                          interrupt_after=whole / 8)
    assert (outcome, after) == ("stopped", before)
    assert stopped < 0.6 * whole, (stopped, whole)
