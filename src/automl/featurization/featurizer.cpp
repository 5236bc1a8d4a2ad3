/*
 * Turns tabular rows into engine tensors for training and prediction. Two input transformations
 * are built from the same column types. The recording one is used by the data loaders,
 * featurizeTrainingBatch and the tracker updates, and writes temporal history into the shared
 * State; the read-only one serves prediction and only reads that State. The label transformation
 * always runs after the recording one, and loaders read CSV chunks through an optional
 * augmentation first. Cold-start and SPLADE helpers need a TextDatasetConfig, detected only for
 * one text column with a categorical target, and otherwise throw; all parts, State included,
 * round-trip through an archive map.
 */
#include "automl/featurization/featurizer.hpp"

#include <deque>
#include <stdexcept>

#include "automl/types/reserved_columns.hpp"
#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/transformations/cold_start.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/temporal.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

// Fields not set here keep the defaults of ColdStartTextAugmentationConfig itself.
data::ColdStartTextAugmentationConfig defaultTextAugmentationConfig() {
  data::ColdStartTextAugmentationConfig config;
  config.weak_min_len = 10;
  config.weak_max_len = 50;
  config.weak_chunk_len = 25;
  config.weak_sample_reps = 1;
  config.strong_sample_num_words = 3;
  return config;
}

namespace {

// Number of rows handed to every CsvIterator that makeLoader creates.
constexpr size_t kRowsPerLoad = 1000000;

// The text dataset of a model whose types are exactly one text input and a
// categorical target.
std::optional<TextDatasetConfig> detectTextDataset(ColumnDataTypes data_types,
                                                   const std::string& label_column) {
  // data_types is a copy, so erasing the label leaves the caller's map intact. A label of any
  // non-categorical type makes label null and the result nullopt.
  auto label = std::dynamic_pointer_cast<CategoricalDataType>(data_types.at(label_column));
  data_types.erase(label_column);
  // The caller passes exactly two types, so after the erase begin() is the one remaining column,
  // the text candidate.
  const auto& [column, type] = *data_types.begin();
  if (label && std::dynamic_pointer_cast<TextDataType>(type)) {
    return TextDatasetConfig(column, label_column, label->delimiter);
  }
  return std::nullopt;
}

}  // namespace

Featurizer::Featurizer(ColumnDataTypes data_types,
                       const TemporalRelationships& temporal_tracking_relationships,
                       const std::string& label_column, data::TransformationPtr label_transform,
                       std::vector<data::OutputColumns> kesh_label_columns,
                       const TabularOptions& options)
    : _labelTransform(std::move(label_transform)),
      _keshLabelColumns(std::move(kesh_label_columns)),
      _delimiter(options.delimiter),
      _state(data::State::make()) {
  // The last argument selects the recording variant. Only its output columns are kept, and
  // prediction tensors are taken from the read-only variant's result by these same columns.
  InputTransformations recording = inputTransformations(
      data_types, label_column, temporal_tracking_relationships, options, true);
  _inputTransform = std::move(recording.transformation);
  _keshInputColumns = std::move(recording.output_columns);
  _constInputTransform = inputTransformations(data_types, label_column,
                                              temporal_tracking_relationships, options, false)
                             .transformation;

  // Detection runs only for exactly two column types and no temporal relationships; data_types is
  // not used after this, so it is moved.
  if (data_types.size() == 2 && temporal_tracking_relationships.empty()) {
    _textDataset = detectTextDataset(std::move(data_types), label_column);
  }
}

// Takes every part as given, without checking them against each other.
Featurizer::Featurizer(data::TransformationPtr input_transform,
                       data::TransformationPtr const_input_transform,
                       data::TransformationPtr label_transform,
                       std::vector<data::OutputColumns> kesh_input_columns,
                       std::vector<data::OutputColumns> kesh_label_columns, char delimiter,
                       data::StatePtr state, std::optional<TextDatasetConfig> text_dataset)
    : _inputTransform(std::move(input_transform)),
      _constInputTransform(std::move(const_input_transform)),
      _labelTransform(std::move(label_transform)),
      _keshInputColumns(std::move(kesh_input_columns)),
      _keshLabelColumns(std::move(kesh_label_columns)),
      _delimiter(delimiter),
      _state(std::move(state)),
      _textDataset(std::move(text_dataset)) {}

