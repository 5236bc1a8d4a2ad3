/*
 * Holds the Python-facing help texts for the model class, its training options and their methods
 * as constant C strings, mostly one per documented member. Each constant is an inline constexpr
 * pointer, so every translation unit that includes the header shares one definition, and nothing
 * here runs. Longer texts are raw literals delimited by doc, so they begin and end with a newline.
 * Short texts are ordinary literals with escaped newlines. The texts refer to one another by
 * Python member name (associate, enable_rlhf, cold_start, label_probe_multiple_mach), so renaming
 * a member means editing every text that mentions it.
 */
#pragma once

// Docstrings of kesh.QuorumVectorModel and kesh.TrainOptions (numpydoc
// layout), kept apart from the binding code.

namespace velmora::python::docs {

// Class-level text: a summary plus an Examples section whose lines use doctest prompts (>>> and
// ...). The example passes learning_rate and epochs as keywords, matching the parameter names
// listed in kTrain, so renaming a train parameter means updating both texts.
inline constexpr const char* kQvm = R"doc(
A complete model made from a description of the input columns and a target:
text and tabular classification, regression, sequence targets, extreme
classification, token tagging and query reformulation. See ``__init__`` for
the column types and option keys.

Examples
--------
>>> model = kesh.QuorumVectorModel(
...     data_types={"text": kesh.types.text(),
...                 "label": kesh.types.categorical(n_classes=3, type="int")},
...     target="label")
>>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.01, epochs=3)
>>> model.predict({"text": "some words"}, return_predicted_class=True)
)doc";

// Single-line ordinary literal rather than a raw one, so unlike its neighbours it has no leading
// newline. It sends readers to __init__ for the settings themselves.
inline constexpr const char* kValidation =
    "A record of validation settings (see __init__); no method reads it.";

// Follows the constructor's own text.
inline constexpr const char* kQvmOptions = R"doc(
Parameters
----------
data_types : dict of str to kesh.types column type
    Every column of the input files, the target included: ``kesh.types.text()``,
    ``categorical(n_classes=..., type="int" | "str", delimiter=None)``,
    ``numerical(range=(low, high), granularity=...)``, ``date()``,
    ``sequence(n_classes=..., max_length=...)``, ``token_tags(tags=[...],
    default_tag="O")``, ...
temporal_tracking_relationships : dict of str to list, default {}
    A tracking column mapped to the columns (or ``kesh.temporal`` configs)
    whose recent values are tracked for it.
target : str
    The target column; its type selects the task: categorical
    (classification; with ``extreme_classification=True`` extreme
    classification), numerical (regression), sequence, token_tags (token
    tagging), text (query reformulation; the input column, if any, is
    another text column).
delimiter : str, default ","
    The column separator of the CSV files read by ``train``/``evaluate``.
model_config : str, optional
    A JSON model configuration file; its ``param_name`` references read
    keyword options by name.
pretrained_model : optional
    A ``PretrainedBase`` (classification) or a token-tagging
    ``QuorumVectorModel`` to start from.
**options
    Model options. Keys read by the built-in models:

    - ``embedding_dimension`` (int, 512; token tagging 2000): hidden width.
    - ``input_dim`` / ``fhr`` (int, 100000): feature hash range.
    - ``extreme_classification`` (bool, False), ``extreme_output_dim``
      (int, buckets), ``extreme_num_hashes`` (int, 7), ``softmax`` (bool),
      ``mach_sampling_threshold`` (float, 0.01), ``mach_index_seed`` (int),
      ``rlhf`` (bool, False), ``rlhf_balancing_docs`` (int, 1000),
      ``rlhf_balancing_samples_per_doc`` (int, 10), ``v1``, ``vault_ix``,
      ``force_parallel``: extreme classification.
    - ``freeze_hash_tables`` (bool, True), ``use_tanh``, ``use_bias``,
      ``hidden_bias``, ``output_bias`` (bool, True), ``normalize_embeddings``,
      ``sigmoid_bce``, ``emb_only``, ``disable_hidden_sparsity``: the network.
    - ``contextual_columns`` (bool), ``time_granularity`` ("d"), ``lookahead``
      (int, 0): tabular featurisation.
    - ``rules`` (bool, False): personal-data rule recognisers in token
      tagging; ``ignore_rule_tags`` (bool, True), ``target_tokenizers``,
      ``feature_config``, ``use_token_tag_counter``, ``token_counter_bins``.
    - ``use_spell_checker`` (bool, False), ``dataset_size`` ("small",
      "medium" (default), "large"), ``n_grams`` (list of int): query
      reformulation.

    Other keys are kept but read by nothing: a ``UserWarning`` names them.
    An integer option accepts 0 to 4294967295; the sizes
    ``embedding_dimension``, ``input_dim``, ``fhr``, ``extreme_output_dim``
    and ``extreme_num_hashes`` accept 1 to 4294967295.

