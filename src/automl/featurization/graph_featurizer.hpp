#pragma once

// The featuriser of graph node classification: every row is one node (its
// id, its neighbours' ids, numerical features and other inputs). Sources
// used for training or evaluation are first read into the graph held by the
// state; rows are then featurised with their neighbours' ids and the
// normalised sum of their neighbours' numerical features.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "automl/featurization/input_transformations.hpp"
#include "automl/types/data_types.hpp"
#include "data/graph_info.hpp"
#include "data/loader.hpp"
#include "data/state.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"
#include "dataset/columnar_inputs.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"

namespace velmora::automl {

class GraphFeaturizer {
 public:
  // Throws std::invalid_argument without a node-id column, without a
  // neighbours column or with two neighbours columns.
  GraphFeaturizer(const ColumnDataTypes& data_types, const std::string& target_name,
                  uint32_t n_classes, const TabularOptions& options);

  explicit GraphFeaturizer(const ar::Archive& archive);
  static std::shared_ptr<GraphFeaturizer> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // The hashed features and the neighbour ids of each row; the row's node
  // and its neighbours must be in the graph already.
  data::TensorList featurizeInput(const dataset::MapInput& sample) const;
  data::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples) const;

  // Reads every row of the source into the graph; a node seen before is
  // overwritten with the new row.
  void index(const std::shared_ptr<dataset::DataSource>& data_source) const;

  // Indexes the source, then loads it from its start.
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                size_t batch_size, bool shuffle, bool verbose,
                                const dataset::DatasetShuffleConfig& shuffle_config) const;

  const data::StatePtr& state() const { return _state; }

  // The cast of the first node-id column (by name) in place, and its name.
  static std::pair<data::TransformationPtr, std::string> nodeIdTransformation(
      const ColumnDataTypes& data_types);
  static std::string neighborsColumn(const ColumnDataTypes& data_types);
  // The graph-builder pipeline and an empty graph of its feature dimension.
  std::pair<data::TransformationPtr, std::shared_ptr<GraphInfo>> graphBuilderPipeline(
      const ColumnDataTypes& data_types) const;

  // Old binary form (loading and saving); a default-constructed featuriser
  // is the target of loading.
  GraphFeaturizer() = default;
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkParts() const;

  data::TransformationPtr _inputTransform;
  data::TransformationPtr _labelTransform;
  data::TransformationPtr _graphBuilder;
  std::vector<data::OutputColumns> _inputColumns;
  std::vector<data::OutputColumns> _labelColumns;
  char _delimiter = ',';
  data::StatePtr _state;
};

using GraphFeaturizerPtr = std::shared_ptr<GraphFeaturizer>;

}  // namespace velmora::automl
