// kesh.QuorumVectorModel and the small classes around it (Validation,
// TrainOptions, TextDatasetConfig).

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/saved_files.hpp"
#include "automl/config/parameter_map.hpp"
#include "automl/qvm/option_keys.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/query_reformulation.hpp"
#include "automl/qvm/qvm_ner.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "module/exceptions.hpp"
#include "module/files.hpp"
#include "python_bindings/changing_calls.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/numpy_tensor.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/history.hpp"
#include "python_bindings/keywords.hpp"
#include "python_bindings/pybind.hpp"
#include "python_bindings/qvm_docs.hpp"

// The candidate settings that every introduce method takes, in its docstring.
#define INTRODUCE_CANDIDATE_ARGS                                                           \
  "    num_buckets_to_sample (int or None, default None): how many of the best-scored "    \
  "buckets compete for the class's num_hashes places, from num_hashes to the bucket "      \
  "count; None: num_hashes, or 4 x num_hashes with load balancing (besides the generic "   \
  "buckets below).\n"                                                                      \
  "    num_random_hashes (int, default 0): buckets drawn at random, at most num_hashes.\n" \
  "    load_balancing (bool, default False): the class takes the buckets its texts score "  \
  "best (each bucket ranked by the summed scores of every text naming it) but "           \
  "at most one generic bucket (one of the 4 x num_hashes buckets, at most all but "        \
  "num_hashes, the model scores best for texts of made-up words, which it lights for any " \
  "text; more only where fewer than num_hashes other buckets are tallied), and never "     \
  "exactly the buckets of a known class while its candidates leave another set: it takes " \
  "the best-scored set no class holds (at most 256 tried; when all are held, the best); "   \
  "random buckets are redrawn while they hold the mean load. The generic buckets are "     \
  "scored once per state of the model (kept, not saved, until its parameters change).\n"  \
  "    sort_random_hashes (bool, default False): random buckets compete with the model's: " \
  "they join the tally with one vote and score 0, and with load balancing weigh a text's "  \
  "best bucket with one vote (1)."

namespace velmora::python {

namespace {

using automl::ColumnDataTypes;
using automl::ParameterMap;
using automl::qvm::QVM;
using automl::qvm::QVMPtr;
using automl::qvm::TrainOptions;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The validation settings a caller builds and reads back.
struct ValidationOptions {
  // Filled from the constructor's filename argument and only read back through the read-only
  // property of the same name.
  std::string filename;
  // Metric names in the order given; the constructor moves the caller's list in.
  std::vector<std::string> metrics;
  // Filled from the constructor's `interval` keyword, so the Python property name differs from the
  // keyword; no value means the default None was passed.
  std::optional<uint32_t> steps_per_validation;
  // Filled from `use_sparse_inference`; the default false here matches that keyword's default.
  bool sparse_validation = false;
};

// Docstring of the Validation constructor only; the class docstring itself comes from
// docs::kValidation in defineValidation.
constexpr const char* kValidationDoc = R"(
Validation settings kept together: a file, metrics, how often and whether
sparsely. No method of the module reads this record: to validate while
training, pass val_data and val_metrics to train, and set
TrainOptions.steps_per_validation and sparse_validation.

Args:
    filename (str): The name of the validation file.
    metrics (List[str]): The metrics to compute for validation.
    interval (Optional[int]): Validate after every this many batches. For
        instance, `interval=10` means that validation metrics will come after
        the 10th, 20th, ... batch. None (the default): at each epoch's end.
    use_sparse_inference (bool): Validate with sparse inference (only the
        output neurons the hash tables pick). Defaults to False.

Examples:
    >>> validation = kesh.Validation(
    ...     filename="validation.csv", metrics=["categorical_accuracy"], interval=10)
    >>> options = kesh.TrainOptions()
    >>> options.steps_per_validation = validation.steps_per_validation
    >>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.001, epochs=5,
    ...             val_data=dataset.FileDataSource(validation.filename),
    ...             val_metrics=validation.metrics, options=options)
)";

// Head of the constructor's docstring; initDoc appends the option list from docs::kQvmOptions
// after it.
constexpr const char* kInitDoc = R"(
QuorumVectorModel (QVM) Constructor.

Args:
    data_types (Dict[str, kesh.types.ColumnType]): The column names of the
        input files mapped to their column types, target included.
    temporal_tracking_relationships (Dict[str, List[Union[str,
        kesh.temporal.TemporalConfig]]]): Optional. Maps a tracking column
        (for example a user id) to the columns whose recent values are
        tracked for it.
    target (str): The name of the target column.
    delimiter (str): One character between the fields of a row of the input
        files. Defaults to ",".
    model_config (Optional[str]): The path of a JSON model configuration;
        without one the default model is built.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"text": kesh.types.text(),
    ...                 "label": kesh.types.categorical(n_classes=3)},
    ...     target="label")
)";

// The constructor's text, then its parameters and option keys.
const std::string& initDoc() {
  // Built once on first call and kept for the program's life, so the c_str() handed to the
  // constructor's .def stays valid. The initialiser only joins C++ strings and calls no Python, as
  // pybind.hpp requires of function-local statics.
  static const std::string doc = std::string(kInitDoc) + docs::kQvmOptions;
  return doc;
}

// Passed through changingCallDoc before it is bound to train_batch, as the changing methods'
// docstrings are.
constexpr const char* kTrainBatchDoc = R"(
Trains the model on one batch: one forward and backward pass and one
parameter update.

Args:
    batch (List[Dict[str, str]]): Samples as predict takes them, each with
        its target column.
    learning_rate (float): Defaults to 0.001.
)";

// Opening of predict's docstring; predictDoc joins it with kPredictArgs and kPredictReturns.
constexpr const char* kPredictDoc = R"(
Performs inference on a single sample.

Args:
    sample (Dict[str, str]): Column name to value, as written in the data,
        for the columns of data_types but the target.
)";

// Opening of predict_batch's docstring; predictBatchDoc joins it with the shared kPredictArgs and
// kPredictBatchReturns.
constexpr const char* kPredictBatchDoc = R"(
Performs inference on a batch of samples in parallel.

Args:
    samples (List[Dict[str, str]]): Samples as predict takes them.
)";

// The arguments predict and predict_batch share, after the sample(s).
constexpr const char* kPredictArgs =
    R"(    sparse_inference (bool): Defaults to False. Scores only the output
        neurons the hash tables pick: faster, approximate.
    return_predicted_class (bool): Defaults to False. Gives the id of the
        best class instead of the scores.
    top_k (Optional[int]): Defaults to None. Gives the ids and scores of
        the top_k best classes.
    threshold (float, keyword): Token tagging only, default 0.75: when the
        best tag is the default one (that of label 0, such as "O") and
        scores below it, the runner-up is taken.
    return_offsets (bool, keyword): Token tagging only, default False: per
        tagged token a dict of BeginOffset, EndOffset, Score and Type in
        place of the (tag, score) lists.
    Other keywords raise a UserWarning.
)";

// Return section used only by predict; predict_batch gets kPredictBatchReturns after the same
// argument list.
constexpr const char* kPredictReturns = R"(
Returns:
    The scores of the output layer as a NumPy array; when only some neurons
    are scored (sparse inference over a sparse output layer), two arrays:
    the ids of the scored neurons and their scores. return_predicted_class
    gives one class id, top_k the best classes' ids and scores. A sequence
    target gives the predicted sequence, written as in the data. class_name
    turns a neuron id into its class name. Other targets:
    - extreme classification: a list of (class id, score), best first, of
      top_k classes (None: 5, or what set_decode_params set; more than the
      model's classes raises ValueError); return_predicted_class raises
      ValueError. When the model's only input is a text column, a sample
      whose text there holds no character but white space by Unicode's
      White_Space property (the ASCII space, tab, newline, carriage return,
      vertical tab and form feed; U+0085, U+00A0, U+1680, U+2000 to U+200A,
      U+2028, U+2029, U+202F, U+205F and U+3000; the empty text included)
      has nothing to be found by: it gets an empty list, and the other
      samples are answered as they would be alone. Zero-width characters
      (U+200B, U+FEFF) and the ASCII separators U+001C to U+001F (white
      space to str.isspace) are text;
    - regression: the predicted value (float);
    - token tagging: per token a list of (tag, score);
    - query reformulation (top_k required): (phrases, scores), two lists
      holding one list per sample, the best top_k phrases and their scores.
)";

// Return section for predict_batch, appended after kPredictArgs in predictBatchDoc.
constexpr const char* kPredictBatchReturns = R"(
Returns:
    For each sample what predict gives: the scores as a NumPy array of one
    row per sample (or the two arrays of neuron ids and scores), an array of
    class ids, the best classes' ids and scores per sample, or a list of
    sequences; for extreme classification and token tagging a list of what
    predict gives per sample; for query reformulation the same pair of
    lists as predict; for regression an array of values.

For extreme classification, Ctrl-C (a signal whose handler raises) is
checked before every model pass: the call stops there and raises what the
handler raised.
)";

// Same once-only static as initDoc: the joined text must outlive the pointer given to .def.
const std::string& predictDoc() {
  // Joined in the order opening, shared arguments, returns, so the Args section sits between the
  // summary and Returns.
  static const std::string doc = std::string(kPredictDoc) + kPredictArgs + kPredictReturns;
  return doc;
}

// Batch counterpart of predictDoc, built the same way.
const std::string& predictBatchDoc() {
  // Only the returns part differs from predictDoc; the argument text is shared with predict.
  static const std::string doc =
      std::string(kPredictBatchDoc) + kPredictArgs + kPredictBatchReturns;
  return doc;
}

