// The Python face of MACH retrieval: `kesh.MachConfig` (a copy-returning
// builder) and `kesh.MachRetriever` (made only by `MachConfig.build` and
// `MachRetriever.load`). Every method keeps the interpreter lock for its whole
// duration (a call that changes a retriever releases it only while it waits
// for the retriever's other calls, changing_calls.hpp); the OpenMP threads of
// the native calls never touch Python.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "mach/mach_config.hpp"
#include "mach/mach_retriever.hpp"
#include "python_bindings/any_int.hpp"
#include "python_bindings/changing_calls.hpp"
#include "python_bindings/history.hpp"
#include "python_bindings/keywords.hpp"
#include "python_bindings/mach_docs.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

using mach::MachConfig;
using mach::MachRetriever;
using RetrieverPtr = std::shared_ptr<MachRetriever>;
using ConfigPtr = std::shared_ptr<MachConfig>;
using ColumnMapPtr = std::shared_ptr<data::ColumnMap>;
using Candidates = std::vector<std::unordered_set<uint32_t>>;

// The dimension given to both id columns built in this file, the CSV cast's and the one upvote
// makes from a list of ids. It is the largest uint32_t, so the two declare the same id range.
constexpr uint64_t kIdDim = std::numeric_limits<uint32_t>::max();
// Default learning_rate for upvote and associate, in both their map and list forms. train and
// coldstart take learning_rate with no default.
constexpr float kDefaultLearningRate = 0.001F;

// --- keyword arguments ------------------------------------------------------

void readTrainKeys(const py::kwargs& kwargs, mach::MachTrainOptions& options) {
  // Each key is read only when present, so a missing key leaves the option at its own default. A
  // present value of the wrong type raises pybind11's cast error, and the native call never
  // starts.
  if (kwargs.contains("batch_size")) {
    options.batch_size = kwargs["batch_size"].cast<uint64_t>();
  }
  if (kwargs.contains("max_in_memory_batches")) {
    // None sets no limit (nullopt) rather than failing the integer cast. Any other value must
    // convert to uint64_t.
    py::object value = kwargs["max_in_memory_batches"];
    options.max_in_memory_batches =
        value.is_none() ? std::nullopt : std::optional<uint64_t>(value.cast<uint64_t>());
  }
  if (kwargs.contains("verbose")) {
    options.verbose = kwargs["verbose"].cast<bool>();
  }
  // Hands the native training the CtrlCCheck of interrupt.hpp whatever the keywords say. No
  // keyword turns it off.
  options.interrupt_check = kesh::python::CtrlCCheck{};
}

// The same kwargs already went through warnUnknownKeywords. Keys read here are accepted ones, and
// any others were only warned about, not rejected.
mach::MachTrainOptions getMachTrainOptions(const py::kwargs& kwargs) {
  mach::MachTrainOptions options;
  readTrainKeys(kwargs, options);
  return options;
}

mach::MachColdStartOptions getMachColdStartOptions(const py::kwargs& kwargs) {
  mach::MachColdStartOptions options;
  // Set before readTrainKeys and the two lookups below. A call without variable_length or
  // splade_config still gets a default VariableLengthConfig and a null SpladeConfig pointer.
  options.variable_length = data::VariableLengthConfig();
  options.splade_config = nullptr;
  // MachColdStartOptions binds to readTrainKeys' MachTrainOptions reference. So batch_size,
  // max_in_memory_batches, verbose and the interrupt check are read exactly as for train.
  readTrainKeys(kwargs, options);
  if (kwargs.contains("variable_length")) {
    // A copy; None does not convert.
    options.variable_length = kwargs["variable_length"].cast<data::VariableLengthConfig>();
  }
  if (kwargs.contains("splade_config")) {
    // The SpladeConfig is cast by value and copied into a new shared object, so the call keeps its
    // own copy. Changing the Python object afterwards does not reach it.
    options.splade_config =
        std::make_shared<data::SpladeConfig>(kwargs["splade_config"].cast<data::SpladeConfig>());
  }
  return options;
}

// Only verbose and use_sparsity are read. batch_size and the other train keys are not in
// evaluateKeywords, so passing them to evaluate warns and otherwise does nothing.
mach::MachEvaluateOptions getMachEvaluateOptions(const py::kwargs& kwargs) {
  mach::MachEvaluateOptions options;
  if (kwargs.contains("verbose")) {
    options.verbose = kwargs["verbose"].cast<bool>();
  }
  if (kwargs.contains("use_sparsity")) {
    options.use_sparsity = kwargs["use_sparsity"].cast<bool>();
  }
  return options;
}

