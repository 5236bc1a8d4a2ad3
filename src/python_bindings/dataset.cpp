// The Python faces of the block-featurisation layer: the submodules
// `dataset_internal`, `dataset` and `dataset.blocks`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"
#include "dataset/featurizer.hpp"
#include "dataset/in_memory_dataset.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "module/seeding.hpp"
#include "dataset/cold_start/cold_start_data_source.hpp"
#include "python_bindings/dataset_bindings.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::dataset {

// Trampoline so that Python classes can subclass DataSource. Every virtual
// acquires the GIL and forwards to the identically named Python method.
class PyDataSource : public DataSource {
 public:
  // A result of the wrong kind raises the documented cast error.
  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) override {
    using Lines = std::optional<std::vector<std::string>>;
    // The macro looks up a Python method named next_batch on the instance and returns its result
    // converted to the optional list; if the subclass defines no such method, pybind11 raises
    // instead of calling the pure virtual base. A Python None converts to an empty optional, which
    // callers read as the end of the source.
    return python::withDocumentedCastError([&]() -> Lines {
      PYBIND11_OVERRIDE_PURE_NAME(Lines, DataSource, "next_batch", nextBatch, targetBatchSize);
    });
  }
  // This forwards to next_line in the same way as nextBatch, wrapped so that a wrong result type
  // reports the documented cast error; a None from Python becomes an empty optional.
  std::optional<std::string> nextLine() override {
    return python::withDocumentedCastError([&]() -> std::optional<std::string> {
      PYBIND11_OVERRIDE_PURE_NAME(std::optional<std::string>, DataSource, "next_line", nextLine);
    });
  }
  // The result must be a Python str; the name appears in log lines and messages, so a wrong type
  // surfaces as the documented cast error rather than a bare conversion failure.
  std::string resourceName() const override {
    return python::withDocumentedCastError([&]() -> std::string {
      PYBIND11_OVERRIDE_PURE_NAME(std::string, DataSource, "resource_name", resourceName);
    });
  }
  // restart returns nothing, so there is no result to convert, and it is forwarded without the
  // cast-error wrapper; a missing Python restart still raises through the macro.
  void restart() override {
    PYBIND11_OVERRIDE_PURE_NAME(void, DataSource, "restart", restart);
  }
};

