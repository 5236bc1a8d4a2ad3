// MACH labels and memory samples, and the graph transformations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/graph_info.hpp"
#include "data/mach_memory.hpp"
#include "data/transformations/graph.hpp"
#include "data/transformations/mach_label.hpp"
#include "dataset/mach/mach_index.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using velmora::testing::expectThrowWithMessage;

using Rows = std::vector<std::vector<uint32_t>>;

// The index gives entity 4 the buckets 3 and 7 and entity 9 the buckets 1 and 3, so bucket 3
// belongs to both. The state carries this index and no MachMemory.
State stateWithIndex() {
  auto index = dataset::mach::MachIndex::make(10, 2, 0);
  index->insert(4, {3, 7});
  index->insert(9, {1, 3});
  return State(index, nullptr);
}

TEST(MachLabelTest, IdsBecomeTheirBuckets) {
  State state = stateWithIndex();
  ColumnMap input({{"ids", ArrayColumn<uint32_t>::make({{4}, {4, 9}, {}})}});
  ColumnMap output = MachLabel("ids", "buckets").apply(input, state);
  // The row {4, 9} becomes {3, 7, 1, 3}: each id's buckets are appended in id order and the
  // repeated bucket 3 is kept. The empty row stays empty.
  EXPECT_EQ(rowsOf<uint32_t>(output, "buckets"), (Rows{{3, 7}, {3, 7, 1, 3}, {}}));
  // The output dimension 10 matches the first argument given to MachIndex::make in stateWithIndex.
  EXPECT_EQ(output.getColumn("buckets")->dim(), 10U);
  EXPECT_TRUE(output.containsColumn("ids"));

  // A token value column qualifies; one unknown id fails the whole call.
  ColumnMap unknown({{"ids", ValueColumn<uint32_t>::make({4, 12, 9})}});
  // Id 12 was never inserted, so the call fails even though ids 4 and 9 on either side of it are
  // known.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { MachLabel("ids", "buckets").apply(unknown, state); },
      "Invalid entity in index: 12.");

  // A default State has no index, so a valid column alone is not enough.
  State empty;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { MachLabel("ids", "buckets").apply(input, empty); },
      "Transformation state does not contain MachIndex.");
  // The column is looked up first.
  EXPECT_THROW(MachLabel("missing", "buckets").apply(input, empty), std::invalid_argument);
}

TEST(AddMachMemorySamplesTest, StoresRowsAndPassesTheColumnsOn) {
  // The memory is built on the same four column names that the input carries, and the state has no
  // index.
  State state(nullptr, MachMemory::make("idx", "val", "id", "bkt", 10, 10));
  ColumnMap input({{"idx", ArrayColumn<uint32_t>::make({{1}, {2}}, 5)},
                   {"val", ArrayColumn<float>::make({{1}, {1}})},
                   {"id", ValueColumn<uint32_t>::make({7, 8})},
                   {"bkt", ArrayColumn<uint32_t>::make({{0}, {1}}, 4)}});
  ColumnMap output = AddMachMemorySamples().apply(input, state);
  EXPECT_EQ(output.columns().size(), 4U);
  // The passed-on "idx" column compares equal to the input's, and no column is added or removed.
  EXPECT_EQ(output.getColumn("idx"), input.getColumn("idx"));
  // One sample is stored per input row, so two rows give two samples.
  EXPECT_EQ(state.machMemory->samples().size(), 2U);

  State empty;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { AddMachMemorySamples().apply(input, empty); },
      "Transformation state does not contain MachMemory.");
}

// The graph of the examples: dimension 2, nodes 1 to 3.
State graphState() {
  // Dimension 2 is the length of each feature vector given to insertNode. Node 1 links to 2, node
  // 2 links to 1 and 3, and node 3 has no neighbours.
  State state;
  state.graph = automl::GraphInfo::make(2);
  state.graph->insertNode(1, {1, 3}, {2});
  state.graph->insertNode(2, {2, 2}, {1, 3});
  state.graph->insertNode(3, {4, -4}, {});
  return state;
}

