import numpy as np

import _velmora
from _velmora import kesh


def classifier(seed):
    _velmora.set_seed(seed)
    return kesh.QuorumVectorModel(
        data_types={"text": kesh.types.text(),
                    "label": kesh.types.categorical(n_classes=5, type="int")},
        target="label", embedding_dimension=8)


def test_a_set_model_gives_the_embeddings_of_the_new_model(tmp_path):
    texts = [{"text": "w1 w2"}, {"text": "w3"}]
    model, other = classifier(1), classifier(2)
    before = model.embedding_representation(texts)
    expected = other.embedding_representation(texts)
    assert not np.array_equal(before, expected)

    model._set_model(other._get_model())
    np.testing.assert_array_equal(model.embedding_representation(texts), expected)
    one = model.embedding_representation([{"text": "w9 w4"}])
    assert one.shape == (8,)
    np.testing.assert_array_equal(one, other.embedding_representation([{"text": "w9 w4"}]))

    # Saved and loaded, it embeds with the same computation.
    model.save(str(tmp_path / "model"))
    loaded = kesh.QuorumVectorModel.load(str(tmp_path / "model"))
    np.testing.assert_array_equal(loaded.embedding_representation(texts), expected)