// Every keyword a form of train, coldstart or evaluate reads: its named
// parameters (`data` or `filename` first), the option keys it looks up and,
// for a file, the two delimiters. Any other keyword is warned about.
std::vector<std::string> acceptedKeywords(bool fromFile, std::vector<std::string> named,
                                          std::initializer_list<const char*> optionKeys) {
  // The data or file parameter goes in front and the option keys after the named ones. Example,
  // trainKeywords(true): filename, learning_rate, epochs, metrics, callbacks, batch_size,
  // max_in_memory_batches, verbose, delimiter, label_delimiter. This order is what the warning
  // prints after "Accepted keywords".
  named.insert(named.begin(), fromFile ? "filename" : "data");
  named.insert(named.end(), optionKeys.begin(), optionKeys.end());
  if (fromFile) {
    named.insert(named.end(), {"delimiter", "label_delimiter"});
  }
  return named;
}

// Rebuilt on every call of either train form, then handed to warnUnknownKeywords.
std::vector<std::string> trainKeywords(bool fromFile) {
  return acceptedKeywords(fromFile, {"learning_rate", "epochs", "metrics", "callbacks"},
                          {"batch_size", "max_in_memory_batches", "verbose"});
}

// The train keywords plus the two column lists and the two cold-start keys that
// getMachColdStartOptions reads.
std::vector<std::string> coldstartKeywords(bool fromFile) {
  return acceptedKeywords(
      fromFile, {"strong_cols", "weak_cols", "learning_rate", "epochs", "metrics", "callbacks"},
      {"batch_size", "max_in_memory_batches", "verbose", "variable_length", "splade_config"});
}

// evaluate reads far fewer keys than train, so most training keywords passed here warn.
std::vector<std::string> evaluateKeywords(bool fromFile) {
  return acceptedKeywords(fromFile, {"metrics"}, {"verbose", "use_sparsity"});
}

// A one-character str, else pybind11's character conversion error.
char delimiterKey(const py::kwargs& kwargs, const char* key, char fallback) {
  // The fallback applies only when the key is absent. Every file form of train, coldstart and
  // evaluate reads both delimiters here, ',' and ':' by default.
  return kwargs.contains(key) ? kwargs[key].cast<char>() : fallback;
}

// A CSV file with a header row; the id column's cells become id arrays
// (several ids split at the label delimiter).
data::ColumnMapIteratorPtr makeMachDataIterator(const MachRetriever& retriever,
                                                const std::string& filename,
                                                const py::kwargs& kwargs) {
  // Read before the field delimiter, so a bad label_delimiter is reported first. With ':' an id
  // cell 4:17 becomes the array [4, 17].
  const char labelDelimiter = delimiterKey(kwargs, "label_delimiter", ':');
  // Source and destination are both the retriever's id column. Each batch then keeps one id
  // column, now of uint32 arrays, under the same name the retriever reads.
  auto cast = std::make_shared<data::CastToArray<uint32_t>>(
      retriever.idColumn(), retriever.idColumn(), labelDelimiter, kIdDim);
  const char delimiter = delimiterKey(kwargs, "delimiter", ',');
  // The data source is made at each call, inside the call guard and after the keyword warning. A
  // failure making it ends the call before any training or evaluation starts.
  auto source = dataset::FileDataSource::make(filename);
  auto csv = data::CsvIterator::make(source, delimiter, 1000000);
  // Every batch the CSV iterator yields passes through the id cast before the retriever sees it.
  return std::make_shared<data::TransformedIterator>(csv, cast, nullptr);
}

// --- column maps from strings -----------------------------------------------

data::ColumnMap textColumns(const MachRetriever& retriever, std::vector<std::string> texts) {
  // One row per string, in list order, under the retriever's text column and no other. search,
  // rank and associate build these maps when a caller passes plain strings.
  return data::ColumnMap(
      {{retriever.textColumn(), data::ValueColumn<std::string>::make(std::move(texts))}});
}

// None for a ColumnMap argument arrives as a null pointer. It is refused as ValueError (pybind11's
// translation of std::invalid_argument) instead of being dereferenced. The map returned is a copy,
// so the native call gets its own map, not the caller's object.
data::ColumnMap copyOf(const ColumnMapPtr& columns) {
  if (!columns) {
    throw std::invalid_argument("Expected a ColumnMap but found None.");
  }
  return *columns;
}

// Only checks for None. Unlike copyOf, no copy is made: the caller's own iterator is what the
// native call then reads.
void requireIterator(const data::ColumnMapIteratorPtr& data) {
  if (!data) {
    throw std::invalid_argument("Expected a ColumnMapIterator but found None.");
  }
}

// --- MachConfig -----------------------------------------------------------

template <class T>
auto setter(MachConfig (MachConfig::*method)(T)) {
  // Returns what the method returns, a MachConfig by value, which pybind11 wraps in a new Python
  // object. Chained calls such as MachConfig().emb_dim(256).n_buckets(1000) each act on the
  // previous call's result.
  return [method](const ConfigPtr& self, T value) { return ((*self).*method)(std::move(value)); };
}

