/*
 * Holds the help texts for a Python-facing retriever configuration builder and its retriever, as
 * compile-time C string constants; nothing here runs. Multi-paragraph texts use raw literals
 * delimited by doc, so their line breaks and section underlines stay exactly as typed, including a
 * leading and a trailing newline. One-line texts are ordinary literals. Declaring each constant
 * inline constexpr in a header lets every translation unit include it while the program keeps one
 * definition. The texts follow numpydoc sections, whose dash underlines must stay as long as their
 * headings.
 */
#pragma once

// Docstrings of kesh.MachConfig and kesh.MachRetriever (numpydoc layout).

namespace velmora::python::docs {

// The raw literal ends only at the sequence close-paren, doc, quote, so the parentheses and quotes
// inside the example need no escaping. The example keeps the >>> and ... prompts so the chained
// call reads as one Python statement.
inline constexpr const char* kMachConfig = R"doc(
Builder of a MachRetriever: each setter returns a changed copy, ``build()``
makes the retriever.

Examples
--------
>>> retriever = (kesh.MachConfig().text_col("text").id_col("id")
...              .tokenizer("words").emb_dim(256).n_buckets(1000).build())
>>> retriever.train("train.csv", learning_rate=0.001, epochs=3)
)doc";
// A numpydoc Returns entry gives the type alone on its line, with no name before it, so renderers
// show it as the return type.
inline constexpr const char* kMachBuild = R"doc(
Builds a new, untrained MachRetriever from these settings.

Returns
-------
MachRetriever
)doc";
// Most one-line setter texts here end with the value type in parentheses in place of a Parameters
// section.
inline constexpr const char* kMachTextCol = "Name of the text column of training and cold-start data (str).";
inline constexpr const char* kMachIdCol = "Name of the id column: unsigned integer document ids (str).";
// Because this is a raw literal, its double quotes need no backslashes, unlike the escaped quotes
// in the one-line literals further down.
inline constexpr const char* kMachTokenizer = R"doc(
Text tokenizer (str, default "char-4"): "words", "words-punct" or "char-k"
(character k-grams, e.g. "char-5").
)doc";
// The accepted mode strings are listed in the same quoted form, with the N > 0 constraint written
// inline beside its mode.
inline constexpr const char* kMachContextualEncoding = R"doc(
Contextual encoding of the tokens (str, default "local"): "none", "local",
"ngram-N" (N > 0) or "global".
)doc";
inline constexpr const char* kMachLowercase = "Lowercase the text first (bool, default True).";
// The same range and ValueError wording recur in the emb_dim, n_buckets, n_hashes and
// num_buckets_to_eval texts, so a change to one range belongs in each of them.
inline constexpr const char* kMachTextFeatureDim = "Hash range of the text features (int, 1 to 4294967295, default 100000; any other value raises ValueError).";
inline constexpr const char* kMachEmbDim = "Width of the embedding layer (int, 1 to 4294967295, default 512; any other value raises ValueError).";
inline constexpr const char* kMachNBuckets = "Number of output buckets (int, 1 to 4294967295, default 50000; any other value raises ValueError; the keyword is spelled n_bukcets).";
// Two defaults are stated, one for the setter's argument and one for the config itself;
// kMachOutputBias states the same pair.
inline constexpr const char* kMachEmbBias = "Bias in the embedding layer (bool; the setter's default True, the config's False).";
inline constexpr const char* kMachOutputBias = "Bias in the output layer (bool; the setter's default True, the config's False).";
// These are ordinary literals rather than raw ones, so the quotes around the activation names must
// be backslash-escaped.
inline constexpr const char* kMachEmbActivation = "Activation of the embedding layer (str, default \"relu\").";
inline constexpr const char* kMachOutputActivation = "Activation of the output layer: \"softmax\" (default) or \"sigmoid\".";
// The bound tying this value to n_buckets is stated as applying at build time, not when the setter
// is called.
inline constexpr const char* kMachNHashes = "Buckets per document id (int, 1 to 4294967295, default 7; any other value raises ValueError; at most n_buckets when built).";
// This is the only setter text here whose value is a float, and it carries no range or ValueError
// wording.
inline constexpr const char* kMachSamplingThreshold = "Bucket score threshold of sampled decoding (float, default 0.01).";
inline constexpr const char* kMachNumBucketsToEval = "Top buckets scanned when decoding (int, 1 to 4294967295, default 25; any other value raises ValueError).";
// One text covers two parameters, so it names both, with their defaults, in prose rather than in a
// Parameters section.
inline constexpr const char* kMachMemoryParams = R"doc(
Keeps up to max_memory_samples_per_id samples (default 10) for each of
max_memory_ids ids (default 1000), replayed as balancing samples by
associate and upvote.
)doc";
// This text and the seed text below omit the range and ValueError wording that the other integer
// setters carry.
inline constexpr const char* kMachFreezeEpoch = "Epoch after which the hash tables are frozen (int, default 1).";
inline constexpr const char* kMachIndexSeed = "Seed of the id-to-bucket hashes (int, default 341).";

