"""Extreme classification over batches larger than one slice of rows: with
100,000 buckets the model scores 83 rows at a time, and a batch of 200 must
give exactly what its samples give one at a time."""
import random

import numpy as np
import pytest

import _velmora
from qvm_helpers import quiet, source
from test_extreme_classification import DOCS, WORDS, doc_text, new_model, write_samples

kesh = _velmora.kesh

WIDE = dict(extreme_output_dim=100000, embedding_dimension=16)


@pytest.fixture(scope="module")
def train_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("wide") / "train.csv"
    write_samples(path, 30, 1)
    return path


def trained(train_file, **options):
    _velmora.set_seed(1)
    model = new_model(**WIDE, **options)
    model.train(source(train_file), learning_rate=0.05, epochs=5, options=quiet(64))
    return model


@pytest.fixture(scope="module", params=["columnar", "block-based"])
def wide(request, train_file):
    options = dict(v1=True, fhr=1000) if request.param == "block-based" else {}
    return trained(train_file, **options)


def batch_of(count=200, seed=4):
    """Random six-word texts, with document d's own text at row 10 d + 5 (in
    every slice)."""
    rng = random.Random(seed)
    texts = [" ".join(rng.sample(WORDS, 6)) for _ in range(count)]
    for d in DOCS:
        texts[10 * d + 5] = doc_text(d)
    return [{"text": text} for text in texts]


def found(rows):
    """How many documents the rows of batch_of find first by their own text."""
    return sum(rows[10 * d + 5][0][0] == d for d in DOCS)


def test_a_large_batch_answers_as_its_samples_one_at_a_time(wide):
    batch = batch_of()
    classes = [[i % 20, (i * 7 + 3) % 20] for i in range(len(batch))]
    labels = [i % 20 for i in range(len(batch))]
    for sparse in (True, False):
        predicted = wide.predict_batch(batch, sparse_inference=sparse, top_k=3)
        assert predicted == [wide.predict(s, sparse_inference=sparse, top_k=3) for s in batch]
        hashes = wide.predict_hashes_batch(batch, sparse_inference=sparse)
        assert hashes == [wide.predict_hashes(s, sparse_inference=sparse) for s in batch]
        correct = wide.output_correctness(batch, labels, sparse_inference=sparse)
        assert correct == [wide.output_correctness([s], [label], sparse_inference=sparse)[0]
                           for s, label in zip(batch, labels)]
    scored = wide.score_batch(batch, classes, top_k=2)
    assert scored == [wide.score_batch([s], [c], top_k=2)[0] for s, c in zip(batch, classes)]
    # The answers mean something in every slice: each document's own text
    # finds it.
    assert found(predicted) >= 18


def test_a_large_batch_of_block_based_embeddings(train_file):
    model = trained(train_file, v1=True, fhr=1000)
    batch = batch_of()
    embeddings = model.embedding_representation(batch)
    assert embeddings.shape == (len(batch), 16)
    one_by_one = np.stack([model.embedding_representation([s]) for s in batch])
    np.testing.assert_array_equal(embeddings, one_by_one)


def test_label_probing_and_parallel_inference_over_a_large_batch(train_file):
    probes = []
    for seed in (1, 2):
        probes.append(trained(train_file, extreme_num_hashes=1, mach_index_seed=seed))
    batch = batch_of()
    probed = kesh.QuorumVectorModel.label_probe_multiple_mach(probes, batch, top_k=3)
    assert probed == [kesh.QuorumVectorModel.label_probe_multiple_mach(probes, [s], top_k=3)[0]
                      for s in batch]
    assert found(probed) >= 18
    both = kesh.QuorumVectorModel.parallel_inference(probes, batch, top_k=3)
    assert both == [probe.predict_batch(batch, top_k=3) for probe in probes]


# The other backends whose output layer is wide: 100,000 classes, bins, or
# positions x tokens, barely trained (their answers are as good as any for
# comparing a batch with its samples).

def texts_batch(column, count=200, seed=5):
    rng = random.Random(seed)
    return [{column: " ".join(rng.sample(WORDS, 4))} for _ in range(count)]


def test_a_large_classification_batch_answers_as_its_samples():
    _velmora.set_seed(2)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=100000, type="int")},
        target="label", embedding_dimension=16)
    batch = texts_batch("text")
    # Dense activations; sparse ones and the top 3 as (ids, values) pairs.
    for kwargs in (dict(), dict(sparse_inference=True), dict(top_k=3)):
        together = model.predict_batch(batch, **kwargs)
        alone = [model.predict(s, **kwargs) for s in batch]
        if isinstance(together, tuple):
            for part, parts_alone in zip(together, zip(*alone)):
                np.testing.assert_array_equal(part, np.stack(parts_alone))
        else:
            assert together.shape == (len(batch), 100000)
            np.testing.assert_array_equal(together, np.stack(alone))
    classes = model.predict_batch(batch, return_predicted_class=True)
    assert list(classes) == [model.predict(s, return_predicted_class=True) for s in batch]
    embeddings = model.embedding_representation(batch)
    np.testing.assert_array_equal(
        embeddings, np.stack([model.embedding_representation([s]) for s in batch]))


def test_a_large_sequence_batch_answers_as_its_samples(tmp_path):
    # Forty sources, each with its own sequence of one to three of eight
    # tokens; the batch asks for them in turn.
    rng = random.Random(6)
    tokens = [f"t{i}" for i in range(8)]
    pairs = [(" ".join(rng.sample(WORDS, 4)), " ".join(rng.sample(tokens, rng.randrange(1, 4))))
             for _ in range(40)]
    path = tmp_path / "sequences.csv"
    with open(path, "w") as f:
        f.write("src,tgt\n")
        for _ in range(10):
            for src, tgt in pairs:
                f.write(f"{src},{tgt}\n")
    _velmora.set_seed(2)
    model = kesh.QuorumVectorModel(
        data_types={"src": kesh.types.text(),
                    "tgt": kesh.types.sequence(n_classes=20000, max_length=5)},
        target="tgt", embedding_dimension=64)
    model.train(source(path), learning_rate=0.01, epochs=10, options=quiet())
    batch = [{"src": pairs[i % 40][0]} for i in range(200)]
    together = model.predict_batch(batch)
    assert together == [model.predict(s) for s in batch]
    # Rows answer differently, so a row answered for another would show.
    assert len(set(together)) > 3


def test_a_large_regression_batch_answers_as_its_samples():
    _velmora.set_seed(2)
    model = kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "y": kesh.types.numerical(range=(0, 100000), explicit_granularity=100000)},
        target="y", embedding_dimension=16)
    batch = texts_batch("text")
    values = model.predict_batch(batch)
    np.testing.assert_array_equal(values, np.array([model.predict(s) for s in batch],
                                                   dtype=np.float32))
