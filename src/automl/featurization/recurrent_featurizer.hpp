#pragma once

// The featuriser of sequence targets: the known prefix of the target is
// turned into target-vocabulary ids and position-tagged tokens hashed with
// the other inputs; for training, every row is expanded into one row per
// target position by the recurrence step.

#include <memory>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "automl/featurization/input_transformations.hpp"
#include "automl/types/data_types.hpp"
#include "data/loader.hpp"
#include "data/state.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"
#include "data/transformations/sequences.hpp"
#include "dataset/columnar_inputs.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"
#include "dataset/thread_safe_vocabulary.hpp"

namespace velmora::automl {

inline const std::string RECURRENT_VOCAB_KEY = "__recurrent_vocab__";

class RecurrentFeaturizer {
 public:
  // Throws std::invalid_argument for a target without max_length (checked
  // first) or without n_classes.
  RecurrentFeaturizer(const ColumnDataTypes& data_types, const std::string& target_name,
                      const std::shared_ptr<SequenceDataType>& target,
                      const TabularOptions& options);

  explicit RecurrentFeaturizer(const ar::Archive& archive);
  static std::shared_ptr<RecurrentFeaturizer> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // Rows of the source expanded by position (input tensors, "__labels__").
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                size_t batch_size, bool shuffle, bool verbose,
                                const dataset::DatasetShuffleConfig& shuffle_config) const;

  // The rows must hold the target column: the part of the sequence known so
  // far.
  data::TensorList featurizeInput(const dataset::MapInput& sample) const;
  data::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples) const;

  // The target vocabulary; "Cannot find vocab for key '__recurrent_vocab__'."
  // before any row was featurised.
  std::shared_ptr<dataset::ThreadSafeVocabulary> vocab() const;

  const std::shared_ptr<data::Recurrence>& recurrenceAugmentation() const {
    return _recurrenceAugmentation;
  }
  const data::TransformationPtr& augmentingTransform() const { return _augmentingTransform; }
  const data::TransformationPtr& nonAugmentingTransform() const {
    return _nonAugmentingTransform;
  }
  const data::StatePtr& state() const { return _state; }

  // Old binary form (loading and saving); a default-constructed featuriser
  // is the target of loading.
  RecurrentFeaturizer() = default;
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkParts() const;

  data::TransformationPtr _augmentingTransform;
  data::TransformationPtr _nonAugmentingTransform;
  std::shared_ptr<data::Recurrence> _recurrenceAugmentation;
  std::vector<data::OutputColumns> _keshInputColumns;
  std::vector<data::OutputColumns> _keshLabelColumns;
  char _delimiter = ',';
  data::StatePtr _state;
};

using RecurrentFeaturizerPtr = std::shared_ptr<RecurrentFeaturizer>;

}  // namespace velmora::automl
