/*
 * Builds and saves the block-based featurisation of tabular rows. Construction first turns each
 * categorical column that has a metadata file into a table from key to vector. It then builds two
 * featurizers from the same input blocks and the same temporal context: a labeled one that appends
 * the label block lists and updates histories, and an inference one that holds only the input
 * list. Loaders and batch featurisation each use one of the two. save and load write and read the
 * members in one fixed order, and the two must stay in step.
 */
#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>

#include "automl/qvm/tabular_dataset_factory.hpp"

#include <stdexcept>

#include "automl/featurization/input_blocks.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

namespace {

// The batch size of every loader made here, including the one that reads metadata files.
constexpr size_t kFeaturizationBatchSize = 2048;
// The number of vectors the default shuffle config buffers.
constexpr uint64_t kShuffleBufferVectors = 64000;

dataset::DatasetShuffleConfig defaultShuffleConfig() {
  // Each call draws a new seed, so two default configs shuffle differently.
  return dataset::DatasetShuffleConfig{kShuffleBufferVectors, seeding::drawSeed()};
}

// Reads a cereal size tag as the element count. Archive types that have a requireElements member
// receive the count and the smallest byte size of one element before any element is read; for
// other archives the check is dropped at compile time.
template <class Archive>
uint64_t readCount(Archive& archive, uint64_t element_bytes) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  if constexpr (requires { archive.requireElements(uint64_t{}, uint64_t{}); }) {
    archive.requireElements(static_cast<uint64_t>(count), element_bytes);
  }
  return static_cast<uint64_t>(count);
}

template <class Archive>
void writeCount(Archive& archive, uint64_t count) {
  // Writes the count as the same size tag that readCount reads back.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(count)));
}

// A name and a shared pointer per entry, in the map's iteration order.
template <class Archive, class Map>
void saveNamedPointers(Archive& archive, const Map& map) {
  writeCount(archive, map.size());
  for (const auto& [name, pointer] : map) {
    archive(name, pointer);
  }
}

// Every user of these maps dereferences the pointers, so none may be null.
template <class Archive, class Map>
Map loadNamedPointers(Archive& archive, const char* what) {
  // An entry holds at least the name's 8-byte length and a 4-byte pointer id.
  const uint64_t count = readCount(archive, 12);
  Map map;
  for (uint64_t i = 0; i < count; i++) {
    std::string name;
    typename Map::mapped_type pointer;
    archive(name, pointer);
    if (!pointer) {
      throw std::invalid_argument("Invalid saved dataset factory: the " + std::string(what) +
                                  " of column '" + name + "' is missing.");
    }
    // A name that appears twice keeps the pointer of its later entry.
    map[std::move(name)] = std::move(pointer);
  }
  return map;
}

}  // namespace

// _numLabelDatasets is taken from the number of label lists passed in. featurizeTrainingBatch
// later uses it to split the labeled featurizer's outputs into inputs and labels.
TabularDatasetFactory::TabularDatasetFactory(
    ColumnDataTypes data_types, const qvm::UserTemporalRelationships& temporal_tracking_relationships,
    std::vector<dataset::BlockList> label_block_lists, std::set<std::string> label_columns,
    TabularOptions options, bool force_parallel)
    : _dataTypes(std::move(data_types)),
      _labelColumns(std::move(label_columns)),
      _numLabelDatasets(static_cast<uint32_t>(label_block_lists.size())),
      _options(std::move(options)) {
  // Must run before makeFeaturizer, because the input blocks are built from _metadataVectors.
  buildMetadataVectors();
  // An empty result means no history blocks are made. Only then do rows run in parallel, unless
  // force_parallel is set.
  const TemporalRelationships relationships =
      qvm::toTemporalConfigs(_dataTypes, temporal_tracking_relationships, _options.lookahead);
  // History blocks depend on the order of rows.
  const bool parallel = force_parallel || relationships.empty();
  // Both passes number the configs alike, so the second finds the histories
  // the first created.
  _labeledFeaturizer = makeFeaturizer(relationships, /*should_update_history=*/true,
                                      label_block_lists, parallel);
  // Gets no label lists, so its only output is the input vector that featurizeInputBatch reads at
  // index 0.
  _inferenceFeaturizer =
      makeFeaturizer(relationships, /*should_update_history=*/false, {}, parallel);
}