// Bound directly as embedding_representation's docstring, like the other reading methods here,
// without a changingCallDoc wrapper.
constexpr const char* kEmbeddingDoc = R"(
Returns the activations of the penultimate layer for the given samples, an
embedding representation for downstream applications (classifiers and the
v1 extreme classifier; other models raise RuntimeError).

Args:
    input_sample (List[Dict[str, str]]): Samples as predict takes them.

Returns:
    A NumPy array of one row per sample (one row alone: a one-dimensional
    array).
)";

// Docstring of get_entity_embedding, whose lambda takes a Label, hence the int or str in the
// argument text.
constexpr const char* kEntityEmbeddingDoc = R"(
Returns an embedding representation for a given output entity, an entity being
a class of the target column: the weights of the output layer for its neuron
(for extreme classification, the sum of the rows of the class's buckets
divided by the row's length).

Args:
    label_id (int or str): A class of the target column (extreme
        classification: a class of the index, else ValueError).
)";

// Docstring of index; wrapped by changingCallDoc because index runs under a ChangingCall guard.
constexpr const char* kIndexDoc = R"(
Indexes a single true sample to keep QuorumVectorModel's (QVM) temporal
context up to date.

If temporal tracking relationships are provided, the model keeps track of
previous samples, for example the last few movies that a user has watched. The
model predicts best when its temporal context is kept up to date with new true
samples; `model.index()` does exactly this.

Args:
    input_sample (Dict[str, str]): The input sample as a dictionary where the
        keys are column names as specified in data_types and the values are
        the respective column values.

Example:
    >>> model = kesh.QuorumVectorModel(
            data_types={
                "user_id": kesh.types.categorical(),
                "timestamp": kesh.types.date(),
                "special_event": kesh.types.categorical(),
                "movie_title": kesh.types.categorical(n_classes=500),
            },
            temporal_tracking_relationships={"user_id": ["movie_title"]},
            target="movie_title",
        )
    >>> sample = {"user_id": "A33225", "timestamp": "2022-02-15",
                  "special_event": "christmas"}
    >>> model.predict(sample)
    >>> sample["movie_title"] = "Die Hard"
    >>> model.index(sample)
)";

// Docstring of index_batch, wrapped by changingCallDoc the same way as index.
constexpr const char* kIndexBatchDoc = R"(
Indexes a batch of true samples to keep QuorumVectorModel's (QVM) temporal
context up to date.

If temporal tracking relationships are provided, the model keeps track of
previous samples, for example the last few movies that a user has watched. The
model predicts best when its temporal context is kept up to date with new true
samples; `model.index_batch()` does exactly this with a batch of samples.

Args:
    input_samples (List[Dict[str, str]]): The input sample as a dictionary
        where the keys are column names as specified in data_types and the
        values are the respective column values.

Example:
    >>> model = kesh.QuorumVectorModel(
            data_types={
                "user_id": kesh.types.categorical(),
                "timestamp": kesh.types.date(),
                "special_event": kesh.types.categorical(),
                "movie_title": kesh.types.categorical(n_classes=500),
            },
            temporal_tracking_relationships={"user_id": ["movie_title"]},
            target="movie_title",
        )
    >>> model.index_batch([
            {"user_id": "A33225", "timestamp": "2022-02-15",
             "special_event": "christmas", "movie_title": "Die Hard"},
            {"user_id": "A39574", "timestamp": "2022-02-15",
             "special_event": "christmas", "movie_title": "Home Alone"},
            {"user_id": "A39574", "timestamp": "2022-02-16",
             "special_event": "christmas", "movie_title": "Love Actually"},
        ])
)";

// Docstring of reset_temporal_trackers, also wrapped by changingCallDoc since the method takes a
// ChangingCall.
constexpr const char* kResetTemporalTrackersDoc = R"(
Resets QuorumVectorModel's (QVM) temporal context. When temporal
relationships are given, the model takes its samples to come in time order
and remembers each one it sees: reset it before training on the same data
once more, or each of its events counts twice.

Args:
    None

Returns:
    None

Example:
    >>> model.reset_temporal_trackers()
)";

// Docstring of index_nodes, which is bound through changing() around QVM::indexNodes.
constexpr const char* kIndexNodesDoc = R"(
Adds the nodes of a data source to the graph a graph node classifier
predicts over: each row gives a node id, its neighbours and its features,
in the columns the model was made with.

Args:
    data_source (dataset.DataSource): The rows of the nodes.

Returns:
    None
)";

// Docstring of clear_graph, bound through changing() around QVM::clearGraph.
constexpr const char* kClearGraphDoc = R"(
Clears all graph info that is being tracked by the model.

Returns:
    None
)";

// Docstring of explain, bound through reading() around QVM::explain.
constexpr const char* kExplainDoc = R"(
Identifies the columns that are most responsible for a predicted outcome
(or, with target_class, for that class). Returns (explanation, weight) pairs
sorted by the magnitude of the weight; the absolute weights add up to 1.
Classifiers only; other models raise RuntimeError.

Args:
    input_sample (Dict[str, str]): One sample as predict takes it.
    target_class (int or str, optional): The class to explain; None: the
        predicted one.
)";

// class_name is bound without a py::arg, so its parameter has no Python name; hence the
// docstring's positional int.
constexpr const char* kClassNameDoc = R"(
Returns the target class name associated with an output neuron ID (one
positional int), for classifiers of string classes.
)";

// Docstring of save, which reading() wraps around QVM::saveFile.
constexpr const char* kSaveDoc = R"(
Serializes an instance of QuorumVectorModel (QVM) into a file on disk. save
stores the model parameters; an existing file is replaced only once the new
one is complete.

Args:
    filename (str): The path of the file.
)";

// Docstring of checkpoint, which reading() wraps around QVM::checkpoint.
constexpr const char* kCheckpointDoc = R"(
Serializes an instance of QuorumVectorModel (QVM) into a file on disk. A
checkpoint also holds the optimizer state used when training resumes.

Args:
    filename (str): The path of the file.
)";

// Docstring of the static load; the errors it lists come out of ar::loadSavedFile called with
// FileKind::QuorumVectorModel.
constexpr const char* kLoadDoc = R"(
Loads a serialized instance of a QuorumVectorModel (QVM) model from a file on
disk.

Args:
    filename (str): A file written by save or checkpoint.

Raises:
    ValueError or RuntimeError: When the file is of another kind, or is cut
        short or damaged: the message names the file, says which, and gives
        the reader's detail after it. A file of another format version is
        told so ("The model you are loading is not compatible ...").
)";

// Turns ranked (class id, score) pairs into a Python list of (int, float) tuples in the order
// given; an empty ranking gives an empty list. Example: [(7, 0.9), (2, 0.4)] becomes [(7, 0.9),
// (2, 0.4)] unchanged in order.
py::list rankedToPython(const std::vector<std::pair<uint32_t, double>>& ranked) {
  py::list list;
  for (const auto& [id, score] : ranked) {
    list.append(py::make_tuple(id, score));
  }
  return list;
}

// One inner list per row, in row order, each built by rankedToPython; predictionToPython,
// score_batch and the static multi-model methods use it.
py::list rankedRowsToPython(const std::vector<std::vector<std::pair<uint32_t, double>>>& rows) {
  py::list all;
  for (const auto& row : rows) {
    all.append(rankedToPython(row));
  }
  return all;
}

// Token-tags results: per token a list of (tag, score) tuples, or with
// offsets one dict per token whose best tag is not "O".
py::list sentenceTagsToPython(const automl::qvm::SentenceTagCandidates& tags,
                              const automl::qvm::TokenOffsets& offsets, bool return_offsets) {
  // Without offsets every token gets an entry, so the result lines up one to one with the tokens;
  // with offsets only tagged tokens appear, and their positions come from offsets.
  py::list result;
  for (size_t token = 0; token < tags.size(); token++) {
    const auto& candidates = tags[token];
    // Candidates are appended in the order the backend gave them, so the first tuple is whatever
    // it put first.
    if (!return_offsets) {
      py::list entry;
      for (const auto& [tag, score] : candidates) {
        entry.append(py::make_tuple(py::str(tag), py::float_(score)));
      }
      result.append(entry);
      continue;
    }
    // The first candidate counts as the token's tag. The empty list is tested first because
    // front() on it would be undefined, and a token whose first tag is "O" is left out. Example:
    // tags [[("O",0.9)], [("PER",0.8),("O",0.2)]] with offsets [(0,3),(4,9)] yield one dict
    // {BeginOffset:4, EndOffset:9, Score:0.8, Type:"PER"}.
    if (candidates.empty() || candidates.front().first == "O") {
      continue;
    }
    py::dict entry;
    // offsets.at raises std::out_of_range when offsets has fewer entries than tags, so both must
    // be indexed alike per token.
    entry["BeginOffset"] = py::int_(offsets.at(token).first);
    entry["EndOffset"] = py::int_(offsets.at(token).second);
    entry["Score"] = py::float_(candidates.front().second);
    entry["Type"] = py::str(candidates.front().first);
    result.append(entry);
  }
  return result;
}

py::object tokenPredictionsToPython(const automl::qvm::TokenPredictions& predictions,
                                    bool return_offsets, bool single) {
  // One entry per sentence; predictions.offsets.at(s) must exist for each sentence in tags or
  // std::out_of_range escapes to Python.
  py::list sentences;
  for (size_t s = 0; s < predictions.tags.size(); s++) {
    sentences.append(
        sentenceTagsToPython(predictions.tags[s], predictions.offsets.at(s), return_offsets));
  }
  // A single-sample call unwraps its one sentence to the per-token list. With zero sentences, even
  // a single call returns the empty list, and a batch of one sentence stays a list of one.
  if (single && predictions.tags.size() == 1) {
    return sentences[0];
  }
  // The list is moved into the returned py::object, which only transfers the reference.
  return std::move(sentences);
}