Raises
------
ValueError
    On a bad column type, a missing target, an option of the wrong type or
    an integer option out of its range.
)doc";

// The Returns section gives two shapes, a name-to-list dict normally and None for query
// reformulation, so callers must handle both. The metric names listed under train_metrics are
// reused by reference ("as train_metrics", "As for train") in kEvaluate, kAssociateTrain and
// kAssociateColdStart, so renaming one here changes what those texts mean. Section underlines
// match their heading lengths (Parameters has ten dashes), as numpydoc expects.
inline constexpr const char* kTrain = R"doc(
Trains the model on a CSV file (header row, columns as in ``data_types``,
separated by the delimiter).

Parameters
----------
data : dataset.DataSource
    The training data, e.g. ``dataset.FileDataSource("train.csv")``.
    Token tagging reads a text column of blank-separated tokens and a tags
    column of blank-separated tags; query reformulation reads the target
    column (and the input column, when declared).
learning_rate : float
epochs : int
train_metrics : list of str, default []
    Metrics recorded while training: "categorical_accuracy", "loss",
    "precision@k", "recall@k", "f_measure(0.x)" (threshold 0.x); extreme
    classification: "precision@k", "recall@k", "hash_precision@k",
    "hash_recall@k", "loss".
val_data : dataset.DataSource, optional
    Validation data, evaluated after each epoch (or every
    ``options.steps_per_validation`` batches).
val_metrics : list of str, default []
callbacks : list of kesh.train.callbacks.Callback, default []
options : kesh.TrainOptions, default TrainOptions()
    Batch size, validation interval, verbosity, shuffling.
comm : kesh.train.Communication, optional
    Distributed hook: its ``communicate`` runs before each update.
**kwargs
    ``splade_config``, ``use_splade_in_validation``, ``top_k``; others warn.

Returns
-------
dict
    The metric history: metric name -> list of values (None for query
    reformulation).
)doc";

// Unlike train, evaluation takes a single metrics list and a verbose flag directly instead of a
// TrainOptions object. Its kwargs list names top_k for query reformulation only.
inline constexpr const char* kEvaluate = R"doc(
Evaluates the model on a CSV file laid out as the training data.

Parameters
----------
data : dataset.DataSource
metrics : list of str, default []
    As ``train_metrics`` of ``train``.
sparse_inference : bool, default False
    Compute only the sampled output neurons.
verbose : bool, default True
    Print the progress bar and summary line.
**kwargs
    ``top_k`` (query reformulation), ``splade_config``; others warn.

Returns
-------
dict
    Metric name -> list of values.
)doc";

// States the range for users: sparsity lies in (0, 1], so 0 is excluded and 1 computes every
// output neuron. For example, 0.1 passes quietly, while 0.5 is above 0.2 and prints a warning.
// rebuild_hash_tables has no description.
inline constexpr const char* kSetOutputSparsity = R"doc(
Sets the fraction of output neurons computed per sample.

Parameters
----------
sparsity : float
    In (0, 1]; above 0.2 prints a warning.
rebuild_hash_tables : bool, default False
)doc";

// The label may be an int or a str, mirroring the categorical column's type option ("int" or
// "str") listed in kQvmOptions.
inline constexpr const char* kForget = R"doc(
Extreme classification: removes the class ``label``; predictions no longer
return it.

Parameters
----------
label : int or str
)doc";

