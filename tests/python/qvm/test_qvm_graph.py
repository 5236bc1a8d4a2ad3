import pickle

import numpy as np
import pytest

import _velmora
from qvm_helpers import quiet, source

kesh = _velmora.kesh
types = kesh.types

DATA_TYPES = {
    "node": types.node_id(),
    "nbrs": types.neighbors(),
    "weight": types.numerical(range=(0, 1)),
    "label": types.categorical(n_classes=2, type="int"),
}


def write_graph(path, nodes=30):
    # A ring: even nodes are class 0 with a small weight, odd ones class 1.
    with open(path, "w") as f:
        f.write("node,nbrs,weight,label\n")
        for node in range(nodes):
            neighbours = f"{(node - 1) % nodes} {(node + 1) % nodes}"
            f.write(f"{node},{neighbours},{0.1 if node % 2 == 0 else 0.9},{node % 2}\n")
    return str(path)


@pytest.fixture(scope="module")
def graph_csv(tmp_path_factory):
    return write_graph(tmp_path_factory.mktemp("graph") / "nodes.csv")


@pytest.fixture(scope="module")
def trained(graph_csv):
    _velmora.set_seed(2)
    model = kesh.QuorumVectorModel(data_types=DATA_TYPES, target="label")
    model.train(source(graph_csv), learning_rate=0.001, epochs=3, options=quiet())
    return model


def test_graph_model_trains_and_forgets_its_graph(trained, graph_csv, capfd):
    sample = {"node": "3", "nbrs": "2 4", "weight": "0.9"}
    assert trained.predict(sample).shape == (2,)
    trained.clear_graph()
    with pytest.raises(RuntimeError, match=r"^The model's stored graph is in an unexpected "
                                           r"state: No neighbors vector currently stored for "
                                           r"node 3$"):
        trained.predict(sample)
    trained.index_nodes(source(graph_csv))
    assert trained.predict(sample).shape == (2,)
    # Evaluation indexes its file too.
    trained.clear_graph()
    trained.evaluate(source(graph_csv), metrics=["categorical_accuracy"], verbose=False)
    assert trained.predict(sample).shape == (2,)


def test_saving_keeps_the_graph(trained, tmp_path):
    samples = [{"node": str(n), "nbrs": "", "weight": "0"} for n in (0, 3, 7)]
    expected = trained.predict_batch(samples)
    path = str(tmp_path / "graph.qvm")
    trained.save(path)
    loaded = kesh.QuorumVectorModel.load(path)
    assert np.allclose(loaded.predict_batch(samples), expected)
    assert np.allclose(pickle.loads(pickle.dumps(trained)).predict_batch(samples), expected)


def test_graph_refusals(trained):
    with pytest.raises(RuntimeError, match=r"^Function not yet implemented: Graph Classification "
                                           r"requires integer typed target\.$"):
        kesh.QuorumVectorModel(data_types={**DATA_TYPES, "label": types.categorical(
            n_classes=2, type="str")}, target="label")
    with pytest.raises(RuntimeError, match="Method 'explain' is not supported"):
        trained.explain({"node": "3"})
    # The temporal methods do nothing on a graph model.
    trained.index({"node": "3"})
    trained.reset_temporal_trackers()
    model = kesh.QuorumVectorModel(
        data_types={"t": types.text(), "y": types.categorical(n_classes=2)}, target="y")
    with pytest.raises(RuntimeError, match=r"^Method 'clear_graph' is not supported for this "
                                           r"type of model\.$"):
        model.clear_graph()
