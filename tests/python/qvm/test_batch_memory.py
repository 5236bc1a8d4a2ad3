"""Predicting the top_k best classes of a batch takes memory for the model
and the answers, not for every score of the batch: a classifier with 50,000
classes asked for the top 5 of 2,000 samples in one call raises the peak
resident memory about as much as the same samples in calls of 250 (every
row's 50,000 scores were once held until the call ended: 400 MB here). Each
run is a fresh interpreter that reports how far its peak (ru_maxrss) rose;
both give the same answers."""
import os
import subprocess
import sys
import textwrap

SAMPLES = 2000
SLICE = 250

RUN = textwrap.dedent("""
    import hashlib, random, resource, sys
    import _velmora
    from _velmora import kesh
    _velmora.set_global_num_threads(2)
    _velmora.set_seed(3)
    samples, per_call = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(5)
    batch = [{"text": " ".join(f"w{rng.randrange(3000)}" for _ in range(6))}
             for _ in range(samples)]
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=50000, type="int")},
        target="label", embedding_dimension=16)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    answers = []
    for first in range(0, samples, per_call):
        ids, scores = model.predict_batch(batch[first:first + per_call], top_k=5)
        answers += [(i.tolist(), s.tolist()) for i, s in zip(ids, scores)]
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print((after - before) // 1024, hashlib.sha256(repr(answers).encode()).hexdigest())
""")


def run(per_call):
    result = subprocess.run([sys.executable, "-c", RUN, str(SAMPLES), str(per_call)],
                            capture_output=True, text=True, env=dict(os.environ), timeout=900)
    assert result.returncode == 0, result.stderr
    growth, digest = result.stdout.strip().splitlines()[-1].split()
    return int(growth), digest


def test_top_k_of_one_large_batch_takes_about_the_memory_of_its_slices():
    sliced, sliced_answers = run(SLICE)
    whole, whole_answers = run(SAMPLES)
    assert whole_answers == sliced_answers
    assert whole <= sliced * 1.25 + 40, (whole, sliced)
