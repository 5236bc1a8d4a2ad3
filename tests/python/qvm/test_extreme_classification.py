import collections
import os
import random
import sys

import numpy as np
import pytest

import _velmora
from qvm_helpers import quiet, source

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import mach_introduce_eval as bench  # noqa: E402
from test_cold_start_and_expansion import expansion  # noqa: F401 (a fixture)

kesh = _velmora.kesh
types = kesh.types

# Twenty documents, each a bag of 12 words out of 400; a sample of a
# document is 6 of its words.
WORDS = [f"w{i}" for i in range(400)]
_rng = random.Random(3)
DOCS = {d: _rng.sample(WORDS, 12) for d in range(20)}


def write_samples(path, repeats, seed):
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(repeats):
            for d, words in DOCS.items():
                f.write(" ".join(rng.sample(words, 6)) + f",{d}\n")


def doc_text(d):
    return " ".join(DOCS[d][:6])


def new_model(n_classes=20, **kwargs):
    options = dict(extreme_classification=True, extreme_num_hashes=4, extreme_output_dim=50,
                   embedding_dimension=256)
    options.update(kwargs)
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=n_classes,
                                                                      type="int")},
        target="label", **options)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("mach")
    write_samples(directory / "train.csv", 30, 1)
    write_samples(directory / "test.csv", 3, 2)
    return directory / "train.csv", directory / "test.csv"


@pytest.fixture(scope="module")
def trained(files):
    _velmora.set_seed(1)
    model = new_model()
    history = model.train(source(files[0]), learning_rate=0.01, epochs=5,
                          train_metrics=["precision@1", "hash_recall@3", "loss"],
                          options=quiet(64))
    return model, history


def fresh_trained(files):
    _velmora.set_seed(1)
    model = new_model()
    model.train(source(files[0]), learning_rate=0.01, epochs=5, options=quiet(64))
    return model


@pytest.mark.parametrize("n_classes,buckets", [(4999, 4999), (5000, 200), (5024, 200),
                                               (5025, 201)])
def test_default_bucket_count_follows_class_count(n_classes, buckets):
    model = kesh.QuorumVectorModel(
        data_types={"text": types.text(),
                    "label": types.categorical(n_classes=n_classes, type="int")},
        target="label", extreme_classification=True, embedding_dimension=16)
    assert model.get_index().output_range() == buckets
    assert model.get_index().num_hashes() == 7


@pytest.mark.parametrize("options,message", [
    (dict(n_classes=5), "Can't have more hashes than buckets"),
    # Refused where it is given, as an option out of its range.
    (dict(n_classes=20, extreme_num_hashes=0),
     "^Invalid value 0 for option 'extreme_num_hashes': it accepts an integer from 1 to "
     "4294967295.$"),
])
def test_index_shape_is_checked(options, message):
    n_classes = options.pop("n_classes")
    with pytest.raises(ValueError, match=message):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(),
                        "label": types.categorical(n_classes=n_classes, type="int")},
            target="label", extreme_classification=True, embedding_dimension=16, **options)


def test_target_must_be_integer_and_sized():
    with pytest.raises(ValueError, match="Option type='int' for the target data type"):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(n_classes=20)},
            target="label", extreme_classification=True)
    with pytest.raises(ValueError, match="must have the n_classes attribute specified"):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(type="int")},
            target="label", extreme_classification=True)


def test_vault_preset_keeps_features_inside_the_model_input():
    model = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=20, type="int")},
        target="label", vault_ix=True, embedding_dimension=16, extreme_output_dim=7)
    assert model.model_dims()[0] == 50000
    assert model.get_index().output_range() == 50000
    assert model.get_index().num_hashes() == 8
    # Text hashed with the default range (100000) would reach past the input.
    for word in WORDS[:50]:
        model.train_batch([{"text": f"{word} x{word} y{word}", "label": "1"}])


def test_training_history_and_validation(trained, files):
    model, history = trained
    assert {"train_precision@1", "train_hash_recall@3", "train_loss"} <= set(history)
    metrics = model.evaluate(source(files[1]), metrics=["precision@1", "recall@5"],
                             verbose=False)
    assert metrics["val_precision@1"][-1] >= 0.9
    assert "val_recall@5" in metrics


@pytest.mark.parametrize("name", ["precision@05", "precision@0", "accuracy"])
def test_invalid_metric_names(trained, files, name):
    model, _ = trained
    with pytest.raises(ValueError, match=f"Invalid metric '{name}'. Please use precision@k, "
                                         "recall@k, or loss."):
        model.evaluate(source(files[1]), metrics=[name], verbose=False)


