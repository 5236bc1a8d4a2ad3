/*
 * Tests categorical blocks, each run as the only block of a list through encode, which returns the
 * (index, value) pairs written for one cell. For every block the tests check the features for
 * valid and malformed cells, featureDim, the keyword from explainIndex, and the arguments each
 * constructor refuses. The blocks covered read numeric id lists, look strings up in a shared
 * vocabulary, copy per-category metadata vectors, place regression values into bins with
 * neighbours, and map entities to buckets of a Mach index, which can be replaced later.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/mach_block.hpp"
#include "module/exceptions.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::csvRow;
using testing::encode;
using testing::Features;
using velmora::testing::expectThrowWithMessage;

TEST(NumericalCategoricalBlockTest, EncodesDelimitedIds) {
  // This block has dim 10 and ';' as its delimiter, so "3;7" sets ids 3 and 7 to 1.
  auto block = std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(0U), 10, ';');
  auto row = csvRow({"3;7"});
  EXPECT_EQ(encode(block, row), (Features{{3, 1.0F}, {7, 1.0F}}));
  EXPECT_EQ(block->featureDim(), 10U);

  // With normalisation each of the two ids gets 1/2, which is 0.5.
  auto normalized =
      std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(0U), 10, ';', true);
  EXPECT_EQ(encode(normalized, row), (Features{{3, 0.5F}, {7, 0.5F}}));

  auto tooLarge = csvRow({"10"});
  // Ids must be below the dim of 10.
  expectThrowWithMessage<std::invalid_argument>([&] { encode(block, tooLarge); },
                                                "Received label 10 larger than or equal to n_classes");
  // Text that is not a number, and an empty cell, both encode as id 0 instead of throwing.
  auto text = csvRow({"abc"});
  EXPECT_EQ(encode(block, text), (Features{{0, 1.0F}}));
  auto empty = csvRow({""});
  EXPECT_EQ(encode(block, empty), (Features{{0, 1.0F}}));
  EXPECT_EQ(block->explainIndex(7, row).keyword, "7");
}

// Ids are handed out in first-seen order, so red gets 0 and blue gets 1. Red seen again keeps 0,
// and the empty string counts as a new string with id 2. explainIndex maps an id back to its
// string, and an id not yet handed out gives the unseen-class keyword.
TEST(StringLookupCategoricalBlockTest, GivesEveryStringItsVocabularyId) {
  auto vocab = ThreadSafeVocabulary::make();
  auto block = StringLookupCategoricalBlock::make(ColumnIdentifier(0U), vocab);
  EXPECT_EQ(block->featureDim(), 4294967295U);
  auto first = csvRow({"red"});
  auto second = csvRow({"blue"});
  auto empty = csvRow({""});
  EXPECT_EQ(encode(block, first), (Features{{0, 1.0F}}));
  EXPECT_EQ(encode(block, second), (Features{{1, 1.0F}}));
  EXPECT_EQ(encode(block, first), (Features{{0, 1.0F}}));
  EXPECT_EQ(encode(block, empty), (Features{{2, 1.0F}}));
  EXPECT_EQ(block->explainIndex(1, first).keyword, "blue");
  EXPECT_EQ(block->explainIndex(5, first).keyword, "[UNSEEN CLASS]");

  // A vocabulary bounded at 5 sets featureDim to 5. Explaining id 5, at the bound, throws instead
  // of giving the unseen-class keyword.
  auto bounded = ThreadSafeVocabulary::make(5);
  auto boundedBlock = StringLookupCategoricalBlock::make(ColumnIdentifier(0U), bounded);
  EXPECT_EQ(boundedBlock->featureDim(), 5U);
  EXPECT_THROW(boundedBlock->explainIndex(5, first), std::invalid_argument);
  // A null vocabulary is refused at construction.
  EXPECT_THROW(StringLookupCategoricalBlock(ColumnIdentifier(0U), nullptr), std::invalid_argument);
}

TEST(MetadataCategoricalBlockTest, WritesTheCategorysVector) {
  // The metadata's dim of 4 becomes the block's dim. A sparse vector writes its own indices, a
  // dense vector writes all four positions, and a category missing from the map writes nothing.
  auto metadata = std::make_shared<PreprocessedVectors>();
  metadata->dim = 4;
  metadata->vectors.emplace("a", KeshVector::makeSparseVector({1, 3}, {0.5F, 2.0F}));
  metadata->vectors.emplace("b", KeshVector::makeDenseVector({1, 2, 3, 4}));
  auto block = std::make_shared<MetadataCategoricalBlock>(ColumnIdentifier(0U), metadata);
  EXPECT_EQ(block->featureDim(), 4U);

  auto sparse = csvRow({"a"});
  EXPECT_EQ(encode(block, sparse), (Features{{1, 0.5F}, {3, 2.0F}}));
  auto dense = csvRow({"b"});
  EXPECT_EQ(encode(block, dense), (Features{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  auto missing = csvRow({"zzz"});
  EXPECT_EQ(encode(block, missing), Features{});
  // The keyword names the category in the row, not the index asked about.
  EXPECT_EQ(block->explainIndex(2, sparse).keyword, "Metadata for the class 'a'");
}

TEST(RegressionCategoricalBlockTest, WritesTheBinAndItsNeighbours) {
  // As the cases show, the bin of the value is written along with one neighbour on each side: 4.5
  // gives bins 3, 4 and 5. Values outside the range are clamped to the first or last bin, and the
  // neighbour past the edge is dropped.
  auto block = std::make_shared<RegressionCategoricalBlock>(ColumnIdentifier(0U), 10, 0.0F, 10.0F,
                                                            1.0F, 10, 1.0F, 1);
  struct Case {
    std::string cell;
    Features expected;
  };
  const std::vector<Case> cases = {
      {"4.5", {{3, 1.0F}, {4, 1.0F}, {5, 1.0F}}},
      {"-3", {{0, 1.0F}, {1, 1.0F}}},
      {"25", {{8, 1.0F}, {9, 1.0F}}},
      // A quotient far beyond 32 bits lands in the last bin.
      {"1e30", {{8, 1.0F}, {9, 1.0F}}},
  };
  for (const auto& c : cases) {
    auto row = csvRow({c.cell});
    EXPECT_EQ(encode(block, row), c.expected) << c.cell;
  }
  // An empty cell and "nan" are both refused as missing data.
  for (const std::string cell : {"", "nan"}) {
    auto row = csvRow({cell});
    expectThrowWithMessage<std::invalid_argument>(
        [&] { encode(block, row); }, "Missing float data in regression target column.");
  }
  auto row = csvRow({"1"});
  // The keyword depends only on the index asked about, 4 giving "4.500000", and not on the row's
  // cell of 1.
  EXPECT_EQ(block->explainIndex(4, row).keyword, "4.500000");
  // Setting the 1.0 that follows the bounds to 0 makes construction fail.
  EXPECT_THROW(RegressionCategoricalBlock(ColumnIdentifier(0U), 10, 0, 10, 0, 10, 1, 1),
               std::invalid_argument);
}

TEST(MachBlockTest, WritesTheBucketsOfEachEntity) {
  // The block's dim is the index's output range of 500. The expected features are each entity's
  // hashes from getHashes, in cell order.
  auto index = mach::MachIndex::make(500, 3, 10);
  auto block = mach::MachBlock::make(ColumnIdentifier(0U), index, ';');
  EXPECT_EQ(block->featureDim(), 500U);

  auto row = csvRow({"3;7"});
  Features expected;
  for (uint32_t entity : {3U, 7U}) {
    for (uint32_t bucket : index->getHashes(entity)) {
      expected.emplace_back(bucket, 1.0F);
    }
  }
  EXPECT_EQ(encode(block, row), expected);

  auto unknown = csvRow({"42"});
  // An id the index does not know throws.
  EXPECT_THROW(encode(block, unknown), std::invalid_argument);
  // Ids are whole numbers below 2^32: nothing is cut or wrapped into a class.
  for (const std::string cell : {"3x", "4294967299", "-1", " 3", "3;"}) {
    // Trailing text, a value beyond 2^32, a sign, a leading space and a trailing delimiter must
    // each fail with an "Invalid entity id" message.
    auto bad = csvRow({cell});
    std::string message = velmora::testing::messageOf([&] { encode(block, bad); });
    EXPECT_NE(message.find("Invalid entity id"), std::string::npos) << cell;
  }
  expectThrowWithMessage<exceptions::NotImplemented>(
      [&] { block->explainIndex(0, row); },
      "Function not yet implemented: Explainability not supported.");

  // A new index must keep the block's output range of 500.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { block->setIndex(mach::MachIndex::make(1000, 3, 10)); },
      "Output range mismatch in new index. Index output range should be 500 but provided an "
      "index with range = 1000.");
  // A replacement with the same range is accepted, and later encodes use its hashes instead of the
  // old ones.
  auto replacement = mach::MachIndex::make(500, 2, 10, 99);
  block->setIndex(replacement);
  auto single = csvRow({"3"});
  Features replaced;
  for (uint32_t bucket : replacement->getHashes(3)) {
    replaced.emplace_back(bucket, 1.0F);
  }
  EXPECT_EQ(encode(block, single), replaced);
}

}  // namespace
}  // namespace velmora::dataset