// The input block list always comes first, hashed into feature_hash_range, followed by copies of
// the label lists in their given order. featurizeTrainingBatch relies on this order to tell inputs
// from labels. Every featurizer made here expects a header row.
dataset::TabularFeaturizerPtr TabularDatasetFactory::makeFeaturizer(
    const TemporalRelationships& relationships, bool should_update_history,
    const std::vector<dataset::BlockList>& label_block_lists, bool parallel) {
  auto blocks = dataset::inputBlocks(_dataTypes, _labelColumns, relationships, _metadataVectors,
                                     _temporalContext, should_update_history, _options);
  std::vector<dataset::BlockList> block_lists;
  block_lists.emplace_back(std::move(blocks), _options.feature_hash_range);
  for (const auto& list : label_block_lists) {
    block_lists.push_back(list);
  }
  return dataset::TabularFeaturizer::make(std::move(block_lists), /*hasHeader=*/true,
                                          _options.delimiter, parallel);
}

void TabularDatasetFactory::buildMetadataVectors() {
  for (const auto& [column, type] : _dataTypes) {
    // The cast is null for any type that is not categorical, so only categorical columns with a
    // metadata config get vectors.
    auto categorical = std::dynamic_pointer_cast<CategoricalDataType>(type);
    if (categorical && categorical->metadata) {
      _metadataVectors[column] = metadataVectors(column, *categorical);
    }
  }
}

// Reads the whole metadata file once, unshuffled, through a featurizer with two outputs: the
// vector the file's column blocks produce for each row, and the id of the row's key. The shared
// vocabulary turns each id back into its key string. The result maps key to vector, with the width
// of the first output. The featurizer is also kept in _metadataFeaturizers.
dataset::PreprocessedVectorsPtr TabularDatasetFactory::metadataVectors(
    const std::string& column, const CategoricalDataType& type) {
  if (!type.metadata) {
    throw std::invalid_argument("The given categorical column (" + column +
                                ") does not have a metadata config.");
  }
  const CategoricalMetadataConfig& config = *type.metadata;
  // Lines are read as they are: a quoted field of a metadata file cannot
  // span lines.
  auto source = dataset::FileDataSource::make(config.filename);

  auto blocks = dataset::nonTemporalBlocks(config.data_types, {config.key_column_name}, {}, {},
                                           _options);
  auto vocabulary = dataset::ThreadSafeVocabulary::make();
  auto key_block = dataset::StringLookupCategoricalBlock::make(
      dataset::ColumnIdentifier(config.key_column_name), vocabulary);
  std::vector<dataset::BlockList> block_lists;
  block_lists.emplace_back(std::move(blocks), _options.feature_hash_range);
  block_lists.emplace_back(std::vector<dataset::BlockPtr>{key_block});
  auto featurizer = dataset::TabularFeaturizer::make(std::move(block_lists), /*hasHeader=*/true,
                                                     config.delimiter, /*parallel=*/true);
  _metadataFeaturizers[column] = featurizer;

  dataset::DatasetLoader loader(source, featurizer, /*shuffle=*/false, defaultShuffleConfig(),
                                kFeaturizationBatchSize);
  auto datasets = loader.loadAll(kFeaturizationBatchSize, /*verbose=*/true);
  // One dataset per block list: the feature vectors and the key ids.
  if (datasets.size() != 2) {
    throw std::runtime_error(
        "The featurizer for preprocessed vectors should return only a single input and label");
  }

  std::unordered_map<std::string, KeshVector> vectors;
  // One map entry per row at most.
  vectors.reserve(datasets[0]->len());
  auto& inputs = datasets[0]->batches();
  const auto& keys = datasets[1]->batches();
  for (size_t b = 0; b < inputs.size(); b++) {
    for (size_t i = 0; i < inputs[b].size(); i++) {
      const KeshVector& key_vector = keys.at(b).at(i);
      // The key block writes one id per key cell; an empty cell writes none.
      if (key_vector.len == 0 || key_vector.active_neurons == nullptr) {
        throw std::invalid_argument("A row of the metadata file '" + config.filename +
                                    "' has no value in its key column '" +
                                    config.key_column_name + "'.");
      }
      // The id is looked up in the vocabulary that the key block filled; an id it does not know
      // gives "[UNSEEN CLASS]".
      const std::string key = vocabulary->getString(key_vector.active_neurons[0], "[UNSEEN CLASS]");
      // Moves the vector out of the loaded batch. When two rows share a key, the later row's
      // vector wins.
      vectors[key] = std::move(inputs[b][i]);
    }
  }
  return std::make_shared<dataset::PreprocessedVectors>(std::move(vectors),
                                                        featurizer->getDimensions().at(0));
}

