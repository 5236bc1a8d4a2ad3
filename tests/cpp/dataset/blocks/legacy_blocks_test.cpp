// The old cereal forms of blocks, block lists and featurizers: round trips
// through the bounded reader, hand-built byte fixtures and corrupt streams.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/mach_block.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/blocks/user_count_history_block.hpp"
#include "dataset/blocks/user_item_history_block.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/featurizers/text_generation_featurizer.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::Features;
using testing::featuresOf;
using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::messageOf;

// Converts every vector of a featurize result to Features, keeping the dataset and row order, so
// that two whole results can be compared with one EXPECT_EQ.
std::vector<std::vector<Features>> featuresOfAll(const std::vector<std::vector<KeshVector>>& data) {
  std::vector<std::vector<Features>> all;
  for (const auto& dataset : data) {
    all.emplace_back();
    for (const auto& vector : dataset) {
      all.back().push_back(featuresOf(vector));
    }
  }
  return all;
}

// A featurizer with every saveable block; the item history and the
// vocabulary are each shared by two blocks.
std::shared_ptr<TabularFeaturizer> everyBlock() {
  // The vocabulary feeds blocks 1 and 2, the history feeds blocks 11 and 12, and the metadata
  // feeds blocks 3 and 12, so the loader has three shared objects to rebuild as single instances.
  auto vocab = ThreadSafeVocabulary::make();
  auto history = std::make_shared<ItemHistoryCollection>();
  auto metadata = std::make_shared<PreprocessedVectors>();
  // The one metadata vector has a single entry at index 2, which lies inside the declared
  // dimension of 3.
  metadata->dim = 3;
  metadata->vectors.emplace("a", KeshVector::makeSparseVector({2}, {1.5F}));
  // The positions in this list matter: the test reads back blocks 1, 2, 6, 11 and 12 by index.
  std::vector<BlockPtr> inputs = {
      std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(0U), 10, ';', true),
      StringLookupCategoricalBlock::make(ColumnIdentifier(1U), vocab),
      StringLookupCategoricalBlock::make(ColumnIdentifier(1U), vocab, std::nullopt, true),
      std::make_shared<MetadataCategoricalBlock>(ColumnIdentifier(1U), metadata),
      std::make_shared<RegressionCategoricalBlock>(ColumnIdentifier(2U), 20, 0, 10, 0.5F, 20,
                                                   2.0F, 2),
      mach::MachBlock::make(ColumnIdentifier(0U), mach::MachIndex::make(50, 2, 10)),
      std::make_shared<DateBlock>(ColumnIdentifier(3U)),
      std::make_shared<DenseArrayBlock>(ColumnIdentifier(2U), 1),
      std::make_shared<TextBlock>(ColumnIdentifier(4U), CharKGramTokenizer::make(3),
                                  NGramEncoder::make(1), true, 999),
      std::make_shared<SequenceBlock>(ColumnIdentifier(4U), ' ', 77),
      std::make_shared<TabularHashFeatures>(
          std::vector<TabularColumn>{TabularColumn::categorical(ColumnIdentifier(1U)),
                                     TabularColumn::numeric(ColumnIdentifier(2U), 0, 10, 5)},
          4294967295U, true),
      std::make_shared<UserItemHistoryBlock>(ColumnIdentifier(1U), ColumnIdentifier(4U),
                                             ColumnIdentifier(3U), history, 3, 1000, true, false,
                                             ' ', 0),
      std::make_shared<UserItemHistoryBlock>(ColumnIdentifier(1U), ColumnIdentifier(0U),
                                             ColumnIdentifier(3U), history, 2, 0, true, true,
                                             std::nullopt, 86400, metadata),
      std::make_shared<PlaceholderBlock>("legacy", 4, false, ColumnIdentifier(0U)),
  };
  // The second list holds inputs[6], the same DateBlock pointer as the first list, so saving must
  // write that block once and loading must give both lists the same object.
  return TabularFeaturizer::make({BlockList(inputs, 1 << 20), BlockList({inputs[6]})},
                                 false, ',', false);
}

// Builds 40 rows of five columns that fit the column numbers used by everyBlock. Column 1 only
// takes user0 to user3, and dates always have months 1 to 9 and days 20 to 27. For offset 0 and i
// = 13, n = 13 gives "3,user1,2.5,2022-05-25,words of row 1".
std::vector<std::string> everyBlockLines(int offset) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; i++) {
    const int n = i + offset;
    lines.push_back(std::to_string(n % 10) + ",user" + std::to_string(n % 4) + "," +
                    std::to_string(n % 11) + ".5,2022-0" + std::to_string(1 + n % 9) +
                    "-2" + std::to_string(n % 8) + ",words of row " + std::to_string(n % 6));
  }
  return lines;
}

