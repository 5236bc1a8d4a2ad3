import pickle

import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types


def sequence_model(**kwargs):
    return kesh.QuorumVectorModel(
        data_types={"src": types.text(), "tgt": types.sequence(n_classes=4, max_length=3)},
        target="tgt", embedding_dimension=64, **kwargs)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    path = tmp_path_factory.mktemp("recurrent") / "train.csv"
    with open(path, "w") as f:
        f.write("src,tgt\n")
        for _ in range(100):
            f.write("x,a b\ny,c\n")
    _velmora.set_seed(11)
    model = sequence_model()
    model.train(source(str(path)), learning_rate=0.01, epochs=20, options=quiet())
    return model


def test_output_blocks_and_construction_errors(capfd):
    # (4 classes + end of sequence) x 3 positions.
    assert sequence_model().model_dims()[-1] == 15
    assert "Initialized a QuorumVectorModel for Recurrence Classification\n" in \
        capfd.readouterr().out
    with pytest.raises(ValueError, match=r"^QVM does not support temporal tracking when doing "
                                         r"recurrent classification\.$"):
        kesh.QuorumVectorModel(
            data_types={"u": types.categorical(), "src": types.text(),
                        "tgt": types.sequence(n_classes=4, max_length=3)},
            target="tgt", temporal_tracking_relationships={"u": ["src"]})
    with pytest.raises(ValueError, match="Paramter max_length must be specified"):
        kesh.QuorumVectorModel(data_types={"src": types.text(),
                                           "tgt": types.sequence(n_classes=4)}, target="tgt")
    with pytest.raises(ValueError, match="Expected parameter 'freeze_hash_tables' to have type "
                                         "boolean."):
        sequence_model(freeze_hash_tables=1)


def test_predicts_the_learned_sequences(trained, tmp_path):
    assert trained.predict({"src": "x"}) == "a b"
    assert trained.predict({"src": "y"}) == "c"
    # A target already present is ignored.
    assert trained.predict({"src": "y", "tgt": "a a a"}) == "c"
    assert trained.predict_batch([{"src": "x"}, {"src": "y"}]) == ["a b", "c"]
    assert trained.predict_batch([]) == []
    path = str(tmp_path / "recurrent.qvm")
    trained.save(path)
    assert kesh.QuorumVectorModel.load(path).predict_batch([{"src": "x"}, {"src": "y"}]) == \
        ["a b", "c"]
    assert pickle.loads(pickle.dumps(trained)).predict({"src": "x"}) == "a b"


def test_refusals(trained, tmp_path):
    message = r"^QVM cannot use sparse inference when doing recurrent classification\.$"
    with pytest.raises(ValueError, match=message):
        trained.predict({"src": "x"}, sparse_inference=True)
    with pytest.raises(ValueError, match=message):
        trained.predict_batch([{"src": "x"}], sparse_inference=True)
    with pytest.raises(ValueError, match="QVM with a sequence target currently does not support "
                                         "distributed training."):
        trained.verify_can_distribute()
    with pytest.raises(RuntimeError, match="Method 'explain' is not supported"):
        trained.explain({"src": "x"})
    # No featurizer of the columnar kind: the temporal methods do nothing.
    trained.index({"src": "x"})
    trained.reset_temporal_trackers()
    # An untrained model has no target vocabulary yet.
    with pytest.raises(ValueError, match="Cannot find vocab for key '__recurrent_vocab__'."):
        sequence_model().predict({"src": "x"})