// The keywords train, evaluate and cold_start read beyond their parameters.
const char* const kExtraKeywords[] = {"splade_config", "use_splade_in_validation", "top_k"};

// The list is taken by value and extended, so each caller gets its own copy with splade_config,
// use_splade_in_validation and top_k appended. These are the keywords extraArguments reads from
// kwargs, so they count as known.
std::vector<std::string> withExtraKeywords(std::vector<std::string> named) {
  named.insert(named.end(), std::begin(kExtraKeywords), std::end(kExtraKeywords));
  return named;
}

// Keywords a caller of train or cold_start may try that are fields of the
// options argument.
const KeywordsElsewhere& trainOptionFields() {
  // Built once on first use and shared by train and cold_start. The seven names are exactly the
  // properties that defineTrainOptions binds, and the second member is the text that accompanies
  // them.
  static const KeywordsElsewhere fields{
      {"batch_size", "max_in_memory_batches", "steps_per_validation", "sparse_validation",
       "verbose", "logging_interval", "shuffle_config"},
      "set on a kesh.TrainOptions passed as options"};
  return fields;
}

// Query reformulation reads the query from the row key "phrase" only; a row
// without it is answered as an empty query (the same answer for every such
// row). That stays, but the caller hears of it.
void warnMissingPhrase(const QVM& qvm, const dataset::MapInputBatch& samples, const char* method) {
  // Only a query-reformulation backend is checked; any other backend returns at once without
  // looking at the rows.
  const auto* reformulation =
      dynamic_cast<const automl::qvm::QVMQueryReformulation*>(&qvm.backend());
  if (!reformulation) {
    return;
  }
  // Rows are scanned in order and only the first one lacking "phrase" produces a warning; the
  // return below skips the rest.
  for (const auto& row : samples) {
    if (row.count("phrase") != 0) {
      continue;
    }
    std::string keys;
    // Joins the row's keys as quoted names in the row's iteration order, the first one without a
    // leading comma; for example, keys a and b give "'a', 'b'".
    for (const auto& [key, value] : row) {
      keys += (keys.empty() ? "'" : ", '") + key + "'";
    }
    std::string message = std::string(method) +
                          ": query reformulation reads the query from the key 'phrase'; a row "
                          "with the keys [" + keys + "] has none and is answered as an empty "
                          "query.";
    // When the backend reports an incorrect column name and this row contains it, the message adds
    // how to pass that column's value under 'phrase'.
    const auto& column = reformulation->incorrectColumnName();
    if (column && row.count(*column) != 0) {
      message += " Pass {'phrase': row['" + *column + "']} instead of the input column '" +
                 *column + "'.";
    }
    // PyErr_WarnEx returns nonzero when a warning filter turns the warning into an exception; the
    // pending Python error is then raised through error_already_set. Stack level 1 makes the
    // warning point at the call that reached this code.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
      throw py::error_already_set();
    }
    return;  // one warning per call
  }
}

// A token-tags prediction reads "threshold" and "return_offsets" itself.
std::optional<py::object> predictTokenTags(const QVM& qvm, const dataset::MapInputBatch& samples,
                                           bool sparse_inference, std::optional<uint32_t> top_k,
                                           const py::kwargs& kwargs, bool single) {
  // Non-NER backends get no value back, which tells predict and predict_batch to take the general
  // prediction path.
  const auto* ner = dynamic_cast<const automl::qvm::QVMNer*>(&qvm.backend());
  if (!ner) {
    return std::nullopt;
  }
  // threshold and return_offsets are read only here, so other backends accept them without effect;
  // a value of the wrong type raises pybind11's cast error.
  float threshold = automl::qvm::QVMNer::kDefaultThreshold;
  if (kwargs.contains("threshold")) {
    threshold = kwargs["threshold"].cast<float>();
  }
  bool return_offsets = false;
  if (kwargs.contains("return_offsets")) {
    return_offsets = kwargs["return_offsets"].cast<bool>();
  }
  // The keyword values are converted before this check, so a bad value still raises for an empty
  // batch. An empty batch itself returns [] without calling the backend.
  if (samples.empty()) {
    return py::object(py::list());
  }
  // top_k and sparse_inference go to the NER backend as given; the result is then shaped by
  // tokenPredictionsToPython.
  auto predictions = ner->predictSentences(samples, sparse_inference, top_k, threshold);
  return tokenPredictionsToPython(predictions, return_offsets, single);
}

// The Prediction fields are tested in a fixed order (phrases, values, sequences, tokens, ranked,
// classes, top_k), and the first one present decides the Python form. When none is set, the raw
// activations are converted.
py::object predictionToPython(const automl::qvm::Prediction& prediction) {
  if (prediction.phrases) {
    // Query reformulation gives a tuple of the phrase lists and the score lists, which is never
    // unwrapped for a single sample.
    return py::make_tuple(py::cast(prediction.phrases->first),
                          py::cast(prediction.phrases->second));
  }
  if (prediction.values) {
    const auto& values = *prediction.values;
    // A single sample with exactly one value becomes a plain float; anything else becomes a
    // one-dimensional array.
    if (prediction.single && values.size() == 1) {
      return py::float_(values[0]);
    }
    // The shape is given as a vector so the array takes its stride from sizeof(float), as
    // pybind.hpp asks. With no base object, pybind11 copies the values into the new array, so the
    // array outlives prediction.
    return py::array_t<float>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())},
                              values.data());
  }
  if (prediction.sequences) {
    const auto& sequences = *prediction.sequences;
    // A single sample with one sequence becomes a str; otherwise, a list of str in the same order.
    if (prediction.single && sequences.size() == 1) {
      return py::str(sequences[0]);
    }
    py::list list;
    for (const auto& sequence : sequences) {
      list.append(py::str(sequence));
    }
    return list;
  }
  if (prediction.tokens) {
    // Token predictions reaching here are shaped without offsets, which only predictTokenTags can
    // request.
    return tokenPredictionsToPython(*prediction.tokens, /*return_offsets=*/false,
                                    prediction.single);
  }
  if (prediction.ranked) {
    const auto& rows = *prediction.ranked;
    if (prediction.single) {
      // Single mode returns only the first row; an empty result gives an empty list instead of
      // raising.
      return rows.empty() ? py::list() : rankedToPython(rows.front());
    }
    return rankedRowsToPython(rows);
  }
  if (prediction.classes) {
    const auto& classes = *prediction.classes;
    // A single sample with one class id becomes a Python int; otherwise, a uint32 array.
    if (prediction.single && classes.size() == 1) {
      return py::int_(classes[0]);
    }
    // Built from a shape vector like the values array above, so the stride is sizeof(uint32_t) and
    // the ids are copied.
    return py::array_t<uint32_t>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(classes.size())},
                                 classes.data());
  }
  if (prediction.top_k) {
    // With top_k, the activations go to topKToNumpy, which produces the ids and scores of the best
    // classes.
    return kesh::python::topKToNumpy(prediction.activations, prediction.single,
                                     *prediction.top_k);
  }
  return kesh::python::tensorToNumpy(prediction.activations, prediction.single);
}

// A single sample gives a vector of dim floats; otherwise a rows by dim matrix, so rows 3 and dim
// 256 give shape (3, 256). The values are moved into toOwningArray, which is why embeddings is
// taken as an rvalue.
py::object embeddingsToPython(automl::qvm::Embeddings&& embeddings) {
  std::vector<py::ssize_t> shape;
  if (embeddings.single) {
    shape = {static_cast<py::ssize_t>(embeddings.dim)};
  } else {
    shape = {static_cast<py::ssize_t>(embeddings.rows), static_cast<py::ssize_t>(embeddings.dim)};
  }
  return kesh::python::toOwningArray(std::move(embeddings.values), shape);
}

automl::qvm::ExtraArguments extraArguments(const py::kwargs& kwargs) {
  automl::qvm::ExtraArguments extra;
  // splade_config and use_splade_in_validation given as None are treated as absent, leaving their
  // ExtraArguments defaults.
  if (kwargs.contains("splade_config") && !kwargs["splade_config"].is_none()) {
    extra.splade_config = kwargs["splade_config"].cast<data::SpladeConfig>();
  }
  if (kwargs.contains("use_splade_in_validation") &&
      !kwargs["use_splade_in_validation"].is_none()) {
    extra.use_splade_in_validation = kwargs["use_splade_in_validation"].cast<bool>();
  }
  if (kwargs.contains("top_k")) {
    // top_k is cast to uint32_t whenever the key is present in kwargs.
    extra.top_k = kwargs["top_k"].cast<uint32_t>();
  }
  return extra;
}

// An integer option's value, within the range the option accepts
// (automl::qvm::leastIntegerOption to 4294967295); any other refused with
// the option's name and that range.
uint32_t integerOption(const std::string& key, const py::handle& value) {
  // PyLong_AsLongLongAndOverflow reports values outside long long through overflow (returning -1
  // without an error) instead of raising. Integers of any size therefore reach the range check
  // below.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is a legitimate value, so only -1 together with a pending Python error means the conversion
  // itself failed.
  if (number == -1 && PyErr_Occurred() != nullptr) {
    throw py::error_already_set();
  }
  // For an option whose least value is 1: 0 and 4294967296 are both refused with
  // integerOptionError's message, 4294967295 is accepted, and 2**70 is refused through overflow.
  if (overflow != 0 || number < automl::qvm::leastIntegerOption(key) ||
      number > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(automl::qvm::integerOptionError(key, py::str(value)));
  }
  return static_cast<uint32_t>(number);
}

