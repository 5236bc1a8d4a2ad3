#pragma once

// The QVM's block-based featurisation: from declared column types, temporal
// relationships and the backend's label block lists, a labeled (training)
// and an inference featurizer over one shared temporal state, the vectors of
// categorical metadata files, and the loaders and batch featurisation that a
// block-based backend uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automl/featurization/input_transformations.hpp"
#include "automl/featurization/temporal_blocks.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/types/data_types.hpp"
#include "dataset/blocks/block.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "kesh/nn/tensor.hpp"

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::automl {

class TabularDatasetFactory {
 public:
  // Passes on the errors of qvm::toTemporalConfigs, of the history blocks,
  // of NumericalDataType::numBins, and of opening and loading metadata
  // files; std::invalid_argument "The given categorical column (<c>) does
  // not have a metadata config." and std::runtime_error when a metadata
  // featurizer does not give exactly two datasets.
  TabularDatasetFactory(ColumnDataTypes data_types,
                        const qvm::UserTemporalRelationships& temporal_tracking_relationships,
                        std::vector<dataset::BlockList> label_block_lists,
                        std::set<std::string> label_columns, TabularOptions options,
                        bool force_parallel);

  // The empty factory that loading fills.
  TabularDatasetFactory() = default;

  static std::shared_ptr<TabularDatasetFactory> make(
      ColumnDataTypes data_types,
      const qvm::UserTemporalRelationships& temporal_tracking_relationships,
      std::vector<dataset::BlockList> label_block_lists, std::set<std::string> label_columns,
      TabularOptions options, bool force_parallel) {
    return std::make_shared<TabularDatasetFactory>(
        std::move(data_types), temporal_tracking_relationships, std::move(label_block_lists),
        std::move(label_columns), std::move(options), force_parallel);
  }

  // Parses `source` as CSV (using the factory's delimiter) and featurises
  // it 2048 rows at a time with the labeled featurizer. If no shuffle
  // config is passed, the default one is used: 64000 buffered vectors and a
  // freshly drawn seed.
  std::unique_ptr<dataset::DatasetLoader> getLabeledDatasetLoader(
      dataset::DataSourcePtr source, bool shuffle,
      std::optional<dataset::DatasetShuffleConfig> shuffle_config = std::nullopt);

  // The same with the inference featurizer and no shuffling (a seed is still
  // drawn).
  std::unique_ptr<dataset::DatasetLoader> getUnlabeledDatasetLoader(dataset::DataSourcePtr source);

  // The model input of one row / of the rows of a batch, as one tensor.
  // Every column name of every row must be declared: std::invalid_argument
  // "Input column name '<c>' not found in data_types." before anything is
  // featurised.
  kesh::TensorList featurizeInput(const dataset::MapInput& sample);
  kesh::TensorList featurizeInputBatch(const dataset::MapInputBatch& batch);

  // (input tensors, one label tensor per label block list) of the rows,
  // through the labeled featurizer (history blocks learn from the rows).
  std::pair<kesh::TensorList, kesh::TensorList> featurizeTrainingBatch(
      const dataset::MapInputBatch& batch);

  // The declared columns without the label columns.
  ColumnDataTypes inputDataTypes() const;

  const dataset::TabularFeaturizerPtr& labeledFeaturizer() const { return _labeledFeaturizer; }
  const dataset::TabularFeaturizerPtr& inferenceFeaturizer() const { return _inferenceFeaturizer; }
  // The block lists of the labeled featurizer: the input list, then the
  // label lists.
  const std::vector<dataset::BlockList>& blockLists() const;
  const std::unordered_map<std::string, dataset::TabularFeaturizerPtr>& metadataFeaturizers()
      const {
    return _metadataFeaturizers;
  }
  const dataset::MetadataVectorsMap& metadataVectors() const { return _metadataVectors; }
  const dataset::TemporalContext& temporalContext() const { return _temporalContext; }
  // Whether rows leave history behind (the relationships made history
  // objects).
  bool hasTemporalTracking() const { return !_temporalContext.empty(); }
  const ColumnDataTypes& dataTypes() const { return _dataTypes; }
  const std::set<std::string>& labelColumns() const { return _labelColumns; }
  uint32_t numLabelDatasets() const { return _numLabelDatasets; }
  const TabularOptions& options() const { return _options; }
  char delimiter() const { return _options.delimiter; }

  // Legacy binary form: the two featurizers, the metadata featurizers and
  // vectors, the temporal context, the data types, the label columns and the
  // options. Instantiated for the binary writer and the bounded reader.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  dataset::TabularFeaturizerPtr makeFeaturizer(
      const TemporalRelationships& relationships, bool should_update_history,
      const std::vector<dataset::BlockList>& label_block_lists, bool parallel);
  void buildMetadataVectors();
  dataset::PreprocessedVectorsPtr metadataVectors(const std::string& column,
                                                  const CategoricalDataType& type);
  void checkColumns(const dataset::MapInputBatch& batch) const;
  dataset::DataSourcePtr csvSource(dataset::DataSourcePtr source) const;

  dataset::TabularFeaturizerPtr _labeledFeaturizer;
  dataset::TabularFeaturizerPtr _inferenceFeaturizer;
  std::unordered_map<std::string, dataset::TabularFeaturizerPtr> _metadataFeaturizers;
  dataset::MetadataVectorsMap _metadataVectors;
  dataset::TemporalContext _temporalContext;
  ColumnDataTypes _dataTypes;
  std::set<std::string> _labelColumns;
  uint32_t _numLabelDatasets = 0;
  TabularOptions _options;
};

using TabularDatasetFactoryPtr = std::shared_ptr<TabularDatasetFactory>;

}  // namespace velmora::automl
