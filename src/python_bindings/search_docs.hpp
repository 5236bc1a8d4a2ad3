/*
 * Holds the numpydoc-formatted docstrings that the search bindings pass to pybind11 for classes,
 * constructors and methods. Each is an inline constexpr pointer to a string literal, so the header
 * can be included in several translation units without duplicate definitions. Each raw literal
 * starts with a newline after its opening delimiter, so the docstring text begins on its own line.
 * The second namespace block adds the tokenizer and FinetunableRetriever texts to the same
 * namespace.
 */
#pragma once

// Docstrings of search.IndexConfig and search.InvertedIndex (numpydoc
// layout).

namespace velmora::python::docs {

// Attached to the IndexConfig class. Its Parameters section covers both keyword-taking constructor
// overloads, (tokenizer) and (shard_size, tokenizer).
inline constexpr const char* kIndexConfig = R"doc(
Settings of a keyword index: BM25 with k1 = 1.2 and b = 0.75, at most 10000
documents scored per shard and query, tokens in more than 20 % of the
documents skipped once there are over 1000.

Parameters
----------
shard_size : int, default 10000000
    How many documents a shard takes; the next one opens a new shard.
tokenizer : search.Tokenizer, default DefaultTokenizer()
    ``DefaultTokenizer(stem=True, lowercase=True)`` or ``WordKGrams(...)``.
)doc";

// Class docstring only; the constructor binding carries its own one-line text.
inline constexpr const char* kInvertedIndex = R"doc(
A keyword index with BM25 scoring.

Parameters
----------
config : search.IndexConfig, default IndexConfig()

Examples
--------
>>> index = search.InvertedIndex()
>>> index.index(ids=[1, 2], docs=["red apples", "green pears"])
>>> index.query("apples", k=1)
[(1, ...)]
)doc";

// Shared by InvertedIndex.index and FinetunableRetriever.index, so it has to stay accurate for
// both.
inline constexpr const char* kIndexIndex = R"doc(
Adds documents.

Parameters
----------
ids : list of int
docs : list of str
    One text per id.
)doc";

// Attached only to the list-of-queries overload of query in both classes. pybind11 joins the
// docstrings of all overloads under their signatures, so this text also serves the single-query
// form and its parallelize flag.
inline constexpr const char* kIndexQuery = R"doc(
The best documents for each query.

Parameters
----------
queries (or query) : list of str, or str
k : int
    Results per query.
parallelize : bool, default True
    (one query) score the shards in parallel.

Returns
-------
list of (int, float), or a list of them per query
    (id, BM25 score), best first.
)doc";

// Used, like kIndexQuery, on the list overload of rank in both classes, covering the single-query
// form as well.
inline constexpr const char* kIndexRank = R"doc(
Scores only the candidate ids of each query.

Parameters
----------
queries (or query) : list of str, or str
candidates : list of set of int (or one set)
k : int
parallelize : bool, default True

Returns
-------
list of (int, float), or a list of them per query
)doc";

// Used by remove in both index classes.
inline constexpr const char* kIndexRemove = "Removes the documents with the given ids (list of int).";
inline constexpr const char* kIndexSize = "The number of documents indexed (int).";
inline constexpr const char* kIndexIdfCutoff = R"doc(
Sets the largest share of the documents (float in (0, 1]) a token may
appear in and still be scored; commoner tokens are skipped.
)doc";
// Used by InvertedIndex.save only; FinetunableRetriever.save uses kRetrieverSave.
inline constexpr const char* kIndexSave = R"doc(
Saves to a file (written beside, then renamed).

Parameters
----------
filename : str
)doc";
inline constexpr const char* kIndexLoad = "Loads an index saved by save (filename: str).";

}  // namespace velmora::python::docs

namespace velmora::python::docs {

// Class docstring of Tokenizer; kTokenize documents the tokenize method that the subclasses
// inherit.
inline constexpr const char* kTokenizer = "Base class of the search tokenizers.";
inline constexpr const char* kTokenize = "The tokens of a text (input: str) as a list of str.";
inline constexpr const char* kDefaultTokenizer = R"doc(
Words split at non-alphanumeric characters.

Parameters
----------
stem : bool, default True
    Reduce words to their stems ("running" -> "run").
lowercase : bool, default True
)doc";
// The parameters are listed in the same order as the py::init arguments of WordKGrams.
inline constexpr const char* kWordKGrams = R"doc(
The character k-grams of each word (finds words with typos).

Parameters
----------
k : int, default 4
soft_start : bool, default True
    Also the word's first 1 .. k-1 characters.
include_whole_words : bool, default True
stem : bool, default True
lowercase : bool, default True
)doc";
// The defaults listed here repeat those set in the constructor binding, so the two have to change
// together.
inline constexpr const char* kFinetunableRetriever = R"doc(
Keyword search whose answers can be taught: a document index and an index of
queries tied to documents (``finetune``, ``associate``); answers blend both.

Parameters
----------
lambda : float, default 0.6
    Weight of the document index's scores against the query index's.
min_top_docs : int, default 20
top_queries : int, default 10
config : search.IndexConfig, default IndexConfig()
save_path : str, optional
    A save directory to work in.
)doc";
inline constexpr const char* kFinetune = R"doc(
Ties each query to its documents.

Parameters
----------
doc_ids : list of list of int
queries : list of str
)doc";
// The strength default matches the binding's py::arg("strength") = 4.
inline constexpr const char* kRetrieverAssociate = R"doc(
Ties each source text to the ``strength`` best documents of its target text.

Parameters
----------
sources, targets : list of str
strength : int, default 4
)doc";
inline constexpr const char* kPrune = "Drops tokens too common to score (see IndexConfig).";
inline constexpr const char* kTrainFrom = R"doc(
A retriever with default settings over ``index`` (shared, not copied).
)doc";
inline constexpr const char* kRetrieverSave = R"doc(
Saves to a directory (written beside, then swapped in; where it cannot be
swapped, as a mount point, or nothing can be made beside it, updated in
place under a mark that load refuses until the save is complete).

Parameters
----------
filename : str

Raises
------
RuntimeError
    When writing fails (the message names the file under ``filename``) or
    ``filename`` is a loop of symbolic links.
)doc";
// The Raises section names both ValueError and RuntimeError, since pybind11 maps
// std::invalid_argument to ValueError and other std::exception types to RuntimeError.
inline constexpr const char* kRetrieverLoad = R"doc(
Loads a retriever saved by save.

Parameters
----------
filename : str
    The save directory.
read_only : bool, default False
    Open without allowing changes.

Raises
------
RuntimeError
    When filename does not exist or is a directory without a saved
    retriever (the message names filename and says which), or when a save
    into the directory was interrupted before it finished; save into it
    again.
ValueError
    When filename is a file (the message says what the file holds).
ValueError or RuntimeError
    When one of the directory's files is of another kind, or is cut short
    or damaged: the message names that file inside the directory, says
    which, and gives the reader's detail after it.
)doc";

}  // namespace velmora::python::docs