// Where kForget removes one class, this text describes emptying the whole index.
inline constexpr const char* kClearIndex = R"doc(
Extreme classification: removes every class from the index.
)doc";

// This text ties associate to enable_rlhf: the remembered samples must come from a training or
// cold start run after enabling, and the text spells out two RuntimeError cases. Worked n_buckets
// example: with the default extreme_num_hashes of 7, n_buckets=4 draws each sample's 4 buckets
// from the target's best 7, while n_buckets=10 uses all 7. The interruption paragraph separates
// the scoring phase, which leaves the model untouched, from training, which keeps each finished
// batch whole.
inline constexpr const char* kAssociate = R"doc(
Extreme classification: teaches the model that each source text should be
answered like its target text.

Parameters
----------
source_target_samples : list of (str, str)
    (source text, target text) pairs, texts of the model's text column.
n_buckets : int
    Buckets each training sample of a source learns, drawn from the best
    n_hashes buckets of its target (all of them when n_buckets is n_hashes
    or more).
n_association_samples : int, default 16
    Training samples per pair.
n_balancing_samples : int, default 50
    Remembered training samples mixed in per pair, so that other texts keep
    their answers.
learning_rate : float, default 0.001
epochs : int, default 3
force_non_empty : bool, default True
    Draw the target's buckets from those that hold classes.
batch_size : int, default 200
    Rows per training batch.

Needs enable_rlhf() (or the rlhf=True option) before the training or cold
start that fills the remembered samples: without it RuntimeError, and with
no samples remembered yet and n_balancing_samples above 0 RuntimeError too.

Ctrl-C (a signal whose handler raises) is checked before every model pass
that scores the targets and before every training batch: the call stops
there and raises what the handler raised. Stopped while the targets are
scored, it leaves the model as it was; stopped in training, the model keeps
the batches finished before it, each batch's update whole, and is trained
no further. The index and the remembered samples do not change.
)doc";

// Same shape as kAssociate, but the targets are class ids rather than texts. The quoted ValueError
// message is part of the documented contract, so it must match the raised text. Interruption is
// checked only before training batches, since no scoring pass is described.
inline constexpr const char* kUpvote = R"doc(
Extreme classification: makes each source text rank its class id higher.

Parameters
----------
source_target_samples : list of (str, int)
    (text, class id) pairs; every id must be a class of the index (else
    ValueError, "Invalid entity in index: <id>.").
n_upvote_samples : int, default 16
    Times each pair is repeated in training.
n_balancing_samples : int, default 50
    Remembered training samples mixed in per pair, so that other texts keep
    their answers.
learning_rate : float, default 0.001
epochs : int, default 3
batch_size : int, default 200
    Rows per training batch.

Needs enable_rlhf() as associate does. Ctrl-C is checked before every
training batch: the call stops there and raises what the handler raised,
the model keeping the batches finished before it, each batch's update
whole; the index and the remembered samples do not change.
)doc";

// Arguments carry no default markers here, unlike kColdStartWithBalancing. Strong columns are
// titles and weak columns are bodies. The Returns type allows None.
inline constexpr const char* kColdStart = R"doc(
Trains a text classifier from documents alone: rows of a CSV file with the
class id in the target column and text columns, from which query-like
samples are drawn.

Parameters
----------
data : dataset.DataSource
strong_column_names, weak_column_names : list of str
    Short important text (titles) and longer text (bodies).
variable_length : data.transformations.VariableLengthConfig or None
learning_rate : float
epochs : int
train_metrics : list of str
val_data : dataset.DataSource or None
val_metrics : list of str
callbacks : list of Callback
options : kesh.TrainOptions
comm : kesh.train.Communication, optional
**kwargs
    ``splade_config``, ``use_splade_in_validation``; others warn.

Returns
-------
dict or None
    The metric history.
)doc";

// A batch_size of None resolves to 2048, the same default kTrainOptions gives for models other
// than query reformulation. Interruption is checked after each batch rather than before, so the
// batch running when Ctrl-C arrives completes and stays trained.
inline constexpr const char* kColdStartWithBalancing = R"doc(
Cold start (see ``cold_start``) mixed with balancing samples of the
classes already learned.

