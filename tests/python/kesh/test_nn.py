import os
import pickle
import struct

import numpy as np
import pytest

import _velmora
from _velmora.kesh import nn, train
from _velmora.kesh.nn import optimizers


class SetGradients(train.Communication):
    """Replaces the model's gradients right before every update."""

    def __init__(self, gradients):
        super().__init__()
        self.gradients = gradients

    def communicate(self, model):
        model.set_gradients(self.gradients)

    def min_num_batches(self, num_batches):
        return num_batches

    def broadcast_metrics(self, metrics):
        return metrics


def one_update(native, model, gradients, learning_rate):
    native.train(model, num_batches=1, batch_size=2, learning_rate=learning_rate,
                 comm=SetGradients(gradients))


@pytest.fixture
def model(native, seeded):
    return native.make_model("dense")


def test_classes_without_constructors_refuse_calls():
    for cls in (nn.Model, optimizers.Optimizer, train.callbacks.TrainState,
                train.callbacks.LearningRateScheduler):
        with pytest.raises(TypeError):
            cls()
    assert isinstance(optimizers.Adam(), optimizers.Optimizer)
    assert isinstance(optimizers.SGD(grad_clip=1.5), optimizers.Optimizer)
    assert nn.optimizers is optimizers


@pytest.mark.parametrize("arguments", [
    dict(beta1="0.9"), dict(eps=None), dict(unknown=1.0),
])
def test_adam_refuses_wrong_argument_types(arguments):
    with pytest.raises(TypeError):
        optimizers.Adam(**arguments)


def test_flat_gradients_are_float32_vectors_of_every_parameter(model):
    gradients = model.get_gradients()
    assert gradients.dtype == np.float32
    assert gradients.shape == (model.num_params(),)
    # Input 10 -> 16 hidden -> 4 outputs, weights and biases.
    assert model.num_params() == 10 * 16 + 16 + 16 * 4 + 4


def test_gradients_round_trip_and_are_copies(model):
    values = np.arange(model.num_params(), dtype=np.float32) / 7
    model.set_gradients(values)
    returned = model.get_gradients()
    np.testing.assert_array_equal(returned, values)
    returned[:] = 0
    np.testing.assert_array_equal(model.get_gradients(), values)
    model.set_gradients(model.get_gradients())
    np.testing.assert_array_equal(model.get_gradients(), values)


def test_set_gradients_converts_float64_and_lists(model):
    values = np.linspace(-1, 1, model.num_params())  # float64
    model.set_gradients(values)
    np.testing.assert_array_equal(model.get_gradients(), values.astype(np.float32))
    model.set_gradients([0.5] * model.num_params())
    assert set(model.get_gradients().tolist()) == {0.5}