// Saves a featurizer after it has grown state, loads it, and checks that sharing, dimensions,
// later features and the saved size survive the round trip.
TEST(LegacyBlocksTest, FeaturizerRoundTripKeepsFeaturesAndSharedState) {
  auto original = everyBlock();
  original->featurize(everyBlockLines(0));  // grow the vocabulary and history

  // Saving goes through the Featurizer base pointer, so the bytes carry the polymorphic type
  // record that loadLegacy needs to rebuild a TabularFeaturizer.
  std::shared_ptr<Featurizer> saved = original;
  const std::string bytes = legacyBytes(saved);
  // The cast yields null if the loaded object has another type, and the ASSERT stops the test
  // before anything dereferences it.
  auto loaded = std::dynamic_pointer_cast<TabularFeaturizer>(
      loadLegacy<std::shared_ptr<Featurizer>>(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getDimensions(), original->getDimensions());

  // Shared objects stay shared after loading.
  const auto& blocks = loaded->blockLists()[0].blocks();
  // This compares pointers, not values: both lists must refer to one DateBlock object.
  EXPECT_EQ(blocks[6], loaded->blockLists()[1].blocks()[0]);
  auto lookupA = std::dynamic_pointer_cast<StringLookupCategoricalBlock>(blocks[1]);
  auto lookupB = std::dynamic_pointer_cast<StringLookupCategoricalBlock>(blocks[2]);
  EXPECT_EQ(lookupA->vocabulary(), lookupB->vocabulary());
  EXPECT_EQ(lookupA->vocabulary()->size(), 4U);
  auto historyA = std::dynamic_pointer_cast<UserItemHistoryBlock>(blocks[11]);
  auto historyB = std::dynamic_pointer_cast<UserItemHistoryBlock>(blocks[12]);
  EXPECT_EQ(historyA->itemHistory(), historyB->itemHistory());

  // Both go on from the same state to the same features.
  const auto more = everyBlockLines(7);
  EXPECT_EQ(featuresOfAll(loaded->featurize(more)), featuresOfAll(original->featurize(more)));
  // And save to the same bytes again.
  std::shared_ptr<Featurizer> reloaded = loaded;
  // Both featurizers are saved after featurizing `more`, so their states should match. Only the
  // lengths of the two byte strings are compared.
  EXPECT_EQ(legacyBytes(reloaded).size(), legacyBytes(saved).size());
}

TEST(LegacyBlocksTest, CountHistoryAndTextGenerationRoundTrips) {
  // The test checks the weekly granularity and the lookahead of 1 after loading.
  auto tracker = QuantityHistoryTracker::make(TrackingPeriod::Weekly, 1, 2);
  BlockPtr block = std::make_shared<UserCountHistoryBlock>(
      ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U), tracker, true, false);
  // Encoding one row lets the block touch the tracker for key "k" before it is saved. The history
  // comparison below then checks that the loaded tracker gives the same estimates.
  CsvSampleRef row({"k", "5", "2024-01-10"});
  testing::encode(block, row);
  auto loaded = std::dynamic_pointer_cast<UserCountHistoryBlock>(
      loadLegacy<BlockPtr>(legacyBytes(block)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->tracker()->granularity(), TrackingPeriod::Weekly);
  EXPECT_EQ(loaded->tracker()->lookahead(), 1U);
  EXPECT_EQ(loaded->tracker()->history("k", rowDateSeconds("2024-01-24")),
            tracker->history("k", rowDateSeconds("2024-01-24")));

  // The numbers and flags given here are the ones the byte search below expects to find in the
  // saved body, in the same order.
  std::shared_ptr<Featurizer> generation = TextGenerationFeaturizer::make(2, 3, 4, 100, true, false);
  const std::string bytes = legacyBytes(generation);
  auto loadedGeneration = loadLegacy<std::shared_ptr<Featurizer>>(bytes);
  const std::vector<std::string> line = {R"({"target": "1 2 3 4"})"};
  EXPECT_EQ(featuresOfAll(loadedGeneration->featurize(line)),
            featuresOfAll(generation->featurize(line)));
  // The body: four u32 settings, then the two flags.
  EXPECT_NE(bytes.find(Bytes().u32(2).u32(3).u32(4).u32(100).u8(1).u8(0).bytes()),
            std::string::npos);
}

// A block list of one numerical block, written by hand.
Bytes numericalBlockList(uint32_t storedFeatureDim) {
  // Writes the fields in exactly the order the legacy reader consumes them. With storedFeatureDim
  // 10 the stored dimension agrees with dim 10; with 11 it does not, and loading fails.
  return Bytes()
      .u64(1)                                                              // one block
      .newTypeNewNode(1, "velmora::dataset::NumericalCategoricalBlock", 1)  // pointer record
      .u32(10)                                                             // dim
      .u8(0).u32(0)                                                        // column number 0
      .u8(1)                                                               // no column name
      .u8(0).u8(';')                                                       // delimiter
      .u8(0)                                                               // not normalised
      .u8(0)                                                               // not dense
      .u32(1)                                                              // expected columns
      .u32(storedFeatureDim)
      .u8(1);  // no hash range
}

// Loads the hand-built bytes, uses the result, and checks that saving it again gives the same
// bytes.
TEST(LegacyBlocksTest, ReadsAHandBuiltBlockList) {
  const BlockList list = loadLegacy<BlockList>(numericalBlockList(10));
  EXPECT_EQ(list.featureDim(), 10U);
  EXPECT_EQ(list.expectedNumColumns(), 1U);
  auto row = testing::csvRow({"2;5"});
  // `list` is const, so a mutable copy builds the vector.
  auto copy = list;
  // The cell "2;5" splits on ';' into categories 2 and 5, and each gets weight 1 inside the
  // dimension of 10.
  EXPECT_EQ(featuresOf(copy.buildVector(row, false)->toKeshVector()),
            (Features{{2, 1.0F}, {5, 1.0F}}));
  // Saving again must give back the fixture byte for byte, so the writer and the reader agree on
  // every field.
  EXPECT_EQ(legacyBytes(list), numericalBlockList(10).bytes());
}

TEST(LegacyBlocksTest, RefusesInconsistentOrTruncatedBytes) {
  // The stored dimension sizes the model input: it must match the blocks.
  EXPECT_THROW(loadLegacy<BlockList>(numericalBlockList(11)), std::invalid_argument);
  const std::string good = numericalBlockList(10);
  // A cut at 4 ends inside the eight-byte block count. The cut at size() - 1 drops only the final
  // no-hash-range byte. Each one must throw, and `<< cut` names the failing cut.
  for (size_t cut : {size_t{4}, size_t{20}, good.size() - 1}) {
    EXPECT_ANY_THROW(loadLegacy<BlockList>(good.substr(0, cut))) << cut;
  }
  // A block count far beyond the bytes is refused before allocating.
  EXPECT_ANY_THROW(loadLegacy<BlockList>(Bytes().u64(1ULL << 60).bytes()));
  // An unknown registered name.
  EXPECT_ANY_THROW(loadLegacy<BlockList>(
      Bytes().u64(1).newTypeNewNode(1, "velmora::dataset::NoSuchBlock", 1).bytes()));
}

// A count history block whose tracker holds small sketches, by hand.
Bytes countHistoryBlock(uint32_t granularity, uint32_t periodSeconds, uint64_t numCounters) {
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::dataset::UserCountHistoryBlock", 1);
  // Three column identifiers, 0, 1 and 2, each written as a number with no name, as in
  // numericalBlockList.
  for (uint32_t column = 0; column < 3; column++) {
    bytes.u8(0).u32(column).u8(1);
  }
  bytes.u32(0x80000002U);  // the tracker, first seen
  bytes.u32(granularity).u32(periodSeconds).u32(0).u32(2).u64(0);
  for (int sketch = 0; sketch < 2; sketch++) {
    bytes.u32(1).u64(2).u64(numCounters);
    for (uint64_t i = 0; i < numCounters; i++) {
      // The first sketch's counters are all 3 and the second's are all 0. The test below expects
      // every period to estimate 3.
      bytes.f32(sketch == 0 ? 3.0F : 0.0F);
    }
    bytes.u64(1).u32(341);
  }
  return bytes.u8(1).u8(0);  // updates history, excludes the current row
}

// Builds trackers from raw bytes and checks that only consistent ones load.
TEST(LegacyBlocksTest, CountHistoryTrackersAreCheckedOnLoading) {
  auto block = std::dynamic_pointer_cast<UserCountHistoryBlock>(
      loadLegacy<BlockPtr>(countHistoryBlock(0, 86400, 2)));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->featureDim(), 2U);
  // One hash row of two counters, both 3: every period estimates 3.
  EXPECT_EQ(block->tracker()->history("any", 0), (std::vector<float>{3, 3}));

  // Three counters instead of two must be refused with a message about the saved tracker.
  EXPECT_NE(messageOf([] { loadLegacy<BlockPtr>(countHistoryBlock(0, 86400, 3)); })
                .find("Invalid saved quantity tracker"),
            std::string::npos);
  // Granularity 1 keeps the period of 86400 seconds, and the loader refuses that pairing.
  EXPECT_NE(messageOf([] { loadLegacy<BlockPtr>(countHistoryBlock(1, 86400, 2)); })
                .find("does not match its granularity"),
            std::string::npos);
  // A granularity value of 9 must be refused with invalid_argument in particular.
  EXPECT_THROW(loadLegacy<BlockPtr>(countHistoryBlock(9, 86400, 2)), std::invalid_argument);
}

TEST(LegacyBlocksTest, BlocksWithoutTheirSharedStateAreRefused) {
  // A string lookup block whose vocabulary pointer is null.
  const std::string bytes = Bytes()
                                .newTypeNewNode(1, "velmora::dataset::StringLookupCategoricalBlock", 1)
                                .u32(5)
                                .u8(0).u32(0)
                                .u8(1)
                                .u8(1)
                                .u32(0)  // null pointer
                                .u8(0);
  // Loading must fail here and must not return a block that holds a null vocabulary.
  EXPECT_THROW(loadLegacy<BlockPtr>(bytes), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset
