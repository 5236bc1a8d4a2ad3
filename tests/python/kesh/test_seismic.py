import copy
import os
import pickle

import numpy as np
import pytest

from _velmora.kesh import nn, seismic, train

# Subcubes of 8^3 cut into 4^3 patches, max-pooled by 2: 8 patches of 8
# values, which keeps the 100000-wide patch layer small.
N_PATCHES = 8
PATCH_SIZE = 8
EMB_DIM = 16


def make_small(**kwargs):
    args = dict(size="small", max_pool=2)
    args.update(kwargs)
    return seismic.SeismicEmbedding(8, 4, EMB_DIM, **args)


def subcubes(n, seed=0):
    return np.random.default_rng(seed).random((n, N_PATCHES, PATCH_SIZE), dtype=np.float32)


def metadata(n, volume="v"):
    return [(volume, 32 * i, 0, 0) for i in range(n)]


@pytest.fixture(scope="module")
def shared_model():
    """A model that tests only read from."""
    return make_small()


@pytest.mark.parametrize("size", ["small", "medium", "large"])
def test_each_size_pretrains_and_finetunes(size):
    model = seismic.SeismicEmbedding(8, 4, EMB_DIM, size=size, max_pool=2)
    x = subcubes(6)
    before = model.embeddings_for_patches(x)
    assert before.shape == (6, EMB_DIM) and before.dtype == np.float32

    history = model.train_on_patches(x, metadata(6), 0.01, 3, [], None)
    assert len(history["train_loss"]) == 1
    pretrained = model.embeddings_for_patches(x)
    assert pretrained.shape == (6, EMB_DIM)
    assert not np.array_equal(pretrained, before)

    # Fine-tuning with gradients computed outside: pull every embedding
    # towards 1.
    embeddings = model.forward_finetuning(x)
    assert embeddings.shape == (6, EMB_DIM)
    model.backpropagate_finetuning(np.ones_like(embeddings))
    model.update_parameters(0.05)
    finetuned = model.embeddings_for_patches(x)
    assert finetuned.shape == (6, EMB_DIM)
    assert finetuned.mean() > pretrained.mean()

    with pytest.raises(ValueError, match="decoder has been invalidated"):
        model.train_on_patches(x, metadata(6), 0.01, 3, [], None)


def test_int_and_triple_shapes_give_the_same_configuration():
    ints = seismic.SeismicEmbedding(4, 2, EMB_DIM, size="small")
    triples = seismic.SeismicEmbedding((4, 4, 4), [2, 2, 2], EMB_DIM, "small")
    for model in (ints, triples):
        assert model.subcube_shape == (4, 4, 4)
        assert model.patch_shape == (2, 2, 2)
        assert model.max_pool is None
    assert ints.model.num_params() == triples.model.num_params()


def test_shapes_and_sizes_are_checked(shared_model):
    assert shared_model.max_pool == (2, 2, 2)
    cases = [
        ((64, 48, 16), "Subcube shape must be a multiple of the patch shape."),
        ((64, 16, 16, "small", 3), "must be a multiple of the max pool shape"),
        ((64, 0, 16), "Expected all dimensions of shape to be nonzero."),
        ((64, 16, 16, "Large"), "Invalid model size. Please use 'small', 'medium', or 'large."),
        ((64, 16, 16, ""), "Invalid model size."),
        # The geometry is checked before the size.
        ((64, 48, 16, "Large"), "Subcube shape must be a multiple of the patch shape."),
    ]
    for args, message in cases:
        with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(".", r"\.")):
            seismic.SeismicEmbedding(*args)

    with pytest.raises(TypeError) as mixed:
        seismic.SeismicEmbedding(64, (16, 16, 16), 256)
    assert "subcube_shape: int" in str(mixed.value)
    with pytest.raises(TypeError):
        seismic.SeismicEmbedding(64, -16, 256)
    with pytest.raises(TypeError):
        seismic.SeismicEmbedding((64, 64), (16, 16, 16), 256)