// The class text names both ways an instance is obtained, so it must stay in step with kMachBuild
// and kMachLoad.
inline constexpr const char* kMachRetriever = R"doc(
A neural text-to-id retriever over MACH buckets; made by MachConfig.build()
or MachRetriever.load(filename).
)doc";
// Property text on one line, with the type given by its module path in parentheses.
inline constexpr const char* kMachIndex = "The id-to-bucket index (dataset.MachIndex).";
// The Parameters section puts two alternative first arguments on one entry line and gathers the
// optional keywords under **kwargs. Coldstart and evaluate refer back to this text with "as for
// train", so editing it also changes what those texts mean.
inline constexpr const char* kMachTrain = R"doc(
Trains on (text, id) rows: a column-map iterator, or a CSV file with a
header row naming the configured text and id columns.

Parameters
----------
data or filename : data.ColumnMapIterator or str
    Batches holding the text column and the id column (an unsigned integer,
    or a list of them, per row), or the path of such a CSV file.
learning_rate : float
epochs : int
metrics : list of str, default []
    "precision@k", "recall@k", "hash_precision@k", "hash_recall@k" (k a
    positive integer) and "loss"; reported with the prefix "train_".
callbacks : list of Callback, default []
**kwargs
    ``batch_size`` (int, default 2048: rows per batch),
    ``max_in_memory_batches`` (int or None, default None: the whole data at
    once), ``verbose`` (bool, default True: status lines); for a file also
    ``delimiter`` (one-character str, default ",") and ``label_delimiter``
    (one-character str, default ":", between several ids in one cell).
    Other keywords are not read: each raises a UserWarning.

Returns
-------
dict
    Metric history: metric name to its values.
)doc";
// The data, metrics and keyword entries are described by reference to train; only the text columns
// and the two extra keywords are spelled out here.
inline constexpr const char* kMachColdstart = R"doc(
Trains from documents alone (id column plus text columns).

Parameters
----------
data or filename : data.ColumnMapIterator or str
    As for ``train``, with the text columns below in place of the text column.
strong_cols, weak_cols : list of str
    Short important text (titles) and longer text (bodies).
learning_rate : float
epochs : int
metrics : list of str, default []
    As for ``train``.
callbacks : list of Callback, default []
**kwargs
    The keywords of ``train``, and ``variable_length``
    (data.transformations.VariableLengthConfig, default
    VariableLengthConfig(): how the training phrases are cut from the
    documents; None is refused) and ``splade_config`` (SpladeConfig, default
    none: texts expanded by a trained model first). Other keywords raise a
    UserWarning.

Returns
-------
dict
    Metric history.
)doc";
// Unlike in train, the metrics entry has no default and uses the val_ prefix. The closing
// paragraph sits after Returns, outside any numpydoc section.
inline constexpr const char* kMachEvaluate = R"doc(
Evaluates on (text, id) rows.

Parameters
----------
data or filename : data.ColumnMapIterator or str
    As for ``train``.
metrics : list of str
    As for ``train``; reported with the prefix "val_".
**kwargs
    ``verbose`` (bool, default True), ``use_sparsity`` (bool, default False:
    score with the sparse output layer); for a file ``delimiter`` and
    ``label_delimiter`` as for ``train``. Other keywords raise a UserWarning.

Returns
-------
dict
    Metric history.

