import pytest

from _velmora import dataset, dataset_internal
from _velmora.dataset import blocks


@pytest.mark.parametrize("block, dim, dense", [
    (blocks.TextBlock(0), 100000, False),
    (blocks.TextBlock(col=2, tokenizer=dataset.WordPunctTokenizer(),
                      encoder=dataset.PairGramEncoder(), lowercase=True, dim=64), 64, False),
    (blocks.NumericalId(0, 12), 12, False),
    (blocks.NumericalId(col=1, n_classes=3, delimiter=","), 3, False),
    (blocks.Date(0), 77, False),
    (blocks.Date(41), 77, False),
    (blocks.DenseArray(start_col=1, dim=3), 3, True),
    (dataset_internal.MockBlock(0, True), 1, True),
    (dataset_internal.MockBlock(column=0, dense=False), 1, False),
])
def test_dimensions_and_density(block, dim, dense):
    assert isinstance(block, dataset_internal.Block)
    assert block.feature_dim() == dim
    assert block.is_dense() is dense


def test_class_hierarchy_spans_the_submodules():
    block = blocks.NumericalId(0, 5)
    assert isinstance(block, dataset_internal.AbstractCategoricalBlock)
    assert isinstance(block, dataset_internal.Block)
    assert not isinstance(blocks.Date(0), dataset_internal.AbstractCategoricalBlock)
    # The base's members answer for the subclass.
    assert dataset_internal.Block.feature_dim(block) == 5
    assert dataset_internal.AbstractCategoricalBlock.is_dense(block) is False


def test_docstrings():
    assert dataset_internal.Block.__doc__ == (
        "Block abstract class.\n\nA block accepts an input sample in the form of a sequence of "
        "strings then encodes this sequence as a vector.")
    assert blocks.Date.__doc__ == "Encodes a date column given in YYYY-MM-DD format."
    assert blocks.DenseArray.is_dense.__doc__.endswith("Returns true since this is a dense encoding.\n")
    assert "The dimension of the vector encoding." in \
        dataset_internal.AbstractCategoricalBlock.feature_dim.__doc__


@pytest.mark.parametrize("make, error", [
    (lambda: dataset_internal.Block(), TypeError),
    (lambda: dataset_internal.AbstractCategoricalBlock(), TypeError),
    (lambda: blocks.Date(-1), TypeError),
    (lambda: blocks.TextBlock(0, tokenizer=dataset.NGramEncoder(2)), TypeError),
    (lambda: blocks.TextBlock(0, tokenizer=None), TypeError),
    (lambda: blocks.NumericalId(0, 3, delimiter=";;"), ValueError),
    (lambda: blocks.TextBlock(0, dim=0), ValueError),
])
def test_refused_constructions(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("cls", [blocks.TextBlock, blocks.NumericalId, blocks.Date,
                                 blocks.DenseArray, dataset_internal.MockBlock])
def test_uninitialised_blocks_are_refused(cls):
    empty = cls.__new__(cls)
    with pytest.raises(RuntimeError):
        empty.feature_dim()
    with pytest.raises(RuntimeError):
        dataset_internal.Block.is_dense(empty)


def test_keyword_overlap_ranker():
    ranker = dataset.KeywordOverlapRanker()
    assert isinstance(ranker, dataset.QueryDocumentRanker)
    indices, scores = ranker.rank("walking", ["nothing here", "we were walking"])
    assert indices[0] == 1 and scores[0] > 0 and len(indices) == len(scores) == 2
    with pytest.raises(ValueError, match="Invalid parameter"):
        dataset.KeywordOverlapRanker(min_word_length=0).rank(query="q", documents=["d"])