// A size setter that takes a Python int of any size: outside 1 to
// MachConfig::kMaxSize it is refused naming the setter and the range, as the
// configuration itself refuses 0 and 2**32.
auto sizeSetter(MachConfig (MachConfig::*method)(uint64_t), const char* name) {
  // AnyInt takes a Python int of any size. So 0, -5 or 2**70 reach the refusal below, with the
  // setter's name, instead of failing pybind11's integer conversion first.
  return [method, name](const ConfigPtr& self, const AnyInt& value) {
    // within gives nothing outside 1 to kMaxSize, both ends included. For example, emb_dim(0) is
    // refused while emb_dim(1) passes.
    const auto size = value.within(1, static_cast<long long>(MachConfig::kMaxSize));
    if (!size) {
      throw std::invalid_argument(MachConfig::sizeRefusal(value.shown(), name));
    }
    // size lies in 1 to kMaxSize here, so the cast back to uint64_t keeps its value.
    return ((*self).*method)(static_cast<uint64_t>(*size));
  };
}

void defineMachConfig(py::module_& kesh) {
  // Held by shared_ptr like MachRetriever, so self in every lambda is the pointer Python's object
  // holds. The no-argument constructor gives MachConfig's default settings.
  py::class_<MachConfig, ConfigPtr>(kesh, "MachConfig", docs::kMachConfig)
      .def(py::init([] { return std::make_shared<MachConfig>(); }), "Default settings.")
      .def("build", [](const ConfigPtr& self) { return self->build(); }, docs::kMachBuild)
      .def("text_col", setter(&MachConfig::textCol), py::arg("col"), docs::kMachTextCol)
      .def("id_col", setter(&MachConfig::idCol), py::arg("col"), docs::kMachIdCol)
      .def("tokenizer", setter(&MachConfig::tokenizer), py::arg("tokenizer"), docs::kMachTokenizer)
      .def("contextual_encoding", setter(&MachConfig::contextualEncoding), py::arg("encoding"),
           docs::kMachContextualEncoding)
      .def("lowercase", setter(&MachConfig::lowercase), py::arg("lowercase") = true,
           docs::kMachLowercase)
      .def("text_feature_dim", sizeSetter(&MachConfig::textFeatureDim, "text_feature_dim"),
           py::arg("text_feature_dim"), docs::kMachTextFeatureDim)
      .def("emb_dim", sizeSetter(&MachConfig::embDim, "emb_dim"), py::arg("emb_dim"),
           docs::kMachEmbDim)
      // The keyword is spelled n_bukcets.
      .def("n_buckets", sizeSetter(&MachConfig::nBuckets, "n_buckets"), py::arg("n_bukcets"),
           docs::kMachNBuckets)
      .def("emb_bias", setter(&MachConfig::embBias), py::arg("bias") = true,
           docs::kMachEmbBias)
      .def("output_bias", setter(&MachConfig::outputBias), py::arg("bias") = true,
           docs::kMachOutputBias)
      .def("emb_activation", setter(&MachConfig::embActivation), py::arg("activation"),
           docs::kMachEmbActivation)
      .def("output_activation", setter(&MachConfig::outputActivation), py::arg("activation"),
           docs::kMachOutputActivation)
      .def("n_hashes", sizeSetter(&MachConfig::nHashes, "n_hashes"), py::arg("n_hashes"),
           docs::kMachNHashes)
      .def("mach_sampling_threshold", setter(&MachConfig::machSamplingThreshold),
           py::arg("threshold"), docs::kMachSamplingThreshold)
      .def("num_buckets_to_eval", sizeSetter(&MachConfig::nBucketsToEval, "num_buckets_to_eval"),
           py::arg("n_buckets_to_eval"), docs::kMachNumBucketsToEval)
      .def(
          "mach_memory_params",
          [](const ConfigPtr& self, uint64_t maxIds, uint64_t maxSamplesPerId) {
            // Takes plain uint64_t values, unlike the size setters. pybind11's own conversion
            // refuses a negative or too-large int with TypeError and no range message.
            return self->machMemoryParams(maxIds, maxSamplesPerId);
          },
          py::arg("max_memory_ids"), py::arg("max_memory_samples_per_id"),
          docs::kMachMemoryParams)
      .def(
          "freeze_hash_tables_epoch",
          [](const ConfigPtr& self, uint32_t epoch) { return self->freezeHashTablesEpoch(epoch); },
          py::arg("epoch"), docs::kMachFreezeEpoch)
      .def("index_seed", setter(&MachConfig::indexSeed), py::arg("seed"),
           docs::kMachIndexSeed);
}

// --- MachRetriever ----------------------------------------------------------