// The option value of one keyword argument; nothing for None.
std::optional<automl::ParameterValue> parameterValue(const std::string& key,
                                                     const py::handle& value) {
  // bool is checked first, by exact type, because Python's bool is a subclass of int:
  // isinstance<int_> would turn True into the integer option 1.
  if (value.get_type().is(py::type::of(py::bool_()))) {
    return automl::ParameterValue(value.cast<bool>());
  }
  // Ints go through integerOption, so range errors name the option and its accepted range.
  if (py::isinstance<py::int_>(value)) {
    return automl::ParameterValue(integerOption(key, value));
  }
  // Python floats are doubles; the option stores them narrowed to float.
  if (py::isinstance<py::float_>(value)) {
    return automl::ParameterValue(static_cast<float>(value.cast<double>()));
  }
  if (py::isinstance<py::str>(value)) {
    return automl::ParameterValue(value.cast<std::string>());
  }
  // A list is first tried as unsigned integers, then as tokenizers. An empty list therefore
  // becomes an empty integer list, and a list matching neither raises invalid_argument.
  if (py::isinstance<py::list>(value)) {
    try {
      return automl::ParameterValue(value.cast<std::vector<uint32_t>>());
    } catch (const py::cast_error&) {
    }
    try {
      return automl::ParameterValue(value.cast<std::vector<dataset::TextTokenizerPtr>>());
    } catch (const py::cast_error&) {
    }
    throw std::invalid_argument("Invalid type for argument '" + key +
                                "'. Must be either List[int] or List[dataset.Tokenizer].");
  }
  // A FeatureEnhancementConfig object is stored as its own option value.
  if (py::isinstance<data::FeatureEnhancementConfig>(value)) {
    return automl::ParameterValue(value.cast<data::FeatureEnhancementConfig>());
  }
  // None yields no value, so createParameterMap leaves the key out of the map entirely.
  if (value.is_none()) {
    return std::nullopt;
  }
  // Any other type, such as a dict or tuple, is refused with its type name.
  throw std::invalid_argument(
      "Invalid type '" + py::str(value.get_type()).cast<std::string>() +
      "'. Values of parameters dictionary must be bool, int, float, str, list of integers or "
      "QVMConfig.");
}

}  // namespace

// The keyword arguments of the QuorumVectorModel constructor as an option
// map.
ParameterMap createParameterMap(const py::dict& options) {
  // Converts entries in the dict's iteration order; the first bad key or value raises, and no map
  // is returned.
  ParameterMap map;
  for (const auto& [key, value] : options) {
    // Keyword arguments always have str keys, but a plain dict passed here need not.
    if (!py::isinstance<py::str>(key)) {
      throw std::invalid_argument("Keys of parameters map must be strings.");
    }
    auto name = key.cast<std::string>();
    // Only converted values are stored; a None value leaves the option unset.
    if (auto converted = parameterValue(name, value)) {
      map.set(name, std::move(*converted));
    }
  }
  return map;
}

namespace {

QVMPtr makeQVM(const ColumnDataTypes& data_types,
               const automl::qvm::UserTemporalRelationships& relationships,
               const std::optional<std::string>& target, char delimiter,
               const std::optional<std::string>& model_config, const py::object& pretrained_model,
               const py::kwargs& kwargs) {
  // Removed keywords are refused before anything else, so a call using them fails even when target
  // is missing as well.
  if (kwargs.contains("integer_target")) {
    throw std::invalid_argument(
        "Argument 'integer_target' is deprecated. Please use kesh.types.categorical(type='int'), "
        "or type='str' for the target data type.");
  }
  if (kwargs.contains("n_target_classes")) {
    throw std::invalid_argument(
        "Argument 'n_target_classes' is deprecated. Please use "
        "kesh.types.categorical(n_classes=10) for the target data type.");
  }
  if (kwargs.contains("options")) {
    throw std::invalid_argument(
        "Argument 'options' is deprecated. Please use pass any args from options as regular "
        "kwargs to QVM.");
  }
  // target defaults to None in the Python signature but is required; this check follows the
  // deprecated-keyword checks.
  if (!target) {
    throw std::invalid_argument(
        "The 'target' parameter is required but was not specified. Please provide a valid "
        "column name.");
  }
  // With a model_config, no unknown-keyword warning is given; every keyword still goes into the
  // option map below.
  if (!model_config) {
    // A model configuration may read any option it names, so only the
    // built-in models' keys are known.
    warnUnknownKeywords("QuorumVectorModel", kwargs, automl::qvm::optionKeys());
  }
  // Built from all keyword arguments, including any that were just warned about as unknown.
  ParameterMap options = createParameterMap(kwargs);
  // With a pretrained model, neither branch below passes on temporal_tracking_relationships or
  // model_config.
  if (!pretrained_model.is_none()) {
    // The target must appear in data_types; only this branch checks that here.
    auto found = data_types.find(*target);
    if (found == data_types.end()) {
      throw std::invalid_argument("Target column '" + *target + "' not found in data types.");
    }
    // A categorical target takes the PretrainedBase route: pretrained_model is cast to
    // PretrainedBasePtr, raising the cast error if it is another kind of object.
    if (std::dynamic_pointer_cast<automl::CategoricalDataType>(found->second)) {
      return QVM::overPretrainedBase(data_types, *target, delimiter,
                                     pretrained_model.cast<automl::PretrainedBasePtr>(), options);
    }
    // A target that is neither categorical nor token tags is refused.
    if (!std::dynamic_pointer_cast<automl::TokenTagsDataType>(found->second)) {
      throw std::invalid_argument(
          "Pretrained models are only supported for classification or NER tasks.");
    }
    // For token tags, the pretrained object must be a QuorumVectorModel; casting anything else
    // raises pybind11's cast error before the null check.
    auto pretrained = pretrained_model.cast<QVMPtr>();
    if (!pretrained) {
      throw std::invalid_argument(
          "Only QVM NER models can be used as the base pretrained model for NER tasks.");
    }
    // Its backend must also be the NER one, whose pointer is handed to the new NER backend below.
    const auto* base = dynamic_cast<const automl::qvm::QVMNer*>(&pretrained->backend());
    if (!base) {
      throw std::invalid_argument(
          "Only QVM NER models can be used as the base pretrained model for NER tasks.");
    }
    // The new NER backend is built from this model's data types, target and options around the
    // base backend, then wrapped by QVM::fromBackend.
    return QVM::fromBackend(std::make_unique<automl::qvm::QVMNer>(
        data_types, std::dynamic_pointer_cast<automl::TokenTagsDataType>(found->second),
        *target, base, options));
  }
  // Without pretrained_model, the ordinary constructor receives the relationships, delimiter and
  // model_config.
  return std::make_shared<QVM>(data_types, relationships, *target, delimiter, model_config,
                               options);
}

// Validation is a plain record: its constructor maps interval to steps_per_validation and
// use_sparse_inference to sparse_validation, and every field is read-only afterwards.
void defineValidation(py::module_& kesh) {
  py::class_<ValidationOptions>(kesh, "Validation", docs::kValidation)
      .def(py::init([](std::string filename, std::vector<std::string> metrics,
                       std::optional<uint32_t> interval, bool use_sparse_inference) {
             return ValidationOptions{std::move(filename), std::move(metrics), interval,
                                      use_sparse_inference};
           }),
           py::arg("filename"), py::arg("metrics"), py::arg("interval") = py::none(),
           py::arg("use_sparse_inference") = false, kValidationDoc)
      .def_readonly("filename", &ValidationOptions::filename, "The validation file (str).")
      .def_readonly("metrics", &ValidationOptions::metrics, "The metric names (list of str).")
      .def_readonly("steps_per_validation", &ValidationOptions::steps_per_validation,
                    "Batches between validations (int), or None: after each epoch.")
      .def_readonly("sparse_validation", &ValidationOptions::sparse_validation,
                    "Whether validation uses sparse inference (bool).");
}

// Binds one TrainOptions member as a read-write property through a pointer to member. The getter
// returns a copy, and the setter takes T by value, so pybind11 converts the Python value (None for
// optional members) before assigning.
template <class T>
void defineField(py::class_<TrainOptions, std::shared_ptr<TrainOptions>>& cls, const char* name,
                 T TrainOptions::*field, const char* doc) {
  cls.def_property(
      name, [field](const std::shared_ptr<TrainOptions>& self) { return (*self).*field; },
      [field](const std::shared_ptr<TrainOptions>& self, T value) { (*self).*field = value; },
      doc);
}

// TrainOptions is held by shared_ptr so that the shuffle_config getter can share ownership of the
// options object.
void defineTrainOptions(py::module_& kesh) {
  py::class_<TrainOptions, std::shared_ptr<TrainOptions>> cls(kesh, "TrainOptions",
                                                              docs::kTrainOptions);
  // Defaults come from TrainOptions' own member initialisers.
  cls.def(py::init<>(), "Default options: batch_size None, verbose True.");
  // Six members are bound through defineField; each docstring states its default.
  defineField(cls, "batch_size", &TrainOptions::batch_size,
              "Rows per batch; None: the model's default (2048).");
  defineField(cls, "max_in_memory_batches", &TrainOptions::max_in_memory_batches,
              "Stream the data in chunks of this many batches; None: load it all.");
  defineField(cls, "steps_per_validation", &TrainOptions::steps_per_validation,
              "Validate every this many batches; None: after each epoch.");
  defineField(cls, "sparse_validation", &TrainOptions::sparse_validation,
              "Validate with sparse inference (bool, default False).");
  defineField(cls, "verbose", &TrainOptions::verbose,
              "Print the progress bar and epoch line (bool, default True).");
  defineField(cls, "logging_interval", &TrainOptions::logging_interval,
              "Log the metrics every this many batches; None: at epoch end.");
  // The getter returns an aliasing shared_ptr: edits through the returned ShuffleConfig change
  // this options object's field in place, and the options stay alive while Python holds the
  // config.
  cls.def_property(
      "shuffle_config",
      [](const std::shared_ptr<TrainOptions>& self) {
        // Refers to the field and keeps the options object alive.
        return std::shared_ptr<dataset::DatasetShuffleConfig>(self, &self->shuffle_config);
      },
      [](const std::shared_ptr<TrainOptions>& self,
         const std::shared_ptr<dataset::DatasetShuffleConfig>& config) {
        // None arrives as a null pointer; it is refused with a TypeError rather than dereferenced.
        if (!config) {
          throw py::type_error("shuffle_config must be a ShuffleConfig.");
        }
        // The setter copies the config, so later edits to the passed object do not reach these
        // options.
        self->shuffle_config = *config;
      },
      "The shuffle buffer and seed (dataset.ShuffleConfig).");
}

// Bound without a constructor, only as read-only properties of what the model returns from
// text_dataset_config.
void defineTextDatasetConfig(py::module_& kesh) {
  using automl::TextDatasetConfig;
  py::class_<TextDatasetConfig>(kesh, "TextDatasetConfig",
                                "The text and label columns of a text classifier.")
      .def_property_readonly("text_column", &TextDatasetConfig::textColumn,
                             "The text column (str).")
      .def_property_readonly("label_column", &TextDatasetConfig::labelColumn,
                             "The label column (str).")
      .def_property_readonly("label_delimiter", [](const TextDatasetConfig& self) -> py::object {
        // No delimiter gives None.
        if (!self.labelDelimiter()) {
          return py::none();
        }
        // The delimiter byte is cast to unsigned char before PyUnicode_FromOrdinal, so bytes above
        // 127 give code points 128 to 255 instead of negative ordinals: a char holding 0xE9
        // becomes U+00E9. reinterpret_steal takes the new reference that the call returns.
        return py::reinterpret_steal<py::object>(
            PyUnicode_FromOrdinal(static_cast<unsigned char>(*self.labelDelimiter())));
      },
      "The separator of several labels in one cell (str), or None.");
}

// FloatArray has forcecast and c_style, so any numeric array is converted to contiguous float32
// (copied when needed) before this runs. Only one-dimensional arrays are accepted, and their
// length is passed as the parameter count.
void setParameters(const QVMPtr& self, const FloatArray& params) {
  // The guard lives until return, covering the shape check and the write.
  const ChangingCall running(self.get(), "QuorumVectorModel.set_parameters");
  auto model = self->model();
  if (params.ndim() != 1) {
    throw std::invalid_argument("Expected params to be flattened.");
  }
  // The count is shape(0) of the flat array; get_parameters returns the same flat form.
  model->setParameters(params.data(), static_cast<uint64_t>(params.shape(0)));
}

}  // namespace

