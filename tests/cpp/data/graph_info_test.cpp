// The node graph of graph models: insertion, lookups and both saved forms.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "data/graph_info.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using velmora::testing::Bytes;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacyInto;
using velmora::testing::roundTrip;

// Re-inserting id 7 replaces both its feature vector and its neighbor list rather than merging
// them. Neighbor ids such as 8 and 9 need not be inserted nodes. Node 8 is stored with an empty
// feature vector, and that is not the same as being absent.
TEST(GraphInfoTest, InsertReplacesAndClearKeepsTheDimension) {
  GraphInfo graph(3);
  graph.insertNode(7, {1, 2, 3}, {8, 9});
  graph.insertNode(7, {4, 5, 6}, {});
  graph.insertNode(8, {}, {7});
  EXPECT_EQ(graph.featureVector(7), (std::vector<float>{4, 5, 6}));
  EXPECT_TRUE(graph.neighbors(7).empty());
  EXPECT_TRUE(graph.featureVector(8).empty());

  graph.clear();
  EXPECT_EQ(graph.featureDim(), 3U);
  // After clear the node lookups throw with the shared prefix. The id is printed in full, so even
  // the uint64 maximum shows all its digits.
  expectThrowWithMessage<GraphConstructionError>(
      [&] { graph.featureVector(7); },
      "The model's stored graph is in an unexpected state: No feature vector currently stored "
      "for node 7");
  expectThrowWithMessage<GraphConstructionError>(
      [&] { graph.neighbors(18446744073709551615ULL); },
      "The model's stored graph is in an unexpected state: No neighbors vector currently "
      "stored for node 18446744073709551615");
}

// Three nodes of dimension 2 with neighbor lists of one, two and no entries, and one negative
// feature, so both saved forms must carry signs and empty lists.
GraphInfo sampleGraph() {
  GraphInfo graph(2);
  graph.insertNode(1, {1, 3}, {2});
  graph.insertNode(2, {2, 2}, {1, 3});
  graph.insertNode(3, {4, -4}, {});
  return graph;
}

TEST(GraphInfoTest, BothSavedFormsRestoreTheGraph) {
  const GraphInfo graph = sampleGraph();
  ar::ArchivePtr archive = graph.toArchive();
  // The tree form holds exactly three top-level entries, so any change to the saved layout shows
  // up here first.
  ASSERT_EQ(archive->map().size(), 3U);
  std::shared_ptr<GraphInfo> fromTree = GraphInfo::fromArchive(*roundTrip(archive));
  EXPECT_EQ(fromTree->featureDim(), 2U);
  EXPECT_EQ(fromTree->nodeToFeatures(), graph.nodeToFeatures());
  EXPECT_EQ(fromTree->nodeToNeighbors(), graph.nodeToNeighbors());

  // This graph starts with dimension 99 and a stray node 42. Loading must overwrite both, not
  // merge into them.
  GraphInfo fromOldForm(99);
  fromOldForm.insertNode(42, {}, {});  // loading replaces what was there
  loadLegacyInto(legacyBytes(graph), fromOldForm);
  EXPECT_EQ(fromOldForm.featureDim(), 2U);
  EXPECT_EQ(fromOldForm.nodeToFeatures(), graph.nodeToFeatures());
  EXPECT_EQ(fromOldForm.nodeToNeighbors(), graph.nodeToNeighbors());
}

TEST(GraphInfoTest, HandBuiltOldBody) {
  Bytes bytes;
  // Per the checks below, these values restore node 10 with the single feature 0.5 and the
  // neighbors 11 and 12.
  bytes.u64(1).u64(1).u64(10).u64(1).f32(0.5F).u64(1).u64(10).u64(2).u64(11).u64(12);
  GraphInfo graph;
  loadLegacyInto(bytes, graph);
  EXPECT_EQ(graph.featureVector(10), (std::vector<float>{0.5F}));
  EXPECT_EQ(graph.neighbors(10), (std::vector<uint64_t>{11, 12}));

  Bytes truncated;
  // The stream ends right after a count far larger than the bytes left, and reading it must throw
  // std::runtime_error instead of reading past the end.
  truncated.u64(1).u64(1).u64(10).u64(1000);
  EXPECT_THROW(loadLegacyInto(truncated, graph), std::runtime_error);
}

}  // namespace
}  // namespace velmora::automl