def test_predict_decodes_classes(trained):
    model, _ = trained
    result = model.predict({"text": doc_text(3)})
    assert len(result) == 5
    assert all(isinstance(c, int) and isinstance(s, float) for c, s in result)
    assert result[0][0] == 3
    scores = [s for _, s in result]
    assert scores == sorted(scores, reverse=True)
    batch = model.predict_batch([{"text": doc_text(d)} for d in range(20)], top_k=2)
    assert [row[0][0] for row in batch] == list(range(20))
    assert all(len(row) == 2 for row in batch)
    # top_k equal to the class count is accepted (the 25 best buckets may hold fewer).
    assert 0 < len(model.predict({"text": doc_text(3)}, top_k=20)) <= 20
    with pytest.raises(ValueError, match="Model currently can predict one of 20 classes."):
        model.predict({"text": doc_text(3)}, top_k=21)
    with pytest.raises(ValueError, match="does not support the return_predicted_class flag"):
        model.predict({"text": doc_text(3)}, return_predicted_class=True)


def test_predict_hashes_orders_buckets_by_activation(trained):
    model, _ = trained
    sample = {"text": doc_text(5)}
    hashes = model.predict_hashes(sample, force_non_empty=False)
    assert len(hashes) == model.get_index().num_hashes()
    activations = model.predict_activations_batch([sample])
    assert sorted(activations[hashes], reverse=True) == list(activations[hashes])
    assert min(activations[hashes]) >= np.sort(activations)[-len(hashes)]
    assert len(model.predict_hashes(sample, num_hashes=9)) == 9
    assert len(model.predict_hashes_batch([sample, sample])) == 2


def test_introduce_and_reintroduce(files):
    model = fresh_trained(files)
    model.introduce_document({"text": " ".join(DOCS[3])}, ["text"], [], 100)
    top = [c for c, _ in model.predict({"text": doc_text(3)})]
    assert 3 in top and 100 in top
    with pytest.raises(ValueError, match=r"Manually adding a previously seen label: 3\. "):
        model.introduce_document({"text": " ".join(DOCS[3])}, ["text"], [], 3)
    with pytest.raises(ValueError, match="Must use integer label."):
        model.introduce_label([{"text": doc_text(4)}], "x")


def test_introduce_documents_from_a_source(files, tmp_path):
    model = fresh_trained(files)
    path = tmp_path / "docs.csv"
    with open(path, "w") as f:
        f.write("title,label\n")
        f.write(f"{' '.join(DOCS[7])},200\n{' '.join(DOCS[9])},201\n")
    model.introduce_documents(source(path), ["title"], [], fast_approximation=True)
    assert model.get_index().num_entities() == 22
    top = [c for c, _ in model.predict({"text": doc_text(7)}, top_k=5)]
    assert 200 in top
    # A source naming a known id is refused whole: nothing of it enters.
    with open(path, "w") as f:
        f.write("title,label\n")
        f.write(f"{' '.join(DOCS[7])},300\n{' '.join(DOCS[9])},201\n")
    with pytest.raises(ValueError, match="previously seen label: 201"):
        model.introduce_documents(source(path), ["title"], [], fast_approximation=True)
    assert model.get_index().num_entities() == 22
    model.predict({"text": doc_text(7)}, sparse_inference=True)


def test_forget_everything(files, capfd):
    model = fresh_trained(files)
    capfd.readouterr()
    for d in range(20):
        model.forget(d)
    out = capfd.readouterr().out
    assert out.count("Every learned class has been forgotten") == 1
    assert model.predict({"text": doc_text(3)}) == []
    with pytest.raises(ValueError, match="can predict one of 0 classes"):
        model.predict({"text": doc_text(3)}, top_k=1)
    with pytest.raises(ValueError, match="Invalid entity in index: 3."):
        model.forget(3)


def test_set_decode_params_checks(trained):
    model, _ = trained
    with pytest.raises(ValueError, match="Params must not be 0."):
        model.set_decode_params(0, 0)
    with pytest.raises(ValueError, match="num_buckets_to_eval greater than 50."):
        model.set_decode_params(1, 51)
    with pytest.raises(ValueError, match="predict one of 20 classes."):
        model.set_decode_params(21, 10)


def test_settings_survive_save_and_load(files, tmp_path):
    model = fresh_trained(files)
    model.set_decode_params(3, 10)
    model.set_mach_sampling_threshold(0.5)
    before = model.predict({"text": doc_text(8)})
    assert len(before) == 3
    model.save(str(tmp_path / "m.bin"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "m.bin"))
    assert loaded.predict({"text": doc_text(8)}) == before
    assert loaded.get_index().num_entities() == 20
    with pytest.raises(ValueError, match="predict one of 20 classes."):
        loaded.set_decode_params(21, 10)


