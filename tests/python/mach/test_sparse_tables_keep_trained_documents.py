"""Introducing many documents into a trained model keeps its trained
documents in the output layer's sparse-inference tables, while the
introduced ones are found there where the tables have room: the small
version of the sparse section of bench/mach_introduce_eval.py, whose corpus
and measure it uses (dictionary-like entries, a quarter of them long;
own-text recall@10 through sparse inference and dense)."""
import os
import sys

import _velmora

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
import mach_introduce_eval as bench  # noqa: E402


def introduced(road, trained, buckets, multiple, seed):
    """The figures before and after introducing `multiple` times `trained`
    documents into a model cold-started on `trained` of them."""
    _velmora.set_global_num_threads(1)
    documents = bench.quarter_long_entries(trained * (1 + multiple), seed)
    figures = bench.sparse_tables(road, documents, trained, buckets, seed, multiples=(multiple,),
                                  sample=300)
    return figures[0], figures[trained * multiple]


def test_the_retriever_keeps_its_trained_documents_in_the_sparse_tables():
    # Ten times the trained count introduced; long texts enter by their
    # windows. Seeds 1 to 8 keep 0.987 to 1.000 of the trained documents:
    # the bound lies below that spread, and above what a placement that
    # displaces more entries per bucket out of reach keeps.
    before, after = introduced(bench.RetrieverRoad(), 300, 2000, 10, seed=1)
    assert before["trained sparse @10"] >= 0.99, before
    assert after["trained sparse @10"] >= 0.975, after
    assert after["introduced sparse @10"] >= 0.3, after


def test_the_qvm_keeps_its_trained_classes_in_the_sparse_tables():
    # Five times the trained count introduced, long texts whole, into tables
    # that most texts' codes crowd into: the trained classes lose through
    # sparse inference no more than densely (where the new classes outrank
    # some of them), and the introduced ones are found where the tables have
    # room. A placement displacing entries in every full table, or in
    # crowded buckets, lost several times that much more sparsely.
    before, after = introduced(bench.QvmRoad(), 200, 1000, 5, seed=1)
    assert before["trained sparse @10"] >= 0.95, before
    assert after["trained sparse @10"] >= after["trained dense @10"] - 0.02, after
    assert after["introduced sparse @10"] >= 0.1, after
