import json
import os
import textwrap

import pytest

from conftest import run_python

pytestmark = pytest.mark.python_runs_inside

# One training run in a fresh single-threaded interpreter (so that gradient
# sums are added in one order and two runs can be compared bit for bit): a
# 400-class text classifier with a sparse output layer, trained batch by
# batch; `interrupt` names what runs after every step. Prints the SHA-256 of
# the parameters and how many parameters there are.
RUN = textwrap.dedent("""
    import hashlib, json, os, random
    import _velmora
    _velmora.set_global_num_threads(1)
    kesh = _velmora.kesh
    interrupt = os.environ["INTERRUPT"]
    _velmora.set_seed(11)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=400, type="int")},
        target="label", embedding_dimension=32)
    model.set_output_sparsity(0.05, rebuild_hash_tables=True)
    rng = random.Random(5)
    words = ["w%d" % i for i in range(300)]
    def batch(n):
        rows = []
        for _ in range(n):
            c = rng.randrange(400)
            text = " ".join([words[c % 300], words[(c * 7) % 300]] + rng.sample(words, 3))
            rows.append({"text": text, "label": str(c)})
        return rows
    probes = [{"text": row["text"]} for row in batch(8)]
    for step in range(10):
        model.train_batch(batch(32), learning_rate=0.01)
        if interrupt == "sparse_predict_batch":
            model.predict_batch(probes, sparse_inference=True)
        elif interrupt == "dense_predict_batch":
            model.predict_batch(probes, sparse_inference=False)
        elif interrupt == "sparse_predict":
            model.predict(probes[0], sparse_inference=True, return_predicted_class=True)
        elif interrupt == "explain":
            try:
                model.explain(probes[0], target_class=step)
            except ValueError:
                pass  # not learned enough yet: the run goes on
    parameters = model.get_parameters()
    print(json.dumps([hashlib.sha256(parameters.tobytes()).hexdigest(), int(parameters.size)]))
""")


def train(interrupt):
    done = run_python(RUN, env=dict(os.environ, OMP_NUM_THREADS="1", INTERRUPT=interrupt))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def uninterrupted():
    return train("none")


@pytest.mark.parametrize("interrupt", ["sparse_predict_batch", "dense_predict_batch",
                                       "sparse_predict", "explain"])
def test_predictions_between_sparse_steps_leave_the_parameters_bitwise_unchanged(
        uninterrupted, interrupt):
    digest, size = train(interrupt)
    assert size == uninterrupted[1] and size > 400 * 32
    assert digest == uninterrupted[0]


def test_the_uninterrupted_run_is_reproducible(uninterrupted):
    assert train("none") == uninterrupted