TEST(GraphTransformationTest, NeighbourIdsAndFeatures) {
  // Running the full batch and then node 2 alone shows that each output row depends only on its
  // own node, which is why the expectations are indexed by node id minus one.
  for (std::vector<uint32_t> nodes : {std::vector<uint32_t>{1, 2, 3}, std::vector<uint32_t>{2}}) {
    State state = graphState();
    ColumnMap input({{"node", ValueColumn<uint32_t>::make(nodes)}});
    ColumnMap ids = NeighborIds("node", "nbr").apply(input, state);
    ColumnMap features = NeighborFeatures("node", "feat").apply(input, state);
    EXPECT_EQ(ids.getColumn("nbr")->dim(), 4294967295U);
    EXPECT_EQ(features.getColumn("feat")->dim(), 2U);
    // Node 3 has no neighbours and gets the single id 4294967294 and an all-zero feature row.
    const Rows expectedIds = {{2}, {1, 3}, {4294967294U}};
    // Node 2's row {1.25, -0.25} numerically equals its neighbours' summed features {5, -1}
    // divided by 4. The same factor turns node 1's lone neighbour {2, 2} into {0.5, 0.5}.
    const std::vector<std::vector<float>> expectedFeatures = {{0.5F, 0.5F}, {1.25F, -0.25F}, {0, 0}};
    for (size_t i = 0; i < nodes.size(); i++) {
      EXPECT_EQ(rowsOf<uint32_t>(ids, "nbr")[i], expectedIds[nodes[i] - 1]);
      EXPECT_EQ(rowsOf<float>(features, "feat")[i], expectedFeatures[nodes[i] - 1]);
    }
  }
}

TEST(GraphTransformationTest, UnknownNodesAndMissingGraph) {
  State state = graphState();
  // Node 5 is not in the graph, and the whole call fails with a message that names it.
  ColumnMap input({{"node", ValueColumn<uint32_t>::make({1, 5, 2})}});
  const std::string unknown =
      "The model's stored graph is in an unexpected state: No neighbors vector currently "
      "stored for node 5";
  expectThrowWithMessage<automl::GraphConstructionError>(
      [&] { NeighborIds("node", "nbr").apply(input, state); }, unknown);
  expectThrowWithMessage<automl::GraphConstructionError>(
      [&] { NeighborFeatures("node", "feat").apply(input, state); }, unknown);

  // A neighbour without features.
  state.graph->insertNode(6, {1, 1}, {99});
  ColumnMap six({{"node", ValueColumn<uint32_t>::make({6})}});
  EXPECT_THROW(NeighborFeatures("node", "feat").apply(six, state),
               automl::GraphConstructionError);

  State empty;
  // Both readers are called through the base pointer and must give the same missing-graph message.
  const std::vector<TransformationPtr> readers = {std::make_shared<NeighborIds>("node", "o"),
                                                   std::make_shared<NeighborFeatures>("node", "o")};
  for (const auto& reader : readers) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { reader->apply(input, empty); },
        "Transformation state does not contain Graph object.");
  }
}

// Builds a "node" column, an "nbrs" column and featureColumns float columns f0, f1 and so on. Row
// r of column fk holds 10 * r + k, so row 1 of f1 is 11.
ColumnMap nodeRows(std::vector<uint32_t> nodes, Rows neighbors, size_t featureColumns) {
  const size_t rows = nodes.size();
  ColumnMap::Columns columns = {{"node", ValueColumn<uint32_t>::make(std::move(nodes))},
                                {"nbrs", ArrayColumn<uint32_t>::make(std::move(neighbors))}};
  for (size_t f = 0; f < featureColumns; f++) {
    std::vector<float> values;
    for (size_t row = 0; row < rows; row++) {
      values.push_back(static_cast<float>(10 * row + f));
    }
    columns["f" + std::to_string(f)] = ValueColumn<float>::make(std::move(values));
  }
  return ColumnMap(std::move(columns));
}

TEST(GraphTransformationTest, BuilderInsertsRowsInOrder) {
  State state;
  state.graph = automl::GraphInfo::make(2);
  // The feature columns are listed as f1 then f0, so each stored vector takes f1's value first.
  GraphBuilder builder("node", "nbrs", {"f1", "f0"});
  // Node 5 appears in rows 0 and 1, and row 1 gives it features {11, 10} and neighbours {2, 3}.
  ColumnMap input = nodeRows({5, 5, 6}, {{1}, {2, 3}, {}}, 2);
  ColumnMap output = builder.apply(input, state);
  // The builder only records rows into the graph and adds no columns.
  EXPECT_EQ(output.columns().size(), input.columns().size());
  EXPECT_EQ(state.graph->featureVector(5), (std::vector<float>{11, 10}));  // the later row wins
  // Row 1's neighbour list {2, 3} replaces row 0's {1} rather than being merged with it.
  EXPECT_EQ(state.graph->neighbors(5), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(state.graph->neighbors(6).empty());

  State small;
  small.graph = automl::GraphInfo::make(2);
  // Three feature columns against a graph of dimension 2 are refused.
  expectThrowWithMessage<std::runtime_error>(
      [&] { GraphBuilder("node", "nbrs", {"f0", "f1", "f2"}).apply(nodeRows({1}, {{}}, 3), small); },
      "Graph feature dim does not match number of feature columns.");
  // The mismatch is found before any node's features are stored.
  EXPECT_TRUE(small.graph->nodeToFeatures().empty());

  State none;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { builder.apply(input, none); }, "Transformation state does not contain Graph object.");
}

}  // namespace
}  // namespace velmora::data
