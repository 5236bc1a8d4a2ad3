/*
 * Tests how segmented feature vector builders place each block's features in one shared index
 * space, and how BlockList checks its blocks and picks a builder. Each builder is driven the same
 * way: addFeatureSegment opens a segment of a given dim, the add…ToSegment calls fill the open
 * segment, and toKeshVector reads out the finished vector. The sparse, dense and hashed builders
 * differ in where a local index lands and in which call orders they refuse. The BlockList tests
 * cover uniform column addressing, the dense or sparse choice, an optional hash range and summed
 * dimensions that pass 32 bits.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "dataset/blocks/block.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/blocks/block_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::csvRow;
using testing::Features;
using testing::featuresOf;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

// The second segment starts at 3, the dim of the first, so its local index 4 lands at 7. Two adds
// at 7 stay two entries in toKeshVector, while entries() sums them to 2.5. segmentFeatureMap maps
// a global index back to (segment number, local index).
TEST(SegmentedSparseFeatureVectorTest, SegmentsAreLaidSideBySide) {
  SegmentedSparseFeatureVector vector(/*storeSegmentFeatureMap=*/true);
  vector.addFeatureSegment(3);
  vector.addSparseFeatureToSegment(2, 1.0F);
  vector.addFeatureSegment(5);
  vector.addSparseFeatureToSegment(4, 2.0F);
  vector.addSparseFeatureToSegment(4, 0.5F);

  EXPECT_EQ(featuresOf(vector.toKeshVector()), (Features{{2, 1.0F}, {7, 2.0F}, {7, 0.5F}}));
  EXPECT_EQ(vector.entries().at(7), 2.5F);
  const auto map = vector.segmentFeatureMap();
  EXPECT_EQ(map.at(2), (SegmentFeature{0, 2}));
  EXPECT_EQ(map.at(7), (SegmentFeature{1, 4}));

  // Index 5 equals the segment's dim of 5, so local indices must stay below the dim.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { vector.addSparseFeatureToSegment(5, 1.0F); },
      "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = 5 of "
      "vector segment with dim = 5");
}

// Dense values go to the most recently opened segment, so after segments of 4 and 2 they take
// indices 4 and 5, not 0 and 1.
TEST(SegmentedSparseFeatureVectorTest, DenseBlocksFillTheirSegmentInOrder) {
  SegmentedSparseFeatureVector vector(false);
  vector.addFeatureSegment(4);
  vector.addFeatureSegment(2);
  vector.addDenseFeatureToSegment(1.5F);
  vector.addDenseFeatureToSegment(2.5F);
  EXPECT_EQ(featuresOf(vector.toKeshVector()), (Features{{4, 1.5F}, {5, 2.5F}}));
  // The third dense value overfills the dim-2 segment; the message counts features from 1.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { vector.addDenseFeatureToSegment(3.0F); },
      "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 3-th dense feature to "
      "vector segment with dim = 2");
}

// Total dimensions past 32 bits would wrap segment starts onto other segments.
TEST(SegmentedSparseFeatureVectorTest, RefusesSegmentsBeyondThe32BitRange) {
  // A single segment of the full uint32 size already fills the index range, so even a further
  // segment of dim 1 is refused.
  SegmentedSparseFeatureVector vector(false);
  vector.addFeatureSegment(std::numeric_limits<uint32_t>::max());
  EXPECT_THROW(vector.addFeatureSegment(1), std::invalid_argument);
}

// The same sequence runs on the sparse and the hashed builder, and the rule holds for each
// segment: after one kind has been added, the other kind is refused.
TEST(SegmentedFeatureVectorTest, ABlockCannotMixDenseAndSparseInOneSegment) {
  std::vector<std::shared_ptr<SegmentedFeatureVector>> builders = {
      std::make_shared<SegmentedSparseFeatureVector>(false),
      std::make_shared<HashedSegmentedFeatureVector>(false, 10)};
  for (auto& builder : builders) {
    builder->addFeatureSegment(4);
    builder->addSparseFeatureToSegment(1, 1.0F);
    // Only part of the message is matched, and the same part is used for both builders.
    EXPECT_NE(messageOf([&] { builder->addDenseFeatureToSegment(1.0F); })
                  .find("A block cannot add both dense and sparse features."),
              std::string::npos);
    // The refused add leaves the builder usable, and a fresh segment can then start with dense
    // values.
    builder->addFeatureSegment(4);
    builder->addDenseFeatureToSegment(1.0F);
    EXPECT_NE(messageOf([&] { builder->addSparseFeatureToSegment(0, 1.0F); })
                  .find("A block cannot add both dense and sparse features."),
              std::string::npos);
    builder->addFeatureSegment(4);  // a new segment may take either kind
    builder->addSparseFeatureToSegment(0, 1.0F);
  }
}