Ctrl-C (a signal whose handler raises) is checked after every batch of
rows: the call stops there and raises what the handler raised. Evaluation
changes neither the model nor the index.
)doc";
// Worked numbers for long queries: a query over 40 words is cut into windows of at most 20 words,
// and at most 16 windows are taken; together with the whole text that gives the 17 scored rows
// stated. Rank and both ensemble texts refer back here ("as in search"), so editing the
// white-space rules here changes what those texts say too.
inline constexpr const char* kMachSearch = R"doc(
Best ids for each query.

Parameters
----------
queries (or query) : data.ColumnMap, list of str, or str
    A column map holding the text column, the query texts, or one query.
    A query of more than 40 words scores as the mean of its whole text's
    scores and its windows' (runs of at most 20 words; at most 16 of them,
    spread evenly from its start to its end, so a query of any length
    costs at most 17 scored rows), as introduce scores a document's text.
    A query with no character but white space by Unicode's White_Space
    property (the ASCII space, tab, newline, carriage return, vertical tab
    and form feed; U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
    U+2029, U+202F, U+205F and U+3000), the empty string included, has
    nothing to be found by: whatever tokens a tokeniser makes of it are
    blanks, which any text may hold, so it gets an empty list and is not
    scored; the other queries of the batch are answered as they would be
    alone. Zero-width characters (U+200B, U+FEFF) and the ASCII separators
    U+001C to U+001F (white space to str.isspace) are text, and so is text
    that is not valid UTF-8.
    Ctrl-C (a signal whose handler raises) is checked before every model
    pass: the call stops within one pass and raises what the handler
    raised.
top_k : int
    Ids returned per query: at most the ids of the query's best buckets
    that hold ids (MachConfig.num_buckets_to_eval of them, default 25), so
    fewer when those buckets hold fewer; 0 returns empty lists.
sparse_inference : bool, default False
    Score with the sparse output layer (faster, approximate).

Returns
-------
list of list of (int, float)
    Per query (id, score), best first, an id's score being the sum of the
    model's scores of its buckets; for one str query, that query's list.
)doc";
// The candidate sets must match the queries in count. The quoted error message is the same as the
// one in erase, upvote and ensemble_search.
inline constexpr const char* kMachRank = R"doc(
Orders the candidate ids of each query.

Parameters
----------
queries (or query) : data.ColumnMap, list of str, or str
    A column map holding the text column, the query texts, or one query.
    A query of nothing but white space (Unicode's, as in search) or empty
    gets an empty list, as in search, and its candidates are not looked at.
candidates : list of set of int (or one set for one query)
    One set per query (a different count raises ValueError); every id must
    be in the index, else ValueError ("Invalid entity in index: <id>.").
top_k : int, or None with a ColumnMap
    Ids returned per query; None returns every candidate.
sparse_inference : bool, default False
    Score with the sparse output layer (faster, approximate).

Returns
-------
list of list of (int, float)
    Per query (id, score), best first; for one str query, that query's list.

Ctrl-C (a signal whose handler raises) is checked before every model pass,
as in search.
)doc";
// Partial completion on an unknown id is spelled out: the ids before it are already erased, so the
// call is not all-or-nothing.
inline constexpr const char* kMachErase = R"doc(
Removes the given document ids from the index, in list order.

Parameters
----------
ids : list of int
    Ids the index holds. An unknown id raises ValueError ("Invalid entity in
    index: <id>."); the ids before it stay erased, the ones after it stay.

The model and the stored balancing samples are kept, so upvote and associate
may still draw samples of erased ids; search never returns an erased id.
)doc";
// There is no Parameters section, so the text states in prose that the call takes no arguments.
inline constexpr const char* kMachClear = R"doc(
Removes every document id from the index. No arguments.

The model and the stored balancing samples are kept, so upvote and associate
with n_balancing_samples > 0 still work after introducing new documents.
)doc";
// Two input forms are documented. The defaults 16, 50, 0.001, 3 and 200 reappear word for word in
// kMachAssociate, which adds n_buckets and force_non_empty.
inline constexpr const char* kMachUpvote = R"doc(
Makes each query rank its id higher.

Parameters
----------
upvotes : data.ColumnMap
    The query texts in the text column and their ids in the id column (an
    unsigned integer, or a list of them, per row). Or, in its place,
    ``queries`` (list of str) and ``ids`` (list of int), one id per query.
n_upvote_samples : int, default 16
    Times each upvote is repeated in training.