namespace python {

using velmora::python::withHeldSelf;

namespace {

// Only MachIndex is registered here, in the dataset submodule. The Python method names are not
// always the C++ names: output_range reads numBuckets.
void defineMachIndex(py::module_& dataset) {
  using mach::MachIndex;
  // Instances are held by shared pointer, so the save lambda and the accessors receive the same
  // owning handle that Python keeps.
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(
      dataset, "MachIndex",
      "The MACH bookkeeping: every entity (a class or document id) owns num_hashes of "
      "output_range buckets; a model predicts buckets and the index turns them back "
      "into entities.")
      .def("num_entities", withHeldSelf(&MachIndex::numEntities),
           "Returns the number of entities the index holds.")
      .def("num_hashes", withHeldSelf(&MachIndex::numHashes),
           "Returns the number of buckets each entity owns.")
      .def("output_range", withHeldSelf(&MachIndex::numBuckets),
           "Returns the number of buckets (the output dimension of the model).")
      .def(
          "save",
          [](const std::shared_ptr<MachIndex>& index, const std::string& filename) {
            // No call guard is given, so the GIL stays held while the file is written.
            index->save(filename);
          },
          py::arg("filename"),
          "Writes the index to a file.\n\nParameters\n----------\nfilename : str\n"
          "    Path of the file to write.")
      // The file name is passed by position only.
      .def_static(
          "load", [](const std::string& filename) { return MachIndex::load(filename); },
          "Reads an index written by save.\n\nParameters\n----------\nfilename : str\n"
          "    Path of the file to read (positional only).\n\nReturns\n-------\n"
          "MachIndex");
}

// The base TextTokenizer goes into the internal submodule before any derived class, because
// pybind11 needs a base type registered before a class that names it. The concrete tokenizers and
// the encoders go into dataset.
void defineTokenizersAndEncoders(py::module_& internal, py::module_& dataset) {
  // No constructor is bound, so Python cannot build a bare TextTokenizer; it exists as the common
  // parameter type for the derived tokenizers.
  py::class_<TextTokenizer, std::shared_ptr<TextTokenizer>>(
      internal, "TextTokenizer",
      "Base class of the text tokenizers that text blocks use: turns a string into "
      "token ids.");

  // The docstring warns that k = 0 passes construction and is rejected only later, at tokenize
  // time, so a bad k does not fail here.
  py::class_<CharKGramTokenizer, TextTokenizer, std::shared_ptr<CharKGramTokenizer>>(
      dataset, "CharKGramTokenizer", "Tokenizes text into hashed character k-grams.")
      .def(py::init<uint32_t>(), py::arg("k"),
           "Creates the tokenizer.\n\nParameters\n----------\nk : int\n"
           "    Characters per gram, at least 1 (0 is accepted here but refused when "
           "tokenizing).");
  // The delimiter is a C++ char, so pybind11 accepts a one-character string here and refuses a
  // longer one at conversion.
  py::class_<NaiveSplitTokenizer, TextTokenizer, std::shared_ptr<NaiveSplitTokenizer>>(
      dataset, "NaiveSplitTokenizer",
      "Tokenizes text into hashed pieces between delimiter characters (empty pieces "
      "dropped).")
      .def(py::init<char>(), py::arg("delimiter"),
           "Creates the tokenizer.\n\nParameters\n----------\ndelimiter : str\n"
           "    A single character that separates tokens.");
  // Takes no arguments, so every instance splits text by the same rule.
  py::class_<WordPunctTokenizer, TextTokenizer, std::shared_ptr<WordPunctTokenizer>>(
      dataset, "WordPunctTokenizer",
      "Tokenizes text into hashed words and single punctuation marks.")
      .def(py::init<>(), "Creates the tokenizer; it takes no arguments.");
  // lower_case defaults to True. tokenize and decode release the GIL, while size, unk_id, mask_id
  // and id keep it.
  py::class_<WordpieceTokenizer, TextTokenizer, std::shared_ptr<WordpieceTokenizer>>(
      dataset, "WordpieceTokenizer",
      "Splits text into the word pieces of a vocabulary file and returns their ids.")
      .def(py::init<const std::string&, bool>(), py::arg("vocab_file_path"),
           py::arg("lower_case") = true,
           "Reads the vocabulary.\n\nParameters\n----------\nvocab_file_path : str\n"
           "    Text file with one word piece per line; a piece's id is its line number.\n"
           "lower_case : bool, default True\n    Lower-case text before splitting it.")
      .def("size", withHeldSelf(&WordpieceTokenizer::size),
           "Returns the number of distinct word pieces in the vocabulary.")
      .def("unk_id", withHeldSelf(&WordpieceTokenizer::unkId),
           "Returns the id of [UNK].\n\nRaises\n------\nIndexError\n"
           "    When the vocabulary lacks it.")
      .def("mask_id", withHeldSelf(&WordpieceTokenizer::maskId),
           "Returns the id of [MASK].\n\nRaises\n------\nIndexError\n"
           "    When the vocabulary lacks it.")
      // Tokenising touches no Python object, so other threads run meanwhile.
      .def("tokenize", withHeldSelf(&WordpieceTokenizer::tokenize), py::arg("sequence"),
           py::call_guard<py::gil_scoped_release>(),
           "Splits text into word pieces.\n\nParameters\n----------\nsequence : str\n"
           "    The text.\n\nReturns\n-------\nlist of int\n"
           "    The vocabulary ids of the pieces.\n\nRaises\n------\nValueError\n"
           "    When a piece is unknown and the vocabulary has no [UNK].")
      .def("decode", withHeldSelf(&WordpieceTokenizer::decode), py::arg("piece_ids"),
           py::call_guard<py::gil_scoped_release>(),
           "Joins word pieces back into text.\n\nParameters\n----------\n"
           "piece_ids : list of int\n    Vocabulary ids.\n\nReturns\n-------\nstr\n\n"
           "Raises\n------\nValueError\n    For an id outside the vocabulary.")
      .def("id", withHeldSelf(&WordpieceTokenizer::id), py::arg("token"),
           "Returns the id of one token as written, or the [UNK] id when it is not in the "
           "vocabulary.\n\nParameters\n----------\ntoken : str\n    The token.\n\n"
           "Returns\n-------\nint");

  // Like TextTokenizer, the encoder base has no constructor and serves only as a type that the
  // derived encoders share, but it lives in dataset rather than internal.
  py::class_<TextEncoder, std::shared_ptr<TextEncoder>>(
      dataset, "TextEncoder", "Base class of the encoders that turn token ids into features.");
  // By the docstring, with n = 2 and three tokens the output is the three tokens followed by two
  // window hashes, one for each adjacent pair; with n = 1 only the tokens remain.
  py::class_<NGramEncoder, TextEncoder, std::shared_ptr<NGramEncoder>>(dataset, "NGramEncoder",
      "Encodes the tokens followed by the hash of every window of n tokens.")
      .def(py::init<uint32_t>(), py::arg("n"),
           "Creates the encoder.\n\nParameters\n----------\nn : int\n"
           "    Window length; 1 keeps the tokens only.");
  // Takes no arguments; pairs of a token with itself are included, per the docstring.
  py::class_<PairGramEncoder, TextEncoder, std::shared_ptr<PairGramEncoder>>(dataset,
                                                                             "PairGramEncoder",
      "Encodes every pair of tokens, pairs of a token with itself included.")
      .def(py::init<>(), "Creates the encoder; it takes no arguments.");
}

// Both seeds are read from the global seeding state once, when this function runs during module
// creation.
void defineLoader(py::module_& dataset) {
  // Defaults drawn once, now: a later set_seed does not change them.
  const uint32_t shuffleConfigSeed = seeding::drawSeed();
  // A separate draw, so the default ShuffleConfig seed and the loader's default-config seed come
  // from two calls and need not be equal.
  const uint32_t loaderSeed = seeding::drawSeed();

  // Held by shared pointer like every class here, so that the loader's
  // constructor refuses a configuration that was never initialised.
  using ShuffleConfigPtr = std::shared_ptr<DatasetShuffleConfig>;
  // Held by shared pointer so that a Python ShuffleConfig can be passed straight to the loader
  // factory below.
  py::class_<DatasetShuffleConfig, ShuffleConfigPtr>(
      dataset, "ShuffleConfig", "How a DatasetLoader shuffles: the size of its shuffle buffer and its seed.")
      .def(py::init([](uint64_t minVecsInBuffer, uint32_t seed) {
             // The aggregate is filled in field order, buffer size first and seed second, matching
             // the argument order of the factory.
             return std::make_shared<DatasetShuffleConfig>(
                 DatasetShuffleConfig{minVecsInBuffer, seed});
           }),
           py::arg("min_vecs_in_buffer") = 64000, py::arg("seed") = shuffleConfigSeed,
           "Creates the configuration.\n\nParameters\n----------\n"
           "min_vecs_in_buffer : int, default 64000\n"
           "    Samples kept in the shuffle buffer before any is handed out.\n"
           "seed : int, optional\n"
           "    Seed of the shuffle; the default is drawn once at import from the global "
           "seed.");

  // The factory releases the GIL before taking a DataSourceLock. Since locals are destroyed in
  // reverse order, the lock is dropped before the GIL is taken back.
  py::class_<DatasetLoader, std::shared_ptr<DatasetLoader>>(
      dataset, "DatasetLoader",
      "Reads lines from a data source, featurizes them and returns them in batches.")
      .def(py::init([](DataSourcePtr dataSource, FeaturizerPtr featurizer, bool shuffle,
                       const ShuffleConfigPtr& shuffleConfig) {
             // Reads the header from the source, as a load does.
             py::gil_scoped_release release;
             // Held for the whole construction, during which the loader reads the header line from
             // the source.
             DataSourceLock lock;
             // shuffle_config is declared none(false), so None is refused before this point. Its
             // default object is built once, at registration, and is the same object for every
             // call that omits it.
             return std::make_shared<DatasetLoader>(std::move(dataSource), std::move(featurizer),
                                                    shuffle, *shuffleConfig,
                                                    DatasetLoader::kDefaultFeaturizationBatchSize);
           }),
           py::arg("data_source"), py::arg("featurizer"), py::arg("shuffle"),
           py::arg("shuffle_config").none(false) =
               std::make_shared<DatasetShuffleConfig>(DatasetShuffleConfig{64000, loaderSeed}),
           // A data source written in Python must outlive the loader that
           // calls back into it.
           py::keep_alive<1, 2>(),
           "Creates the loader; reads the header line from the source.\n\nParameters\n"
           "----------\ndata_source : DataSource\n    Where the lines come from.\n"
           "featurizer : Featurizer\n"
           "    Turns lines into vectors, e.g. a TabularFeaturizer.\nshuffle : bool\n"
           "    Shuffle samples through a buffer.\n"
           "shuffle_config : ShuffleConfig, optional\n"
           "    Buffer size and seed; default 64000 samples with a seed drawn once at "
           "import.")
      .def("get_input_dim",
           [](const std::shared_ptr<DatasetLoader>& loader) {
             // at(0) throws std::out_of_range when the featurizer reports no dimensions, which
             // pybind11 turns into an IndexError.
             return loader->featurizer()->getDimensions().at(0);
           },
           "Returns the dimension of the input vectors the featurizer makes.")
      .def("get_label_dim",
           [](const std::shared_ptr<DatasetLoader>& loader) {
             // at(1) needs at least two dimensions; a featurizer with a single output raises
             // IndexError here.
             return loader->featurizer()->getDimensions().at(1);
           },
           "Returns the dimension of the label vectors the featurizer makes.")
      .def("load_all", withHeldSelf(&DatasetLoader::loadAll), py::arg("batch_size"),
           py::arg("verbose") = true, WithoutGilOnDataSources(),
           "Loads everything left in the source.\n\nParameters\n----------\n"
           "batch_size : int\n    Samples per batch.\nverbose : bool, default True\n"
           "    Log progress.\n\nReturns\n-------\nlist of KeshDataset\n"
           "    One dataset per featurizer output (e.g. inputs, labels).\n\nRaises\n"
           "------\nValueError\n    When nothing is left.")
      .def("load_some", withHeldSelf(&DatasetLoader::loadSome), py::arg("batch_size"),
           py::arg("num_batches"), py::arg("verbose") = true, WithoutGilOnDataSources(),
           "Loads up to num_batches batches.\n\nParameters\n----------\n"
           "batch_size : int\n    Samples per batch, at least 1.\nnum_batches : int\n"
           "    Most batches to load, at least 1.\nverbose : bool, default True\n"
           "    Log progress.\n\nReturns\n-------\nlist of KeshDataset or None\n"
           "    None when the source is exhausted.\n\nRaises\n------\nValueError\n"
           "    For a batch_size or num_batches of 0.")
      .def("restart", withHeldSelf(&DatasetLoader::restart), WithoutGilOnDataSources(),
           "Rewinds the source to just after its header; samples still buffered stay.");
}

// The abstract base is registered with its trampoline so that Python subclasses can override the
// virtuals. The native sources are registered after it because they name it as their base.
void defineDataSources(py::module_& dataset) {
  // PyDataSource is the alias type, so py::init<> constructs the trampoline. Binding the methods
  // on DataSource lets Python call a native source's C++ overrides through the same names.
  py::class_<DataSource, PyDataSource, std::shared_ptr<DataSource>>(
      dataset, "DataSource",
      "A source of text lines (the first is the header). Derive from it in Python and "
      "define next_batch, next_line, resource_name and restart to feed a loader or "
      "model from anywhere.")
      .def(py::init<>(), "Initialises the base class; call it from a subclass's __init__.")
      .def("next_batch", withHeldSelf(&DataSource::nextBatch), WithoutGilOnDataSources(),
           "Returns the next lines.\n\nParameters\n----------\ntarget_batch_size : int\n"
           "    Most lines to return.\n\nReturns\n-------\nlist of str or None\n"
           "    None when no line is left.")
      .def("next_line", withHeldSelf(&DataSource::nextLine), WithoutGilOnDataSources(),
           "Returns the next line.\n\nReturns\n-------\nstr or None\n    None at the end.")
      .def("resource_name", withHeldSelf(&DataSource::resourceName), WithoutGilOnDataSources(),
           "Returns the name of the source used in log lines and messages.")
      .def("restart", withHeldSelf(&DataSource::restart), WithoutGilOnDataSources(),
           "Rewinds the source to its first line.");

  // Made only by native cold-start preparation; no Python constructor.
  py::class_<cold_start::ColdStartDataSource, DataSource,
             std::shared_ptr<cold_start::ColdStartDataSource>>(
      dataset, "ColdStartDataSource",
      "The lines cold-start training makes from a catalogue; made by the library only, "
      "it has no constructor.");

  // Takes only a path; the docstring treats the first line, such as a CSV header, as the header.
  py::class_<FileDataSource, DataSource, std::shared_ptr<FileDataSource>>(dataset,
                                                                          "FileDataSource",
      "Reads the lines of a local text file (e.g. a CSV file with a header).")
      .def(py::init<const std::string&>(), py::arg("filename"),
           "Opens the file.\n\nParameters\n----------\nfilename : str\n"
           "    Path of the file.");

  // Weights are relative. For example, probabilities [1.0, 3.0] draw from the first source one
  // time in four and from the second three times in four. The default seed is the fixed 42, not a
  // draw from the global seed as in the loader.
  py::class_<UnifiedDataSource, DataSource, std::shared_ptr<UnifiedDataSource>>(
      dataset, "UnifiedDataSource",
      "A random mixture of sources: each line comes from a source drawn with the given "
      "relative weights. A source that runs out is restarted, except the stop source, "
      "whose end ends the mixture.")
      .def(py::init<std::vector<DataSourcePtr>, const std::vector<double>&, uint32_t, uint32_t>(),
           py::arg("data_sources"), py::arg("probabilities"), py::arg("stop_data_source_id"),
           py::arg("seed") = 42,
           // Keeps the list, and so the sources written in Python, alive.
           py::keep_alive<1, 2>(),
           "Creates the mixture.\n\nParameters\n----------\n"
           "data_sources : list of DataSource\n    The sources.\n"
           "probabilities : list of float\n"
           "    Relative weight of each source, one per source.\n"
           "stop_data_source_id : int\n"
           "    Index of the source whose end ends the mixture.\nseed : int, default 42\n"
           "    Seed of the draws.");
}

// Registered before the loader, whose load methods return lists of these datasets.
void defineDatasets(py::module_& dataset) {
  // The C++ InMemoryDataset is exposed under the Python name KeshDataset; len() counts batches,
  // not samples.
  py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>(
      dataset, "KeshDataset", "Batches of vectors held in memory; len() is the number of batches.")
      .def("__len__", withHeldSelf(&InMemoryDataset::numBatches), "Returns the number of batches.")
      .def("save", withHeldSelf(&InMemoryDataset::save), py::arg("filename"),
           "Writes the dataset to a file.\n\nParameters\n----------\nfilename : str\n"
           "    Path of the file to write.")
      .def_static("load", &InMemoryDataset::load, py::arg("filename"),
                  "Reads a dataset written by save.\n\nParameters\n----------\nfilename : str\n"
                  "    Path of the file to read.\n\nReturns\n-------\nKeshDataset");
}

}  // namespace

// internal and dataset are both children of the given module, while blocks is a child of dataset,
// so it is reached as dataset.blocks.
void createDatasetSubmodule(py::module_& module) {
  // Holds base classes that are not meant to be constructed from Python, such as TextTokenizer.
  auto internal = module.def_submodule("dataset_internal");
  auto dataset = module.def_submodule("dataset");
  // Created before any registration so that defineBlocks can put block classes into it.
  auto blocks = dataset.def_submodule("blocks");

  // Each class before any class, default or signature that uses it.
  defineVectors(dataset);
  // MachIndex is registered second, after the vector types.
  defineMachIndex(dataset);
  // Tokenizers and encoders come before defineBlocks, which receives both the internal and blocks
  // submodules.
  defineTokenizersAndEncoders(internal, dataset);
  defineBlocks(internal, blocks);
  // KeshDataset is registered before the loader that returns it.
  defineDatasets(dataset);
  defineLoader(dataset);
  defineDataSources(dataset);
  // The free functions follow all the class registrations; defineDatasetFunctions also receives
  // the internal submodule.
  defineVectorFunctions(dataset);
  defineDatasetFunctions(dataset, internal);
  // Rankers are registered last, in the dataset submodule.
  defineRankers(dataset);
}

}  // namespace python
}  // namespace velmora::dataset
