#pragma once

// The featuriser of the QVM backends on the columnar pipeline: the input
// transformation built from column types (a history-recording variant for
// training and a read-only one for prediction), the backend's label
// transformation, and the one State they all share.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "automl/featurization/input_transformations.hpp"
#include "automl/types/data_types.hpp"
#include "data/loader.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/state.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"
#include "data/transformations/cold_start.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/columnar_inputs.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/dataset_loader.hpp"

namespace velmora::automl {

// The phrase-based cold start used when no variable-length settings are
// given: weak phrases of 10 to 50 words, chunks of 25, three strong words.
data::ColdStartTextAugmentationConfig defaultTextAugmentationConfig();

// Names the columns of a text-in, class-out model, for the operations that
// only make sense there (document introduction, cold start and the like):
// the text column, the label column and how labels are separated.
class TextDatasetConfig {
 public:
  TextDatasetConfig(std::string text_column, std::string label_column,
                    std::optional<char> label_delimiter = std::nullopt)
      : _textColumn(std::move(text_column)),
        _labelColumn(std::move(label_column)),
        _labelDelimiter(label_delimiter) {}

  const std::string& textColumn() const { return _textColumn; }
  const std::string& labelColumn() const { return _labelColumn; }
  const std::optional<char>& labelDelimiter() const { return _labelDelimiter; }

 private:
  std::string _textColumn;
  std::string _labelColumn;
  std::optional<char> _labelDelimiter;
};

class Featurizer {
 public:
  // Builds both input variants from the column types (every check of the
  // input-transformation builders throws here) and an empty State.
  Featurizer(ColumnDataTypes data_types,
             const TemporalRelationships& temporal_tracking_relationships,
             const std::string& label_column, data::TransformationPtr label_transform,
             std::vector<data::OutputColumns> kesh_label_columns, const TabularOptions& options);

  Featurizer(data::TransformationPtr input_transform,
             data::TransformationPtr const_input_transform,
             data::TransformationPtr label_transform,
             std::vector<data::OutputColumns> kesh_input_columns,
             std::vector<data::OutputColumns> kesh_label_columns, char delimiter,
             data::StatePtr state, std::optional<TextDatasetConfig> text_dataset);

  explicit Featurizer(const ar::Archive& archive);
  static std::shared_ptr<Featurizer> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // Loader for training rows. Chunks are read in file order and go through
  // input_transform (which updates the temporal history) and then
  // label_transform. SPLADE settings append expansion tokens to the text
  // column (after a space); they need a text dataset, so other models get
  // std::runtime_error "This method is only supported for models with a
  // text input and a categorical output.".
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                size_t batch_size, bool shuffle, bool verbose,
                                const std::optional<data::SpladeConfig>& splade_config,
                                const dataset::DatasetShuffleConfig& shuffle_config =
                                    dataset::DatasetShuffleConfig()) const;
  // The same without SPLADE settings.
  data::LoaderPtr getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                size_t batch_size, bool shuffle, bool verbose,
                                const dataset::DatasetShuffleConfig& shuffle_config =
                                    dataset::DatasetShuffleConfig()) const;

  // A training loader whose rows first go through coldStartAugmentation.
  data::LoaderPtr getColdStartDataLoader(
      const std::shared_ptr<dataset::DataSource>& data_source,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const std::optional<data::SpladeConfig>& splade_config, bool fast_approximation,
      size_t batch_size, bool shuffle, bool verbose,
      const dataset::DatasetShuffleConfig& shuffle_config = dataset::DatasetShuffleConfig()) const;

  // Prediction: the read-only variant; never records history.
  data::TensorList featurizeInput(const dataset::MapInput& sample) const;
  data::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples) const;
  // The same over string columns (one row per sample).
  data::TensorList featurizeInputColumns(data::ColumnMap columns) const;
  // Records the batch's rows in the history.
  std::pair<data::TensorList, data::TensorList> featurizeTrainingBatch(
      const dataset::MapInputBatch& samples) const;

  // The text preparation of cold start: with fast_approximation the weak
  // then the strong texts joined without separator; otherwise the sampled
  // augmentation (variable-length when its settings are given, phrase-based
  // with fixed defaults when not), seeded by the next seeding::drawSeed.
  // Throws std::invalid_argument "Cold start is not supported for this
  // model." without a text dataset.
  data::TransformationPtr coldStartTransform(
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length,
      bool fast_approximation) const;
  // The augmentation step of getColdStartDataLoader. With SPLADE settings
  // and at least one strong or weak column, the strong and weak texts are
  // expanded into "__splade_tokens__", which joins the strong columns last;
  // the settings' strong_sample_override then replaces the variable-length
  // strong_sample_num_words (of a copy). Otherwise coldStartTransform.
  data::TransformationPtr coldStartAugmentation(
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const std::optional<data::SpladeConfig>& splade_config, bool fast_approximation) const;
  // Each document's strong and weak columns joined whole (as with
  // fast_approximation), followed, unless fast_approximation, by its
  // augmented phrases; only the text and label columns are kept. (The MACH
  // backends introduce classes through automl/qvm/bucket_sampler, which
  // also orders and weighs these texts.)
  data::ColumnMap introductionTexts(const data::ColumnMap& documents,
                                    const std::vector<std::string>& strong_column_names,
                                    const std::vector<std::string>& weak_column_names,
                                    bool fast_approximation) const;
  data::TensorList featurizeInputColdStart(dataset::MapInput sample,
                                           const std::vector<std::string>& strong_column_names,
                                           const std::vector<std::string>& weak_column_names) const;

  // Apply input_transform and discard the result: only the history changes.
  void updateTemporalTrackers(const dataset::MapInput& sample) const;
  void updateTemporalTrackersBatch(const dataset::MapInputBatch& samples) const;
  // Empties the item- and count-history trackers (vocabularies remain).
  void resetTemporalTrackers() const;
  bool hasTemporalTransformations() const;

  const data::TransformationPtr& inputTransform() const { return _inputTransform; }
  const data::TransformationPtr& constInputTransform() const { return _constInputTransform; }
  const data::TransformationPtr& labelTransform() const { return _labelTransform; }
  const std::vector<data::OutputColumns>& keshInputColumns() const { return _keshInputColumns; }
  const std::vector<data::OutputColumns>& keshLabelColumns() const { return _keshLabelColumns; }
  char delimiter() const { return _delimiter; }
  const data::StatePtr& state() const { return _state; }
  const std::optional<TextDatasetConfig>& textDataset() const { return _textDataset; }

  // Old binary form (loading and saving); a default-constructed featuriser
  // is the target of loading.
  Featurizer() = default;
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 protected:
  // Throws the cold-start message without a text dataset.
  const TextDatasetConfig& requireTextDataset() const;
  // CSV iterator over the source, then augmentation (when given),
  // input_transform and label_transform.
  data::LoaderPtr makeLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                             data::TransformationPtr augmentation, size_t batch_size, bool shuffle,
                             bool verbose, const dataset::DatasetShuffleConfig& shuffle_config) const;

  // Protected for the featurisers that extend this one (MACH).
  data::TransformationPtr _inputTransform;
  data::TransformationPtr _constInputTransform;
  data::TransformationPtr _labelTransform;
  std::vector<data::OutputColumns> _keshInputColumns;
  std::vector<data::OutputColumns> _keshLabelColumns;
  char _delimiter = ',';
  data::StatePtr _state;
  std::optional<TextDatasetConfig> _textDataset;
};

using FeaturizerPtr = std::shared_ptr<Featurizer>;

}  // namespace velmora::automl