Parameters
----------
data : dataset.DataSource
strong_column_names, weak_column_names : list of str
learning_rate : float
epochs : int
train_metrics : list of str, default []
callbacks : list of Callback, default []
batch_size : int, optional
    None: 2048.
verbose : bool, default True
variable_length : VariableLengthConfig, default VariableLengthConfig()

Returns
-------
dict

Ctrl-C (a signal whose handler raises) is checked after every training
batch, as in train: the call stops there and raises what the handler
raised, and the batches finished stay trained.
)doc";

// Order rule: samples are remembered only from training and cold starts that follow this call.
// Calling it after all training leaves associate and upvote with no balancing samples until more
// training runs. The defaults mirror the rlhf_balancing_docs and rlhf_balancing_samples_per_doc
// option defaults in kQvmOptions and cap storage at 1000 x 10 = 10000 samples.
inline constexpr const char* kEnableRlhf = R"doc(
Extreme classification: keeps balancing samples so ``associate`` and
``upvote`` do not forget other classes. Samples are remembered from the
training and cold starts that follow this call.

Parameters
----------
num_balancing_docs : int, default 1000
    Classes whose samples are remembered, at most.
num_balancing_samples_per_doc : int, default 10
    Samples remembered per class, at most.
)doc";

// Uses an Attributes section rather than Parameters because TrainOptions is a settings object
// passed to other calls. Each None has its own meaning. For batch_size it falls back to 2048
// (10000 for query reformulation). For max_in_memory_batches it loads everything, which is the
// value kAssociateTrain and kAssociateColdStart require. For steps_per_validation it validates
// once per epoch.
inline constexpr const char* kTrainOptions = R"doc(
Settings of a training run, passed as ``options=`` to ``train`` and
``cold_start``.

Attributes
----------
batch_size : int or None
    Rows per batch; None means the model's default (2048; 10000 for query
    reformulation).
max_in_memory_batches : int or None
    Stream the data in chunks of this many batches; None loads it all.
steps_per_validation : int or None
    Validate every this many batches; None: after each epoch.
sparse_validation : bool, default False
verbose : bool, default True
    Print the progress bar and the epoch line.
logging_interval : int or None
    Log metrics every this many batches.
shuffle_config : dataset.ShuffleConfig
    Shuffle buffer and seed (a new seed per TrainOptions).
)doc";

// Short texts of the less common members.
inline constexpr const char* kTrainWithHashes =
    "Extreme classification: trains on rows whose target holds bucket ids\n(blank-separated) instead of class ids.\n\nParameters\n----------\nbatch : list of dict of str to str\nlearning_rate : float, default 0.001\n";
// A num_hashes of None returns as many buckets as the index's hash count. An explicit smaller
// value, say 3 against 7 hashes, returns only 3 buckets.
inline constexpr const char* kPredictHashes =
    "Extreme classification: the output buckets of one sample.\n\nParameters\n----------\nsample : dict of str to str\nsparse_inference : bool, default False\nforce_non_empty : bool, default True\nnum_hashes : int, optional\n    Buckets to return; None: the index's hash count.\n\nReturns\n-------\nlist of int\n";
// The batch form of kPredictHashes, returning one list per input sample. It adds that
// force_non_empty keeps only buckets holding classes and that interruption is checked before each
// model pass.
inline constexpr const char* kPredictHashesBatch =
    "As predict_hashes, for a list of samples: one list of buckets per sample.\n\nParameters\n----------\nsamples : list of dict of str to str\nsparse_inference : bool, default False\nforce_non_empty : bool, default True\n    Only buckets that hold classes.\nnum_hashes : int, optional\n    Buckets per sample; None: the index's hash count.\n\nCtrl-C (a signal whose handler raises) is checked before every model pass:\nthe call stops there and raises what the handler raised.\n";
// With both defaults, predict scores the classes found in the 25 best buckets and returns the top
// 5 when top_k is None.
inline constexpr const char* kSetDecodeParams =
    "Extreme classification: how predictions are decoded.\n\nParameters\n----------\ntop_k_to_return : int\n    Classes predict returns when top_k is None (default 5).\nnum_buckets_to_eval : int\n    Best buckets whose classes are scored (default 25).\n";