// Validation, TrainOptions and TextDatasetConfig are registered first: methods below use
// TrainOptions() as a default argument, and py::arg_v converts that default to Python when the
// method is defined, which needs the type already bound.
void createQVMSubmodule(py::module_& kesh) {
  defineValidation(kesh);
  defineTrainOptions(kesh);
  defineTextDatasetConfig(kesh);

  using automl::qvm::Label;
  using automl::qvm::MapInput;
  using automl::qvm::MapInputBatch;
  using DataSourcePtr = automl::qvm::DataSourcePtr;
  using Callbacks = std::vector<kesh::callbacks::CallbackPtr>;
  // The pickle pair tags failed unpickling with FileKind::QuorumVectorModel, so bytes of another
  // kind are reported through ar::rethrowForBytes.
  auto pickle = kesh::python::getPickleFunction<QVM>(ar::FileKind::QuorumVectorModel);

  // Constructor keywords beyond the named ones arrive in makeQVM's kwargs and become model
  // options; data_types refuses None.
  py::class_<QVM, QVMPtr>(kesh, "QuorumVectorModel", docs::kQvm)
      .def(py::init(&makeQVM), py::arg("data_types").none(false),
           py::arg_v("temporal_tracking_relationships",
                     automl::qvm::UserTemporalRelationships{}, "{}"),
           py::arg("target") = py::none(), py::arg("delimiter") = ',',
           py::arg("model_config") = py::none(), py::arg("pretrained_model") = py::none(),
           initDoc().c_str())
      .def(
          "train",
          [](const QVMPtr& self, const DataSourcePtr& data, float learning_rate, uint32_t epochs,
             const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
             const std::vector<std::string>& val_metrics, const Callbacks& callbacks,
             const TrainOptions& options, const kesh::DistributedCommPtr& comm,
             const py::kwargs& kwargs) {
            // The guard spans the whole run, including the history conversion below.
            const ChangingCall running(self.get(), "QuorumVectorModel.train");
            // The named parameters plus the keywords extraArguments reads count as known;
            // TrainOptions field names come with the note from trainOptionFields.
            warnUnknownKeywords("QuorumVectorModel.train", kwargs,
                                withExtraKeywords({"data", "learning_rate", "epochs",
                                                   "train_metrics", "val_data", "val_metrics",
                                                   "callbacks", "options", "comm"}),
                                trainOptionFields());
            auto history = self->train(data, learning_rate, epochs, train_metrics, val_data,
                                       val_metrics, callbacks, options, comm,
                                       extraArguments(kwargs));
            // Query reformulation trains no model: its train returns None.
            if (dynamic_cast<const automl::qvm::QVMQueryReformulation*>(&self->backend())) {
              return py::object(py::none());
            }
            // Any other backend returns its history as a dict.
            return py::object(historyToDict(std::move(history)));
          },
          py::arg("data").none(false), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("train_metrics") = std::vector<std::string>{}, py::arg("val_data") = py::none(),
          py::arg("val_metrics") = std::vector<std::string>{},
          py::arg("callbacks") = Callbacks{},
          py::arg_v("options", TrainOptions(), "TrainOptions()"),
          py::arg("comm") = py::none(), changingCallDoc(docs::kTrain).c_str())
      .def(
          "train_batch",
          [](const QVMPtr& self, const MapInputBatch& batch, float learning_rate) {
            // Runs under a ChangingCall like train; nothing is returned, so Python gets None.
            const ChangingCall running(self.get(), "QuorumVectorModel.train_batch");
            self->trainBatch(batch, learning_rate);
          },
          py::arg("batch"), py::arg("learning_rate") = 0.001,
          changingCallDoc(kTrainBatchDoc).c_str())
      .def("set_output_sparsity",
           changing("QuorumVectorModel.set_output_sparsity", &QVM::setOutputSparsity),
           py::arg("sparsity"), py::arg("rebuild_hash_tables") = false,
           changingCallDoc(docs::kSetOutputSparsity).c_str())
      .def(
          "evaluate",
          [](const QVMPtr& self, const DataSourcePtr& data,
             const std::vector<std::string>& metrics, bool sparse_inference, bool verbose,
             const py::kwargs& kwargs) {
            // evaluate takes a ReadingCall rather than a ChangingCall, but checks keywords the
            // same way train does.
            const ReadingCall running(self.get(), "QuorumVectorModel.evaluate");
            warnUnknownKeywords(
                "QuorumVectorModel.evaluate", kwargs,
                withExtraKeywords({"data", "metrics", "sparse_inference", "verbose"}));
            return historyToDict(
                self->evaluate(data, metrics, sparse_inference, verbose, extraArguments(kwargs)));
          },
          py::arg("data").none(false), py::arg("metrics") = std::vector<std::string>{},
          py::arg("sparse_inference") = false, py::arg("verbose") = true, docs::kEvaluate)
      .def(
          "predict",
          [](const QVMPtr& self, const MapInput& sample, bool sparse_inference,
             bool return_predicted_class, std::optional<uint32_t> top_k,
             const py::kwargs& kwargs) {
            // Order matters: keyword warnings come first, then the missing-phrase warning, then
            // the NER path, which returns early, and only then the general prediction.
            const ReadingCall running(self.get(), "QuorumVectorModel.predict");
            warnUnknownKeywords("QuorumVectorModel.predict", kwargs,
                                {"sample", "sparse_inference", "return_predicted_class", "top_k",
                                 "threshold", "return_offsets"});
            // The single sample is wrapped into a one-row batch so the batch helpers can be
            // reused.
            warnMissingPhrase(*self, {sample}, "QuorumVectorModel.predict");
            // single=true lets a one-sentence result be unwrapped to its token list.
            if (auto tags = predictTokenTags(*self, {sample}, sparse_inference, top_k, kwargs,
                                             /*single=*/true)) {
              return *tags;
            }
            return predictionToPython(
                self->predict(sample, sparse_inference, return_predicted_class, top_k));
          },
          py::arg("sample"), py::arg("sparse_inference") = false,
          py::arg("return_predicted_class") = false, py::arg("top_k") = py::none(),
          predictDoc().c_str())
      .def(
          "predict_batch",
          [](const QVMPtr& self, const MapInputBatch& samples, bool sparse_inference,
             bool return_predicted_class, std::optional<uint32_t> top_k,
             const py::kwargs& kwargs) {
            // Same guard and order of steps as predict, over the whole batch.
            const ReadingCall running(self.get(), "QuorumVectorModel.predict_batch");
            // The same keyword set as predict, with samples in place of sample.
            warnUnknownKeywords("QuorumVectorModel.predict_batch", kwargs,
                                {"samples", "sparse_inference", "return_predicted_class", "top_k",
                                 "threshold", "return_offsets"});
            warnMissingPhrase(*self, samples, "QuorumVectorModel.predict_batch");
            // single=false keeps a one-sentence batch as a list of one entry.
            if (auto tags = predictTokenTags(*self, samples, sparse_inference, top_k, kwargs,
                                             /*single=*/false)) {
              return *tags;
            }
            return predictionToPython(
                self->predictBatch(samples, sparse_inference, return_predicted_class, top_k));
          },
          py::arg("samples"), py::arg("sparse_inference") = false,
          py::arg("return_predicted_class") = false, py::arg("top_k") = py::none(),
          predictBatchDoc().c_str())
      .def(
          "train_with_hashes",
          [](const QVMPtr& self, const MapInputBatch& batch, float learning_rate) {
            // Trains under a ChangingCall and returns None, like train_batch.
            const ChangingCall running(self.get(), "QuorumVectorModel.train_with_hashes");
            self->trainWithHashes(batch, learning_rate);
          },
          py::arg("batch"), py::arg("learning_rate") = 0.001,
          changingCallDoc(docs::kTrainWithHashes).c_str())
      .def(
          "predict_hashes",
          [](const QVMPtr& self, const MapInput& sample, bool sparse_inference,
             bool force_non_empty, std::optional<uint32_t> num_hashes) {
            // A reading call: hashes are predicted without changing the model.
            const ReadingCall running(self.get(), "QuorumVectorModel.predict_hashes");
            // Runs the batch version on a one-row batch; .at(0) raises std::out_of_range if the
            // batch result is empty.
            return self->predictHashesBatch({sample}, sparse_inference, force_non_empty,
                                            num_hashes)
                .at(0);
          },
          py::arg("sample"), py::arg("sparse_inference") = false,
          py::arg("force_non_empty") = true, py::arg("num_hashes") = py::none(),
          docs::kPredictHashes)
      .def("predict_hashes_batch",
           reading("QuorumVectorModel.predict_hashes_batch", &QVM::predictHashesBatch),
           py::arg("samples"),
           py::arg("sparse_inference") = false, py::arg("force_non_empty") = true,
           py::arg("num_hashes") = py::none(), docs::kPredictHashesBatch)
      .def("set_decode_params",
           changing("QuorumVectorModel.set_decode_params", &QVM::setDecodeParams),
           py::arg("top_k_to_return"), py::arg("num_buckets_to_eval"),
           changingCallDoc(docs::kSetDecodeParams).c_str())
      .def(
          "insert_new_doc_ids",
          [](const QVMPtr& self, const DataSourcePtr& data) {
            // Changes the index through mutableBackend, the path the index-changing methods below
            // also take.
            const ChangingCall running(self.get(), "QuorumVectorModel.insert_new_doc_ids");
            // The data source is passed on unread here; the backend reads it.
            self->mutableBackend().insertNewDocIds(data);
          },
          py::arg("data").none(false), changingCallDoc(docs::kInsertNewDocIds).c_str())
      .def(
          "introduce_documents",
          [](const QVMPtr& self, const DataSourcePtr& data_source,
             const std::vector<std::string>& strong_column_names,
             const std::vector<std::string>& weak_column_names,
             std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
             bool load_balancing, bool fast_approximation, bool verbose,
             bool sort_random_hashes) {
            // The guard is held for the whole introduction, including every read of data_source.
            const ChangingCall running(self.get(), "QuorumVectorModel.introduce_documents");
            // All arguments are forwarded unchanged, in the order of the Python signature.
            self->mutableBackend().introduceDocuments(
                data_source, strong_column_names, weak_column_names, num_buckets_to_sample,
                num_random_hashes, load_balancing, fast_approximation, verbose,
                sort_random_hashes);
          },
          py::arg("data_source").none(false), py::arg("strong_column_names"),
          py::arg("weak_column_names"), py::arg("num_buckets_to_sample") = py::none(),
          py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
          py::arg("fast_approximation") = false, py::arg("verbose") = true,
          py::arg("sort_random_hashes") = false,
          changingCallDoc(
          "Introduces every class id of `data_source` without training: each takes buckets "
          "the model scores well for its documents' text: each document's whole text (the "
          "strong then the weak columns joined by a blank), one vote per document. The "
          "cold-start phrases of a document are not scored: pieces of a document favour the "
          "buckets every piece lights a little, shared by many ids, over those its whole text, "
          "which its own query repeats, lights most. "
          "Where training froze the output layer's hash tables (the "
          "default), each document's text then carries its class's buckets into them (one "
          "more read of the file and one sparse pass of the model per document, once every "
          "class is placed; the weights do not change), so that predict with "
          "sparse_inference finds the new class. Unlike a training pass, this keeps what the "
          "tables hold where it can: a bucket goes into every free slot under the text's hash "
          "codes, and only one that the text's sparse inference would still miss takes the "
          "place of an entry in one in eight of the buckets it reads, at least two, among "
          "those that are full (never one of the class's own buckets), and only in a bucket "
          "few texts lead to (offered fewer labels than four times its slots; every change "
          "counts as an offer): a document displaces a few entries per bucket of its class, "
          "and a bucket that many trained texts read keeps its entries, so where every bucket "
          "a text reads is crowded the new class is not found through sparse inference.\n"
          "A call that fails part way (an error the data source raises, a refused document, "
          "a data source that changed between reads, Ctrl-C) keeps nothing of its own: no "
          "class of the call stays in the index (the classes it placed leave it again; one "
          "that another call forgot meanwhile stays out), the hash tables hold again what "
          "they held before the call (a copy of each table bucket it changed is kept for "
          "that, with its index, in arrays that grow by doubling: while an array doubles, its old "
          "and new copies both alive, at most 3.8 times, and once kept 2.9 times what the "
          "bucket takes in the tables at 4 slots a bucket, and one bit per table bucket), and "
          "no balancing samples are kept. Ctrl-C (a signal whose handler raises) is checked "
          "before every model pass, after every slice of documents read and once more after "
          "the last read of data_source, before the call keeps its classes, and ends the "
          "call there with what the handler raised.\n"
          "No other call changes this model while this one runs (see the end of this text), "
          "but where this call runs Python code (each call to a data source written in "
          "Python, signal handlers) a model that shares its index (set_index) may forget one "
          "of its classes. Such a class ends up absent, as one forgotten just after the call "
          "would: the call raises nothing for it and introduces the rest, and the class's "
          "documents that the call has not yet carried into the hash tables or read for "
          "balancing samples add nothing there.\n\n"
          "Args:\n"
          "    data_source: DataSource of documents with the target column.\n"
          "    strong_column_names, weak_column_names: lists of text column names. A document "
          "(row) whose strong and weak columns hold no character but white space by Unicode's "
          "White_Space property (the ASCII space, tab, newline, carriage return, vertical tab "
          "and form feed; U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, "
          "U+205F and U+3000; empty cells included) has nothing to be found by: it is refused "
          "with ValueError (\"Document <id> has no text to be found by: ...\") before any "
          "class is placed. Zero-width characters (U+200B, U+FEFF), the ASCII separators "
          "U+001C to U+001F and bytes that are not valid UTF-8 are text.\n"
          INTRODUCE_CANDIDATE_ARGS
          "\n    fast_approximation (bool, default False): each document's text as the fast "
          "cold start writes it (the weak then the strong columns joined without a "
          "separator) instead of its whole text; new classes are found less often (figures "
          "in docs/extreme-classification.md).\n"
          "    verbose (bool, default True): not read.").c_str())
      .def(
          "introduce_document",
          [](const QVMPtr& self, const MapInput& document,
             const std::vector<std::string>& strong_column_names,
             const std::vector<std::string>& weak_column_names, const Label& label,
             std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
             bool load_balancing, bool sort_random_hashes) {
            // Same candidate settings as introduce_documents, without fast_approximation and
            // verbose.
            const ChangingCall running(self.get(), "QuorumVectorModel.introduce_document");
            // One document with an explicit label, in place of a data source that names its
            // classes.
            self->mutableBackend().introduceDocument(document, strong_column_names,
                                                     weak_column_names, label,
                                                     num_buckets_to_sample, num_random_hashes,
                                                     load_balancing, sort_random_hashes);
          },
          py::arg("document"), py::arg("strong_column_names"), py::arg("weak_column_names"),
          py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
          py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
          py::arg("sort_random_hashes") = false,
          changingCallDoc(
          "Introduces integer class `label` from one document (a dict of column texts) "
          "without training.\n\n"
          "Args:\n"
          "    document: dict of column name to text.\n"
          "    strong_column_names, weak_column_names: lists of text column names; when they "
          "hold no character but white space (Unicode's, as for introduce_documents) the "
          "document has nothing to be found by and is refused with ValueError (\"Document "
          "<label> has no text to be found by: ...\"), the index unchanged.\n"
          "    label (int): the new class id.\n"
          INTRODUCE_CANDIDATE_ARGS).c_str())
      .def(
          "introduce_label",
          [](const QVMPtr& self, const MapInputBatch& input_batch, const Label& label,
             std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
             bool load_balancing, bool sort_random_hashes) {
            // introduce_label takes ready samples instead of named text columns.
            const ChangingCall running(self.get(), "QuorumVectorModel.introduce_label");
            // The candidate settings match introduce_document's.
            self->mutableBackend().introduceLabel(input_batch, label, num_buckets_to_sample,
                                                  num_random_hashes, load_balancing,
                                                  sort_random_hashes);
          },
          py::arg("input_batch"), py::arg("label"), py::arg("num_buckets_to_sample") = py::none(),
          py::arg("num_random_hashes") = 0, py::arg("load_balancing") = false,
          py::arg("sort_random_hashes") = false,
          changingCallDoc(
          "Introduces integer class `label` from samples (a list of dicts of column values) "
          "without training.\n\n"
          "Args:\n"
          "    input_batch: list of samples.\n"
          "    label (int): the new class id.\n"
          INTRODUCE_CANDIDATE_ARGS).c_str())
      .def(
          "forget",
          [](const QVMPtr& self, const Label& label) {
            // Removes one class through the backend under a ChangingCall.
            const ChangingCall running(self.get(), "QuorumVectorModel.forget");
            // label is passed as given, int or str.
            self->mutableBackend().forget(label);
          },
          py::arg("label"), changingCallDoc(docs::kForget).c_str())
      .def(
          "clear_index",
          [](const QVMPtr& self) {
            // Clears the backend's whole index under a ChangingCall.
            const ChangingCall running(self.get(), "QuorumVectorModel.clear_index");
            self->mutableBackend().clearIndex();
          },
          changingCallDoc(docs::kClearIndex).c_str())
      .def(
          "associate",
          [](const QVMPtr& self, const std::vector<std::pair<std::string, std::string>>& pairs,
             uint32_t n_buckets, uint32_t n_association_samples, uint32_t n_balancing_samples,
             float learning_rate, uint32_t epochs, bool force_non_empty, uint32_t batch_size) {
            // Runs under a ChangingCall like the other index-changing methods.
            const ChangingCall running(self.get(), "QuorumVectorModel.associate");
            // source_target_samples is a list of (source, target) string pairs, forwarded with the
            // sampling and training settings in signature order.
            self->mutableBackend().associate(pairs, n_buckets, n_association_samples,
                                             n_balancing_samples, learning_rate, epochs,
                                             force_non_empty, batch_size);
          },
          py::arg("source_target_samples"), py::arg("n_buckets"),
          py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = 0.001F, py::arg("epochs") = 3,
          py::arg("force_non_empty") = true, py::arg("batch_size") = 200,
          changingCallDoc(docs::kAssociate).c_str())
      .def(
          "upvote",
          [](const QVMPtr& self, const std::vector<std::pair<std::string, uint32_t>>& pairs,
             uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
             uint32_t epochs, uint32_t batch_size) {
            // upvote pairs each text with an integer class id, unlike associate's text pairs.
            const ChangingCall running(self.get(), "QuorumVectorModel.upvote");
            // Training settings default to the same values as associate's.
            self->mutableBackend().upvote(pairs, n_upvote_samples, n_balancing_samples,
                                          learning_rate, epochs, batch_size);
          },
          py::arg("source_target_samples"), py::arg("n_upvote_samples") = 16,
          py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = 0.001F,
          py::arg("epochs") = 3, py::arg("batch_size") = 200,
          changingCallDoc(docs::kUpvote).c_str())
      .def(
          "associate_train_data_source",
          [](const QVMPtr& self, const DataSourcePtr& balancing_data,
             const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
             uint32_t n_association_samples, float learning_rate, uint32_t epochs,
             const std::vector<std::string>& metrics, const TrainOptions& options) {
            // All of this method's arguments are required.
            const ChangingCall running(self.get(), "QuorumVectorModel.associate_train_data_source");
            // The returned training history is converted to a dict.
            return historyToDict(self->mutableBackend().associateTrain(
                balancing_data, pairs, n_buckets, n_association_samples, learning_rate, epochs,
                metrics, options));
          },
          py::arg("balancing_data").none(false), py::arg("source_target_samples"),
          py::arg("n_buckets"), py::arg("n_association_samples"), py::arg("learning_rate"),
          py::arg("epochs"), py::arg("metrics"), py::arg("options"),
          changingCallDoc(docs::kAssociateTrain).c_str())
      .def(
          "associate_cold_start_data_source",
          [](const QVMPtr& self, const DataSourcePtr& balancing_data,
             const std::vector<std::string>& strong_column_names,
             const std::vector<std::string>& weak_column_names,
             const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
             uint32_t n_association_samples, float learning_rate, uint32_t epochs,
             const std::vector<std::string>& metrics, const TrainOptions& options) {
            // Same shape as associate_train_data_source, plus the strong and weak column names.
            const ChangingCall running(self.get(),
                                       "QuorumVectorModel.associate_cold_start_data_source");
            // The returned history is converted to a dict.
            return historyToDict(self->mutableBackend().associateColdStart(
                balancing_data, strong_column_names, weak_column_names, pairs, n_buckets,
                n_association_samples, learning_rate, epochs, metrics, options));
          },
          py::arg("balancing_data").none(false), py::arg("strong_column_names"),
          py::arg("weak_column_names"), py::arg("source_target_samples"), py::arg("n_buckets"),
          py::arg("n_association_samples"), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics"), py::arg("options"),
          changingCallDoc(docs::kAssociateColdStart).c_str())
      .def(
          "cold_start_with_balancing_samples",
          [](const QVMPtr& self, const DataSourcePtr& data,
             const std::vector<std::string>& strong_column_names,
             const std::vector<std::string>& weak_column_names, float learning_rate,
             uint32_t epochs, const std::vector<std::string>& train_metrics,
             const Callbacks& callbacks, std::optional<uint32_t> batch_size, bool verbose,
             const std::optional<data::VariableLengthConfig>& variable_length) {
            // Only batch_size and verbose reach the fresh options; the other TrainOptions fields
            // keep their defaults.
            const ChangingCall running(self.get(),
                                       "QuorumVectorModel.cold_start_with_balancing_samples");
            // Fresh options per call: a new shuffle seed every time.
            TrainOptions options;
            // A given batch_size replaces the default; None leaves it.
            if (batch_size) {
              options.batch_size = *batch_size;
            }
            // verbose is always copied, with True as the Python default.
            options.verbose = verbose;
            // The returned history is converted to a dict.
            return historyToDict(self->mutableBackend().coldStartWithBalancingSamples(
                data, strong_column_names, weak_column_names, learning_rate, epochs,
                train_metrics, callbacks, options, variable_length));
          },
          py::arg("data").none(false), py::arg("strong_column_names"),
          py::arg("weak_column_names"), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("train_metrics") = std::vector<std::string>{},
          py::arg("callbacks") = Callbacks{}, py::arg("batch_size") = py::none(),
          py::arg("verbose") = true,
          py::arg_v("variable_length", data::VariableLengthConfig(), "VariableLengthConfig()"),
          changingCallDoc(docs::kColdStartWithBalancing).c_str())
      .def(
          "enable_rlhf",
          [](const QVMPtr& self, uint32_t num_balancing_docs,
             uint32_t num_balancing_samples_per_doc) {
            // Forwarded with defaults of 1000 documents and 10 samples per document.
            const ChangingCall running(self.get(), "QuorumVectorModel.enable_rlhf");
            // Both counts are passed straight to the backend.
            self->mutableBackend().enableRlhf(num_balancing_docs, num_balancing_samples_per_doc);
          },
          py::arg("num_balancing_docs") = 1000, py::arg("num_balancing_samples_per_doc") = 10,
          changingCallDoc(docs::kEnableRlhf).c_str())
      .def("get_index", withHeldSelf(&QVM::getIndex), docs::kGetIndex)
      .def("set_index", changing("QuorumVectorModel.set_index", &QVM::setIndex),
           py::arg("index").none(false), changingCallDoc(docs::kSetIndex).c_str())
      .def("set_mach_sampling_threshold",
           changing("QuorumVectorModel.set_mach_sampling_threshold",
                    &QVM::setMachSamplingThreshold),
           changingCallDoc(docs::kSetMachSamplingThreshold).c_str())
      .def(
          "predict_activations_batch",
          [](const QVMPtr& self, const MapInputBatch& samples, bool sparse_inference) {
            // Guarded as a reading call for the whole batch.
            const ReadingCall running(self.get(), "QuorumVectorModel.predict_activations_batch");
            // The result is a Prediction, so predictionToPython shapes it as it does for predict.
            return predictionToPython(
                self->mutableBackend().predictActivationsBatch(samples, sparse_inference));
          },
          py::arg("samples"), py::arg("sparse_inference") = false, docs::kPredictActivationsBatch)
      .def(
          "score_batch",
          [](const QVMPtr& self, const MapInputBatch& samples,
             const std::vector<std::vector<Label>>& classes, std::optional<uint32_t> top_k) {
            // Held while every sample is scored.
            const ReadingCall running(self.get(), "QuorumVectorModel.score_batch");
            // classes holds one list of candidate labels per sample; the result is one ranked list
            // per sample.
            return rankedRowsToPython(self->mutableBackend().scoreBatch(samples, classes, top_k));
          },
          py::arg("samples"), py::arg("classes"), py::arg("top_k") = py::none(), docs::kScoreBatch)
      .def(
          "cold_start",
          [](const QVMPtr& self, const DataSourcePtr& data,
             const std::vector<std::string>& strong_column_names,
             const std::vector<std::string>& weak_column_names,
             const std::optional<data::VariableLengthConfig>& variable_length,
             float learning_rate, uint32_t epochs, const std::vector<std::string>& train_metrics,
             const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
             const Callbacks& callbacks, const TrainOptions& options,
             const kesh::DistributedCommPtr& comm, const py::kwargs& kwargs) -> py::object {
            // Keywords are checked like train's, with the cold-start column parameters added.
            const ChangingCall running(self.get(), "QuorumVectorModel.cold_start");
            warnUnknownKeywords(
                "QuorumVectorModel.cold_start", kwargs,
                withExtraKeywords({"data", "strong_column_names", "weak_column_names",
                                   "variable_length", "learning_rate", "epochs", "train_metrics",
                                   "val_data", "val_metrics", "callbacks", "options", "comm"}),
                trainOptionFields());
            auto history = self->coldstart(data, strong_column_names, weak_column_names,
                                           variable_length, learning_rate, epochs, train_metrics,
                                           val_data, val_metrics, callbacks, options, comm,
                                           extraArguments(kwargs));
            // coldstart may return no history; that case becomes None.
            if (!history) {
              return py::none();
            }
            return historyToDict(*history);
          },
          // Everything after variable_length is required even though it has
          // a default.
          py::arg("data").none(false), py::arg("strong_column_names"),
          py::arg("weak_column_names"),
          py::arg_v("variable_length", data::VariableLengthConfig(), "VariableLengthConfig()"),
          py::arg("learning_rate"),
          py::arg("epochs"), py::arg("train_metrics"), py::arg("val_data").none(true),
          py::arg("val_metrics"), py::arg("callbacks"), py::arg("options"),
          py::arg("comm") = py::none(), changingCallDoc(docs::kColdStart).c_str())
      .def(
          "output_correctness",
          [](const QVMPtr& self, const MapInputBatch& samples,
             const std::vector<uint32_t>& labels, bool sparse_inference,
             std::optional<uint32_t> num_hashes) {
            // A reading call over the whole batch.
            const ReadingCall running(self.get(), "QuorumVectorModel.output_correctness");
            // The backend's result is returned as is, for pybind11's standard casters to convert.
            return self->mutableBackend().outputCorrectness(samples, labels, sparse_inference,
                                                            num_hashes);
          },
          py::arg("samples"), py::arg("labels"), py::arg("sparse_inference") = false,
          py::arg("num_hashes") = py::none(), docs::kOutputCorrectness)
      .def(
          "embedding_representation",
          [](const QVMPtr& self, const MapInputBatch& input_sample) {
            // Held while the embeddings are computed and converted.
            const ReadingCall running(self.get(), "QuorumVectorModel.embedding_representation");
            // The Embeddings value is moved into embeddingsToPython, which picks the array shape.
            return embeddingsToPython(self->embedding(input_sample));
          },
          py::arg("input_sample"), kEmbeddingDoc)
      .def(
          "get_entity_embedding",
          [](const QVMPtr& self, const Label& label_id) {
            // Held while the class's embedding is read.
            const ReadingCall running(self.get(), "QuorumVectorModel.get_entity_embedding");
            // The returned vector is turned into an array by toOwningArray.
            return kesh::python::toOwningArray(self->entityEmbedding(label_id));
          },
          py::arg("label_id"), kEntityEmbeddingDoc)
      .def(
          "index",
          [](const QVMPtr& self, const MapInput& input_sample) {
            // Held for the tracker update.
            const ChangingCall running(self.get(), "QuorumVectorModel.index");
            // A model without a featurizer ignores the sample: index then returns None and changes
            // nothing.
            if (auto featurizer = self->featurizer()) {
              featurizer->updateTemporalTrackers(input_sample);
            }
          },
          py::arg("input_sample"), changingCallDoc(kIndexDoc).c_str())
      .def(
          "index_batch",
          [](const QVMPtr& self, const MapInputBatch& input_samples) {
            // Same as index, over a batch.
            const ChangingCall running(self.get(), "QuorumVectorModel.index_batch");
            // Without a featurizer the batch is ignored.
            if (auto featurizer = self->featurizer()) {
              featurizer->updateTemporalTrackersBatch(input_samples);
            }
          },
          py::arg("input_samples"), changingCallDoc(kIndexBatchDoc).c_str())
      .def(
          "reset_temporal_trackers",
          [](const QVMPtr& self) {
            // Held while the trackers are reset.
            const ChangingCall running(self.get(), "QuorumVectorModel.reset_temporal_trackers");
            // Without a featurizer there is nothing to reset, and the call does nothing.
            if (auto featurizer = self->featurizer()) {
              featurizer->resetTemporalTrackers();
            }
          },
          changingCallDoc(kResetTemporalTrackersDoc).c_str())
      .def("index_nodes", changing("QuorumVectorModel.index_nodes", &QVM::indexNodes),
           py::arg("data_source"), changingCallDoc(kIndexNodesDoc).c_str())
      .def("clear_graph", changing("QuorumVectorModel.clear_graph", &QVM::clearGraph),
           changingCallDoc(kClearGraphDoc).c_str())
      .def("explain", reading("QuorumVectorModel.explain", &QVM::explain), py::arg("input_sample"),
           py::arg("target_class") = py::none(), kExplainDoc)
      .def("class_name", withHeldSelf(&QVM::className), kClassNameDoc)
      .def("_get_model", withHeldSelf(&QVM::model))
      .def("_set_model", changing("QuorumVectorModel._set_model", &QVM::setModel),
           py::arg("trained_model").none(false))
      .def("model_dims", withHeldSelf(&QVM::modelDims), docs::kModelDims)
      .def("text_dataset_config", withHeldSelf(&QVM::textDatasetConfig), docs::kTextDatasetConfig)
      .def("verify_can_distribute", withHeldSelf(&QVM::verifyCanDistribute),
           docs::kVerifyCanDistribute)
      .def("save", reading("QuorumVectorModel.save", &QVM::saveFile), py::arg("filename"),
           kSaveDoc)
      .def("checkpoint", reading("QuorumVectorModel.checkpoint", &QVM::checkpoint),
           py::arg("filename"), kCheckpointDoc)
      .def_static(
          "load",
          [](const std::string& filename) {
            // loadSavedFile checks the file against FileKind::QuorumVectorModel; the lambda is the
            // reader it calls with the opened stream.
            return ar::loadSavedFile(filename, ar::FileKind::QuorumVectorModel,
                                     [](std::istream& file) { return QVM::load(file); });
          },
          py::arg("filename"), kLoadDoc)
      .def_static(
          "parallel_inference",
          [](const QVM::QVMList& models, const MapInputBatch& batch, bool sparse_inference,
             std::optional<uint32_t> top_k) {
            // objectsOf hands the guard every model in the list, so all of them are under one
            // ReadingCall for the whole call.
            const ReadingCall running(objectsOf(models),
                                      "QuorumVectorModel.parallel_inference");
            py::list result;
            // Each element of parallelInference's result becomes one list of ranked rows.
            for (const auto& rows : QVM::parallelInference(models, batch, sparse_inference,
                                                           top_k)) {
              result.append(rankedRowsToPython(rows));
            }
            return result;
          },
          py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
          py::arg("top_k") = py::none(), docs::kParallelInference)
      .def_static(
          "label_probe_multiple_shards",
          [](const std::vector<QVM::QVMList>& shards, const MapInputBatch& batch,
             bool sparse_inference, std::optional<uint32_t> top_k) {
            // Models of every shard are gathered into one list, so a single ReadingCall covers
            // them all.
            std::vector<const void*> all;
            for (const auto& shard : shards) {
              const auto models = objectsOf(shard);
              all.insert(all.end(), models.begin(), models.end());
            }
            // The gathered list is moved into the guard.
            const ReadingCall running(std::move(all),
                                      "QuorumVectorModel.label_probe_multiple_shards");
            py::list result;
            // Each element of the result becomes one list of ranked rows, as in
            // parallel_inference.
            for (const auto& rows :
                 QVM::labelProbeMultipleShards(shards, batch, sparse_inference, top_k)) {
              result.append(rankedRowsToPython(rows));
            }
            return result;
          },
          py::arg("shards"), py::arg("batch"), py::arg("sparse_inference") = false,
          py::arg("top_k") = py::none(), docs::kLabelProbeShards)
      .def_static(
          "label_probe_multiple_mach",
          [](const QVM::QVMList& models, const MapInputBatch& batch, bool sparse_inference,
             std::optional<uint32_t> top_k) {
            // One guard covers every model in the list.
            const ReadingCall running(objectsOf(models),
                                      "QuorumVectorModel.label_probe_multiple_mach");
            // Returns one ranked list per sample of the batch.
            return rankedRowsToPython(
                QVM::labelProbeMultipleMach(models, batch, sparse_inference, top_k));
          },
          py::arg("models"), py::arg("batch"), py::arg("sparse_inference") = false,
          py::arg("top_k") = py::none(), docs::kLabelProbeMach)
      .def_static("estimate_hash_table_size", &QVM::estimateHashTableSize, py::arg("output_dim"),
                  py::arg("sparsity") = py::none(), docs::kEstimateHashTableSize)
      .def("get_parameters",
           [](const QVMPtr& self) {
             // Held while the parameters are copied out.
             const ReadingCall running(self.get(), "QuorumVectorModel.get_parameters");
             // The flat parameters go to toOwningArray; set_parameters expects the same
             // one-dimensional form back.
             return kesh::python::toOwningArray(self->model()->getFlattenedParameters());
           }, docs::kGetParameters)
      .def("set_parameters", &setParameters, changingCallDoc(docs::kSetParameters).c_str())
      .def("is_v1", withHeldSelf(&QVM::isV1), docs::kIsV1)
      .def("migrate_to_v2", changing("QuorumVectorModel.migrate_to_v2", &QVM::migrateToMachV2),
           changingCallDoc(docs::kMigrateToV2).c_str())
      .def(py::pickle(pickle.first, pickle.second))
      .def("save_cpp_classifier",
           reading("QuorumVectorModel.save_cpp_classifier", &QVM::saveCppClassifier),
           py::arg("save_path"),
           docs::kSaveCppClassifier);
}

}  // namespace velmora::python

#undef INTRODUCE_CANDIDATE_ARGS