def test_arrays_are_converted_and_checked(shared_model):
    x = subcubes(3)
    expected = shared_model.embeddings_for_patches(x)
    np.testing.assert_array_equal(shared_model.embeddings_for_patches(x.astype(np.float64)),
                                  expected)
    np.testing.assert_array_equal(shared_model.embeddings_for_patches(np.asfortranarray(x)),
                                  expected)
    np.testing.assert_array_equal(shared_model.embeddings_for_patches(x.tolist()), expected)
    assert shared_model.embeddings_for_patches(x[:1]).shape == (1, EMB_DIM)

    shape_message = r"Expected 3D numpy array of shape \(n_subcubes, n_patches, patch_size\)\."
    for bad in (x.reshape(3, -1), x[:, :, :7]):
        with pytest.raises(ValueError, match=shape_message):
            shared_model.embeddings_for_patches(bad)
    with pytest.raises(ValueError, match="at least one subcube"):
        shared_model.embeddings_for_patches(x[:0])


def test_training_arguments(shared_model):
    model = make_small()
    x = subcubes(4)
    with pytest.raises(TypeError):
        model.train_on_patches(x, metadata(4), 0.01, 2, [])  # log_interval is required
    with pytest.raises(ValueError, match="Expected number of subcubes to match"):
        model.train_on_patches(x, metadata(5), 0.01, 2, [], None)
    with pytest.raises(ValueError, match="batch_size to be at least 1"):
        model.train_on_patches(x, metadata(4), 0.01, 0, [], None)
    with pytest.raises(ValueError, match="2D"):
        make_small().backpropagate_finetuning(np.ones(EMB_DIM, dtype=np.float32))
    history = model.train_on_patches(x, metadata(4), 0.01, 2, [], 1, comm=None)
    assert set(history) >= {"train_loss", "epoch_times"}


def test_a_failed_first_finetuning_call_keeps_pretraining():
    model = make_small()
    engine_model = model.model
    with pytest.raises(ValueError, match="Expected values to be 2D."):
        model.backpropagate_finetuning(np.ones((2, 3, 4), dtype=np.float32))
    assert model.model is engine_model
    model.train_on_patches(subcubes(2), metadata(2), 0.01, 2, [], None)


def test_model_property_is_shared_and_checked():
    model = make_small()
    engine = model.model
    assert isinstance(engine, nn.Model)
    assert model.model is engine
    other = seismic.SeismicEmbedding(8, 4, EMB_DIM + 1, size="small", max_pool=2)
    with pytest.raises(RuntimeError, match=f"Cannot set a model with embedding dimension "
                                           f"{EMB_DIM + 1} in place of a model with embedding "
                                           f"dimension {EMB_DIM}"):
        model.model = other.model
    assert model.model is engine
    with pytest.raises(ValueError):
        model.model = None


def test_classifier_frozen_and_unfrozen(shared_model):
    x = subcubes(6)
    labels = [[0], [1], [2], [0, 1], [1, 2], [2]]

    source = make_small()
    classifier = seismic.SeismicClassifier(source, 3, freeze_emb_model=True)
    assert classifier.subcube_shape == source.subcube_shape
    assert classifier.patch_shape == source.patch_shape
    assert classifier.max_pool == source.max_pool
    assert classifier.model is not source.model
    embeddings = classifier.embeddings_for_patches(x)
    np.testing.assert_array_equal(embeddings, source.embeddings_for_patches(x))
    scores = classifier.predictions_for_patches(x)
    assert scores.shape == (6, 3)
    np.testing.assert_allclose(scores.sum(axis=1), 1.0, rtol=1e-5)

    classifier.train_on_patches(x, labels, 0.05, 3, [], None)
    np.testing.assert_array_equal(classifier.embeddings_for_patches(x), embeddings)
    assert not np.array_equal(classifier.predictions_for_patches(x), scores)

    # Unfrozen, the shared patch network learns with the head.
    source = make_small()
    unfrozen = seismic.SeismicClassifier(source, 3)
    before = source.embeddings_for_patches(x)
    unfrozen.train_on_patches(x, labels, 0.05, 3, [], None)
    assert not np.array_equal(source.embeddings_for_patches(x), before)

    with pytest.raises(ValueError, match="Invalid index 3 for TokenArrayColumn with dimension 3."):
        unfrozen.train_on_patches(x, labels[:5] + [[3]], 0.05, 3, [], None)
    with pytest.raises(ValueError, match="one list of labels per subcube"):
        unfrozen.train_on_patches(x, labels[:5], 0.05, 3, [], None)
    with pytest.raises(TypeError):
        seismic.SeismicClassifier(None, 3)


