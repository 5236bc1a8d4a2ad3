"""Documents introduced with the default settings are found again by their
own text, in a narrow and in a wide index, for the retriever and the
extreme-classification QuorumVectorModel; the small version of
bench/mach_introduce_eval.py, whose generators and measures it uses."""
import os
import sys

import pytest

import _velmora

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import mach_introduce_eval as bench  # noqa: E402

TRAIN, NEW = 200, 30
EMBEDDING = 128


class Qvm(bench.ExtremeQvm):
    # Few documents and steps: a faster rate fits them.
    learning_rate = 0.05


@pytest.fixture(scope="module")
def documents():
    return (bench.make_documents(TRAIN, 1, common=600),
            bench.make_documents(NEW, 1001, common=600))


def figures(model, documents, tmp_path):
    train_docs, new_docs = documents
    _velmora.set_seed(3)
    return bench.evaluate(model, train_docs, new_docs, list(range(TRAIN, TRAIN + NEW)),
                          str(tmp_path), epochs=20, sample=NEW)


class BalancedQvm(Qvm):
    """The QuorumVectorModel introducing with load balancing."""

    def introduce(self, docs, ids, directory):
        path = bench.write_csv(os.path.join(directory, "new.csv"), docs, ids)
        self.model.introduce_documents(_velmora.dataset.FileDataSource(path), [], ["text"],
                                       load_balancing=True, verbose=False)


# A narrow index (the used buckets leave room under the load) and a wide one
# (every bucket the model scores well for a document is at the load already).
@pytest.mark.parametrize("buckets", [400, 4000])
@pytest.mark.parametrize("make", [
    lambda buckets: bench.Retriever(buckets, EMBEDDING),
    lambda buckets: Qvm(buckets, EMBEDDING, TRAIN + NEW),
    lambda buckets: BalancedQvm(buckets, EMBEDDING, TRAIN + NEW),
], ids=["retriever", "qvm", "qvm-balanced"])
def test_introduced_documents_are_found_by_their_text(make, buckets, documents, tmp_path):
    _velmora.set_seed(3)
    result = figures(make(buckets), documents, tmp_path)
    assert result["trained own (before)"] >= 0.9, result
    assert result["introduced own"] >= 0.9, result
    # Trained documents stay found, and half of an introduced document's
    # words find it about as often as half of a trained one's.
    assert result["trained own"] >= result["trained own (before)"] - 0.1, result
    assert result["introduced half"] >= result["trained half"] - 0.2, result


@pytest.mark.parametrize("buckets", [400, 4000])
def test_every_bucket_as_candidate_keeps_every_new_id_under_the_load(buckets, documents,
                                                                     tmp_path):
    # With every bucket a candidate the load holds everywhere, as before.
    _velmora.set_seed(3)
    result = figures(bench.Retriever(buckets, EMBEDDING, load_balancing="every bucket"),
                     documents, tmp_path)
    assert result["past load"] == 0, result
