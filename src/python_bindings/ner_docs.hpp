/*
 * Docstring constants that createNerBindings hands to pybind11 for the NER class and its methods;
 * inline constexpr gives each one a single definition however many files include the header. The
 * defaults written in them are plain text and must be kept in step with the py::arg defaults by
 * hand.
 */
#pragma once

// Docstrings of kesh.NER (numpydoc layout).

namespace velmora::python::docs {

// The raw literal starts with a newline, so the docstring opens with an empty line. The default
// tokenizer text matches the arg_v description in the binding.
inline constexpr const char* kNer = R"doc(
A learned token tagger (named entities).

Parameters
----------
tokens_column : str
    Key of the token list in the training JSON lines.
tags_column : str
    Key of the tag list in the training JSON lines.
tag_to_label : dict of str to int
    Every tag with its label id, e.g. ``{"O": 0, "NAME": 1}``.
target_word_tokenizers : list of dataset tokenizers, default [NaiveSplitTokenizer(' '), CharKGramTokenizer(4)]
feature_config : data.transformations.NerFeatureConfig, optional
)doc";

inline constexpr const char* kNerFromPretrained = R"doc(
A tagger over the model file of another tagger, with a new tag set.

Parameters
----------
model_path : str
tokens_column, tags_column : str
tag_to_label : dict of str to int
feature_config : optional
)doc";

// The ValueError entry describes the message the train binding throws for parse errors, and the
// RuntimeError entry describes its ChangingCall. The example's "source" and "tags" are sample
// column names, not fixed keys.
inline constexpr const char* kNerTrain = R"doc(
Trains on JSON lines, not CSV: one JSON object per line with the tokens
column and the tags column as lists of strings of equal length, e.g.::

    {"source": ["Ann", "lives", "in", "Oslo"], "tags": ["NAME", "O", "O", "O"]}

Parameters
----------
train_data : dataset.DataSource
    e.g. ``dataset.FileDataSource("train.jsonl")``.
learning_rate : float, default 1e-05
epochs : int, default 5
batch_size : int, default 2000
train_metrics : list of str, default ["loss"]
val_data : dataset.DataSource, optional
val_metrics : list of str, default []

Returns
-------
dict
    Metric history.

Raises
------
ValueError
    When a line is not JSON (a CSV file, say).
RuntimeError
    Made from inside a running train call of this model (its data source, a
    signal handler or a write to sys.stdout): training calls of one model
    run one at a time, and one made from another thread waits until the
    running one has returned.
)doc";

// The default top_k of 1 matches py::arg("top_k") = 1 in the binding.
inline constexpr const char* kNerGetTags = R"doc(
Tags token lists.

Parameters
----------
tokens : list of list of str
top_k : int, default 1
    Candidates per token.

Returns
-------
list of list of list of (str, float)
    Per sentence, per token, (tag, score) pairs, best first.
)doc";

// Positional only because the save binding gives its path no py::arg name.
inline constexpr const char* kNerSave = "Saves the tagger to a file (path: str, positional).";
inline constexpr const char* kNerType = "The backend kind: \"qvm_ner\" or \"kesh_ner\" (str).";
inline constexpr const char* kNerTagsColumn = "The tags column (str).";
inline constexpr const char* kNerTokensColumn = "The tokens column (str).";
// Static on the class. Pickling goes through the stream overloads of save and load instead of
// files.
inline constexpr const char* kNerLoad = "Loads a tagger saved by save (filename: str).";

}  // namespace velmora::python::docs
