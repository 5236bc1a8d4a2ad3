/*
 * Builds and runs the featurization of rows whose target is a sequence. Two pipelines are made
 * from the same steps and differ only in the recurrence step: the augmenting one feeds the
 * training loader from getDataLoader, and the non-augmenting one serves featurizeInput and
 * featurizeInputBatch. Both apply against one shared data::State, which holds the target
 * vocabulary under RECURRENT_VOCAB_KEY, so vocab() depends on rows having passed through a
 * pipeline first. toArchive and the archive constructor store and restore every part, and a
 * restored featurizer is checked for missing transformations or state.
 */
#include "automl/featurization/recurrent_featurizer.hpp"

#include <stdexcept>

#include "automl/types/reserved_columns.hpp"
#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/string_id_lookup.hpp"

namespace velmora::automl {

namespace {

// Passed to CsvIterator::make as its rows-per-load setting.
constexpr size_t kRowsPerLoad = 1000000;

// The steps of either pipeline; the recurrence step only when given.
data::TransformationPtr sequencePipeline(const ColumnDataTypes& data_types,
                                         const std::string& target_name,
                                         const SequenceDataType& target,
                                         const TabularOptions& options,
                                         const std::shared_ptr<data::Recurrence>& recurrence) {
  // The target steps are appended after the non-temporal transformations of the other columns, and
  // SEQUENTIAL_TARGET joins their output columns, so the final FeatureHash covers both.
  TransformationSeries series = nonTemporalTransformations(data_types, target_name, options);
  // Maps the target column in place to ids in the state vocabulary under RECURRENT_VOCAB_KEY, with
  // n_classes and the target's delimiter as arguments.
  series.transformations.push_back(std::make_shared<data::StringIDLookup>(
      target_name, target_name, RECURRENT_VOCAB_KEY, *target.n_classes, target.delimiter));
  // Writes the position-tagged target into SEQUENTIAL_TARGET, with max_length as the length
  // argument.
  series.transformations.push_back(std::make_shared<data::OffsetPositionTransform>(
      target_name, SEQUENTIAL_TARGET, *target.max_length));
  series.output_columns.push_back(SEQUENTIAL_TARGET);
  // When present, the recurrence runs after the position step and before hashing. Passing nullptr
  // gives the pipeline used for inference.
  if (recurrence) {
    series.transformations.push_back(recurrence);
  }
  // Hashes every collected output column, SEQUENTIAL_TARGET included, into
  // options.feature_hash_range.
  series.transformations.push_back(
      std::make_shared<data::FeatureHash>(series.output_columns, FEATURIZED_INPUT_INDICES,
                                          FEATURIZED_INPUT_VALUES, options.feature_hash_range));
  return data::Pipeline::make(std::move(series.transformations));
}

}  // namespace

// A single _state is created here and shared by both pipelines, so the vocabulary filled during
// training is the one used at inference.
RecurrentFeaturizer::RecurrentFeaturizer(const ColumnDataTypes& data_types,
                                         const std::string& target_name,
                                         const std::shared_ptr<SequenceDataType>& target,
                                         const TabularOptions& options)
    : _delimiter(options.delimiter), _state(data::State::make()) {
  // Both optionals are dereferenced below, so they are checked before any pipeline is built.
  if (!target->max_length) {
    throw std::invalid_argument("Paramter max_length must be specified for target sequence.");
  }
  if (!target->n_classes) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes "
        "attribute specified. For example 'target': kesh.types.categorical(n_classes=10).");
  }
  // The same Recurrence object is kept in the field and also placed in the augmenting pipeline.
  _recurrenceAugmentation = std::make_shared<data::Recurrence>(
      SEQUENTIAL_TARGET, target_name, SEQUENTIAL_TARGET, LABELS, *target->n_classes,
      *target->max_length);
  _augmentingTransform =
      sequencePipeline(data_types, target_name, *target, options, _recurrenceAugmentation);
  // Built with the same arguments but without the recurrence, so inference rows skip the expansion
  // step.
  _nonAugmentingTransform = sequencePipeline(data_types, target_name, *target, options, nullptr);
  // The model reads one index/value pair from the hash output. Labels come from LABELS, with their
  // values filled with ones.
  _keshInputColumns.emplace_back(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES);
  _keshLabelColumns.emplace_back(LABELS, data::ValueFillType::Ones);
}