void defineTraining(py::class_<MachRetriever, RetrieverPtr>& cls) {
  // Overloads are tried in registration order. A str for data fails the iterator conversion and
  // goes to the filename form below. Only this form carries a docstring, which pybind11 shows
  // under the method's list of overloads.
  cls.def(
         "train",
         [](const RetrieverPtr& self, const data::ColumnMapIteratorPtr& data, float learningRate,
            uint32_t epochs, const std::vector<std::string>& metrics,
            const mach::CallbackList& callbacks, const py::kwargs& kwargs) {
           // Taken first, so the keyword warning, the None check and training all run while this
           // call holds the retriever against other calls. The guard ends when the lambda returns
           // or throws, including when a warning is turned into an error.
           const ChangingCall running(self.get(), "MachRetriever.train");
           warnUnknownKeywords("MachRetriever.train", kwargs, trainKeywords(false));
           requireIterator(data);
           // getMachTrainOptions is evaluated as an argument, after requireIterator, so a badly
           // typed option fails only once data is known to be an iterator. The returned history
           // becomes a Python dict.
           return historyToDict(self->train(data, learningRate, epochs, metrics, callbacks,
                                            getMachTrainOptions(kwargs)));
         },
         py::arg("data"), py::arg("learning_rate"), py::arg("epochs"),
         py::arg("metrics") = std::vector<std::string>{},
         py::arg("callbacks") = mach::CallbackList{}, changingCallDoc(docs::kMachTrain).c_str())
      .def(
          "train",
          [](const RetrieverPtr& self, const std::string& filename, float learningRate,
             uint32_t epochs, const std::vector<std::string>& metrics,
             const mach::CallbackList& callbacks, const py::kwargs& kwargs) {
            // Same guard and order as the iterator form, but keywords are checked against the file
            // form's list, which also accepts delimiter and label_delimiter.
            const ChangingCall running(self.get(), "MachRetriever.train");
            warnUnknownKeywords("MachRetriever.train", kwargs, trainKeywords(true));
            // Built inside the guard and after the warning, so a bad delimiter ends the call
            // before training starts.
            auto data = makeMachDataIterator(*self, filename, kwargs);
            return historyToDict(self->train(data, learningRate, epochs, metrics, callbacks,
                                             getMachTrainOptions(kwargs)));
          },
          py::arg("filename"), py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = std::vector<std::string>{},
          py::arg("callbacks") = mach::CallbackList{})
      .def(
          "coldstart",
          [](const RetrieverPtr& self, const data::ColumnMapIteratorPtr& data,
             const std::vector<std::string>& strongCols, const std::vector<std::string>& weakCols,
             float learningRate, uint32_t epochs, const std::vector<std::string>& metrics,
             const mach::CallbackList& callbacks, const py::kwargs& kwargs) {
            // Same steps as train; the strong and weak column lists go to the native coldstart as
            // given.
            const ChangingCall running(self.get(), "MachRetriever.coldstart");
            warnUnknownKeywords("MachRetriever.coldstart", kwargs, coldstartKeywords(false));
            requireIterator(data);
            // Cold-start options add variable_length and splade_config to the train keys, and are
            // read only after the iterator check passed.
            return historyToDict(self->coldstart(data, strongCols, weakCols, learningRate, epochs,
                                                 metrics, callbacks,
                                                 getMachColdStartOptions(kwargs)));
          },
          py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = std::vector<std::string>{},
          py::arg("callbacks") = mach::CallbackList{},
          changingCallDoc(docs::kMachColdstart).c_str())
      .def(
          "coldstart",
          [](const RetrieverPtr& self, const std::string& filename,
             const std::vector<std::string>& strongCols, const std::vector<std::string>& weakCols,
             float learningRate, uint32_t epochs, const std::vector<std::string>& metrics,
             const mach::CallbackList& callbacks, const py::kwargs& kwargs) {
            const ChangingCall running(self.get(), "MachRetriever.coldstart");
            warnUnknownKeywords("MachRetriever.coldstart", kwargs, coldstartKeywords(true));
            auto data = makeMachDataIterator(*self, filename, kwargs);
            return historyToDict(self->coldstart(data, strongCols, weakCols, learningRate, epochs,
                                                 metrics, callbacks,
                                                 getMachColdStartOptions(kwargs)));
          },
          py::arg("filename"), py::arg("strong_cols"), py::arg("weak_cols"),
          py::arg("learning_rate"), py::arg("epochs"),
          py::arg("metrics") = std::vector<std::string>{},
          py::arg("callbacks") = mach::CallbackList{})
      .def(
          "evaluate",
          [](const RetrieverPtr& self, const data::ColumnMapIteratorPtr& data,
             const std::vector<std::string>& metrics, const py::kwargs& kwargs) {
            // A ReadingCall, like search, rank and save, where train, coldstart and the other
            // changing methods take a ChangingCall.
            const ReadingCall running(self.get(), "MachRetriever.evaluate");
            warnUnknownKeywords("MachRetriever.evaluate", kwargs, evaluateKeywords(false));
            requireIterator(data);
            // metrics has no default here, unlike train and coldstart, so every evaluate call
            // names its metrics.
            return historyToDict(self->evaluate(data, metrics, getMachEvaluateOptions(kwargs)));
          },
          py::arg("data"), py::arg("metrics"), docs::kMachEvaluate)
      .def(
          "evaluate",
          [](const RetrieverPtr& self, const std::string& filename,
             const std::vector<std::string>& metrics, const py::kwargs& kwargs) {
            const ReadingCall running(self.get(), "MachRetriever.evaluate");
            warnUnknownKeywords("MachRetriever.evaluate", kwargs, evaluateKeywords(true));
            // The same CSV cast as train. An evaluation file has the same layout as a training
            // file and takes the same delimiter keywords.
            auto data = makeMachDataIterator(*self, filename, kwargs);
            return historyToDict(self->evaluate(data, metrics, getMachEvaluateOptions(kwargs)));
          },
          py::arg("filename"), py::arg("metrics"));
}

