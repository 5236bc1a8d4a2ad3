"""Ids erased by a signal handler while MachRetriever.introduce places them.

A trained retriever (100,000 buckets, 4 hashes, mach_sampling_threshold 0,
so the output layer keeps its frozen LSH tables) introduces 300 documents
of 50 words (each scored and put into the tables whole and in windows). A
SIGALRM handler, on a 0.5 ms timer, erases the 300 ids once the index holds
them all, that is at an interrupt check while the documents' windows enter
the sparse tables. Every run goes in a child process of its own, so that a
crash is counted instead of ending the script.

How the handler erases (--erase):
- index: through the live index: a QuorumVectorModel shares the
  retriever's index (set_index) and the handler calls its forget. The
  introduction ends without an error; the 300 ids are absent from the
  index and from sparse answers, after save and load too.
- retriever: the handler calls the retriever's own erase, a call that
  changes the retriever from inside its running introduce: refused with
  RuntimeError, which ends the introduction; it keeps none of its ids.

Run: PYTHONPATH=build/python python3 bench/mach_erase_while_introducing.py
[--runs 6] [--erase index|retriever] [--trained 1000] [--documents 300]
Each run prints one line, "run <n>: " and a JSON object (or how the child
ended when it did not end cleanly).
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json
import os
import random
import signal
import sys
import tempfile

import _velmora
from _velmora import data, kesh

sys.path.insert(0, sys.argv[5])
from column_maps import Once

erase_through = sys.argv[1]
_velmora.set_seed(int(sys.argv[2]))
rng = random.Random(int(sys.argv[2]))
TRAINED = int(sys.argv[3])
NEW = int(sys.argv[4])
BUCKETS = 100_000


def text(words):
    return " ".join(f"w{rng.randrange(20000)}" for _ in range(words))


def columns(texts, first):
    return data.ColumnMap({
        "text": data.columns.StringColumn(texts),
        "id": data.columns.TokenColumn(list(range(first, first + len(texts))), dim=2**32 - 1)})


retriever = (kesh.MachConfig().text_col("text").id_col("id").emb_dim(128)
             .n_buckets(n_bukcets=BUCKETS).n_hashes(4)
             .mach_sampling_threshold(threshold=0.0).build())
trained = [text(12) for _ in range(TRAINED)]
retriever.train(Once(columns(trained, 0)), 0.01, 2, verbose=False)

if erase_through == "index":
    # Another model holds the retriever's index: its forget erases from the
    # index the running introduction is placing ids into.
    sharing = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "id": kesh.types.categorical(n_classes=BUCKETS, type="int")},
        target="id", extreme_classification=True, extreme_output_dim=BUCKETS,
        extreme_num_hashes=4, embedding_dimension=8)
    sharing.set_index(retriever.index)

new_ids = list(range(10_000, 10_000 + NEW))
# The handler may run again inside itself (at the calls it makes, a signal
# having come meanwhile): that run does nothing.
state = {"busy": False, "erased": False}


def erase(signum, frame):
    if state["busy"] or state["erased"]:
        return
    state["busy"] = True
    try:
        if retriever.index.num_entities() < TRAINED + NEW:
            return
        state["erased"] = True
        signal.setitimer(signal.ITIMER_REAL, 0)
        if erase_through == "index":
            for id in new_ids:
                sharing.forget(id)
        else:
            retriever.erase(new_ids)
    finally:
        state["busy"] = False


documents = [text(50) for _ in range(NEW)]
signal.signal(signal.SIGALRM, erase)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
try:
    retriever.introduce(Once(columns(documents, new_ids[0])), ["text"], [])
    outcome = "finished"
except RuntimeError as error:
    outcome = "refused: " + str(error)
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_DFL)

path = os.path.join(tempfile.mkdtemp(), "retriever")
retriever.save(path)
loaded = kesh.MachRetriever.load(path)
found = set()
for model in (retriever, loaded):
    for answers in model.search(documents, 10, sparse_inference=True):
        found.update(id for id, _ in answers if id in set(new_ids))
print(json.dumps({"outcome": outcome, "erased by the handler": state["erased"],
                  "ids in the index": loaded.index.num_entities() - TRAINED,
                  "new ids in sparse answers": len(found)}))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--erase", choices=["index", "retriever"], default="index")
    parser.add_argument("--trained", type=int, default=1000)
    parser.add_argument("--documents", type=int, default=300)
    arguments = parser.parse_args()
    for run in range(1, arguments.runs + 1):
        child = subprocess.run([sys.executable, "-c", CHILD, arguments.erase, str(run),
                                str(arguments.trained), str(arguments.documents),
                                os.path.dirname(os.path.abspath(__file__))],
                               capture_output=True, text=True)
        if child.returncode != 0:
            last = (child.stderr.strip().splitlines() or ["(nothing on stderr)"])[-1]
            print(f"run {run}: exit status {child.returncode}: {last}", flush=True)
            continue
        report = json.loads(child.stdout.strip().splitlines()[-1])
        print(f"run {run}: {json.dumps(report)}", flush=True)


if __name__ == "__main__":
    main()