// Every key is fetched and dereferenced, so each must be present. checkParts then rejects null
// parts.
RecurrentFeaturizer::RecurrentFeaturizer(const ar::Archive& archive)
    : _augmentingTransform(
          data::Transformation::fromArchive(*archive.get("augmenting_transform"))),
      _nonAugmentingTransform(
          data::Transformation::fromArchive(*archive.get("non_augmenting_transform"))),
      _recurrenceAugmentation(
          std::make_shared<data::Recurrence>(*archive.get("recurrence_augmentation"))),
      _keshInputColumns(data::outputColumnsFromArchive(*archive.get("kesh_input_columns"))),
      _keshLabelColumns(data::outputColumnsFromArchive(*archive.get("kesh_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {
  checkParts();
}

std::shared_ptr<RecurrentFeaturizer> RecurrentFeaturizer::fromArchive(
    const ar::Archive& archive) {
  return std::make_shared<RecurrentFeaturizer>(archive);
}

// The keys match the archive constructor one for one. The state is saved too, so the target
// vocabulary survives a round trip.
ar::ArchivePtr RecurrentFeaturizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("augmenting_transform", _augmentingTransform->toArchive());
  map->set("non_augmenting_transform", _nonAugmentingTransform->toArchive());
  map->set("recurrence_augmentation", _recurrenceAugmentation->toArchive());
  map->set("kesh_input_columns", data::outputColumnsToArchive(_keshInputColumns));
  map->set("kesh_label_columns", data::outputColumnsToArchive(_keshLabelColumns));
  map->set("delimiter", ar::Value<char>::make(_delimiter));
  map->set("state", _state->toArchive());
  return map;
}

// Only the archive constructor calls this; the other constructor builds every part itself.
void RecurrentFeaturizer::checkParts() const {
  if (!_augmentingTransform || !_nonAugmentingTransform || !_recurrenceAugmentation ||
      !_state) {
    throw std::invalid_argument(
        "Invalid saved recurrent featurizer: a transformation or the state is missing.");
  }
}

data::LoaderPtr RecurrentFeaturizer::getDataLoader(
    const std::shared_ptr<dataset::DataSource>& data_source, size_t batch_size, bool shuffle,
    bool verbose, const dataset::DatasetShuffleConfig& shuffle_config) const {
  // The source is restarted first, so each loader reads from the first row even if the same source
  // was consumed before.
  data_source->restart();
  auto iterator = data::CsvIterator::make(data_source, _delimiter, kRowsPerLoad);
  // Uses the augmenting pipeline with the shared state, so training rows are expanded and the same
  // state later serves featurizeInput.
  return data::Loader::make(iterator, _augmentingTransform, _state, _keshInputColumns,
                            _keshLabelColumns, batch_size, shuffle, verbose,
                            shuffle_config.min_vecs_in_buffer, shuffle_config.seed);
}

data::TensorList RecurrentFeaturizer::featurizeInput(const dataset::MapInput& sample) const {
  // A single row goes through the non-augmenting pipeline against the training state, so its
  // target ids agree with those seen in training.
  data::ColumnMap columns = data::ColumnMap::fromMapInput(sample);
  columns = _nonAugmentingTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _keshInputColumns);
}

data::TensorList RecurrentFeaturizer::featurizeInputBatch(
    const dataset::MapInputBatch& samples) const {
  data::ColumnMap columns = data::ColumnMap::fromMapInputBatch(samples);
  columns = _nonAugmentingTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _keshInputColumns);
}

std::shared_ptr<dataset::ThreadSafeVocabulary> RecurrentFeaturizer::vocab() const {
  return _state->getVocab(RECURRENT_VOCAB_KEY);
}

}  // namespace velmora::automl