dataset::DataSourcePtr TabularDatasetFactory::csvSource(dataset::DataSourcePtr source) const {
  return dataset::CsvDataSource::make(std::move(source), _options.delimiter);
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::getLabeledDatasetLoader(
    dataset::DataSourcePtr source, bool shuffle,
    std::optional<dataset::DatasetShuffleConfig> shuffle_config) {
  if (!shuffle_config) {
    shuffle_config = defaultShuffleConfig();
  }
  return std::make_unique<dataset::DatasetLoader>(csvSource(std::move(source)), _labeledFeaturizer,
                                                  shuffle, *shuffle_config,
                                                  kFeaturizationBatchSize);
}

std::unique_ptr<dataset::DatasetLoader> TabularDatasetFactory::getUnlabeledDatasetLoader(
    dataset::DataSourcePtr source) {
  // The seed is drawn although nothing is shuffled, so every call advances
  // the process-wide generator once.
  return std::make_unique<dataset::DatasetLoader>(csvSource(std::move(source)),
                                                  _inferenceFeaturizer, /*shuffle=*/false,
                                                  defaultShuffleConfig(), kFeaturizationBatchSize);
}

// Only names are checked, so a row that lacks a declared column, or that carries a label column,
// passes.
void TabularDatasetFactory::checkColumns(const dataset::MapInputBatch& batch) const {
  for (const auto& row : batch) {
    for (const auto& [name, value] : row) {
      if (!_dataTypes.count(name)) {
        throw std::invalid_argument("Input column name '" + name + "' not found in data_types.");
      }
    }
  }
}

kesh::TensorList TabularDatasetFactory::featurizeInput(const dataset::MapInput& sample) {
  // Wraps the sample in a batch of one row, so each tensor holds one row.
  return featurizeInputBatch(dataset::MapInputBatch{sample});
}

kesh::TensorList TabularDatasetFactory::featurizeInputBatch(const dataset::MapInputBatch& batch) {
  checkColumns(batch);
  dataset::MapBatchRef rows(batch);
  // This featurizer was built with should_update_history false, so predicting leaves the histories
  // as training left them.
  auto vectors = _inferenceFeaturizer->featurizeBatch(rows);
  std::vector<KeshBatch> batches;
  batches.emplace_back(std::move(vectors.at(0)));
  return kesh::convertBatch(std::move(batches), _inferenceFeaturizer->getDimensions());
}

std::pair<kesh::TensorList, kesh::TensorList> TabularDatasetFactory::featurizeTrainingBatch(
    const dataset::MapInputBatch& batch) {
  checkColumns(batch);
  dataset::MapBatchRef rows(batch);
  // This featurizer's history blocks learn from the rows, so each call changes later featurisation
  // through the temporal context that both featurizers share.
  auto vectors = _labeledFeaturizer->featurizeBatch(rows);
  const auto dims = _labeledFeaturizer->getDimensions();
  // With three outputs and two label datasets, num_inputs is 1: output 0 becomes the only input
  // tensor, and outputs 1 and 2 become label tensors in label-list order.
  const size_t num_inputs = dims.size() - _numLabelDatasets;
  kesh::TensorList inputs;
  kesh::TensorList labels;
  for (size_t i = 0; i < dims.size(); i++) {
    auto tensor = kesh::Tensor::convert(KeshBatch(std::move(vectors.at(i))), dims[i]);
    (i < num_inputs ? inputs : labels).push_back(std::move(tensor));
  }
  return {std::move(inputs), std::move(labels)};
}

ColumnDataTypes TabularDatasetFactory::inputDataTypes() const {
  ColumnDataTypes types;
  for (const auto& [column, type] : _dataTypes) {
    if (!_labelColumns.count(column)) {
      types.emplace(column, type);
    }
  }
  return types;
}

const std::vector<dataset::BlockList>& TabularDatasetFactory::blockLists() const {
  // A default-constructed factory that was never loaded has no featurizers.
  if (!_labeledFeaturizer) {
    throw std::logic_error("The dataset factory has no featurizers.");
  }
  return _labeledFeaturizer->blockLists();
}

template <class Archive>
void TabularDatasetFactory::save(Archive& archive) const {
  // Fields are written in exactly the order load reads them, so changing one side alone breaks
  // every saved factory. Only the six option fields below are kept; any other TabularOptions field
  // comes back at its default.
  archive(_labeledFeaturizer, _inferenceFeaturizer);
  saveNamedPointers(archive, _metadataFeaturizers);
  saveNamedPointers(archive, _metadataVectors);
  archive(_temporalContext);
  saveNamedPointers(archive, _dataTypes);
  // The set iterates in sorted order, so equal sets save the same bytes.
  writeCount(archive, _labelColumns.size());
  for (const auto& column : _labelColumns) {
    archive(column);
  }
  archive(_options.max_categories_per_column, _options.contextual_columns,
          _options.time_granularity, _options.lookahead, _options.feature_hash_range,
          _options.delimiter);
}

template <class Archive>
void TabularDatasetFactory::load(Archive& archive) {
  // Everything is read into locals first. Members are assigned only after every read and check has
  // passed, so a load that throws partway leaves the members untouched.
  dataset::TabularFeaturizerPtr labeled;
  dataset::TabularFeaturizerPtr inference;
  archive(labeled, inference);
  // The labeled featurizer holds the input list first, then the label lists.
  if (!labeled || !inference || labeled->blockLists().empty() ||
      inference->blockLists().empty()) {
    throw std::invalid_argument(
        "Invalid saved dataset factory: a featurizer or its input block list is missing.");
  }
  auto metadata_featurizers =
      loadNamedPointers<Archive, decltype(_metadataFeaturizers)>(archive, "metadata featurizer");
  auto metadata_vectors =
      loadNamedPointers<Archive, decltype(_metadataVectors)>(archive, "metadata vectors");
  dataset::TemporalContext context;
  archive(context);
  auto data_types = loadNamedPointers<Archive, ColumnDataTypes>(archive, "type");
  std::set<std::string> label_columns;
  // Each label name takes at least its 8-byte length.
  const uint64_t num_labels = readCount(archive, 8);
  for (uint64_t i = 0; i < num_labels; i++) {
    std::string column;
    archive(column);
    label_columns.insert(std::move(column));
  }
  TabularOptions options;
  archive(options.max_categories_per_column, options.contextual_columns,
          options.time_granularity, options.lookahead, options.feature_hash_range,
          options.delimiter);

  // Not stored but rebuilt from the labeled featurizer: its list count minus the input list, so
  // three lists give 2. The emptiness check above keeps this subtraction from wrapping.
  _numLabelDatasets = static_cast<uint32_t>(labeled->blockLists().size() - 1);
  _labeledFeaturizer = std::move(labeled);
  _inferenceFeaturizer = std::move(inference);
  _metadataFeaturizers = std::move(metadata_featurizers);
  _metadataVectors = std::move(metadata_vectors);
  _temporalContext = std::move(context);
  _dataTypes = std::move(data_types);
  _labelColumns = std::move(label_columns);
  _options = std::move(options);
}

// Only these two archive types are instantiated, so saving or loading with any other archive fails
// to link.
template void TabularDatasetFactory::save(cereal::BinaryOutputArchive&) const;
template void TabularDatasetFactory::load(serialization::BoundedBinaryInputArchive&);

}  // namespace velmora::automl