// The dense builder needs every segment filled to its dim before the next one opens; here only 2
// of 3 values have been added.
TEST(SegmentedDenseFeatureVectorTest, EverySegmentMustBeFilledBeforeTheNext) {
  SegmentedDenseFeatureVector vector(false);
  vector.addFeatureSegment(3);
  vector.addDenseFeatureToSegment(1.0F);
  vector.addDenseFeatureToSegment(2.0F);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { vector.addFeatureSegment(2); },
      "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment before completing "
      "previous segment. Previous segment expected to have dim = 3 but only 2 dense features "
      "were added.");
  // Sparse adds are refused outright, whatever state the segment is in.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { vector.addSparseFeatureToSegment(0, 1.0F); },
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");
  // The third value completes the first segment, so the next segment may open, and the four values
  // come out at indices 0 to 3.
  vector.addDenseFeatureToSegment(3.0F);
  vector.addFeatureSegment(1);
  vector.addDenseFeatureToSegment(4.0F);
  EXPECT_EQ(featuresOf(vector.toKeshVector()),
            (Features{{0, 1.0F}, {1, 2.0F}, {2, 3.0F}, {3, 4.0F}}));
  EXPECT_TRUE(vector.toKeshVector().isDense());
}

TEST(HashedSegmentedFeatureVectorTest, HashesIndicesWithTheSegmentNumber) {
  // With a hash range of 10, the segment's dim of 1000 no longer bounds the output. Local indices
  // are mixed with the segment number into 0..9, and the map still leads from global index 5 back
  // to segment 0, local 1.
  HashedSegmentedFeatureVector vector(true, 10);
  vector.addFeatureSegment(1000);
  vector.addSparseFeatureToSegment(0, 1.0F);
  vector.addSparseFeatureToSegment(1, 1.0F);
  // (0 ^ (1 + 0x9E3779B9)) mod 10 = 0 and (1 ^ (1 + 0x9E3779B9 + 64)) mod 10 = 5.
  EXPECT_EQ(featuresOf(vector.toKeshVector()), (Features{{0, 1.0F}, {5, 1.0F}}));
  EXPECT_EQ(vector.segmentFeatureMap().at(5), (SegmentFeature{0, 1}));
  // A hash range of 0 is refused.
  EXPECT_THROW(HashedSegmentedFeatureVector(false, 0), std::invalid_argument);
}

// A list with no blocks counts as dense, needs no columns and has dim 0. Building from a row still
// works and gives an empty vector.
TEST(BlockListTest, EmptyListIsDenseWithoutColumns) {
  BlockList list(std::vector<BlockPtr>{});
  EXPECT_TRUE(list.isDense());
  EXPECT_EQ(list.expectedNumColumns(), 0U);
  EXPECT_EQ(list.featureDim(), 0U);
  auto row = csvRow({"x"});
  const KeshVector vector = list.buildVector(row, false)->toKeshVector();
  EXPECT_EQ(vector.len, 0U);
}