def test_get_index_is_shared_and_set_index_checks_range(trained):
    model, _ = trained
    assert model.get_index().num_entities() == 20
    with pytest.raises(ValueError, match="Index output range should be 50 but provided an index "
                                         "with range = 40."):
        model.set_index(new_model(extreme_output_dim=40, embedding_dimension=8).get_index())


def test_train_with_hashes_leaves_index(files):
    model = fresh_trained(files)
    model.train_with_hashes([{"text": doc_text(1), "label": "1 2 3 4"}], learning_rate=0.01)
    assert model.get_index().num_entities() == 20
    with pytest.raises(Exception):
        model.train_with_hashes([{"text": doc_text(1), "label": "1 2 3 50"}])


def test_cold_start_from_documents(tmp_path):
    path = tmp_path / "catalog.csv"
    with open(path, "w") as f:
        f.write("title,body,label\n")
        for d, words in DOCS.items():
            f.write(f"{' '.join(words[:4])},{' '.join(words[4:])},{d}\n")
    _velmora.set_seed(2)
    model = new_model()
    # Every argument after variable_length is required.
    history = model.cold_start(source(path), ["title"], ["body"], variable_length=None,
                               learning_rate=0.01, epochs=30,
                               train_metrics=["precision@1"], val_data=None, val_metrics=[],
                               callbacks=[], options=quiet(8))
    assert history["train_precision@1"][-1] > 0.5
    assert model.get_index().num_entities() == 20
    hits = sum(model.predict({"text": " ".join(DOCS[d][:4])})[0][0] == d for d in range(20))
    assert hits >= 15
    # Epochs 0 trains nothing but still registers the ids.
    other = new_model()
    assert other.cold_start(source(path), ["title"], ["body"], learning_rate=0.01,
                            epochs=0, train_metrics=[], val_data=None, val_metrics=[],
                            callbacks=[], options=quiet(8)) is None
    assert other.get_index().num_entities() == 20
    # With variable-length augmentation each epoch is its own pass.
    history = other.cold_start(source(path), ["title"], ["body"], learning_rate=0.01, epochs=2,
                               train_metrics=["loss"], val_data=None, val_metrics=[],
                               callbacks=[], options=quiet(8))
    assert len(history["train_loss"]) == 1


def test_feedback_needs_rlhf(files):
    model = fresh_trained(files)
    message = r"This model was not configured to support rlhf. Please pass \{'rlhf': True\}"
    with pytest.raises(RuntimeError, match=message):
        model.associate([(doc_text(1), doc_text(2))], n_buckets=4)
    with pytest.raises(RuntimeError, match=message):
        model.upvote([(doc_text(1), 2)])


def test_upvote_moves_the_top_class(files):
    _velmora.set_seed(4)
    model = new_model(rlhf=True, rlhf_balancing_docs=100, rlhf_balancing_samples_per_doc=5)
    model.train(source(files[0]), learning_rate=0.01, epochs=5, options=quiet(64))
    query = {"text": doc_text(6)}
    assert model.predict(query)[0][0] == 6
    model.upvote([(doc_text(6), 13)], n_upvote_samples=16, n_balancing_samples=10,
                 learning_rate=0.01, epochs=10)
    assert model.predict(query)[0][0] == 13
    # The other documents are still found.
    hits = sum(model.predict({"text": doc_text(d)})[0][0] == d for d in range(20) if d != 6)
    assert hits >= 16
    model.associate([(doc_text(2), doc_text(9))], n_buckets=4, epochs=10, learning_rate=0.01)
    assert model.predict({"text": doc_text(2)})[0][0] == 9
    with pytest.raises(ValueError, match="Invalid entity in index: 77."):
        model.upvote([(doc_text(1), 77)])


def test_balancing_store_survives_save_and_clear(files, tmp_path):
    _velmora.set_seed(4)
    model = new_model()
    model.enable_rlhf(num_balancing_docs=20, num_balancing_samples_per_doc=2)
    model.train(source(files[0]), learning_rate=0.01, epochs=1, options=quiet(64))
    model.save(str(tmp_path / "m.bin"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "m.bin"))
    loaded.upvote([(doc_text(6), 13)], n_balancing_samples=5)
    loaded.clear_index()
    assert loaded.get_index().num_entities() == 0
    with pytest.raises(RuntimeError, match="Cannot call associate before training, "
                                           "coldstarting, or introducing documents."):
        loaded.associate([(doc_text(6), doc_text(7))], n_buckets=2)