void defineQueries(py::class_<MachRetriever, RetrieverPtr>& cls) {
  cls.def(
         "search",
         [](const RetrieverPtr& self, const ColumnMapPtr& queries, uint32_t topK,
            bool sparseInference) {
           // The ColumnMap is copied after the guard is taken, so None raises ValueError inside
           // the reading call.
           const ReadingCall running(self.get(), "MachRetriever.search");
           return self->search(copyOf(queries), topK, sparseInference);
         },
         py::arg("queries"), py::arg("top_k"), py::arg("sparse_inference") = false,
         docs::kMachSearch)
      .def(
          "search",
          [](const RetrieverPtr& self, const std::string& query, uint32_t topK,
             bool sparseInference) {
            const ReadingCall running(self.get(), "MachRetriever.search");
            // One query becomes a one-row map, and at(0) takes its single result. Python gets that
            // result rather than a list of one.
            return self->search(textColumns(*self, {query}), topK, sparseInference).at(0);
          },
          py::arg("query"), py::arg("top_k"), py::arg("sparse_inference") = false)
      .def(
          "search",
          [](const RetrieverPtr& self, std::vector<std::string> queries, uint32_t topK,
             bool sparseInference) {
            const ReadingCall running(self.get(), "MachRetriever.search");
            // The list of str is moved into the text column, one row per query, with no copy of
            // the strings.
            return self->search(textColumns(*self, std::move(queries)), topK, sparseInference);
          },
          py::arg("queries"), py::arg("top_k"), py::arg("sparse_inference") = false)
      .def(
          "rank",
          [](const RetrieverPtr& self, const ColumnMapPtr& queries, const Candidates& candidates,
             std::optional<uint32_t> topK, bool sparseInference) {
            // candidates holds one id set per query row. top_k here accepts None (nullopt), which
            // the two string forms below do not.
            const ReadingCall running(self.get(), "MachRetriever.rank");
            return self->rank(copyOf(queries), candidates, topK, sparseInference);
          },
          py::arg("queries"), py::arg("candidates"), py::arg("top_k"),
          py::arg("sparse_inference") = false, docs::kMachRank)
      .def(
          "rank",
          [](const RetrieverPtr& self, const std::string& query,
             const std::unordered_set<uint32_t>& candidates, uint32_t topK,
             bool sparseInference) {
            const ReadingCall running(self.get(), "MachRetriever.rank");
            // {candidates} wraps the one set into a one-element Candidates to match the one-row
            // map, and at(0) unwraps the single result.
            return self->rank(textColumns(*self, {query}), {candidates}, topK, sparseInference)
                .at(0);
          },
          py::arg("query"), py::arg("candidates"), py::arg("top_k"),
          py::arg("sparse_inference") = false)
      .def(
          "rank",
          [](const RetrieverPtr& self, std::vector<std::string> queries,
             const Candidates& candidates, uint32_t topK, bool sparseInference) {
            const ReadingCall running(self.get(), "MachRetriever.rank");
            return self->rank(textColumns(*self, std::move(queries)), candidates, topK,
                              sparseInference);
          },
          py::arg("queries"), py::arg("candidates"), py::arg("top_k"),
          py::arg("sparse_inference") = false);
}