TEST(BlockListTest, ColumnAddressingMustBeUniform) {
  auto byName = std::make_shared<MockBlock>(ColumnIdentifier(std::string("a")), false);
  auto byNumber = std::make_shared<MockBlock>(ColumnIdentifier(0U), false);
  // One block addressed by number and one by name cannot share a list.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { BlockList({byNumber, byName}); },
      "Blocks must be either all initialized with a column name or all initialized with a "
      "column number.");

  // Identifiers of one block that mix kinds.
  auto mixed = std::make_shared<TabularHashFeatures>(
      std::vector<TabularColumn>{TabularColumn::categorical(ColumnIdentifier(1U)),
                                 TabularColumn::categorical(ColumnIdentifier(std::string("b")))},
      100, false);
  // A single block whose own identifiers mix a number and a name is refused with a separate
  // message.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { BlockList({mixed}); },
      "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.");

  // The expected column count is the highest column number plus one: 4 gives 5. The block made
  // with false keeps the list from being dense.
  BlockList numbered({std::make_shared<MockBlock>(ColumnIdentifier(0U), false),
                      std::make_shared<MockBlock>(ColumnIdentifier(4U), true)});
  EXPECT_EQ(numbered.expectedNumColumns(), 5U);
  EXPECT_FALSE(numbered.isDense());
  // A list addressed only by name needs no columns until its names are resolved against a header;
  // with "x,y,a", a is found at number 2 and 3 is returned.
  BlockList named({byName});
  EXPECT_EQ(named.expectedNumColumns(), 0U);
  EXPECT_EQ(named.updateColumnNumbers(ColumnNumberMap("x,y,a", ',')), 3U);
}

// As the expectations show, each MockBlock here writes its own cell's value into a segment one
// wide, so the two blocks give indices 0 and 1.
TEST(BlockListTest, BuildsSparseDenseOrHashedVectors) {
  auto first = std::make_shared<MockBlock>(ColumnIdentifier(0U), true);
  auto second = std::make_shared<MockBlock>(ColumnIdentifier(1U), true);
  auto row = csvRow({"1.5", "2.5"});

  BlockList dense({first, second});
  const KeshVector denseVector = dense.buildVector(row, false)->toKeshVector();
  EXPECT_TRUE(denseVector.isDense());
  EXPECT_EQ(featuresOf(denseVector), (Features{{0, 1.5F}, {1, 2.5F}}));

  // Swapping in a sparse MockBlock makes the vector sparse, but the indices and values stay the
  // same.
  BlockList sparse({first, std::make_shared<MockBlock>(ColumnIdentifier(1U), false)});
  EXPECT_EQ(featuresOf(sparse.buildVector(row, false)->toKeshVector()),
            (Features{{0, 1.5F}, {1, 2.5F}}));

  // With a hash range, featureDim is the range (7) instead of the sum of the blocks. The hashed
  // indices are only checked to fall below it.
  BlockList hashed({first, second}, 7);
  EXPECT_EQ(hashed.featureDim(), 7U);
  for (const auto& [index, value] : featuresOf(hashed.buildVector(row, false)->toKeshVector())) {
    EXPECT_LT(index, 7U);
  }
  // A hash range of 0 is refused here too.
  EXPECT_THROW(BlockList({first}, 0), std::invalid_argument);
}

// The dimensions used to be summed in 32 bits: two unbounded string lookups
// summed to 0xFFFFFFFE and the second segment overlapped the first.
TEST(BlockListTest, RefusesFeatureDimensionsThatOverflow32Bits) {
  // A vocabulary made without a bound gives the block a featureDim of the uint32 maximum.
  auto unbounded = [] {
    return std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(0U),
                                                          ThreadSafeVocabulary::make());
  };
  // One such block fits; two would sum past 32 bits, so that list is refused.
  EXPECT_EQ(BlockList({unbounded()}).featureDim(), std::numeric_limits<uint32_t>::max());
  EXPECT_THROW(BlockList({unbounded(), unbounded()}), std::invalid_argument);
  // With a hash range the sum is not used.
  EXPECT_EQ(BlockList({unbounded(), unbounded()}, 1000).featureDim(), 1000U);
}

TEST(ExplanationTest, TextFormAndConstructionFromIdentifiers) {
  // An identifier that has both a number and a name supplies both. toString prints the
  // significance that was set (12.5), while a number-only identifier prints an empty name and a
  // significance of 0.
  Explanation named(ColumnIdentifier(2U, "price"), "cheap");
  named.percentage_significance = 12.5F;
  EXPECT_EQ(named.column_number, 2U);
  EXPECT_EQ(named.toString(),
            "column_name: \"price\" | keyword: \"cheap\" | percentage_significance: 12.5");
  Explanation numbered(ColumnIdentifier(3U), "k");
  EXPECT_EQ(numbered.toString(), "column_name: \"\" | keyword: \"k\" | percentage_significance: 0");
}

}  // namespace
}  // namespace velmora::dataset