def test_forget_keeps_the_balancing_samples(files):
    _velmora.set_seed(4)
    model = new_model()
    model.enable_rlhf(num_balancing_docs=20, num_balancing_samples_per_doc=2)
    model.train(source(files[0]), learning_rate=0.01, epochs=5, options=quiet(64))
    for d in range(20):
        model.forget(d)
    # Feedback on a new document balances with the forgotten ones' samples.
    model.introduce_label([{"text": doc_text(6)}], 300)
    model.introduce_label([{"text": doc_text(7)}], 301)
    query = {"text": doc_text(6)}
    assert model.predict(query)[0][0] == 300
    model.upvote([(doc_text(6), 301)], n_upvote_samples=16, n_balancing_samples=5,
                 learning_rate=0.01, epochs=10)
    assert model.predict(query)[0][0] == 301
    assert {label for label, _ in model.predict(query, top_k=2)} == {300, 301}


def test_parallel_inference_and_label_probing(files):
    first = fresh_trained(files)
    second = fresh_trained(files)
    batch = [{"text": doc_text(4)}]
    both = kesh.QuorumVectorModel.parallel_inference([first, second], batch)
    assert len(both) == 2 and both[0][0][0][0] == 4 and both[1][0][0][0] == 4
    two = kesh.QuorumVectorModel.parallel_inference([first], batch * 2, top_k=3)
    assert [len(row) for row in two[0]] == [3, 3]
    classifier = kesh.QuorumVectorModel(
        data_types={"text": types.text(), "label": types.categorical(n_classes=3, type="int")},
        target="label", embedding_dimension=8)
    with pytest.raises(ValueError, match="Cannot perform parallel inference on non mach model."):
        kesh.QuorumVectorModel.parallel_inference([first, classifier], batch)

    with pytest.raises(ValueError, match="Atleast 1 model should be passed for decoding"):
        kesh.QuorumVectorModel.label_probe_multiple_mach([], batch)
    with pytest.raises(ValueError, match="Cannot perform label probing for a mach model with "
                                         "more than 1 hash"):
        kesh.QuorumVectorModel.label_probe_multiple_mach([first], batch)
    with pytest.raises(ValueError, match="Cannot perform decoding on non mach model."):
        kesh.QuorumVectorModel.label_probe_multiple_mach([classifier], batch)

    probes = []
    for seed in (1, 2):
        _velmora.set_seed(seed)
        model = new_model(extreme_num_hashes=1, extreme_output_dim=20, mach_index_seed=seed)
        model.train(source(files[0]), learning_rate=0.01, epochs=5, options=quiet(64))
        probes.append(model)
    result = kesh.QuorumVectorModel.label_probe_multiple_mach(
        probes, [{"text": doc_text(d)} for d in range(20)], top_k=3)
    assert sum(row[0][0] == d for d, row in enumerate(result)) >= 18
    assert all(len(row) <= 3 for row in result)
    shards = kesh.QuorumVectorModel.label_probe_multiple_shards([probes, probes[:1]], batch)
    assert len(shards) == 2 and shards[0][0][0][0] == 4


def test_hash_table_size_estimate():
    estimate = kesh.QuorumVectorModel.estimate_hash_table_size
    assert estimate(50000) == estimate(50000, 0.005)
    assert estimate(50000) > 0


def test_scores_correctness_and_entity_embedding(trained):
    model, _ = trained
    samples = [{"text": doc_text(2)}, {"text": doc_text(5)}, {"text": doc_text(6)}]
    scored = model.score_batch(samples, classes=[[2, 5, 9], [5], []], top_k=1)
    assert scored[0][0][0] == 2 and len(scored[0]) == 1
    assert scored[1][0][0] == 5 and scored[2] == []
    with pytest.raises(ValueError, match="Must use integer label."):
        model.score_batch(samples, classes=[[2], ["x"], [1]])
    counts = model.output_correctness(samples, labels=[2, 5, 2])
    assert counts[0] == counts[1] == 4 and 0 <= counts[2] < 4
    with pytest.raises(ValueError, match="Invalid entity in index: 99."):
        model.output_correctness(samples, labels=[2, 99, 1])
    embedding = model.get_entity_embedding(3)
    assert embedding.shape == (256,) and embedding.dtype == np.float32
    with pytest.raises(ValueError, match="Must use integer label."):
        model.get_entity_embedding("3")


