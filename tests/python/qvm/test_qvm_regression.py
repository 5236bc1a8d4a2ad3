import pickle
import random

import numpy as np
import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types


def regression_model(**kwargs):
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "y": types.numerical(range=(0, 100), **kwargs)},
        target="y", embedding_dimension=64)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    # "low" rows lie near 10, "high" rows near 90; filler words carry nothing.
    path = tmp_path_factory.mktemp("regression") / "train.csv"
    rng = random.Random(3)
    with open(path, "w") as f:
        f.write("text,y\n")
        for _ in range(400):
            word, centre = rng.choice([("low", 10), ("high", 90)])
            f.write(f"{word} {rng.choice(['a', 'b', 'c'])},{centre + rng.uniform(-2, 2):.3f}\n")
    _velmora.set_seed(5)
    model = regression_model()
    model.train(source(str(path)), learning_rate=0.01, epochs=5, options=quiet())
    return model


def test_bins_follow_the_granularity(capfd):
    assert regression_model().model_dims()[-1] == 100
    assert regression_model(explicit_granularity=20).model_dims()[-1] == 20
    assert "Initialized a QuorumVectorModel for Regression\n" in capfd.readouterr().out
    with pytest.raises(ValueError, match=r"^min must be < max in RegressionBinning\.$"):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(), "y": types.numerical(range=(5, 5))}, target="y")


def test_predictions_order_and_stay_inside_the_range(trained):
    low = trained.predict({"text": "low a"})
    high = trained.predict({"text": "high b"})
    assert isinstance(low, float)
    assert abs(low - 10) <= 3 and abs(high - 90) <= 3
    batch = trained.predict_batch([{"text": "low c"}, {"text": "high c"}, {"text": "zzz"}])
    assert batch.dtype == np.float32 and batch.shape == (3,)
    assert batch[0] < batch[1]
    # Every prediction is the centre of a bin of width 1.
    assert np.all((batch >= 0.5) & (batch <= 99.5))
    assert np.all(np.abs(batch - np.floor(batch) - 0.5) < 1e-4)


def test_unsupported_methods_and_saving(trained, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Method 'train_batch' is not supported for this "
                                           r"type of model\.$"):
        trained.train_batch([{"text": "low", "y": "10"}])
    with pytest.raises(RuntimeError, match="Method 'explain' is not supported"):
        trained.explain({"text": "low"})
    samples = [{"text": "low a"}, {"text": "high a"}]
    expected = trained.predict_batch(samples)
    path = str(tmp_path / "regression.qvm")
    trained.save(path)
    assert np.array_equal(kesh.QuorumVectorModel.load(path).predict_batch(samples), expected)
    assert np.array_equal(pickle.loads(pickle.dumps(trained)).predict_batch(samples), expected)
    # A regression model has a featurizer, so the temporal methods run.
    trained.index(samples[0])
    trained.reset_temporal_trackers()
