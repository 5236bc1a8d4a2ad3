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

// Lets a Python class derive from DataSource: each native call takes the
// interpreter lock and calls the Python method of the same name.
class PyDataSource : public DataSource {
 public:
  // A result of the wrong kind raises the documented cast error.
  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) override {
    using Lines = std::optional<std::vector<std::string>>;
    return python::withDocumentedCastError([&]() -> Lines {
      PYBIND11_OVERRIDE_PURE_NAME(Lines, DataSource, "next_batch", nextBatch, targetBatchSize);
    });
  }
  std::optional<std::string> nextLine() override {
    return python::withDocumentedCastError([&]() -> std::optional<std::string> {
      PYBIND11_OVERRIDE_PURE_NAME(std::optional<std::string>, DataSource, "next_line", nextLine);
    });
  }
  std::string resourceName() const override {
    return python::withDocumentedCastError([&]() -> std::string {
      PYBIND11_OVERRIDE_PURE_NAME(std::string, DataSource, "resource_name", resourceName);
    });
  }
  void restart() override {
    PYBIND11_OVERRIDE_PURE_NAME(void, DataSource, "restart", restart);
  }
};

namespace python {

using velmora::python::withHeldSelf;

namespace {

void defineMachIndex(py::module_& dataset) {
  using mach::MachIndex;
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(dataset, "MachIndex")
      .def("num_entities", withHeldSelf(&MachIndex::numEntities))
      .def("num_hashes", withHeldSelf(&MachIndex::numHashes))
      .def("output_range", withHeldSelf(&MachIndex::numBuckets))
      .def(
          "save",
          [](const std::shared_ptr<MachIndex>& index, const std::string& filename) {
            index->save(filename);
          },
          py::arg("filename"))
      // The file name is passed by position only.
      .def_static("load", [](const std::string& filename) { return MachIndex::load(filename); });
}

void defineTokenizersAndEncoders(py::module_& internal, py::module_& dataset) {
  py::class_<TextTokenizer, std::shared_ptr<TextTokenizer>>(internal, "TextTokenizer");

  py::class_<CharKGramTokenizer, TextTokenizer, std::shared_ptr<CharKGramTokenizer>>(
      dataset, "CharKGramTokenizer")
      .def(py::init<uint32_t>(), py::arg("k"));
  py::class_<NaiveSplitTokenizer, TextTokenizer, std::shared_ptr<NaiveSplitTokenizer>>(
      dataset, "NaiveSplitTokenizer")
      .def(py::init<char>(), py::arg("delimiter"));
  py::class_<WordPunctTokenizer, TextTokenizer, std::shared_ptr<WordPunctTokenizer>>(
      dataset, "WordPunctTokenizer")
      .def(py::init<>());
  py::class_<WordpieceTokenizer, TextTokenizer, std::shared_ptr<WordpieceTokenizer>>(
      dataset, "WordpieceTokenizer")
      .def(py::init<const std::string&, bool>(), py::arg("vocab_file_path"),
           py::arg("lower_case") = true)
      .def("size", withHeldSelf(&WordpieceTokenizer::size))
      .def("unk_id", withHeldSelf(&WordpieceTokenizer::unkId))
      .def("mask_id", withHeldSelf(&WordpieceTokenizer::maskId))
      // Tokenising touches no Python object, so other threads run meanwhile.
      .def("tokenize", withHeldSelf(&WordpieceTokenizer::tokenize), py::arg("sequence"),
           py::call_guard<py::gil_scoped_release>())
      .def("decode", withHeldSelf(&WordpieceTokenizer::decode), py::arg("piece_ids"),
           py::call_guard<py::gil_scoped_release>())
      .def("id", withHeldSelf(&WordpieceTokenizer::id), py::arg("token"));

  py::class_<TextEncoder, std::shared_ptr<TextEncoder>>(dataset, "TextEncoder");
  py::class_<NGramEncoder, TextEncoder, std::shared_ptr<NGramEncoder>>(dataset, "NGramEncoder")
      .def(py::init<uint32_t>(), py::arg("n"));
  py::class_<PairGramEncoder, TextEncoder, std::shared_ptr<PairGramEncoder>>(dataset,
                                                                             "PairGramEncoder")
      .def(py::init<>());
}

void defineLoader(py::module_& dataset) {
  // Defaults drawn once, now: a later set_seed does not change them.
  const uint32_t shuffleConfigSeed = seeding::drawSeed();
  const uint32_t loaderSeed = seeding::drawSeed();

  // Held by shared pointer like every class here, so that the loader's
  // constructor refuses a configuration that was never initialised.
  using ShuffleConfigPtr = std::shared_ptr<DatasetShuffleConfig>;
  py::class_<DatasetShuffleConfig, ShuffleConfigPtr>(dataset, "ShuffleConfig")
      .def(py::init([](uint64_t minVecsInBuffer, uint32_t seed) {
             return std::make_shared<DatasetShuffleConfig>(
                 DatasetShuffleConfig{minVecsInBuffer, seed});
           }),
           py::arg("min_vecs_in_buffer") = 64000, py::arg("seed") = shuffleConfigSeed);

  py::class_<DatasetLoader, std::shared_ptr<DatasetLoader>>(dataset, "DatasetLoader")
      .def(py::init([](DataSourcePtr dataSource, FeaturizerPtr featurizer, bool shuffle,
                       const ShuffleConfigPtr& shuffleConfig) {
             // Reads the header from the source, as a load does.
             py::gil_scoped_release release;
             DataSourceLock lock;
             return std::make_shared<DatasetLoader>(std::move(dataSource), std::move(featurizer),
                                                    shuffle, *shuffleConfig,
                                                    DatasetLoader::kDefaultFeaturizationBatchSize);
           }),
           py::arg("data_source"), py::arg("featurizer"), py::arg("shuffle"),
           py::arg("shuffle_config").none(false) =
               std::make_shared<DatasetShuffleConfig>(DatasetShuffleConfig{64000, loaderSeed}),
           // A data source written in Python must outlive the loader that
           // calls back into it.
           py::keep_alive<1, 2>())
      .def("get_input_dim",
           [](const std::shared_ptr<DatasetLoader>& loader) {
             return loader->featurizer()->getDimensions().at(0);
           })
      .def("get_label_dim",
           [](const std::shared_ptr<DatasetLoader>& loader) {
             return loader->featurizer()->getDimensions().at(1);
           })
      .def("load_all", withHeldSelf(&DatasetLoader::loadAll), py::arg("batch_size"),
           py::arg("verbose") = true, WithoutGilOnDataSources())
      .def("load_some", withHeldSelf(&DatasetLoader::loadSome), py::arg("batch_size"),
           py::arg("num_batches"), py::arg("verbose") = true, WithoutGilOnDataSources())
      .def("restart", withHeldSelf(&DatasetLoader::restart), WithoutGilOnDataSources());
}

void defineDataSources(py::module_& dataset) {
  py::class_<DataSource, PyDataSource, std::shared_ptr<DataSource>>(dataset, "DataSource")
      .def(py::init<>())
      .def("next_batch", withHeldSelf(&DataSource::nextBatch), WithoutGilOnDataSources())
      .def("next_line", withHeldSelf(&DataSource::nextLine), WithoutGilOnDataSources())
      .def("resource_name", withHeldSelf(&DataSource::resourceName), WithoutGilOnDataSources())
      .def("restart", withHeldSelf(&DataSource::restart), WithoutGilOnDataSources());

  // Made only by native cold-start preparation; no Python constructor.
  py::class_<cold_start::ColdStartDataSource, DataSource,
             std::shared_ptr<cold_start::ColdStartDataSource>>(dataset, "ColdStartDataSource");

  py::class_<FileDataSource, DataSource, std::shared_ptr<FileDataSource>>(dataset,
                                                                          "FileDataSource")
      .def(py::init<const std::string&>(), py::arg("filename"));

  py::class_<UnifiedDataSource, DataSource, std::shared_ptr<UnifiedDataSource>>(
      dataset, "UnifiedDataSource")
      .def(py::init<std::vector<DataSourcePtr>, const std::vector<double>&, uint32_t, uint32_t>(),
           py::arg("data_sources"), py::arg("probabilities"), py::arg("stop_data_source_id"),
           py::arg("seed") = 42,
           // Keeps the list, and so the sources written in Python, alive.
           py::keep_alive<1, 2>());
}

void defineDatasets(py::module_& dataset) {
  py::class_<InMemoryDataset, std::shared_ptr<InMemoryDataset>>(dataset, "KeshDataset")
      .def("__len__", withHeldSelf(&InMemoryDataset::numBatches))
      .def("save", withHeldSelf(&InMemoryDataset::save), py::arg("filename"))
      .def_static("load", &InMemoryDataset::load, py::arg("filename"));
}

}  // namespace

void createDatasetSubmodule(py::module_& module) {
  auto internal = module.def_submodule("dataset_internal");
  auto dataset = module.def_submodule("dataset");
  auto blocks = dataset.def_submodule("blocks");

  // Each class before any class, default or signature that uses it.
  defineVectors(dataset);
  defineMachIndex(dataset);
  defineTokenizersAndEncoders(internal, dataset);
  defineBlocks(internal, blocks);
  defineDatasets(dataset);
  defineLoader(dataset);
  defineDataSources(dataset);
  defineVectorFunctions(dataset);
  defineDatasetFunctions(dataset, internal);
  defineRankers(dataset);
}

}  // namespace python
}  // namespace velmora::dataset
