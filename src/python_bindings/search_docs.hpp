#pragma once

// Docstrings of search.IndexConfig and search.InvertedIndex (numpydoc
// layout).

namespace velmora::python::docs {

inline constexpr const char* kIndexConfig = R"doc(
Settings of a keyword index: BM25 with k1 = 1.2 and b = 0.75, at most 10000
documents scored per shard and query, tokens in more than 20 % of the
documents skipped once there are over 1000.

Parameters
----------
shard_size : int, default 10000000
    Documents per shard before a new shard starts.
tokenizer : search.Tokenizer, default DefaultTokenizer()
    ``DefaultTokenizer(stem=True, lowercase=True)`` or ``WordKGrams(...)``.
)doc";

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

inline constexpr const char* kIndexIndex = R"doc(
Adds documents.

Parameters
----------
ids : list of int
docs : list of str
    One text per id.
)doc";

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

inline constexpr const char* kIndexRemove = "Removes the documents with the given ids (list of int).";
inline constexpr const char* kIndexSize = "The number of documents indexed (int).";
inline constexpr const char* kIndexIdfCutoff = R"doc(
Sets the share of documents (float in (0, 1]) above which a token is left
out of scoring.
)doc";
inline constexpr const char* kIndexSave = R"doc(
Saves to a file (written beside, then renamed).

Parameters
----------
filename : str
)doc";
inline constexpr const char* kIndexLoad = "Loads an index saved by save (filename: str).";

}  // namespace velmora::python::docs
