/*
 * Three transformations share one GraphInfo held in the State: GraphBuilder writes nodes into it,
 * while NeighborIds and NeighborFeatures only read it. Each reaches it through graphOf, which
 * throws when the state carries no graph, so a graph must be attached before any of them runs and
 * built before the readers find neighbours. Readers look each row's node up by the id in a token
 * column and add one array column per row. toArchive writes a type name and the column names,
 * which the archive constructors read back.
 */
#include "data/transformations/graph.hpp"

#include <stdexcept>

#include "data/graph_info.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// Hands out a mutable graph even from a const State because the graph is reached through a
// pointer; the readers bind it as const.
automl::GraphInfo& graphOf(const State& state) {
  if (!state.graph) {
    throw std::invalid_argument("Transformation state does not contain Graph object.");
  }
  return *state.graph;
}

// NeighborIds and NeighborFeatures archive the same two columns and differ only in the type
// string.
ar::ArchivePtr neighborArchive(const std::string& type, const std::string& nodeIdColumn,
                               const std::string& outputColumn) {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make(type));
  map->set("node_id_column", ar::Value<std::string>::make(nodeIdColumn));
  map->set("output_column", ar::Value<std::string>::make(outputColumn));
  return map;
}

}  // namespace

// --- GraphBuilder ------------------------------------------------------------

GraphBuilder::GraphBuilder(std::string nodeIdColumn, std::string neighborsColumn,
                           std::vector<std::string> featureColumns)
    : _nodeIdColumn(std::move(nodeIdColumn)),
      _neighborsColumn(std::move(neighborsColumn)),
      _featureColumns(std::move(featureColumns)) {}

GraphBuilder::GraphBuilder(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _neighborsColumn(archive.getAs<std::string>("neighbors_column")),
      _featureColumns(archive.getAs<std::vector<std::string>>("feature_columns")) {}

ColumnMap GraphBuilder::apply(ColumnMap columns, State& state) const {
  // Features are gathered column by column first: row r gets one value from each feature column in
  // list order, so the list order fixes what each feature slot means.
  std::vector<std::vector<float>> features(columns.numRows());
  for (const auto& name : _featureColumns) {
    auto column = columns.getValueColumn<float>(name);
    for (size_t row = 0; row < features.size(); row++) {
      features[row].push_back(column->value(row));
    }
  }
  auto nodes = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  auto neighbors = columns.getArrayColumn<uint32_t>(_neighborsColumn);
  automl::GraphInfo& graph = graphOf(state);
  // Checked before any insertion, so a mismatch leaves the graph untouched; the feature and id
  // columns were already fetched, so a missing column throws first.
  if (_featureColumns.size() != graph.featureDim()) {
    throw std::runtime_error("Graph feature dim does not match number of feature columns.");
  }

  // Insertions run one at a time in row order, so for a repeated node id the last row decides what
  // is stored.
  for (size_t row = 0; row < features.size(); row++) {
    auto rowNeighbors = neighbors->row(row);
    // Neighbour ids are widened from 32 to 64 bits for the graph, and the gathered feature vector
    // is moved in.
    graph.insertNode(nodes->value(row), std::move(features[row]),
                     std::vector<uint64_t>(rowNeighbors.begin(), rowNeighbors.end()));
  }
  return columns;
}

ar::ArchivePtr GraphBuilder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("graph_builder"));
  map->set("node_id_column", ar::Value<std::string>::make(_nodeIdColumn));
  map->set("neighbors_column", ar::Value<std::string>::make(_neighborsColumn));
  map->set("feature_columns", ar::Value<std::vector<std::string>>::make(_featureColumns));
  return map;
}

// --- NeighborIds -------------------------------------------------------------

NeighborIds::NeighborIds(std::string nodeIdColumn, std::string outputColumn)
    : _nodeIdColumn(std::move(nodeIdColumn)), _outputColumn(std::move(outputColumn)) {}

NeighborIds::NeighborIds(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

ColumnMap NeighborIds::apply(ColumnMap columns, State& state) const {
  auto nodes = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  const automl::GraphInfo& graph = graphOf(state);

  std::vector<std::vector<uint32_t>> ids(nodes->numRows());
  // Rows run in parallel; each call writes only ids[row] and only reads the graph.
  parallelFor<size_t>(0, ids.size(), [&](size_t row) {
    const std::vector<uint64_t>& neighbors = graph.neighbors(nodes->value(row));
    if (neighbors.empty()) {
      // A node without neighbours still gets one entry, so no output row is empty.
      ids[row].push_back(4294967294U);
      return;
    }
    ids[row].reserve(neighbors.size());
    for (uint64_t neighbor : neighbors) {
      // Ids are narrowed from 64 to 32 bits; an id above 4294967295 keeps only its low 32 bits.
      ids[row].push_back(static_cast<uint32_t>(neighbor));
    }
  });

  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(ids), 4294967295ULL));
  return columns;
}

ar::ArchivePtr NeighborIds::toArchive() const {
  return neighborArchive("nbr_ids", _nodeIdColumn, _outputColumn);
}

// --- NeighborFeatures --------------------------------------------------------

NeighborFeatures::NeighborFeatures(std::string nodeIdColumn, std::string outputColumn)
    : _nodeIdColumn(std::move(nodeIdColumn)), _outputColumn(std::move(outputColumn)) {}

NeighborFeatures::NeighborFeatures(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

ColumnMap NeighborFeatures::apply(ColumnMap columns, State& state) const {
  auto nodes = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  const automl::GraphInfo& graph = graphOf(state);
  const uint64_t featureDim = graph.featureDim();

  std::vector<std::vector<float>> features(nodes->numRows());
  parallelFor<size_t>(0, features.size(), [&](size_t row) {
    // Starts as zeros of the graph's dimension; at() throws std::out_of_range if a neighbour's
    // vector is longer than that.
    std::vector<float> sum(featureDim, 0.0F);
    for (uint64_t neighbor : graph.neighbors(nodes->value(row))) {
      const std::vector<float>& vector = graph.featureVector(neighbor);
      for (size_t j = 0; j < vector.size(); j++) {
        sum.at(j) += vector[j];
      }
    }
    // Entries are summed in double, then used as one float divisor; e.g. a sum of [1, 3] gives
    // total 4 and output [0.25, 0.75], and a node without neighbours keeps all zeros.
    double total = 0.0;
    for (float value : sum) {
      total += value;
    }
    const auto divisor = static_cast<float>(total);
    // A NaN total divides too.
    if (divisor != 0) {
      for (float& value : sum) {
        value /= divisor;
      }
    }
    features[row] = std::move(sum);
  });

  // Every row has exactly featureDim entries, which is also the declared dimension.
  columns.setColumn(_outputColumn, ArrayColumn<float>::make(std::move(features), featureDim));
  return columns;
}

ar::ArchivePtr NeighborFeatures::toArchive() const {
  return neighborArchive("nbr_features", _nodeIdColumn, _outputColumn);
}

}  // namespace velmora::data