void defineIntroductionAndFeedback(py::class_<MachRetriever, RetrieverPtr>& cls) {
  cls.def(
         "introduce",
         [](const RetrieverPtr& self, const data::ColumnMapIteratorPtr& data,
            const std::vector<std::string>& strongCols, const std::vector<std::string>& weakCols,
            bool textAugmentation, std::optional<uint32_t> nBucketsToSample,
            uint32_t nRandomHashes, bool loadBalancing, bool sortRandomHashes) {
           // Held for the whole loop, so no other call changes the retriever between batches. The
           // guard also ends the call if next() or a batch throws.
           const ChangingCall running(self.get(), "MachRetriever.introduce");
           requireIterator(data);
           // Invoked after each batch. When a signal handler has raised, the check raises that
           // exception (interrupt.hpp) and leaves the loop.
           kesh::python::CtrlCCheck interrupted;
           // From the iterator's current position to its end; batches before
           // a failing one stay introduced.
           while (auto batch = data->next()) {
             // The column lists and sampling settings are passed unchanged for every batch;
             // n_buckets_to_sample given as None arrives as nullopt.
             self->introduce(*batch, strongCols, weakCols, textAugmentation, nBucketsToSample,
                             nRandomHashes, loadBalancing, sortRandomHashes);
             interrupted();
           }
         },
         py::arg("data"), py::arg("strong_cols"), py::arg("weak_cols"),
         py::arg("text_augmentation") = true, py::arg("n_buckets_to_sample") = py::none(),
         py::arg("n_random_hashes") = 0, py::arg("load_balancing") = true,
         py::arg("sort_random_hashes") = false,
         changingCallDoc(
         "Introduces the documents of `data` (read from its current position to its end) "
         "without training: each new id takes buckets the model scores well for its text.\n\n"
         "How the buckets of a document are chosen:\n"
         "1. Text: the document's whole text alone: with text_augmentation, the strong "
         "columns then the weak columns joined by a blank; without it, the weak then the "
         "strong columns joined without a separator. The cold-start phrases of the document "
         "are not scored: pieces of a document favour the buckets every piece lights a "
         "little, shared by many ids, over those its whole text, which its own query "
         "repeats, lights most.\n"
         "2. The model scores the text; its scores are divided by its best score.\n"
         "3. The text votes for its n_buckets_to_sample best buckets (n_hashes when None), "
         "with or without load_balancing; buckets rank by votes, then by score. With "
         "load_balancing the text also names its next-best buckets without a vote, and "
         "buckets rank by score.\n"
         "4. Without load_balancing, the best c buckets by rank (c = n_buckets_to_sample, "
         "n_hashes when None) are ordered again when c is above n_hashes, the emptier first "
         "(equal loads by rank), and the first n_hashes - n_random_hashes (n_hashes with "
         "sort_random_hashes) are taken. With load_balancing the id chooses from its c best "
         "buckets other than the generic ones (c = n_buckets_to_sample, 4 x n_hashes when "
         "None) and the best-ranked generic one, so it holds at most one generic bucket "
         "(more only where fewer than n_hashes other buckets are tallied). The generic "
         "buckets are the 4 x n_hashes buckets (at most all but n_hashes of them) the model "
         "scores best, on average, for texts of made-up words: it lights them for any text, "
         "and ids holding several would match every query. The id takes the set of n_hashes "
         "of those buckets with the highest summed score that no id already introduced or "
         "trained holds exactly, trying the sets in that order (at most 256); when every set "
         "tried is held, the best one.\n"
         "5. n_random_hashes random buckets complete the n_hashes (with load_balancing, redrawn "
         "while they hold the mean number of ids per bucket, at most 64 x the bucket count "
         "draws for the id in all); with sort_random_hashes they join the tally of step 3 "
         "instead: one vote and score 0 without load_balancing, and with it the weight of a "
         "text's best bucket with one vote (1), so they displace buckets the id's text "
         "scores lower.\n"
         "6. Where training froze the output layer's hash tables (after "
         "MachConfig.freeze_hash_tables_epoch epochs, 1 by default), the id's buckets enter "
         "them under the hash codes of its text (of the text's windows for a text of more "
         "than 40 words), so that search with sparse_inference finds the new document by its "
         "own text; the weights do not change. Unlike a training pass, this keeps what the "
         "tables hold where it can: a bucket goes into every free slot under those hash "
         "codes, and only one that the text's sparse search would still miss takes the place "
         "of an entry in one in eight of the buckets that search reads, at least two, among "
         "those that are full (never one of the id's own buckets). So a text or window "
         "displaces a few entries per bucket of its id, only among those its search reads, "
         "where a training pass displaces one in every table whose bucket is full. This costs "
         "one sparse pass of the model per text and window.\n"
         "A batch is worked through a few hundred documents and scored texts at a time, so "
         "its size does not set the memory taken, and the buckets do not depend on how `data` "
         "cuts the documents into maps: one map or many give the same buckets.\n"
         "A document whose strong and weak columns hold no character but white space by "
         "Unicode's White_Space property (the ASCII space, tab, newline, carriage return, "
         "vertical tab and form feed; U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, "
         "U+2029, U+202F, U+205F and U+3000; empty cells included) has nothing to be found "
         "by: whatever tokens a tokeniser makes of it are blanks, and a query of white space "
         "gets no answer. Such a document is refused with ValueError (\"Document <id> has no "
         "text to be found by: ...\"), like a repeated or known id, before any id of its map "
         "enters the index (the maps `data` gave before it stay introduced, as they do when a "
         "later map repeats an id). Zero-width characters (U+200B, U+FEFF), the ASCII "
         "separators U+001C to U+001F and bytes that are not valid UTF-8 are text.\n"
         "A long text costs a bounded number of scored rows: a whole text of more than 40 "
         "words is scored whole and in at most 16 windows of at most 20 words.\n"
         "Ctrl-C (a signal whose handler raises) is checked before every model pass (those "
         "of step 6 included), once more before a map is kept, and after every map of "
         "`data`, and ends the call with what the handler raised: the map being introduced "
         "then adds no id (the ids placed from it leave the index again, and the hash tables "
         "of step 6 hold again what they held before it, as when the map fails part way), "
         "and the maps finished before it stay introduced. Putting the tables back keeps a "
         "copy of each table bucket the map changed (its counter, slots and index, in arrays "
         "that grow by doubling: while an array doubles, its old and new copies both alive, at "
         "most 3.8 times, and once kept 2.9 times what the bucket takes in the tables at 4 "
         "slots a bucket) and one bit per table bucket.\n"
         "No other call changes this retriever while this one runs (see the end of this "
         "text), but where this call runs Python code (`data`'s next, signal handlers) a "
         "model that shares its index (a QuorumVectorModel given it by set_index) may take "
         "one of its ids out. Such an id ends up absent, as one erased just after the call "
         "would: the call raises nothing for it and introduces the rest, the id's texts and "
         "windows not yet in the hash tables stay out of them, and taking a map's ids out "
         "again after a failure leaves it out.\n\n"
         "Args:\n"
         "    data: ColumnMapIterator of batches holding the id column (one unsigned integer "
         "per row: cast a CSV file's with data.transformations.ToTokens in a "
         "data.TransformedIterator) and the text columns.\n"
         "    strong_cols, weak_cols: lists of column names joined into the text.\n"
         "    text_augmentation (bool, default True): how the columns are joined into the "
         "text (step 1).\n"
         "    n_buckets_to_sample (int or None, default None): c of step 4, from n_hashes to "
         "the bucket count.\n"
         "    n_random_hashes (int, default 0): buckets drawn at random, at most n_hashes.\n"
         "    load_balancing (bool, default True): see steps 3 to 5; costs one more forward "
         "pass over 16 made-up texts (what scoring 16 documents costs) once per "
         "state of the model: the generic buckets are kept, not saved, until training, cold "
         "start, upvote or associate changes the model's parameters.\n"
         "    sort_random_hashes (bool, default False): random buckets compete with the model's "
         "(step 5).").c_str())
      .def(
          "erase",
          [](const RetrieverPtr& self, const std::vector<uint32_t>& ids) {
            const ChangingCall running(self.get(), "MachRetriever.erase");
            // Guarded as a changing call, like every other method that alters the retriever.
            self->erase(ids);
          },
          py::arg("ids"), changingCallDoc(docs::kMachErase).c_str())
      .def(
          "clear",
          [](const RetrieverPtr& self) {
            const ChangingCall running(self.get(), "MachRetriever.clear");
            self->clear();
          },
          changingCallDoc(docs::kMachClear).c_str())
      .def(
          "upvote",
          [](const RetrieverPtr& self, const ColumnMapPtr& upvotes, uint32_t nUpvoteSamples,
             uint32_t nBalancingSamples, float learningRate, uint32_t epochs, uint64_t batchSize) {
            const ChangingCall running(self.get(), "MachRetriever.upvote");
            // The upvote map is copied after the guard, so None raises ValueError inside it. Both
            // forms share the defaults 16, 50, kDefaultLearningRate, 3 epochs and batch 200.
            self->upvote(copyOf(upvotes), nUpvoteSamples, nBalancingSamples, learningRate, epochs,
                         batchSize);
          },
          py::arg("upvotes"), py::arg("n_upvote_samples") = 16,
          py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = kDefaultLearningRate,
          py::arg("epochs") = 3, py::arg("batch_size") = 200,
          changingCallDoc(docs::kMachUpvote).c_str())
      .def(
          "upvote",
          [](const RetrieverPtr& self, std::vector<std::string> queries, std::vector<uint32_t> ids,
             uint32_t nUpvoteSamples, uint32_t nBalancingSamples, float learningRate,
             uint32_t epochs, uint64_t batchSize) {
            const ChangingCall running(self.get(), "MachRetriever.upvote");
            // Row i pairs queries[i] with ids[i]: the text goes under the retriever's text column
            // and the id under its id column, declared with kIdDim like the CSV cast's.
            data::ColumnMap upvotes(
                {{self->textColumn(), data::ValueColumn<std::string>::make(std::move(queries))},
                 {self->idColumn(), data::ValueColumn<uint32_t>::make(std::move(ids), kIdDim)}});
            self->upvote(upvotes, nUpvoteSamples, nBalancingSamples, learningRate, epochs,
                         batchSize);
          },
          py::arg("queries"), py::arg("ids"), py::arg("n_upvote_samples") = 16,
          py::arg("n_balancing_samples") = 50, py::arg("learning_rate") = kDefaultLearningRate,
          py::arg("epochs") = 3, py::arg("batch_size") = 200)
      .def(
          "associate",
          [](const RetrieverPtr& self, const ColumnMapPtr& sources, const ColumnMapPtr& targets,
             uint32_t nBuckets, uint32_t nAssociationSamples, uint32_t nBalancingSamples,
             float learningRate, uint32_t epochs, bool forceNonEmpty, uint64_t batchSize) {
            const ChangingCall running(self.get(), "MachRetriever.associate");
            // Both maps are copied before the native call, and a None for either raises the same
            // ValueError.
            self->associate(copyOf(sources), copyOf(targets), nBuckets, nAssociationSamples,
                            nBalancingSamples, learningRate, epochs, forceNonEmpty, batchSize);
          },
          py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
          py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = kDefaultLearningRate, py::arg("epochs") = 3,
          py::arg("force_non_empty") = true, py::arg("batch_size") = 200,
          changingCallDoc(docs::kMachAssociate).c_str())
      .def(
          "associate",
          [](const RetrieverPtr& self, std::vector<std::string> sources,
             std::vector<std::string> targets, uint32_t nBuckets, uint32_t nAssociationSamples,
             uint32_t nBalancingSamples, float learningRate, uint32_t epochs, bool forceNonEmpty,
             uint64_t batchSize) {
            const ChangingCall running(self.get(), "MachRetriever.associate");
            // Each list becomes a map holding only the text column, the same shape the string
            // forms of search and rank build.
            self->associate(textColumns(*self, std::move(sources)),
                            textColumns(*self, std::move(targets)), nBuckets, nAssociationSamples,
                            nBalancingSamples, learningRate, epochs, forceNonEmpty, batchSize);
          },
          py::arg("sources"), py::arg("targets"), py::arg("n_buckets"),
          py::arg("n_association_samples") = 16, py::arg("n_balancing_samples") = 50,
          py::arg("learning_rate") = kDefaultLearningRate, py::arg("epochs") = 3,
          py::arg("force_non_empty") = true, py::arg("batch_size") = 200);
}