n_balancing_samples : int, default 50
    Remembered training samples mixed in per upvote, so that other queries
    keep their answers.
learning_rate : float, default 0.001
epochs : int, default 3
batch_size : int, default 200
    Rows per training batch.

Every id must be in the index (else ValueError, "Invalid entity in index:
<id>."). With n_balancing_samples above 0 the retriever must have trained,
cold-started or introduced documents first (else RuntimeError).

Ctrl-C (a signal whose handler raises) is checked before every training
batch: the call stops there and raises what the handler raised. The model
keeps the batches finished before it, each batch's update whole, and is
trained no further; the index and the remembered samples do not change.
)doc";
// Two stop points, target scoring and training, are covered, each with a different effect on the
// model. Both state that the index and the remembered samples stay unchanged.
inline constexpr const char* kMachAssociate = R"doc(
Makes each source text answer like its target text.

Parameters
----------
sources, targets : data.ColumnMap or list of str
    Column maps holding the text column, or the texts; one target per source
    (a different count raises ValueError).
n_buckets : int
    Buckets each training sample of a source learns, drawn from its target's
    best buckets (at least n_hashes of them).
n_association_samples : int, default 16
    Training samples per source.
n_balancing_samples : int, default 50
    Remembered training samples mixed in per pair, so that other queries
    keep their answers.
learning_rate : float, default 0.001
epochs : int, default 3
force_non_empty : bool, default True
    Draw the target's buckets from those that hold ids.
batch_size : int, default 200
    Rows per training batch.

With n_balancing_samples above 0 the retriever must have trained,
cold-started or introduced documents first (else RuntimeError).

Ctrl-C (a signal whose handler raises) is checked before every model pass
that scores the targets and before every training batch: the call stops
there and raises what the handler raised. Stopped while the targets are
scored, it leaves the model as it was; stopped in training, the model keeps
the batches finished before it, each batch's update whole, and is trained
no further. The index and the remembered samples do not change.
)doc";
// The Parameters entries give types only, with no descriptions under them.
inline constexpr const char* kMachSave = R"doc(
Saves to a file (written beside, then renamed).

Parameters
----------
filename : str
with_optimizer : bool, default False
)doc";
// Kept on one line, the error wording names two exception types and says the message identifies
// the file and the kind of failure.
inline constexpr const char* kMachLoad = "Loads a retriever saved by save (filename: str). A file of another kind, or one cut short or damaged, raises ValueError or RuntimeError naming the file and saying which, the reader's detail after it.";
// The Returns entry defines a merged score as a sum over the retrievers. The closing paragraph
// notes that a single query is checked once, before its parallel passes.
inline constexpr const char* kMachEnsembleSearch = R"doc(
Searches with several retrievers and merges their scores.

Parameters
----------
retrievers : list of MachRetriever
    At least one, all over the same ids: the candidates are the ids in each
    retriever's best buckets, and one that another retriever does not hold
    raises ValueError ("Invalid entity in index: <id>.").
queries : list of str
    A query of nothing but white space (Unicode's, as in search) or empty
    gets an empty list, as in search.
top_k : int
    Ids returned per query.

Returns
-------
list of list of (int, float)
    Per query (id, score), best first; a score is the sum over the
    retrievers of the model's scores of the id's buckets.

Ctrl-C (a signal whose handler raises) is checked before every model pass
of every retriever (for a single query, whose retrievers score it in
parallel, once before them): the call stops there, returns nothing and
raises what the handler raised. It changes no retriever.
)doc";
// This text points to ensemble_search for both its Returns meaning and its Ctrl-C rule, so the two
// texts must be changed together.
inline constexpr const char* kMachEnsembleRank = R"doc(
Ranks candidates with several retrievers and merges their scores.

Parameters
----------
retrievers : list of MachRetriever
    At least one; each must hold every candidate (else ValueError).
queries : list of str
    A query of nothing but white space (Unicode's, as in search) or empty
    gets an empty list, as in search, and its candidates are not looked at.
candidates : list of set of int
    One set per query (a different count raises ValueError).
top_k : int
    Ids returned per query.

Returns
-------
list of list of (int, float)
    As ensemble_search: per query (id, score), best first.

Ctrl-C is checked as in ensemble_search.
)doc";

}  // namespace velmora::python::docs