// Each required entry is fetched with get and dereferenced. text_dataset is optional, and without
// it _textDataset stays nullopt.
Featurizer::Featurizer(const ar::Archive& archive)
    : _inputTransform(data::Transformation::fromArchive(*archive.get("input_transform"))),
      _constInputTransform(
          data::Transformation::fromArchive(*archive.get("const_input_transform"))),
      _labelTransform(data::Transformation::fromArchive(*archive.get("label_transform"))),
      _keshInputColumns(data::outputColumnsFromArchive(*archive.get("kesh_input_columns"))),
      _keshLabelColumns(data::outputColumnsFromArchive(*archive.get("kesh_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {
  if (archive.contains("text_dataset")) {
    const auto& text = *archive.get("text_dataset");
    // label_delimiter is read with getOpt, matching toArchive, which writes it only when the
    // delimiter is set.
    _textDataset = TextDatasetConfig(text.getAs<std::string>("text_column"),
                                     text.getAs<std::string>("label_column"),
                                     text.getOpt<char>("label_delimiter"));
  }
}

std::shared_ptr<Featurizer> Featurizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<Featurizer>(archive);
}

// Writes the same keys the archive constructor reads, nesting the text dataset as its own map.
ar::ArchivePtr Featurizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_transform", _inputTransform->toArchive());
  map->set("const_input_transform", _constInputTransform->toArchive());
  map->set("label_transform", _labelTransform->toArchive());
  map->set("kesh_input_columns", data::outputColumnsToArchive(_keshInputColumns));
  map->set("kesh_label_columns", data::outputColumnsToArchive(_keshLabelColumns));
  map->set("delimiter", ar::Value<char>::make(_delimiter));
  map->set("state", _state->toArchive());
  if (_textDataset) {
    auto text = ar::Map::make();
    text->set("text_column", ar::Value<std::string>::make(_textDataset->textColumn()));
    text->set("label_column", ar::Value<std::string>::make(_textDataset->labelColumn()));
    if (_textDataset->labelDelimiter()) {
      text->set("label_delimiter", ar::Value<char>::make(*_textDataset->labelDelimiter()));
    }
    map->set("text_dataset", text);
  }
  return map;
}

data::LoaderPtr Featurizer::makeLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                       data::TransformationPtr augmentation, size_t batch_size,
                                       bool shuffle, bool verbose,
                                       const dataset::DatasetShuffleConfig& shuffle_config) const {
  auto iterator = data::CsvIterator::make(data_source, _delimiter, kRowsPerLoad);
  // The order of steps matters: the augmentation comes first, so input_transform sees its output,
  // and the label transformation comes last. Every chunk is transformed against _state, so loading
  // advances the temporal history.
  std::vector<data::TransformationPtr> steps;
  if (augmentation) {
    steps.push_back(std::move(augmentation));
  }
  steps.push_back(_inputTransform);
  steps.push_back(_labelTransform);
  return data::Loader::make(iterator, data::Pipeline::make(std::move(steps)), _state,
                            _keshInputColumns, _keshLabelColumns, batch_size, shuffle, verbose,
                            shuffle_config.min_vecs_in_buffer, shuffle_config.seed);
}

data::LoaderPtr Featurizer::getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                          size_t batch_size, bool shuffle, bool verbose,
                                          const std::optional<data::SpladeConfig>& splade_config,
                                          const dataset::DatasetShuffleConfig& shuffle_config) const {
  data::TransformationPtr augmentation;
  // SPLADE settings on a model without a text dataset throw before any loader is made.
  if (splade_config) {
    if (!_textDataset) {
      throw std::runtime_error(
          "This method is only supported for models with a text input and a categorical "
          "output.");
    }
    const std::string& text = _textDataset->textColumn();
    // The expansion tokens go into the SPLADE_TOKENS column, then StringConcat joins the text and
    // that column with a space and writes the result back into the text column.
    augmentation =
        data::Pipeline::make()
            ->then(std::make_shared<data::SpladeAugmentation>(text, SPLADE_TOKENS, *splade_config))
            ->then(std::make_shared<data::StringConcat>(
                std::vector<std::string>{text, SPLADE_TOKENS}, text, " "));
  }
  return makeLoader(data_source, std::move(augmentation), batch_size, shuffle, verbose,
                    shuffle_config);
}