void defineMachRetriever(py::module_& kesh) {
  // A shared_ptr holder, so load, MachConfig.build and the ensemble calls pass retrievers as the
  // same shared pointers that Python's objects hold.
  py::class_<MachRetriever, RetrieverPtr> cls(kesh, "MachRetriever", docs::kMachRetriever);
  // Read on each access with no call guard taken; there is no setter.
  cls.def_property_readonly(
      "index", [](const RetrieverPtr& self) { return self->index(); }, docs::kMachIndex);
  defineTraining(cls);
  defineQueries(cls);
  defineIntroductionAndFeedback(cls);
  cls.def(
         "save",
         [](const RetrieverPtr& self, const std::string& filename, bool withOptimizer) {
           // Saving takes a ReadingCall like the queries; with_optimizer is passed through as
           // given.
           const ReadingCall running(self.get(), "MachRetriever.save");
           self->save(filename, withOptimizer);
         },
         py::arg("filename"), py::arg("with_optimizer") = false, docs::kMachSave)
      .def_static("load", &MachRetriever::load, py::arg("filename"), docs::kMachLoad)
      .def_static(
          "ensemble_search",
          [](const std::vector<RetrieverPtr>& retrievers, const std::vector<std::string>& queries,
             uint32_t topK) {
            // objectsOf gives the guard every retriever in the list, so the reading call covers
            // all of them, not only one.
            const ReadingCall running(objectsOf(retrievers), "MachRetriever.ensemble_search");
            return MachRetriever::ensembleSearch(retrievers, queries, topK);
          },
          py::arg("retrievers"), py::arg("queries"), py::arg("top_k"),
          docs::kMachEnsembleSearch)
      .def_static(
          "ensemble_rank",
          [](const std::vector<RetrieverPtr>& retrievers, const std::vector<std::string>& queries,
             const Candidates& candidates, uint32_t topK) {
            // The same guard over the whole list as ensemble_search.
            const ReadingCall running(objectsOf(retrievers), "MachRetriever.ensemble_rank");
            return MachRetriever::ensembleRank(retrievers, queries, candidates, topK);
          },
          py::arg("retrievers"), py::arg("queries"), py::arg("candidates"), py::arg("top_k"),
          docs::kMachEnsembleRank);
}

}  // namespace

void createMachBindings(py::module_& kesh) {
  // The retriever first: MachConfig.build's signature names it.
  defineMachRetriever(kesh);
  defineMachConfig(kesh);
}

}  // namespace velmora::python
