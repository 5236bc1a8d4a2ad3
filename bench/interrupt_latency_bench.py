"""How soon Ctrl-C ends a long call, against the same call run to its end.

Trained models are made once and saved in a temporary folder: two
`kesh.MachRetriever`s and one extreme-classification `kesh.QuorumVectorModel`
(with the balancing samples of `rlhf=True`), each trained one epoch on
generated documents of 12 made-up words. Every round then loads them in a
fresh process on one thread and runs one call: once to its end, once with
SIGINT sent `delay` seconds (wall time) into the call; the rounds alternate.
Printed per call: the medians of the whole call and of the interrupted one
(from its start to the KeyboardInterrupt), the time from the signal to the
stop, and the interrupted call's share of the whole.

    PYTHONPATH=build/python python3 bench/interrupt_latency_bench.py \\
        [buckets] [pairs] [queries] [rounds] [delay]

Defaults: 20,000 buckets, 100 feedback pairs (3 epochs, batches of 200
rows), 3,000 queries, 3 rounds, a delay of 1 s.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile

SETUP = r"""
import random
import sys

import _velmora
from _velmora import dataset, kesh

folder, buckets = sys.argv[1], int(sys.argv[2])
_velmora.set_global_num_threads(1)
_velmora.set_seed(1)
rng = random.Random(1)
docs = [" ".join(f"w{rng.randrange(5000)}" for _ in range(12)) for _ in range(2000)]
with open(f"{folder}/docs.txt", "w") as out:
    out.write("\n".join(docs) + "\n")
with open(f"{folder}/retriever.csv", "w") as out:
    out.write("text,id\n" + "".join(f"{doc},{i}\n" for i, doc in enumerate(docs)))
with open(f"{folder}/qvm.csv", "w") as out:
    out.write("text,label\n" + "".join(f"{doc},{i}\n" for i, doc in enumerate(docs)))
for name in ("first", "second"):
    retriever = (kesh.MachConfig().text_col("text").id_col("id").tokenizer("words").emb_dim(64)
                 .n_buckets(n_bukcets=buckets).build())
    retriever.train(f"{folder}/retriever.csv", 0.01, 1, verbose=False)
    retriever.save(f"{folder}/{name}.retriever")
model = kesh.QuorumVectorModel(
    data_types={"text": kesh.types.text(),
                "label": kesh.types.categorical(n_classes=len(docs), type="int")},
    target="label", extreme_classification=True, extreme_output_dim=buckets,
    embedding_dimension=64, rlhf=True)
options = kesh.TrainOptions()
options.verbose = False
model.train(dataset.FileDataSource(f"{folder}/qvm.csv"), learning_rate=0.01, epochs=1,
            options=options)
model.save(f"{folder}/model.qvm")
"""

ROUND = r"""
import sys
import time

import _velmora
from _velmora import kesh

folder, kind, pairs, queries = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
_velmora.set_global_num_threads(1)
_velmora.set_seed(2)
with open(f"{folder}/docs.txt") as lines:
    docs = lines.read().splitlines()
heads = [" ".join(doc.split()[:6]) for doc in docs]
if kind.startswith("qvm"):
    model = kesh.QuorumVectorModel.load(f"{folder}/model.qvm")
else:
    retriever = kesh.MachRetriever.load(f"{folder}/first.retriever")
sources, targets = heads[:pairs], docs[-pairs:]
calls = {
    "upvote": lambda: retriever.upvote(sources, list(range(pairs)), epochs=3),
    "associate": lambda: retriever.associate(sources, targets, n_buckets=4, epochs=3),
    "ensemble_search": lambda: kesh.MachRetriever.ensemble_search(
        [retriever, kesh.MachRetriever.load(f"{folder}/second.retriever")],
        (heads * (queries // len(heads) + 1))[:queries], 5),
    "qvm upvote": lambda: model.upvote(list(zip(sources, range(pairs))), epochs=3),
    "qvm associate": lambda: model.associate(list(zip(sources, targets)), n_buckets=4,
                                             epochs=3),
    "qvm predict_batch": lambda: model.predict_batch(
        [{"text": head} for head in (heads * (queries // len(heads) + 1))[:queries * 4]]),
}
call = calls[kind]
print("busy", flush=True)
start = time.perf_counter()
try:
    call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "stopped"
print(outcome, time.perf_counter() - start, flush=True)
"""

KINDS = ["upvote", "associate", "ensemble_search", "qvm upvote", "qvm associate",
         "qvm predict_batch"]


def one_round(folder, kind, pairs, queries, delay=None):
    """Seconds the call took, and whether it was stopped."""
    child = subprocess.Popen([sys.executable, "-c", ROUND, folder, kind, str(pairs),
                              str(queries)], stdout=subprocess.PIPE, text=True)
    try:
        while child.stdout.readline() not in ("busy\n", ""):
            pass
        if delay is not None:
            try:
                child.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=3600)
    finally:
        child.kill()
    for line in out.splitlines():
        words = line.split()
        if words and words[0] in ("finished", "stopped"):
            return float(words[1]), words[0] == "stopped"
    raise RuntimeError(f"{kind}: no outcome in {out!r}")


def main():
    arguments = [int(a) for a in sys.argv[1:5]]
    buckets, pairs, queries, rounds = arguments + [20000, 100, 3000, 3][len(arguments):]
    delay = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
    print(f"{buckets} buckets, {pairs} pairs, {queries} queries, {rounds} rounds, "
          f"SIGINT {delay} s into the call, one thread")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([sys.executable, "-c", SETUP, folder, str(buckets)], check=True,
                       stdout=subprocess.DEVNULL)
        print("| call | whole | interrupted | signal to stop | share |")
        print("|---|---:|---:|---:|---:|")
        for kind in KINDS:
            whole, interrupted, stopped = [], [], 0
            for _ in range(rounds):
                whole.append(one_round(folder, kind, pairs, queries)[0])
                seconds, was_stopped = one_round(folder, kind, pairs, queries, delay)
                interrupted.append(seconds)
                stopped += was_stopped
            w, i = statistics.median(whole), statistics.median(interrupted)
            print(f"| {kind} | {w:.2f} s | {i:.2f} s | {max(i - delay, 0):.2f} s | "
                  f"{i / w:.2f} ({stopped}/{rounds} stopped) |", flush=True)


if __name__ == "__main__":
    main()
