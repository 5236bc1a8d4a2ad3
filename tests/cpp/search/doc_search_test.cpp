/*
 * Tests PyDocSearch in memory. It covers the constructor's argument checks and its single seed
 * draw, the choice of nearest centroids by inner product, how documents are filed under centroids,
 * and how candidates are gathered by occurrence count with first-seen tie breaking. It also checks
 * the order of query argument checks, that refused adds leave every observable piece of state
 * unchanged, and end-to-end retrieval over random vectors. SmallIndexTest supplies a 3-dimensional
 * index whose centroids make the expected lists easy to derive by hand.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dense_test_support.hpp"
#include "module/exceptions.hpp"
#include "module/seeding.hpp"
#include "search/doc_search.hpp"
#include "support/test_support.hpp"

namespace velmora::search::python {
namespace {

using testing::denseBatch;
using testing::randomRows;
using velmora::testing::expectThrowWithMessage;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the document ids of a result in their ranked order.
std::vector<std::string> idsOf(const Pairs& results) {
  std::vector<std::string> ids;
  for (const auto& [id, text] : results) {
    ids.push_back(id);
  }
  return ids;
}

TEST(DocSearchTest, ConstructorChecks) {
  const std::vector<std::vector<float>> one = {{1.0F, 0.0F}};
  // One centroid gives one probe per query vector, and three centroids give two.
  EXPECT_EQ(PyDocSearch(4, 8, 2, one).nprobeQuery(), 1U);
  EXPECT_EQ(PyDocSearch(4, 8, 2, {{1, 0}, {0, 1}, {1, 1}}).nprobeQuery(), 2U);

  const std::string zero =
      "The passed in dense dimension, number of tables, and hashes per table must all be "
      "greater than 0.";
  // A zero in any of the first three arguments gets the same message.
  expectThrowWithMessage<std::invalid_argument>([&] { PyDocSearch(0, 8, 2, one); }, zero);
  expectThrowWithMessage<std::invalid_argument>([&] { PyDocSearch(4, 0, 2, one); }, zero);
  expectThrowWithMessage<std::invalid_argument>([&] { PyDocSearch(4, 8, 0, one); }, zero);
  expectThrowWithMessage<std::invalid_argument>([&] { PyDocSearch(4, 8, 2, {}); },
                                                "Must pass in at least one centroid, found 0.");
  // Widths are checked against the third argument (3); centroid 1 has only 2 values.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { PyDocSearch(4, 8, 3, {{1, 0, 0}, {1, 0}}); },
      "Every centroids must have dimension equal to dense_dim. Instead found centroid 1 with "
      "dimension of 2 and passed in dense_dim of 3");
  // The first argument 32 is refused even though it is positive.
  expectThrowWithMessage<std::invalid_argument>([&] { PyDocSearch(32, 8, 2, one); },
                                                "For now, we require <31 SRP per hash");
}

// Construction takes exactly one seed: after reseeding with 11 and skipping one draw, the next
// draw equals the one taken after construction.
TEST(DocSearchTest, ConstructionDrawsOneSeed) {
  seeding::setGlobalSeed(11);
  PyDocSearch first(4, 8, 2, {{1, 0}});
  const uint32_t next = seeding::drawSeed();
  seeding::setGlobalSeed(11);
  seeding::drawSeed();
  EXPECT_EQ(seeding::drawSeed(), next);
}

// Three centroids along the axes of a 3-dimensional space (and one unused).
class SmallIndexTest : public ::testing::Test {
 protected:
  // Centroid 3 points away from every positive vector, so it comes last for them.
  SmallIndexTest() : index(4, 16, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, -1, -1}}) {}
  PyDocSearch index;
};

TEST_F(SmallIndexTest, NearestCentroidsByInnerProduct) {
  // Inner product, not distance: a long vector toward centroid 0 and one
  // between centroids 1 and 2 (equal products: the smaller id first).
  auto batch = denseBatch({{5, 1, 0}, {0, 2, 2}});
  // Products for (5, 1, 0) are 5, 1, 0, -6 and for (0, 2, 2) are 0, 2, 2, -4. At one probe each
  // vector picks 0 and 1 (1 wins the tie with 2). At two the picks merge, without repeats, into 0,
  // 1, 2.
  EXPECT_EQ(index.getNearestCentroids(batch, 1), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index.getNearestCentroids(batch, 2), (std::vector<uint32_t>{0, 1, 2}));
  // A probe count above the number of centroids yields every centroid.
  EXPECT_EQ(index.getNearestCentroids(batch, 9), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(SmallIndexTest, AddFilesUnderNearestCentroidsOnce) {
  // Vectors (1, 0, 0) and (2, 0, 0) both choose centroid 0, yet document 0 is listed there only
  // once.
  EXPECT_TRUE(index.addDocument("a", "text a", denseBatch({{1, 0, 0}, {2, 0, 0}, {0, 1, 0}})));
  EXPECT_EQ(index.centroidIdToInternalIds()[0], (std::vector<uint32_t>{0}));
  EXPECT_EQ(index.centroidIdToInternalIds()[1], (std::vector<uint32_t>{0}));
  EXPECT_TRUE(index.centroidIdToInternalIds()[2].empty());
  // Precomputed ids are used as given, repetitions included.
  EXPECT_TRUE(index.addDocumentWithCentroids("b", "", denseBatch({{0, 0, 1}}), {3, 3, 0}));
  EXPECT_EQ(index.centroidIdToInternalIds()[3], (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(index.centroidIdToInternalIds()[0], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(index.largestInternalId(), 1U);
  EXPECT_EQ(index.getDocument("a"), "text a");
  EXPECT_EQ(index.getDocument("b"), "");
  // A missing document gives nullopt, while b's empty text gives "".
  EXPECT_EQ(index.getDocument("c"), std::nullopt);
  EXPECT_FALSE(index.deleteDocument("c"));
  // Deleting an absent id returns false, but deleting a present one throws NotImplemented.
  EXPECT_THROW(index.deleteDocument("a"), exceptions::NotImplemented);
}

TEST_F(SmallIndexTest, GatherCountsOccurrencesAndBreaksTiesByFirstSeen) {
  // Internal ids 0 .. 4 filed by hand.
  const std::vector<std::vector<uint32_t>> filings = {{1, 3}, {1, 3, 3}, {2}, {1, 2}, {3, 2}};
  for (uint32_t i = 0; i < filings.size(); i++) {
    index.addDocumentWithCentroids("d" + std::to_string(i), "", denseBatch({{1, 0, 0}}),
                                   filings[i]);
  }
  // Lists: c0 [], c1 [0, 1, 3], c2 [2, 3, 4], c3 [0, 1, 1, 4].
  // Counts over c1, c2, c3: 0 -> 2, 1 -> 3, 2 -> 1, 3 -> 2, 4 -> 2.
  EXPECT_EQ(index.gatherCandidates({1, 2, 3}, 10), (std::vector<uint32_t>{1, 0, 3, 4, 2}));
  // At a cut of two, 0, 3 and 4 tie behind 1: the one met first (0) stays.
  EXPECT_EQ(index.gatherCandidates({1, 2, 3}, 2), (std::vector<uint32_t>{1, 0}));
  // Scanning c3, c2, c1 meets 0, 1, 4, 2, 3, so 0 leads the documents with count 2.
  EXPECT_EQ(index.gatherCandidates({3, 2, 1}, 2), (std::vector<uint32_t>{1, 0}));
  // Scanning c2, c1, c3 meets 2, 3, 4, 0, 1, so 3 leads the documents with count 2.
  EXPECT_EQ(index.gatherCandidates({2, 1, 3}, 2), (std::vector<uint32_t>{1, 3}));
  // Probing a centroid twice counts its documents twice.
  EXPECT_EQ(index.gatherCandidates({2, 2, 1}, 2), (std::vector<uint32_t>{3, 2}));
  EXPECT_TRUE(index.gatherCandidates({0}, 3).empty());
  // Centroid 4 is past the last of the four centroids.
  EXPECT_THROW(index.gatherCandidates({4}, 3), std::out_of_range);
}

TEST_F(SmallIndexTest, QueryChecksComeFirstInOrder) {
  index.addDocument("a", "", denseBatch({{1, 0, 0}}));
  struct Case {
    std::vector<std::vector<float>> rows;
    uint32_t topK;
    uint32_t rerank;
    std::string message;
  };
  // Each case fails several checks at once; the expected message is the first check in order, e.g.
  // an empty batch with top_k 0 reports the empty batch.
  const std::vector<Case> cases = {
      {{}, 0, 0, "Need at least one query vector but found 0"},
      {{{1, 0, 0}}, 0, 0, "The passed in top_k must be at least 1, was 0"},
      {{{1, 0, 0}}, 9000, 8192, "The passed in top_k must be <= the passed in num_to_rerank"},
      {{{1, 0, 0}, {1, 0}}, 1, 1,
       "Embedding 1 has dimension 2 but should have dimension equal to the original passed in "
       "dense dimension, 3"},
  };
  for (const Case& c : cases) {
    // query and queryWithCentroids run the same checks; centroid 0 exists, so the checks alone
    // cause the error.
    expectThrowWithMessage<std::invalid_argument>(
        [&] { index.query(denseBatch(c.rows), c.topK, c.rerank); }, c.message);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { index.queryWithCentroids(denseBatch(c.rows), {0}, c.topK, c.rerank); }, c.message);
  }
  kesh::KeshBatch sparse;
  sparse.push_back(kesh::KeshVector::makeSparseVector({0, 1, 2}, {1, 1, 1}));
  expectThrowWithMessage<std::invalid_argument>([&] { index.query(sparse, 1, 1); },
                                                "Embedding 0 is sparse but should be dense");
  // With valid arguments, an unknown centroid id gives out_of_range.
  EXPECT_THROW(index.queryWithCentroids(denseBatch({{1, 0, 0}}), {7}, 1, 1), std::out_of_range);
  // top_k equal to num_to_rerank is allowed; more than the candidates gives fewer.
  EXPECT_EQ(index.query(denseBatch({{1, 0, 0}}), 5, 5).size(), 1U);
  // Probed centroids with no documents: nothing.
  EXPECT_TRUE(index.queryWithCentroids(denseBatch({{1, 0, 0}}), {2}, 5, 5).empty());
}

// Refused adds: each leaves the index exactly as it was.
TEST_F(SmallIndexTest, RefusedAddsChangeNothing) {
  index.addDocument("a", "text a", denseBatch({{1, 0, 0}}));
  // Checks every observable piece of state after a single add of a: one document, internal id 0,
  // filed only under centroid 0.
  auto unchanged = [&] {
    EXPECT_EQ(index.numDocuments(), 1U);
    EXPECT_EQ(index.largestInternalId(), 0U);
    EXPECT_EQ(index.internalIdToDocId(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(index.getDocument("a"), "text a");
    EXPECT_EQ(index.getDocument("b"), std::nullopt);
    for (uint32_t c = 0; c < 4; c++) {
      EXPECT_EQ(index.centroidIdToInternalIds()[c].size(), c == 0 ? 1U : 0U) << c;
    }
  };
  // Adding an id that is already present is refused with the delete message, since replacing it
  // would need a delete.
  expectThrowWithMessage<exceptions::NotImplemented>(
      [&] { index.addDocument("a", "other", denseBatch({{0, 1, 0}})); },
      "Function not yet implemented: Deleting documents is not yet implemented.");
  unchanged();
  expectThrowWithMessage<exceptions::NotImplemented>(
      [&] { index.addDocumentWithCentroids("a", "other", denseBatch({{0, 1, 0}}), {1}); },
      "Function not yet implemented: Deleting documents is not yet implemented.");
  unchanged();
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.addDocument("b", "", denseBatch({{1, 0, 0}, {1, 0, 0, 0}})); },
      "Embedding 1 has dimension 4 but should have dimension equal to the original passed in "
      "dense dimension, 3");
  unchanged();
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.addDocumentWithCentroids("b", "", denseBatch({}), {1}); },
      "Need at least one document vector but found 0");
  unchanged();
  kesh::KeshBatch sparse;
  sparse.push_back(kesh::KeshVector::makeSparseVector({0, 1, 2}, {1, 1, 1}));
  expectThrowWithMessage<std::invalid_argument>([&] { index.addDocument("b", "", sparse); },
                                                "Embedding 0 is sparse but should be dense");
  unchanged();
  // A bad centroid id after good ones: nothing was filed under the good ones.
  expectThrowWithMessage<std::out_of_range>(
      [&] { index.addDocumentWithCentroids("b", "", denseBatch({{0, 1, 0}}), {1, 2, 4}); },
      "Centroid id 4 is out of range for an index of 4 centroids.");
  unchanged();
  // The index still takes the document afterwards, under internal id 1.
  EXPECT_TRUE(index.addDocumentWithCentroids("b", "", denseBatch({{0, 1, 0}}), {1, 2}));
  EXPECT_EQ(index.internalIdToDocId(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(index.centroidIdToInternalIds()[2], (std::vector<uint32_t>{1}));
}

TEST(DocSearchTest, OwnVectorsFindTheirDocumentFirst) {
  std::mt19937 generator(3);
  const uint32_t dim = 32;
  // Sixteen random centroids over 32 dimensions, and fifty documents of six random vectors each.
  PyDocSearch index(4, 32, dim, randomRows(16, dim, generator));
  std::vector<std::vector<std::vector<float>>> documents;
  for (uint32_t d = 0; d < 50; d++) {
    documents.push_back(randomRows(6, dim, generator));
    index.addDocument("doc" + std::to_string(d), "text " + std::to_string(d),
                      denseBatch(documents.back()));
  }
  for (uint32_t d : {0U, 17U, 49U}) {
    // With rerank depth 8192, a document queried by all its own vectors must come first, with its
    // own text.
    const Pairs results = index.query(denseBatch(documents[d]), 3, 8192);
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].first, "doc" + std::to_string(d));
    EXPECT_EQ(results[0].second, "text " + std::to_string(d));
  }
  // Ranking: the document whose vectors are the query's scores highest.
  const auto ranked = index.rankCandidates(denseBatch(documents[17]), {3, 17, 30});
  EXPECT_EQ(ranked.front(), 17U);
  // A single vector with top_k and rerank both 1 still returns exactly one result.
  EXPECT_EQ(idsOf(index.query(denseBatch({documents[5][2]}), 1, 1)).size(), 1U);
}

}  // namespace
}  // namespace velmora::search::python
