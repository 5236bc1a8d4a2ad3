#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "hashing/fast_srp.hpp"
#include "search/doc_sketch.hpp"
#include "dense_test_support.hpp"

namespace velmora::search {
namespace {

using testing::denseBatch;
using testing::randomRows;

TEST(DocSketchTest, LaysOutOffsetsThenVectorNumbersPerTable) {
  // Two tables of range 4 over three vectors; hashes[j * L + t].
  const std::vector<uint32_t> hashes = {2, 0,   // vector 0
                                        1, 0,   // vector 1
                                        2, 3};  // vector 2
  DocSketch sketch(2, 4, 3, hashes.data());
  EXPECT_EQ(sketch.idsOffset(), 10U);
  const std::vector<uint8_t> expected = {
      0, 0, 1, 3, 3,  // table 0: bucket 1 holds one vector, bucket 2 two
      0, 2, 2, 2, 3,  // table 1: bucket 0 holds two, bucket 3 one
      1, 0, 2,        // table 0's vector numbers by bucket, ascending within
      0, 1, 2};       // table 1's
  EXPECT_EQ(sketch.data(), expected);
}

TEST(DocSketchTest, HashOutsideTheRangeIsRefused) {
  const std::vector<uint32_t> hashes = {4};
  EXPECT_THROW(DocSketch(1, 4, 1, hashes.data()), std::out_of_range);
}

TEST(DocSketchTest, ScoreCountsTheBestCollidingVectorPerQueryVector) {
  // One vector sharing table 0 with the query, another sharing tables 0 and 1.
  const std::vector<uint32_t> documentHashes = {0, 0, 0,   // vector 0
                                                0, 1, 2};  // vector 1
  DocSketch sketch(3, 4, 2, documentHashes.data());
  const std::vector<float> similarity = {0.0F, 0.25F, 0.5F, 1.0F};
  std::vector<uint32_t> counts(2);
  const std::vector<uint32_t> matchesTwo = {0, 1, 3};
  EXPECT_FLOAT_EQ(sketch.getScore(matchesTwo.data(), 1, counts.data(), similarity), 0.5F);
  const std::vector<uint32_t> matchesNone = {1, 3, 3};
  EXPECT_FLOAT_EQ(sketch.getScore(matchesNone.data(), 1, counts.data(), similarity), 0.0F);
  // Two query vectors: the sum of their contributions, not yet the mean.
  const std::vector<uint32_t> both = {0, 1, 2, 1, 3, 3};
  EXPECT_FLOAT_EQ(sketch.getScore(both.data(), 2, counts.data(), similarity), 1.0F);
}

TEST(DocSketchTest, SixtyFourBitByteSize) {
  // 65536 tables of range 65536 over 255 vectors: more than 2^32 bytes.
  EXPECT_EQ(sketchByteSize(65536, 65536, 255), uint64_t{65536} * (65536 + 255 + 1));
  EXPECT_GT(sketchByteSize(65536, 65536, 255), uint64_t{1} << 32);
  EXPECT_EQ(sketchByteSize(4294967295U, 4294967295U, 255),
            uint64_t{4294967295U} * (uint64_t{4294967295U} + 256));
}

class DocSketchArrayTest : public ::testing::Test {
 protected:
  // Wide enough that the bins of eight see different subsets of the input.
  static constexpr uint32_t kDim = 32;
  static constexpr uint32_t kHashesPerTable = 3;
  static constexpr uint32_t kTables = 16;

  DocSketchArray makeArray() {
    return DocSketchArray(
        std::make_unique<hashing::FastSRP>(kDim, kHashesPerTable, kTables, 4294967295U, 77),
        kHashesPerTable, 255);
  }

  std::mt19937 generator{5};
};

TEST_F(DocSketchArrayTest, SimilarityTableIsTheKthRootOfTheCollisionFraction) {
  DocSketchArray array = makeArray();
  const auto& table = array.collisionToSimilarity();
  ASSERT_EQ(table.size(), kTables + 1);
  EXPECT_EQ(table[0], 0.0F);
  for (uint32_t c = 1; c <= kTables; c++) {
    const float expected =
        std::exp(std::log(static_cast<float>(c) / kTables) / static_cast<float>(kHashesPerTable));
    EXPECT_EQ(table[c], expected) << c;
  }
  EXPECT_EQ(table[kTables], 1.0F);
}

TEST_F(DocSketchArrayTest, OwnVectorsScoreOneAndScoresAreMeans) {
  DocSketchArray array = makeArray();
  const auto first = randomRows(5, kDim, generator);
  const auto second = randomRows(7, kDim, generator);
  EXPECT_EQ(array.addDocument(denseBatch(first)), 0U);
  EXPECT_EQ(array.addDocument(denseBatch(second)), 1U);

  const std::vector<float> own = array.getDocumentScores(denseBatch(second), {1, 0, 1});
  ASSERT_EQ(own.size(), 3U);
  EXPECT_EQ(own[0], 1.0F);
  EXPECT_EQ(own[2], 1.0F);
  EXPECT_GE(own[1], 0.0F);
  EXPECT_LT(own[1], 1.0F);

  // A query of one own vector and one opposite vector: mean of 1 and the
  // opposite's contribution (every sign flipped, so no table collides with it
  // unless another vector does).
  std::vector<float> opposite = second[0];
  for (float& value : opposite) {
    value = -value;
  }
  const std::vector<float> single = array.getDocumentScores(denseBatch({opposite}), {1});
  const std::vector<float> mixed = array.getDocumentScores(denseBatch({second[0], opposite}), {1});
  EXPECT_FLOAT_EQ(mixed[0], (1.0F + single[0]) / 2.0F);

  EXPECT_TRUE(array.getDocumentScores(denseBatch(first), {}).empty());
  EXPECT_THROW(array.getDocumentScores(denseBatch(first), {2}), std::out_of_range);
}

TEST_F(DocSketchArrayTest, LongDocumentsAreSketchedFromTheirFirst255Vectors) {
  DocSketchArray array = makeArray();
  const auto rows = randomRows(300, kDim, generator);
  array.addDocument(denseBatch(rows));
  EXPECT_EQ(array.sketch(0).numElements(), 255);
  EXPECT_EQ(array.sketch(0).data().size(), sketchByteSize(kTables, 8, 255));
  EXPECT_EQ(array.getDocumentScores(denseBatch({rows[254]}), {0})[0], 1.0F);
}

}  // namespace
}  // namespace velmora::search
