/*
 * Builds and runs the featurisation for node classification over a graph. The constructor
 * assembles three parts: an input pipeline (per-column transformations, node-id cast, neighbour
 * ids, neighbour features, then one feature hash), a label cast, and a separate graph-builder
 * pipeline. It also seeds a fresh state with an empty graph whose width is the number of numerical
 * columns. index streams a CSV source through the builder into that shared state. getDataLoader
 * indexes first, then reloads the source through the input and label transforms against the same
 * state, so the graph is filled before any row is featurised.
 */
#include "automl/featurization/graph_featurizer.hpp"

#include <stdexcept>
#include <string>

#include "automl/types/reserved_columns.hpp"
#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/graph.hpp"
#include "data/transformations/pipeline.hpp"

namespace velmora::automl {

namespace {

// Chunk size given to every CSV iterator here, both when indexing and when loading.
constexpr size_t kRowsPerLoad = 1000000;
// The graph input's hash range is fixed here; unlike inputTransformations,
// options.feature_hash_range is not consulted.
constexpr uint64_t kFeatureHashRange = 100000;

// The GraphBuilder step of `transformation` (itself or a step of a pipeline),
// or null.
const data::GraphBuilder* findGraphBuilder(const data::Transformation& transformation) {
  // A builder given directly wins; otherwise pipeline steps are searched in order and depth first,
  // so the first builder found, even inside a nested pipeline, is returned.
  if (const auto* builder = dynamic_cast<const data::GraphBuilder*>(&transformation)) {
    return builder;
  }
  if (const auto* pipeline = dynamic_cast<const data::Pipeline*>(&transformation)) {
    for (const auto& step : pipeline->transformations()) {
      // Null steps are skipped rather than dereferenced.
      if (step) {
        if (const auto* builder = findGraphBuilder(*step)) {
          return builder;
        }
      }
    }
  }
  // Any other transformation kind, or a pipeline without a builder, yields null, which checkParts
  // turns into an error.
  return nullptr;
}

}  // namespace

GraphFeaturizer::GraphFeaturizer(const ColumnDataTypes& data_types,
                                 const std::string& target_name, uint32_t n_classes,
                                 const TabularOptions& options)
    : _delimiter(options.delimiter) {
  // Starts from the per-column transformations with the target removed; their output columns
  // become the inputs of the feature hash appended last.
  TransformationSeries series = nonTemporalTransformations(data_types, target_name, options);
  // Throws without a node-id column; the cast runs before the neighbour steps so they read numeric
  // ids.
  auto [node_id, node_column] = nodeIdTransformation(data_types);
  series.transformations.push_back(node_id);
  // Neighbour ids stay out of the hashed columns and are emitted as their own tensor below.
  series.transformations.push_back(
      std::make_shared<data::NeighborIds>(node_column, GRAPH_NBR_IDS));
  series.transformations.push_back(
      std::make_shared<data::NeighborFeatures>(node_column, GRAPH_NBR_FEATURES));
  // Neighbour features, unlike neighbour ids, are hashed together with the plain column outputs.
  series.output_columns.push_back(GRAPH_NBR_FEATURES);
  // Must come after every step that writes one of series.output_columns, or it would read columns
  // not yet present.
  series.transformations.push_back(std::make_shared<data::FeatureHash>(
      series.output_columns, FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES,
      kFeatureHashRange));
  _inputTransform = data::Pipeline::make(std::move(series.transformations));

  // Two input tensors per row: the hashed indices/values pair, and the neighbour ids whose values
  // are filled with ones.
  _inputColumns.emplace_back(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES);
  _inputColumns.emplace_back(GRAPH_NBR_IDS, data::ValueFillType::Ones);
  _labelColumns.emplace_back(LABELS, data::ValueFillType::Ones);
  // The target is cast in place into LABELS as uint32, with n_classes handed to the cast.
  _labelTransform = std::make_shared<data::CastToValue<uint32_t>>(target_name, LABELS, n_classes);

  // Also throws for a missing node-id column or a missing or duplicated neighbours column.
  auto [builder, graph] = graphBuilderPipeline(data_types);
  _graphBuilder = std::move(builder);
  // The one state shared by the graph builder and the input transform; index writes its graph and
  // featurisation reads it.
  _state = data::State::make();
  _state->graph = std::move(graph);
}

std::pair<data::TransformationPtr, std::string> GraphFeaturizer::nodeIdTransformation(
    const ColumnDataTypes& data_types) {
  // The first node-id column met in data_types order is used; any later ones are ignored.
  for (const auto& [column, type] : data_types) {
    if (std::dynamic_pointer_cast<NodeIDDataType>(type)) {
      return {std::make_shared<data::CastToValue<uint32_t>>(column, column), column};
    }
  }
  throw std::invalid_argument("NodeID column is required for GNN.");
}

std::string GraphFeaturizer::neighborsColumn(const ColumnDataTypes& data_types) {
  std::optional<std::string> found;
  for (const auto& [column, type] : data_types) {
    if (std::dynamic_pointer_cast<NeighborsDataType>(type)) {
      // A second neighbours column is an error rather than being silently ignored.
      if (found) {
        throw std::invalid_argument("Only a single neighbors column is allowed in GNN.");
      }
      found = column;
    }
  }
  if (!found) {
    throw std::invalid_argument("Neighbors column is required for GNN.");
  }
  return *found;
}

std::pair<data::TransformationPtr, std::shared_ptr<GraphInfo>>
GraphFeaturizer::graphBuilderPipeline(const ColumnDataTypes& data_types) const {
  std::vector<data::TransformationPtr> steps;
  std::vector<std::string> feature_columns;
  // Each numerical column is cast to float in place and recorded, in data_types order, as a node
  // feature column.
  for (const auto& [column, type] : data_types) {
    if (std::dynamic_pointer_cast<NumericalDataType>(type)) {
      feature_columns.push_back(column);
      steps.push_back(std::make_shared<data::CastToValue<float>>(column, column));
    }
  }
  auto [node_id, node_column] = nodeIdTransformation(data_types);
  steps.push_back(node_id);
  std::string neighbors = neighborsColumn(data_types);
  // The neighbours text is split on spaces into uint32 ids, e.g. "3 7 12" becomes [3, 7, 12].
  steps.push_back(std::make_shared<data::CastToArray<uint32_t>>(neighbors, neighbors, ' '));
  steps.push_back(std::make_shared<data::GraphBuilder>(node_column, neighbors, feature_columns));
  // Graph width equals the feature column count; with two numerical columns it is 2, the value
  // checkParts later compares with the builder.
  auto graph = std::make_shared<GraphInfo>(feature_columns.size());
  return {data::Pipeline::make(std::move(steps)), std::move(graph)};
}

// Keys must match those written by toArchive; a missing key fails in archive.get before checkParts
// runs.
GraphFeaturizer::GraphFeaturizer(const ar::Archive& archive)
    : _inputTransform(data::Transformation::fromArchive(*archive.get("input_transform"))),
      _labelTransform(data::Transformation::fromArchive(*archive.get("label_transform"))),
      _graphBuilder(data::Transformation::fromArchive(*archive.get("graph_builder"))),
      _inputColumns(data::outputColumnsFromArchive(*archive.get("kesh_input_columns"))),
      _labelColumns(data::outputColumnsFromArchive(*archive.get("kesh_label_columns"))),
      _delimiter(archive.getAs<char>("delimiter")),
      _state(data::State::fromArchive(*archive.get("state"))) {
  checkParts();
}

std::shared_ptr<GraphFeaturizer> GraphFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<GraphFeaturizer>(archive);
}