data::LoaderPtr Featurizer::getDataLoader(const std::shared_ptr<dataset::DataSource>& data_source,
                                          size_t batch_size, bool shuffle, bool verbose,
                                          const dataset::DatasetShuffleConfig& shuffle_config) const {
  // Forwards with no SPLADE settings, so this overload never needs a text dataset.
  return getDataLoader(data_source, batch_size, shuffle, verbose, std::nullopt, shuffle_config);
}

data::LoaderPtr Featurizer::getColdStartDataLoader(
    const std::shared_ptr<dataset::DataSource>& data_source,
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const std::optional<data::SpladeConfig>& splade_config, bool fast_approximation,
    size_t batch_size, bool shuffle, bool verbose,
    const dataset::DatasetShuffleConfig& shuffle_config) const {
  // The augmentation is always built here, and both of its branches need a text dataset, so other
  // models throw before a loader exists.
  data::TransformationPtr augmentation =
      coldStartAugmentation(strong_column_names, weak_column_names, variable_length,
                            splade_config, fast_approximation);
  return makeLoader(data_source, std::move(augmentation), batch_size, shuffle, verbose,
                    shuffle_config);
}

data::TensorList Featurizer::featurizeInput(const dataset::MapInput& sample) const {
  data::ColumnMap columns = data::ColumnMap::fromMapInput(sample);
  // The read-only variant leaves the temporal history unchanged; featurizeInputColumns does the
  // same for a whole batch.
  columns = _constInputTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _keshInputColumns);
}

data::TensorList Featurizer::featurizeInputBatch(const dataset::MapInputBatch& samples) const {
  return featurizeInputColumns(data::ColumnMap::fromMapInputBatch(samples));
}

data::TensorList Featurizer::featurizeInputColumns(data::ColumnMap columns) const {
  columns = _constInputTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _keshInputColumns);
}

std::pair<data::TensorList, data::TensorList> Featurizer::featurizeTrainingBatch(
    const dataset::MapInputBatch& samples) const {
  data::ColumnMap columns = data::ColumnMap::fromMapInputBatch(samples);
  // The recording variant runs first, so the history advances as in training; the label
  // transformation then works on its output, and one tensor list is produced for each column set.
  columns = _inputTransform->apply(std::move(columns), *_state);
  columns = _labelTransform->apply(std::move(columns), *_state);
  return {data::toTensorBatch(columns, _keshInputColumns),
          data::toTensorBatch(columns, _keshLabelColumns)};
}

const TextDatasetConfig& Featurizer::requireTextDataset() const {
  if (!_textDataset) {
    throw std::invalid_argument("Cold start is not supported for this model.");
  }
  return *_textDataset;
}

data::TransformationPtr Featurizer::coldStartTransform(
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length,
    bool fast_approximation) const {
  // requireTextDataset runs first, so every branch fails the same way on a model without text.
  const TextDatasetConfig& text = requireTextDataset();
  if (fast_approximation) {
    // Weak columns come first: for weak {"desc"} and strong {"title"}, the text column becomes the
    // desc text followed directly by the title text, with no separator.
    std::vector<std::string> columns = weak_column_names;
    columns.insert(columns.end(), strong_column_names.begin(), strong_column_names.end());
    return std::make_shared<data::StringConcat>(std::move(columns), text.textColumn(), "");
  }
  // Only the two sampling branches draw a seed, one per call; the fast branch draws none.
  if (variable_length) {
    return std::make_shared<data::VariableLengthColdStart>(strong_column_names, weak_column_names,
                                                           text.textColumn(), *variable_length,
                                                           seeding::drawSeed());
  }
  return std::make_shared<data::ColdStartTextAugmentation>(
      strong_column_names, weak_column_names, text.textColumn(), defaultTextAugmentationConfig(),
      seeding::drawSeed());
}