def test_associate_train_and_cold_start_with_balancing(files, tmp_path, capfd):
    model = fresh_trained(files)
    options = quiet(32)
    capfd.readouterr()
    history = model.associate_train_data_source(
        source(files[0]), [(doc_text(2), doc_text(9))], n_buckets=4, n_association_samples=8,
        learning_rate=0.01, epochs=1, metrics=["precision@1", "loss"], options=options)
    assert {"train_precision@1", "train_loss"} <= set(history)
    assert capfd.readouterr().err.count("Warning: using precision/recall with associate_train") \
        == 1
    streaming = quiet(32)
    streaming.max_in_memory_batches = 2
    with pytest.raises(ValueError, match="Streaming is not supported for associate_train"):
        model.associate_train_data_source(source(files[0]), [], 4, 8, 0.01, 1, [], streaming)

    path = tmp_path / "catalog.csv"
    with open(path, "w") as f:
        f.write("title,body,label\n")
        for d, words in DOCS.items():
            f.write(f"{' '.join(words[:4])},{' '.join(words[4:])},{d + 20}\n")
    with pytest.raises(RuntimeError, match="not configured to support rlhf"):
        model.cold_start_with_balancing_samples(source(path), ["title"], ["body"], 0.01, 1)
    assert model.get_index().num_entities() == 40  # the ids were registered first
    model.enable_rlhf()
    history = model.cold_start_with_balancing_samples(
        source(path), ["title"], ["body"], 0.01, 2, train_metrics=["loss"], batch_size=16,
        verbose=False)
    assert len(history["train_loss"]) == 2


def test_sparse_inference_is_the_same_after_load(files, tmp_path):
    _velmora.set_seed(1)
    model = new_model(mach_sampling_threshold=1.0)
    model.train(source(files[0]), learning_rate=0.01, epochs=3, options=quiet(64))
    query = {"text": doc_text(3)}
    before = model.predict(query, sparse_inference=True)
    model.save(str(tmp_path / "m.bin"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "m.bin"))
    assert loaded.predict(query, sparse_inference=True) == before


# The first-version (block-based) extreme classifier: v1=True.

def new_v1(n_classes=20, **kwargs):
    return new_model(n_classes, v1=True, fhr=1000, **kwargs)


def trained_v1(files, **kwargs):
    _velmora.set_seed(1)
    model = new_v1(**kwargs)
    history = model.train(source(files[0]), learning_rate=0.01, epochs=5,
                          train_metrics=["loss"], val_data=source(files[1]),
                          val_metrics=["precision@1"], options=quiet(64))
    return model, history


def test_v1_model_is_first_version_and_refuses_to_save(files, tmp_path):
    model = new_v1()
    assert model.is_v1()
    path = tmp_path / "model.bin"
    path.write_bytes(b"an earlier model")
    with pytest.raises(ValueError, match=r"^To archive is not supported for v1 mach\.$"):
        model.save(str(path))
    assert path.read_bytes() == b"an earlier model"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.bin"]
    with pytest.raises(ValueError, match="To archive is not supported for v1 mach."):
        model.__getstate__()


def test_v1_learns_and_checks_its_classes(files):
    model, history = trained_v1(files, n_classes=100)
    assert history["val_precision@1"][-1] >= 0.9
    result = model.predict({"text": doc_text(3)})
    assert len(result) == 5 and result[0][0] == 3
    assert all(isinstance(c, int) and isinstance(s, float) for c, s in result)
    assert len(model.predict_hashes({"text": doc_text(3)})) == 4
    with pytest.raises(ValueError, match=r"^Invalid entity in index: 150\.$"):
        model.output_correctness([{"text": doc_text(2)}], labels=[150])
    with pytest.raises(ValueError, match=r"^Option 'integer_target=True' must be specified"):
        kesh.QuorumVectorModel(
            data_types={"text": types.text(), "label": types.categorical(n_classes=20)},
            target="label", extreme_classification=True, v1=True)


def test_migrate_to_v2_keeps_predictions_and_balancing_store(files, tmp_path):
    model, _ = trained_v1(files, rlhf=True)
    batch = [{"text": doc_text(d)} for d in range(20)]
    before = model.predict_batch(batch)
    hashes = model.predict_hashes_batch(batch)
    model.migrate_to_v2()
    assert not model.is_v1()
    assert model.predict_batch(batch) == before
    assert model.predict_hashes_batch(batch) == hashes
    # The store came along: feedback works at once, and the model saves now.
    model.upvote([(doc_text(6), 9)], learning_rate=0.01, epochs=1)
    path = tmp_path / "migrated.bin"
    model.save(str(path))
    assert not kesh.QuorumVectorModel.load(str(path)).is_v1()
    # Migrating again, or a model that never was v1, changes nothing.
    model.migrate_to_v2()
    assert not model.is_v1()