@pytest.mark.parametrize("make_values, error, message", [
    (lambda n: np.zeros((2, n // 2), dtype=np.float32), ValueError,
     "^Expected grads to be flattened.$"),
    (lambda n: np.zeros((), dtype=np.float32), ValueError, "^Expected grads to be flattened.$"),
    (lambda n: np.zeros(n - 1, dtype=np.float32), ValueError,
     r"^Expected 244 parameters in setValues, but received 243 parameters.$"),
    (lambda n: np.zeros(n + 5, dtype=np.float32), ValueError,
     r"^Expected 244 parameters in setValues, but received 249 parameters.$"),
    (lambda n: None, TypeError, None),
    (lambda n: "abc", TypeError, None),
])
def test_refused_gradients_leave_the_model_alone(model, make_values, error, message):
    before = np.arange(model.num_params(), dtype=np.float32)
    model.set_gradients(before)
    with pytest.raises(error, match=message):
        model.set_gradients(make_values(model.num_params()))
    np.testing.assert_array_equal(model.get_gradients(), before)


def test_an_update_applies_the_gradients_that_were_set(native, model):
    model.change_optimizer(optimizers.SGD())
    model.disable_sparse_parameter_updates()
    before = native.flat_parameters(model)
    gradients = np.linspace(-1, 1, model.num_params()).astype(np.float32)
    one_update(native, model, gradients, learning_rate=0.1)
    # Gradients point downhill: SGD adds rate x gradient, then clears them.
    np.testing.assert_allclose(native.flat_parameters(model) - before, 0.1 * gradients,
                               atol=1e-6)
    assert not model.get_gradients().any()


def test_adam_first_step_moves_by_the_rate_in_the_gradients_direction(native, model):
    model.change_optimizer(optimizers.Adam())
    model.disable_sparse_parameter_updates()
    before = native.flat_parameters(model)
    gradients = np.where(np.arange(model.num_params()) % 2 == 0, 0.5, -2.0).astype(np.float32)
    one_update(native, model, gradients, learning_rate=0.01)
    np.testing.assert_allclose(native.flat_parameters(model) - before, 0.01 * np.sign(gradients),
                               rtol=1e-3)


def test_sgd_clips_gradients(native, model):
    model.change_optimizer(optimizers.SGD(grad_clip=0.25))
    model.disable_sparse_parameter_updates()
    before = native.flat_parameters(model)
    gradients = np.full(model.num_params(), -3.0, dtype=np.float32)
    one_update(native, model, gradients, learning_rate=1.0)
    np.testing.assert_allclose(native.flat_parameters(model) - before, -0.25, atol=1e-6)


def test_sparse_updates_touch_fewer_parameters_than_dense_ones(native, seeded):
    moved = {}
    for sparse in (True, False):
        model = native.make_model("dense")
        model.change_optimizer(optimizers.SGD())
        if not sparse:
            model.disable_sparse_parameter_updates()
        before = native.flat_parameters(model)
        one_update(native, model, np.ones(model.num_params(), dtype=np.float32), 0.1)
        moved[sparse] = int(np.count_nonzero(native.flat_parameters(model) != before))
    assert moved[False] == 244
    assert moved[True] < moved[False]


@pytest.mark.parametrize("optimizer", [None, "adam", 0.1])
def test_change_optimizer_refuses_non_optimizers(model, optimizer):
    with pytest.raises(TypeError):
        model.change_optimizer(optimizer)


def test_save_writes_the_model_and_its_metadata(model, tmp_path):
    path = tmp_path / "model.bin"
    model.save(str(path))
    metadata = (tmp_path / "model.bin.metadata").read_text()
    assert f"velmora_version={_velmora.__version__}\n" in metadata
    assert model.__getstate__() == path.read_bytes()

    bare = tmp_path / "bare.bin"
    model.save(str(bare), save_metadata=False)
    assert bare.exists() and not (tmp_path / "bare.bin.metadata").exists()
    model.checkpoint(str(tmp_path / "ckpt.bin"), False)
    assert not (tmp_path / "ckpt.bin.metadata").exists()


def test_loaded_and_unpickled_models_equal_the_saved_one(native, model, tmp_path):
    native.train(model, epochs=1)
    path = str(tmp_path / "model.bin")
    model.save(path)
    for copy in (nn.Model.load(path), pickle.loads(pickle.dumps(model))):
        assert isinstance(copy, nn.Model) and copy is not model
        np.testing.assert_array_equal(native.flat_parameters(copy),
                                      native.flat_parameters(model))
        assert copy.num_params() == model.num_params()
        assert copy.velmora_version() == _velmora.__version__


def test_unpickled_model_is_independent(native, model):
    copy = pickle.loads(pickle.dumps(model))
    copy.set_gradients(np.ones(copy.num_params(), dtype=np.float32))
    assert not model.get_gradients().any()


def test_checkpoint_state_carries_optimizer_moments_and_save_state_does_not(
        native, model, tmp_path):
    model.disable_sparse_parameter_updates()
    native.train(model, epochs=2)

    checkpoint = tmp_path / "ckpt.bin"
    model.checkpoint(str(checkpoint))
    with_moments = model.__getstate__()
    assert with_moments == checkpoint.read_bytes()

    model.save(str(tmp_path / "plain.bin"))
    without_moments = model.__getstate__()
    assert without_moments == (tmp_path / "plain.bin").read_bytes()
    assert len(without_moments) < len(with_moments)

    gradients = np.linspace(-1, 1, model.num_params()).astype(np.float32)
    models = {"original": model}
    for name, state in (("checkpoint", with_moments), ("save", without_moments)):
        models[name] = nn.Model.__new__(nn.Model)
        models[name].__setstate__(state)
        models[name].disable_sparse_parameter_updates()
    after = {}
    for name, target in models.items():
        one_update(native, target, gradients, learning_rate=0.01)
        after[name] = native.flat_parameters(target)
    # Same moments give the same step; fresh moments a different one.
    np.testing.assert_allclose(after["checkpoint"], after["original"], atol=1e-6)
    assert np.abs(after["save"] - after["original"]).max() > 1e-3


def test_a_model_never_saved_pickles_without_optimizer_state(native, model, tmp_path):
    native.train(model)
    state = model.__getstate__()
    model.save(str(tmp_path / "m.bin"))
    assert state == model.__getstate__()


# Class version 4, then the build string of an old file.
OLD_LAYOUT = struct.pack("<IQ", 4, 5) + b"0.0.1" + bytes(64)


@pytest.mark.parametrize("state, error, message", [
    # Bytes too short for a model's header are no model, as in a file.
    (b"", ValueError, "^The data being loaded is not a velmora model: it holds no velmora build "
                      "version"),
    (b"\x06\x00\x00\x00", ValueError, "^The data being loaded is not a velmora model"),
    (OLD_LAYOUT, ValueError, "^The model you are loading is not compatible with the current "
                             r"version of velmora \(v"),
    ("not bytes", TypeError, None),
    (None, TypeError, None),
])
def test_bad_pickled_state_leaves_no_model(state, error, message):
    target = nn.Model.__new__(nn.Model)
    with pytest.raises(error, match=message):
        target.__setstate__(state)
    with pytest.raises(RuntimeError):
        target.num_params()


def test_truncated_pickled_state_is_refused(model):
    state = model.__getstate__()
    for cut in (len(state) // 3, len(state) - 1):
        with pytest.raises(RuntimeError):
            nn.Model.__new__(nn.Model).__setstate__(state[:cut])


def test_load_of_a_missing_file_names_it():
    with pytest.raises(RuntimeError, match="^Unable to open input file '/no/such': No such file or directory$"):
        nn.Model.load("/no/such")


def test_save_to_an_unwritable_place_names_it(model):
    with pytest.raises(RuntimeError, match="^Unable to open output file '/no/such/dir/m'"):
        model.save("/no/such/dir/m")


def test_a_save_through_a_link_replaces_the_links_target(model, tmp_path):
    os.makedirs(tmp_path / "models")
    (tmp_path / "models" / "model_v3").write_bytes(b"an older model")
    os.symlink(os.path.join("models", "model_v3"), tmp_path / "current")
    model.save(str(tmp_path / "current"))
    assert os.readlink(tmp_path / "current") == os.path.join("models", "model_v3")
    assert nn.Model.load(str(tmp_path / "current")).num_params() == model.num_params()
    model.save(str(tmp_path / "direct"), False)
    assert ((tmp_path / "models" / "model_v3").read_bytes() ==
            (tmp_path / "direct").read_bytes())
    assert sorted(os.listdir(tmp_path / "models")) == ["model_v3"]
    # The metadata file keeps its name beside the path it was given.
    assert sorted(os.listdir(tmp_path)) == ["current", "current.metadata", "direct", "models"]


def test_switches_run_on_models_with_and_without_hash_tables(native, seeded):
    for kind in ("sparse", "embedding"):
        model = native.make_model(kind)
        model.freeze_hash_tables()
        model.freeze_hash_tables(insert_labels_if_not_found=False)
        native.train(model)
        model.unfreeze_hash_tables()
        model.enable_sparse_parameter_updates()
        native.train(model)
