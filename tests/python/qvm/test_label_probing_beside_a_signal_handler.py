"""Label probing over a batch of many slices runs its interrupt check, and so
the signal handlers, before every slice; each slice decodes with the index
its model holds after that check."""

import signal
import time

import pytest

import _velmora
from qvm_helpers import quiet, source
from test_extreme_classification import doc_text, new_model, write_samples

kesh = _velmora.kesh

pytestmark = pytest.mark.python_runs_inside

# 100,000 buckets: the model scores 83 rows at a time, so a batch of 1,000
# rows runs in 13 slices.
WIDE = dict(extreme_output_dim=100000, embedding_dimension=16, extreme_num_hashes=1)


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    path = tmp_path_factory.mktemp("probe") / "train.csv"
    write_samples(path, 30, 1)
    _velmora.set_seed(1)
    model = new_model(**WIDE)
    model.train(source(path), learning_rate=0.05, epochs=5, options=quiet(64))
    return model


def test_a_set_index_from_a_signal_handler_inside_label_probing_is_refused(probe):
    # Label probing reads the model: a handler run at one of its checks
    # (before every slice) cannot set another index there; the call ends
    # with that refusal and the model keeps its index.
    batch = [{"text": doc_text(row % 20)} for row in range(1000)]
    index = probe.get_index()
    empty = new_model(**WIDE).get_index()
    assert index.num_entities() == 20 and empty.num_entities() == 0

    start = time.monotonic()
    undisturbed = kesh.QuorumVectorModel.label_probe_multiple_mach([probe], batch, top_k=3)
    seconds = time.monotonic() - start
    assert sum(1 for row in undisturbed if row) >= 900

    def empty_the_index(signum, frame):
        probe.set_index(empty)

    previous = signal.signal(signal.SIGALRM, empty_the_index)
    try:
        for _ in range(10):
            probe.set_index(index)
            signal.setitimer(signal.ITIMER_REAL, seconds / 3)
            try:
                rows = kesh.QuorumVectorModel.label_probe_multiple_mach([probe], batch, top_k=3)
            except RuntimeError as error:
                signal.setitimer(signal.ITIMER_REAL, 0)
                assert str(error).startswith(
                    "QuorumVectorModel.set_index cannot run while "
                    "QuorumVectorModel.label_probe_multiple_mach runs on the same model")
                assert probe.get_index().num_entities() == 20
                return
            signal.setitimer(signal.ITIMER_REAL, 0)
            # The handler ran before the call or after it: once more.
            assert rows in (undisturbed, [[]] * len(rows))
        pytest.fail("the signal handler never ran inside the call")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        probe.set_index(index)