// Ids added this way take the index's hash buckets, not trained ones, so the model has not learned
// them from the file's text.
inline constexpr const char* kInsertNewDocIds =
    "Extreme classification: adds the ids in the target column of a CSV file\nas classes (with the index's hash buckets, not trained ones).\n\nParameters\n----------\ndata : dataset.DataSource\n";
// associate combined with ordinary training. The file's ids become classes before training so the
// balancing rows can name them. max_in_memory_batches must be None, which per kTrainOptions means
// the whole file is loaded at once.
inline constexpr const char* kAssociateTrain = R"doc(
associate, mixed with training on balancing rows of a CSV file (whose ids
join the classes first).

Parameters
----------
balancing_data : dataset.DataSource
    Training rows (text and class id).
source_target_samples : list of (str, str)
    As for associate.
n_buckets, n_association_samples : int
    As for associate.
learning_rate : float
epochs : int
metrics : list of str
    As for train.
options : TrainOptions
    max_in_memory_batches must be None.

Returns
-------
dict
    Metric history.

Ctrl-C (a signal whose handler raises) is checked after every training
batch, as in train: the call stops there and raises what the handler
raised, and the batches finished stay trained.
)doc";
// The cold-start counterpart of kAssociateTrain. Its Ctrl-C sentence defers to associate_train, so
// editing that paragraph in kAssociateTrain changes this text too.
inline constexpr const char* kAssociateColdStart = R"doc(
associate, mixed with cold start on documents of a CSV file (whose ids join
the classes first).

Parameters
----------
balancing_data : dataset.DataSource
    Documents (class id and text columns).
strong_column_names, weak_column_names : list of str
    As for cold_start.
source_target_samples : list of (str, str)
    As for associate.
n_buckets, n_association_samples : int
    As for associate.
learning_rate : float
epochs : int
metrics : list of str
    As for train.
options : TrainOptions
    max_in_memory_batches must be None.

Returns
-------
dict
    Metric history.

Ctrl-C is checked as in associate_train.
)doc";
// Returns a dataset.MachIndex; kSetIndex documents the matching setter.
inline constexpr const char* kGetIndex =
    "Extreme classification: the class-to-bucket index (dataset.MachIndex).\n";
// Replaces the index wholesale, whereas kForget and kClearIndex remove classes from the existing
// one.
inline constexpr const char* kSetIndex =
    "Extreme classification: replaces the class-to-bucket index.\n";
// Takes one positional float. The model option of the same name defaults to 0.01 per kQvmOptions.
inline constexpr const char* kSetMachSamplingThreshold =
    "Extreme classification: sets the threshold (float, one positional argument) of\nthe output layer's neuron sampling.\n";
// Two return shapes: one dense rows-by-buckets array, or, with sparse_inference, a pair of arrays
// (bucket ids, scores). Not available on the v1 backend that kIsV1 reports.
inline constexpr const char* kPredictActivationsBatch =
    "Extreme classification (not the v1 backend): the output layer's scores of\nevery bucket for each sample, as a NumPy array (rows x buckets; two arrays,\nbucket ids and scores, with sparse inference).\n\nParameters\n----------\nsamples : list of dict of str to str\nsparse_inference : bool, default False\n";
// Restricts scoring to the classes the caller supplies. A top_k of None returns all of them, while
// three classes with top_k=2 yield the best two. A blank-text sample still has its classes
// validated, so a bad class id raises ValueError even though the result for that sample is empty.
inline constexpr const char* kScoreBatch =
    "Scores only the given classes of each sample.\n\nParameters\n----------\nsamples : list of dict of str to str\nclasses : list of list of int or str\n    One list per sample; each class must be in the index (else ValueError).\ntop_k : int, optional\n    Classes returned per sample; None: all that were given.\n\nReturns\n-------\nlist of list of (int, float)\n    Per sample (class, score), best first; for a model whose only input is\n    text, an empty list for a sample whose text holds nothing but white\n    space (Unicode's, as for predict; its classes are still checked).\n\nCtrl-C (a signal whose handler raises) is checked before every model pass:\nthe call stops there and raises what the handler raised.\n";