ar::ArchivePtr GraphFeaturizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_transform", _inputTransform->toArchive());
  map->set("label_transform", _labelTransform->toArchive());
  map->set("graph_builder", _graphBuilder->toArchive());
  map->set("kesh_input_columns", data::outputColumnsToArchive(_inputColumns));
  map->set("kesh_label_columns", data::outputColumnsToArchive(_labelColumns));
  map->set("delimiter", ar::Value<char>::make(_delimiter));
  map->set("state", _state->toArchive());
  return map;
}

void GraphFeaturizer::checkParts() const {
  // Any null part would otherwise fail later at the first dereference.
  if (!_inputTransform || !_labelTransform || !_graphBuilder || !_state) {
    throw std::invalid_argument(
        "Invalid saved graph featurizer: a transformation or the state is missing.");
  }
  // Every featurised row holds feature_dim floats of neighbour features, and
  // indexing refuses a graph whose feature_dim is not the builder's number of
  // feature columns: a saved pair that disagrees comes from a damaged file,
  // and its feature_dim would size those rows unchecked.
  const data::GraphBuilder* builder = findGraphBuilder(*_graphBuilder);
  if (builder == nullptr) {
    throw std::invalid_argument("Invalid saved graph featurizer: it holds no graph builder.");
  }
  // A state without a graph passes this check; only a present graph is compared.
  if (_state->graph && _state->graph->featureDim() != builder->featureColumns().size()) {
    throw std::invalid_argument(
        "Invalid saved graph featurizer: its graph holds " +
        std::to_string(_state->graph->featureDim()) + " features per node, but its builder reads " +
        std::to_string(builder->featureColumns().size()) + " feature columns.");
  }
}

data::TensorList GraphFeaturizer::featurizeInput(const dataset::MapInput& sample) const {
  data::ColumnMap columns = data::ColumnMap::fromMapInput(sample);
  // Only the input transform runs here; labels are never produced for prediction inputs.
  columns = _inputTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _inputColumns);
}

data::TensorList GraphFeaturizer::featurizeInputBatch(
    const dataset::MapInputBatch& samples) const {
  data::ColumnMap columns = data::ColumnMap::fromMapInputBatch(samples);
  columns = _inputTransform->apply(std::move(columns), *_state);
  return data::toTensorBatch(columns, _inputColumns);
}

// Const, yet it fills the graph through the shared state pointer; the builder's returned columns
// are discarded.
void GraphFeaturizer::index(const std::shared_ptr<dataset::DataSource>& data_source) const {
  data::CsvIterator iterator(data_source, _delimiter, kRowsPerLoad);
  while (auto chunk = iterator.next()) {
    // Each chunk is applied to the same state, so nodes from later chunks overwrite earlier ones
    // with the same id.
    _graphBuilder->apply(std::move(*chunk), *_state);
  }
}

data::LoaderPtr GraphFeaturizer::getDataLoader(
    const std::shared_ptr<dataset::DataSource>& data_source, size_t batch_size, bool shuffle,
    bool verbose, const dataset::DatasetShuffleConfig& shuffle_config) const {
  // Indexing must finish first so every node and neighbour is present before any row is
  // featurised.
  index(data_source);
  // The source was consumed by index, so it is rewound before the loading pass.
  data_source->restart();
  auto iterator = data::CsvIterator::make(data_source, _delimiter, kRowsPerLoad);
  // Input and label transforms run as one pipeline against the same state the graph was just built
  // into.
  return data::Loader::make(iterator, data::Pipeline::make({_inputTransform, _labelTransform}),
                            _state, _inputColumns, _labelColumns, batch_size, shuffle, verbose,
                            shuffle_config.min_vecs_in_buffer, shuffle_config.seed);
}

}  // namespace velmora::automl