def test_v1_documents_and_feedback(files, tmp_path):
    model, _ = trained_v1(files, n_classes=100, rlhf=True)
    catalogue = tmp_path / "catalogue.csv"
    catalogue.write_text(f"title,label\n{doc_text(3)},150\n")
    model.introduce_documents(source(catalogue), ["title"], [], fast_approximation=True)
    top = [c for c, _ in model.predict({"text": doc_text(3)})]
    assert 3 in top and 150 in top
    bad = tmp_path / "bad.csv"
    bad.write_text(f"title,label\n{doc_text(4)},4294967296\n")
    with pytest.raises(ValueError, match="Invalid entity id '4294967296'"):
        model.introduce_documents(source(bad), ["title"], [], fast_approximation=True)
    model.upvote([(doc_text(6), 9)], learning_rate=0.05, epochs=10)
    assert model.predict({"text": doc_text(6)})[0][0] == 9


def write_rows(path, rows, header="text,label"):
    with open(path, "w") as f:
        f.write(header + "\n")
        for row in rows:
            f.write(",".join(str(v) for v in row) + "\n")
    return path


def test_expansion_in_training_cold_start_and_evaluation(tmp_path, expansion, capfd):
    # The expansion gives every text of unknown words the word "date" and
    # gives "apple banana" its own two words back.
    def trained(rows, **kwargs):
        _velmora.set_seed(4)
        model = new_model(embedding_dimension=64)
        model.train(source(write_rows(tmp_path / "train.csv", rows)), learning_rate=0.02,
                    epochs=20, options=quiet(16), **kwargs)
        return model

    # Class 0 is taught only through texts of unknown words, the others
    # through "apple banana" and a word of their own: only the expanded
    # class 0 rows say "date".
    rows = [(f"z{i}", 0) for i in range(40)] + [
        (f"apple banana k{d}", d) for d in range(1, 20) for _ in range(2)]
    capfd.readouterr()
    plain = trained(rows, splade_config=None)
    assert "data augmentation completed" not in capfd.readouterr().out
    expanded = trained(rows, splade_config=expansion)
    assert capfd.readouterr().out.count("data augmentation completed") == 1
    query = {"text": "apple banana date"}
    assert expanded.predict(query)[0][0] == 0
    assert plain.predict(query)[0][0] != 0

    # Here "date" names class 0 and unknown words class 1; held-out texts of
    # unknown words labelled 0 are found only when evaluation expands them.
    model = trained([("date", 0)] * 20 + [(f"z{i}", 1) for i in range(40)] + [
        (f"apple banana k{d}", d) for d in range(2, 20) for _ in range(2)])
    held_out = write_rows(tmp_path / "held_out.csv", [(f"y{i}", 0) for i in range(60)])

    def precision(model, **kwargs):
        return model.evaluate(source(held_out), metrics=["precision@1"], verbose=False,
                              **kwargs)["val_precision@1"][-1]
    capfd.readouterr()
    assert precision(model) <= 0.1
    assert "data augmentation completed" not in capfd.readouterr().out
    assert precision(model, splade_config=expansion) >= 0.9
    assert "data augmentation completed" in capfd.readouterr().out

    # Validation rows are expanded only when asked for.
    for use, count, found in [(False, 1, False), (True, 2, True), (None, 1, False)]:
        history = model.train(source(tmp_path / "train.csv"), learning_rate=0.0001, epochs=1,
                              options=quiet(16), val_data=source(held_out),
                              val_metrics=["precision@1"], splade_config=expansion,
                              use_splade_in_validation=use)
        assert capfd.readouterr().out.count("data augmentation completed") == count, use
        assert (history["val_precision@1"][-1] >= 0.9) == found, use

    # Cold start expands the joined strong and weak texts: class 0's
    # documents are unknown words only.
    catalog = write_rows(tmp_path / "catalog.csv",
                         [(f"z{i}", f"x{i}", 0) for i in range(20)]
                         + [(f"apple banana k{d}", "banana", d) for d in range(1, 20)],
                         header="title,body,label")
    _velmora.set_seed(4)
    cold = new_model(embedding_dimension=64)
    cold.cold_start(source(catalog), ["title"], ["body"], learning_rate=0.02, epochs=20,
                    train_metrics=["precision@1"], val_data=None, val_metrics=[], callbacks=[],
                    options=quiet(8), splade_config=expansion)
    assert "data augmentation completed" in capfd.readouterr().out
    assert cold.get_index().num_entities() == 20
    assert cold.predict(query)[0][0] == 0

    # Saved and loaded, the model predicts and evaluates the same.
    model.save(str(tmp_path / "expanded.bin"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "expanded.bin"))
    assert loaded.predict(query) == model.predict(query)
    assert precision(loaded, splade_config=expansion) == precision(model,
                                                                   splade_config=expansion)