data::TransformationPtr Featurizer::coldStartAugmentation(
    const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const std::optional<data::SpladeConfig>& splade_config, bool fast_approximation) const {
  // Without SPLADE settings, or with no columns to expand, the plain transform is returned.
  if (!splade_config || (strong_column_names.empty() && weak_column_names.empty())) {
    return coldStartTransform(strong_column_names, weak_column_names, variable_length,
                              fast_approximation);
  }
  std::optional<data::VariableLengthConfig> sampling = variable_length;
  // The override changes only the copy, and only when variable-length settings exist; without them
  // it is unused.
  if (sampling && splade_config->strong_sample_override) {
    sampling->strong_sample_num_words = *splade_config->strong_sample_override;
  }
  // Strong then weak texts are joined with spaces into SPLADE_TOKENS. SpladeAugmentation reads
  // that column and writes its result over it, and the cold-start step then treats SPLADE_TOKENS
  // as the last strong column.
  std::vector<std::string> texts = strong_column_names;
  texts.insert(texts.end(), weak_column_names.begin(), weak_column_names.end());
  std::vector<std::string> strong_with_expansion = strong_column_names;
  strong_with_expansion.push_back(SPLADE_TOKENS);
  return data::Pipeline::make()
      ->then(std::make_shared<data::StringConcat>(std::move(texts), SPLADE_TOKENS, " "))
      ->then(std::make_shared<data::SpladeAugmentation>(SPLADE_TOKENS, SPLADE_TOKENS,
                                                        *splade_config))
      ->then(coldStartTransform(strong_with_expansion, weak_column_names, sampling,
                                fast_approximation));
}

data::ColumnMap Featurizer::introductionTexts(const data::ColumnMap& documents,
                                              const std::vector<std::string>& strong_column_names,
                                              const std::vector<std::string>& weak_column_names,
                                              bool fast_approximation) const {
  const TextDatasetConfig& text = requireTextDataset();
  // Both passes keep only the text and label columns, so their rows can be concatenated; the
  // whole-text rows come first.
  const std::vector<std::string> kept{text.textColumn(), text.labelColumn()};
  data::ColumnMap whole =
      coldStartTransform(strong_column_names, weak_column_names, std::nullopt, true)
          ->apply(documents, *_state)
          .selectColumns(kept);
  if (fast_approximation) {
    return whole;
  }
  data::ColumnMap phrases =
      coldStartTransform(strong_column_names, weak_column_names, std::nullopt, false)
          ->apply(documents, *_state)
          .selectColumns(kept);
  return whole.concat(phrases);
}

data::TensorList Featurizer::featurizeInputColdStart(
    dataset::MapInput sample, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names) const {
  // A prediction sample has no label, yet introductionTexts keeps the label column, so it is
  // filled with an empty string; sample is taken by value, so the caller's map is unchanged.
  sample[requireTextDataset().labelColumn()] = "";
  data::ColumnMap columns = introductionTexts(data::ColumnMap::fromMapInput(sample),
                                              strong_column_names, weak_column_names,
                                              /*fast_approximation=*/false);
  // The read-only variant featurizes every generated row, whole text and phrases alike, without
  // recording history.
  columns = _constInputTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _keshInputColumns);
}

void Featurizer::updateTemporalTrackers(const dataset::MapInput& sample) const {
  // Only the recording variant writes into _state; the transformed columns are dropped.
  _inputTransform->apply(data::ColumnMap::fromMapInput(sample), *_state);
}

void Featurizer::updateTemporalTrackersBatch(const dataset::MapInputBatch& samples) const {
  _inputTransform->apply(data::ColumnMap::fromMapInputBatch(samples), *_state);
}

void Featurizer::resetTemporalTrackers() const {
  // Only these two tracker collections are cleared; the rest of the State stays as it was.
  _state->itemHistoryTrackers.clear();
  _state->countHistoryTrackers.clear();
}

bool Featurizer::hasTemporalTransformations() const {
  // Breadth-first search from the recording input transformation. Nested Pipelines are opened and
  // their steps queued, and the first CategoricalTemporal or NumericalTemporal found returns true.
  // Other kinds of transformation are not searched inside, nor is the read-only variant.
  std::deque<data::TransformationPtr> queue{_inputTransform};
  while (!queue.empty()) {
    data::TransformationPtr next = std::move(queue.front());
    queue.pop_front();
    if (std::dynamic_pointer_cast<data::CategoricalTemporal>(next) ||
        std::dynamic_pointer_cast<data::NumericalTemporal>(next)) {
      return true;
    }
    if (auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(next)) {
      for (const auto& step : pipeline->transformations()) {
        queue.push_back(step);
      }
    }
  }
  return false;
}

}  // namespace velmora::automl
