import random

import pytest

import _velmora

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


def source(path):
    return _velmora.dataset.FileDataSource(str(path))


def quiet(batch_size=64):
    options = kesh.TrainOptions()
    options.verbose = False
    options.batch_size = batch_size
    return options


def new_v1(n_classes=20, **kwargs):
    options = dict(extreme_classification=True, v1=True, extreme_num_hashes=4,
                   extreme_output_dim=50, embedding_dimension=256, fhr=1000)
    options.update(kwargs)
    return kesh.QuorumVectorModel(
        data_types={"text": types.text(),
                    "label": types.categorical(n_classes=n_classes, type="int")},
        target="label", **options)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    directory = tmp_path_factory.mktemp("mach_v1")
    write_samples(directory / "train.csv", 30, 1)
    write_samples(directory / "test.csv", 3, 2)
    return directory / "train.csv", directory / "test.csv"


def trained(files, **kwargs):
    _velmora.set_seed(1)
    model = new_v1(**kwargs)
    history = model.train(source(files[0]), learning_rate=0.01, epochs=5,
                          train_metrics=["loss"], val_data=source(files[1]),
                          val_metrics=["precision@1"], options=quiet())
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
    model, history = trained(files, n_classes=100)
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
    model, _ = trained(files, rlhf=True)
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
    model, _ = trained(files, n_classes=100, rlhf=True)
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