def test_a_model_given_twice_answers_as_when_given_once(files):
    """One model's forward pass cannot run on two threads at once: a model
    that appears more than once among the models (or the shards) of a
    one-sample call gives the same answers as a call that names it once."""
    _velmora.set_seed(1)
    model = new_model(extreme_num_hashes=1, extreme_output_dim=20)
    model.train(source(files[0]), learning_rate=0.01, epochs=5, options=quiet(64))
    Q = kesh.QuorumVectorModel
    for d in range(20):
        batch = [{"text": doc_text(d)}]
        once = Q.label_probe_multiple_mach([model], batch, top_k=5)
        assert Q.label_probe_multiple_shards([[model]] * 6, batch, top_k=5) == [once] * 6
        # Each entity's score is summed over the models: twice the model,
        # twice each score.
        twice = Q.label_probe_multiple_mach([model] * 2, batch, top_k=5)
        assert [[(label, round(score / 2, 4)) for label, score in row] for row in twice] == \
            [[(label, round(score, 4)) for label, score in row] for row in once]
        predicted = Q.parallel_inference([model], batch, top_k=5)
        assert Q.parallel_inference([model] * 6, batch, top_k=5) == predicted * 6


# --- classes whose texts light the same buckets -------------------------------

def common_word_texts(count, seed, prefix, own=3, common=8):
    """Texts of `own` words of their own among `common` of 50 common words
    (Zipf-like weights); with own=0, 10 words of 2,000."""
    rng = random.Random(seed)
    if own == 0:
        return [" ".join(f"r{rng.randrange(2000)}" for _ in range(10)) for _ in range(count)]
    words = [f"c{i}" for i in range(50)]
    weights = [1.0 / (i + 3) for i in range(50)]
    texts = []
    for d in range(count):
        chosen = [f"{prefix}{d}x{j}" for j in range(own)] + rng.choices(words, weights, k=common)
        rng.shuffle(chosen)
        texts.append(" ".join(chosen))
    return texts


def write_classes(path, texts, ids):
    with open(path, "w") as f:
        f.write("text,label\n")
        for text, label in zip(texts, ids):
            f.write(f"{text},{label}\n")
    return path


# An untrained model scores every text nearly alike, a model trained on
# documents of common words scores new ones alike, and copies of one text
# (catalogues repeat descriptions) score exactly alike. Each class finds a
# set of its own among the sets its candidates allow: trying other buckets
# in one place of its best set runs out of sets for the copies of one text.
@pytest.mark.parametrize("trained_classes,buckets,new_classes,candidates,copies", [
    (0, 100, 500, None, 0),
    (0, 100, 500, 100, 150),
    (200, 200, 300, None, 100),
], ids=["untrained", "untrained-every-bucket", "trained"])
def test_balanced_classes_share_no_bucket_set_while_others_are_free(
        tmp_path, trained_classes, buckets, new_classes, candidates, copies):
    # `new_classes` of distinct texts, then `copies` classes of one more text.
    _velmora.set_seed(1)
    model = new_model(n_classes=1000, extreme_output_dim=buckets)
    if trained_classes:
        texts = common_word_texts(trained_classes, 11, "w")
        write_classes(tmp_path / "train.csv", texts * 5, list(range(trained_classes)) * 5)
        model.train(source(tmp_path / "train.csv"), learning_rate=0.01, epochs=5,
                    options=quiet(64))
        new = common_word_texts(new_classes, 12, "u")
    else:
        new = common_word_texts(new_classes, 5, "u", own=0)
    new += common_word_texts(1, 99, "z", own=0) * copies
    ids = list(range(trained_classes, trained_classes + len(new)))
    model.introduce_documents(source(write_classes(tmp_path / "new.csv", new, ids)), [],
                              ["text"], num_buckets_to_sample=candidates, load_balancing=True,
                              verbose=False)
    placed = bench.assignment(model.get_index(), str(tmp_path))
    sets = collections.Counter(tuple(sorted(placed[label])) for label in ids)
    assert sum(count for count in sets.values() if count > 1) == 0, sets.most_common(3)
    assert all(len(set(placed[label])) == 4 for label in ids)
    if trained_classes:
        found = sum(label in [c for c, _ in model.predict({"text": text}, top_k=5)]
                    for text, label in zip(new[:new_classes], ids))
        assert found >= 0.95 * new_classes


# --- blank texts -----------------------------------------------------------------
# A text of nothing but white space (Unicode's White_Space property) has
# nothing to be found by: as a query it gets no answer, as a document it is
# refused. Zero-width characters and the ASCII separators U+001C-U+001F are
# text.