def test_pickle_copy_save_and_load(tmp_path):
    model = make_small()
    x = subcubes(4)
    model.train_on_patches(x, metadata(4), 0.01, 2, [], None)
    expected = model.embeddings_for_patches(x)

    copies = [pickle.loads(pickle.dumps(model)), copy.deepcopy(model)]
    path = str(tmp_path / "embedding")
    model.save(path)
    copies.append(seismic.SeismicEmbedding.load(path))
    for other in copies:
        assert type(other) is seismic.SeismicEmbedding
        np.testing.assert_array_equal(other.embeddings_for_patches(x), expected)

    # The copy shares nothing: training it leaves the original alone.
    copies[0].train_on_patches(x, metadata(4), 0.05, 2, [], None)
    np.testing.assert_array_equal(model.embeddings_for_patches(x), expected)

    classifier = seismic.SeismicClassifier(model, 4)
    scores = classifier.predictions_for_patches(x)
    classifier_path = str(tmp_path / "classifier")
    classifier.save(classifier_path)
    for other in (pickle.loads(pickle.dumps(classifier)),
                  seismic.SeismicClassifier.load(classifier_path)):
        assert type(other) is seismic.SeismicClassifier
        np.testing.assert_array_equal(other.predictions_for_patches(x), scores)

    # A fine-tuned model stays fine-tuned.
    model.forward_finetuning(x)
    restored = pickle.loads(pickle.dumps(model))
    with pytest.raises(ValueError, match="decoder has been invalidated"):
        restored.train_on_patches(x, metadata(4), 0.01, 2, [], None)

    missing = str(tmp_path / "no" / "such" / "file")
    with pytest.raises(RuntimeError, match="Unable to open output file"):
        model.save(missing)
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        seismic.SeismicEmbedding.load(missing)
    with pytest.raises(Exception):
        seismic.SeismicEmbedding.load(classifier_path)


def test_checkpoint_writes_loadable_snapshots(tmp_path):
    model = make_small()
    x = subcubes(3)
    checkpoint = seismic.Checkpoint(model, str(tmp_path), 2)
    assert isinstance(checkpoint, train.callbacks.Callback)
    model.train_on_patches(x[:2], metadata(2), 0.01, 1, [checkpoint], None)
    assert sorted(os.listdir(tmp_path)) == ["step_1"]
    snapshot = seismic.SeismicEmbedding.load(str(tmp_path / "step_1"))
    assert type(snapshot) is seismic.SeismicEmbedding

    # The numbering goes on with the model's updates.
    model.train_on_patches(x[:1], metadata(1), 0.01, 1, [checkpoint], None)
    assert sorted(os.listdir(tmp_path)) == ["step_1", "step_3"]
    np.testing.assert_array_equal(
        seismic.SeismicEmbedding.load(str(tmp_path / "step_3")).embeddings_for_patches(x),
        model.embeddings_for_patches(x))

    with pytest.raises(ValueError, match="interval to be at least 1"):
        seismic.Checkpoint(model, str(tmp_path), 0)
    with pytest.raises(TypeError):
        seismic.Checkpoint(None, str(tmp_path), 1)
    missing = seismic.Checkpoint(model, str(tmp_path / "absent"), 1)
    with pytest.raises(RuntimeError, match="Unable to open output file"):
        model.train_on_patches(x[:1], metadata(1), 0.01, 1, [missing], None)


def test_uninitialised_instances_raise_instead_of_crashing():
    with pytest.raises(TypeError):
        seismic.SeismicBase()
    for cls in (seismic.SeismicEmbedding, seismic.SeismicClassifier):
        empty = cls.__new__(cls)
        for call in (lambda: empty.embeddings_for_patches(subcubes(1)),
                     lambda: empty.subcube_shape,
                     lambda: empty.model,
                     lambda: empty.save("unused"),
                     lambda: pickle.dumps(empty)):
            with pytest.raises(RuntimeError):
                call()
    empty = seismic.SeismicEmbedding.__new__(seismic.SeismicEmbedding)
    with pytest.raises(Exception):
        empty.__setstate__(b"not a model")
    with pytest.raises(RuntimeError):
        empty.forward_finetuning(subcubes(1))