// Counts, per sample, the overlap between its label's buckets and the best num_hashes buckets.
// With 7 hashes, a result of 7 means every bucket of the label ranked among the best.
inline constexpr const char* kOutputCorrectness =
    "Extreme classification: per sample, how many of its label's buckets are\namong its best buckets.\n\nParameters\n----------\nsamples : list of dict of str to str\nlabels : list of int\n    One class id per sample.\nsparse_inference : bool, default False\nnum_hashes : int, optional\n    Best buckets looked at; None: the index's hash count.\n";
inline constexpr const char* kModelDims =
    "The widths of the model's layers (list of int).\n";
inline constexpr const char* kTextDatasetConfig =
    "The text and label columns of a text classifier (TextDatasetConfig).\n";
// Pairs with the comm parameter of kTrain and kColdStart: a model kind that raises here cannot be
// given that hook.
inline constexpr const char* kVerifyCanDistribute =
    "Raises if this model kind cannot train with a Communication hook.\n";
// The interruption rule depends on batch size. With several samples, the models run one after
// another and each model pass is checked. A single sample runs the models in parallel and is
// checked once beforehand.
inline constexpr const char* kParallelInference =
    "Extreme classification: predict_batch with several models at once\n(one result list per model).\n\nParameters\n----------\nmodels : list of QuorumVectorModel\nbatch : list of dict of str to str\nsparse_inference : bool, default False\ntop_k : int, optional\n    As for predict_batch (a sample of blank text gets an empty list: as for\n    predict, nothing but white space by Unicode's White_Space property).\n\nCtrl-C (a signal whose handler raises) is checked before every model pass\nof the models, run one after the other (a single sample, whose models run\nin parallel, once before them): the call stops there and raises what the\nhandler raised.\n";
// Each inner list covers one shard of the classes. The Ctrl-C rule defers to kLabelProbeMach's
// text, applied shard by shard.
inline constexpr const char* kLabelProbeShards =
    "Extreme classification: merged predictions of models sharded by class.\n\nParameters\n----------\nshards : list of list of QuorumVectorModel\n    One list of models per shard of the classes.\nbatch : list of dict of str to str\nsparse_inference : bool, default False\ntop_k : int, optional\n    Classes returned per sample.\n\nCtrl-C is checked as in label_probe_multiple_mach, shard after shard.\n";
// Differs from kParallelInference: here a single-sample call is never checked for interruption,
// while several samples are checked per slice.
inline constexpr const char* kLabelProbeMach =
    "Extreme classification: merged predictions of several models.\n\nParameters\n----------\nmodels : list of QuorumVectorModel\nbatch : list of dict of str to str\nsparse_inference : bool, default False\ntop_k : int, optional\n    Classes returned per sample.\n\nCtrl-C (a signal whose handler raises) is checked before every slice of a\nbatch of several samples, whose models run one after the other: the call\nstops there and raises what the handler raised. A single sample, whose\nmodels run in parallel, is not checked.\n";
// The two inputs are output_dim and sparsity, in that order as written. The result is a byte count
// estimate, not an allocation.
inline constexpr const char* kEstimateHashTableSize =
    "Estimated bytes of the hash tables of an output layer (output_dim, sparsity).\n";
// kSetParameters expects an array of exactly this flat float32 size, so the two are meant to
// round-trip.
inline constexpr const char* kGetParameters =
    "All model parameters as one flat float32 NumPy array.\n";
inline constexpr const char* kSetParameters =
    "Sets all model parameters from one flat float32 array of the same size.\n";
// Reports the older backend that kMigrateToV2 moves away from and that kPredictActivationsBatch
// excludes.
inline constexpr const char* kIsV1 =
    "Whether this extreme classifier uses the older backend (bool).\n";
inline constexpr const char* kMigrateToV2 =
    "Moves an older extreme classifier to the current backend.\n";
// Writes featurizer and model together into the single file named by save_path.
inline constexpr const char* kSaveCppClassifier =
    "Exports a classifier's featurizer and model to one file (save_path) for\nthe standalone classifier.\n";

}  // namespace velmora::python::docs