BLANK_TEXTS = ["", " ", " \t\n\r\v\f ", "\u00a0", "\u3000", "\u2003", "\u0085",
               "\u1680\u2028\u2029\u202f\u205f\u2000\u200a",
               " \u00a0\t\u3000\n\u2003\u0085 "]
NOT_BLANK_TEXTS = ["\u200b", "\ufeff", " \u00a0\u200b\u3000 ", "\x1c\x1d\x1e\x1f"]


def samples(texts):
    return [{"text": text} for text in texts]


QVM_QUERY_ENTRY_POINTS = {
    "predict": lambda m, texts: [m.predict({"text": t}, top_k=3) for t in texts],
    "predict_batch": lambda m, texts: m.predict_batch(samples(texts), top_k=3),
    "score_batch": lambda m, texts: m.score_batch(samples(texts), [[1, 2, 3]] * len(texts)),
    "parallel_inference": lambda m, texts: kesh.QuorumVectorModel.parallel_inference(
        [m], samples(texts), top_k=3)[0],
}


@pytest.fixture(scope="module", params=["columns", "blocks"])
def either_backend(request, files):
    return fresh_trained(files) if request.param == "columns" else trained_v1(files)[0]


@pytest.mark.parametrize("entry", QVM_QUERY_ENTRY_POINTS)
def test_blank_texts_have_no_answer_and_leave_the_others_alone(either_backend, entry):
    ask = QVM_QUERY_ENTRY_POINTS[entry]
    model = either_backend
    assert ask(model, BLANK_TEXTS) == [[] for _ in BLANK_TEXTS]
    assert all(ask(model, NOT_BLANK_TEXTS))
    mixed = ask(model, [doc_text(3), "", doc_text(8), " \t\n", "\u3000\u00a0 ", "\ufeff"])
    assert mixed[1] == [] and mixed[3] == [] and mixed[4] == []
    assert [mixed[0], mixed[2], mixed[5]] == ask(model, [doc_text(3), doc_text(8), "\ufeff"])
    assert mixed[0] and mixed[2] and mixed[5]
    # The classes of a blank query are checked all the same.
    with pytest.raises(ValueError, match="Must use integer label."):
        model.score_batch(samples([doc_text(3), ""]), [[1], ["x"]])


@pytest.mark.parametrize("texts,classes", [
    ([""], [[12345]]),
    (["\u3000"], [[12345]]),
    ([" \t\n", doc_text(3)], [[1, 12345], [2]]),
    ([doc_text(3), "\u00a0"], [[1], [2, 12345, 3]]),
    (["\ufeff"], [[12345]]),
    ([doc_text(3)], [[12345]]),
])
def test_score_batch_refuses_a_class_the_index_lacks_whatever_the_text(either_backend, texts,
                                                                        classes):
    with pytest.raises(ValueError, match=r"^Invalid entity in index: 12345\.$"):
        either_backend.score_batch(samples(texts), classes)


@pytest.mark.parametrize("fast_approximation", [False, True])
@pytest.mark.parametrize("backend", ["columns", "blocks"])
def test_a_blank_document_is_refused_naming_its_id(files, tmp_path, backend, fast_approximation):
    model = fresh_trained(files) if backend == "columns" else trained_v1(files)[0]
    path = tmp_path / "docs.csv"
    # Each refusal leaves the index as it was, so one model tries them all.
    for title, body in [(" ", "\t "), ("\u00a0", "\u3000\u2003 \u0085"),
                        ("\u2028 ", "\u1680\t\u205f")]:
        path.write_text(f"title,body,label\n{doc_text(7)},,200\n{title},{body},201\n"
                        f",{doc_text(9)},202\n", encoding="utf-8")
        with pytest.raises(ValueError, match="^Document 201 has no text to be found by: "):
            model.introduce_documents(source(path), ["title"], ["body"],
                                      fast_approximation=fast_approximation)
        assert model.get_index().num_entities() == 20
        with pytest.raises(ValueError, match="^Document 300 has no text to be found by: "):
            model.introduce_document({"title": title, "body": body}, ["title"], ["body"], 300)
        assert model.get_index().num_entities() == 20
    # A blank cell beside a text is no blank document, and zero-width
    # characters are text.
    path.write_text(f"title,body,label\n{doc_text(7)},,200\n,{doc_text(9)},202\n"
                    "\u200b,\u00a0,203\n", encoding="utf-8")
    model.introduce_documents(source(path), ["title"], ["body"],
                              fast_approximation=fast_approximation)
    model.introduce_document({"title": "", "body": doc_text(4)}, ["title"], ["body"], 300)
    model.introduce_document({"title": "\u3000", "body": "\ufeff"}, ["title"], ["body"], 301)
    assert model.get_index().num_entities() == 25
