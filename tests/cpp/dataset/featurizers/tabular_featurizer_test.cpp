/*
 * Tests TabularFeaturizer, which splits each CSV line on the delimiter and runs every BlockList
 * over the row. It returns one batch of vectors per BlockList, holding one vector per line.
 * Helpers build six-column rows with matching blocks, so a featurizer flagged parallel can be
 * checked row by row against one that is not. Other tests pin the column count check, header-based
 * column lookup, whole-batch failure on one bad row, and a PlaceholderBlock that adds dimensions
 * without writing features.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/blocks/block_test_helpers.hpp"
#include "module/exceptions.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::Features;
using testing::featuresOf;
using velmora::testing::expectThrowWithMessage;

// Input blocks read columns 0 to 4 and the label block reads column 5, so each row needs six
// columns. The second BlockList argument fixes the reported dimension: 1000000 for inputs and
// 100000 for labels, as the parallel test checks.
std::vector<BlockList> mixedBlockLists() {
  std::vector<BlockPtr> inputs = {
      std::make_shared<TextBlock>(ColumnIdentifier(0U), NaiveSplitTokenizer::make(' '),
                                  NGramEncoder::make(2), true, 5000),
      std::make_shared<DateBlock>(ColumnIdentifier(1U)),
      std::make_shared<SequenceBlock>(ColumnIdentifier(2U), ';', 300),
      std::make_shared<TabularHashFeatures>(
          std::vector<TabularColumn>{TabularColumn::categorical(ColumnIdentifier(3U)),
                                     TabularColumn::numeric(ColumnIdentifier(4U), 0, 100, 20)},
          4294967295U, true)};
  std::vector<BlockPtr> labels = {
      std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(5U), 50)};
  return {BlockList(inputs, 1000000), BlockList(labels, 100000)};
}

// Each line carries six comma-separated fields in the order mixedBlockLists reads them: text, a
// date, a ';' sequence, a category, a number in 0..100 and a label in 0..49, which stays below the
// 50 classes. For i = 12 the line is "Some words 12 here,2021-04-12,a;b;2,cat0,12,12".
std::vector<std::string> mixedLines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; i++) {
    lines.push_back("Some words " + std::to_string(i % 13) + " here,2021-0" +
                    std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + ",a;b;" +
                    std::to_string(i % 5) + ",cat" + std::to_string(i % 3) + "," +
                    std::to_string(i % 101) + "," + std::to_string(i % 50));
  }
  return lines;
}

TEST(TabularFeaturizerTest, ParallelAndSequentialGiveIdenticalOutput) {
  // The two featurizers differ only in their last constructor argument. Each gets fresh block
  // lists from its own mixedBlockLists call, so they share no block objects.
  TabularFeaturizer parallel(mixedBlockLists(), std::make_shared<NoOpAugmentation>(), false, ',',
                             true);
  TabularFeaturizer sequential(mixedBlockLists(), std::make_shared<NoOpAugmentation>(), false, ',',
                               false);
  const auto lines = mixedLines(1000);
  const auto a = parallel.featurize(lines);
  const auto b = sequential.featurize(lines);
  ASSERT_EQ(a.size(), 2U);
  ASSERT_EQ(b.size(), 2U);
  // d picks the BlockList, 0 for inputs and 1 for labels. Every row of both must match, not just
  // the batch sizes.
  for (size_t d = 0; d < 2; d++) {
    ASSERT_EQ(a[d].size(), lines.size());
    ASSERT_EQ(b[d].size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_EQ(featuresOf(a[d][i]), featuresOf(b[d][i])) << "dataset " << d << " row " << i;
    }
  }
  EXPECT_EQ(parallel.getDimensions(), (std::vector<uint32_t>{1000000, 100000}));
}

TEST(TabularFeaturizerTest, DimensionsAndSampleFeaturization) {
  std::vector<BlockPtr> blocks = {std::make_shared<MockBlock>(ColumnIdentifier(0U), false),
                                  std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(1U), 10)};
  // With no dimension given, the first list reports 11: the mock block's 1 plus the 10 classes.
  // The second list is fixed at 64.
  auto featurizer = TabularFeaturizer::make({BlockList(blocks), BlockList({blocks[1]}, 64)});
  EXPECT_EQ(featurizer->getDimensions(), (std::vector<uint32_t>{11, 64}));
  EXPECT_EQ(featurizer->getNumDatasets(), 2U);
  CsvSampleRef row({"2.5", "3"});
  const auto vectors = featurizer->featurizeSample(row);
  ASSERT_EQ(vectors.size(), 2U);
  // Offsets follow block order. The mock block writes the column value 2.5 at index 0, and the
  // categorical block, placed after the mock block's one slot, writes label 3 at 1 + 3 = 4 with
  // value 1.
  EXPECT_EQ(featuresOf(vectors[0]), (Features{{0, 2.5F}, {4, 1.0F}}));
}

TEST(TabularFeaturizerTest, RowsMustHaveExactlyTheExpectedColumns) {
  auto oneColumn = TabularFeaturizer::make(
      {BlockList({std::make_shared<MockBlock>(ColumnIdentifier(0U), true)})});
  // An empty line counts as one empty column, which satisfies a block on column 0; the mock block
  // then writes 0 at index 0.
  const auto out = oneColumn->featurize({""});
  EXPECT_EQ(featuresOf(out[0][0]), (Features{{0, 0.0F}}));

  auto twoColumns = TabularFeaturizer::make(
      {BlockList({std::make_shared<MockBlock>(ColumnIdentifier(1U), true)})});
  // A block on column 1 needs two columns per row, so the one-column empty line is refused, and
  // the message quotes the row.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { twoColumns->featurize({""}); },
      "Expected 2 columns in each row of the dataset. Found row with 1 columns: \"\"");
  // The count must match exactly, so a row with more columns than expected fails too.
  EXPECT_THROW(oneColumn->featurize({"1,2"}), std::invalid_argument);
  expectThrowWithMessage<std::invalid_argument>([&] { oneColumn->featurize({}); },
                                                "Cannot featurize empty batch.");
}

TEST(TabularFeaturizerTest, HeadersNameTheColumns) {
  // Each call builds a fresh featurizer whose block names column "b", so every case below starts
  // with no header processed.
  auto byName = [] {
    return TabularFeaturizer::make(
        {BlockList({std::make_shared<MockBlock>(ColumnIdentifier(std::string("b")), true)})},
        /*hasHeader=*/true);
  };
  auto featurizer = byName();
  EXPECT_TRUE(featurizer->expectsHeader());
  // The header sets where "b" sits (index 1) and how many columns a row must have (three), so
  // "1,2,3" yields 2.
  featurizer->processHeader("a,b,c");
  EXPECT_EQ(featuresOf(featurizer->featurize({"1,2,3"})[0][0]), (Features{{0, 2.0F}}));

  auto missing = byName();
  expectThrowWithMessage<std::runtime_error>(
      [&] { missing->processHeader("a,c"); },
      "Expected a column named 'b' in header but could not find it.");

  // A repeated name makes every three-column row fail the count check.
  auto repeated = byName();
  repeated->processHeader("b,b,c");
  EXPECT_THROW(repeated->featurize({"1,2,3"}), std::invalid_argument);

  // Each row becomes a map from "out" to its value in column "c" under the given header, so the
  // second row "4,5,6" gives "6". A column name absent from the header throws.
  const auto converted = featurizer->convertToMapInputBatch({"1,2,3", "4,5,6"}, "out", "c", "a,b,c");
  ASSERT_EQ(converted.size(), 2U);
  EXPECT_EQ(converted[1].at("out"), "6");
  EXPECT_THROW(featurizer->convertToMapInputBatch({"1,2,3"}, "out", "z", "a,b,c"),
               std::runtime_error);
}

TEST(TabularFeaturizerTest, OneFailingRowFailsTheBatch) {
  auto featurizer = TabularFeaturizer::make(
      {BlockList({std::make_shared<NumericalCategoricalBlock>(ColumnIdentifier(0U), 10)})});
  // Only row 321 of 500 holds a label at or above the 10 classes, yet the error from that single
  // row propagates out of featurize for the whole batch.
  std::vector<std::string> lines(500, "1");
  lines[321] = "99";
  expectThrowWithMessage<std::invalid_argument>([&] { featurizer->featurize(lines); },
                                                "Received label 99 larger than or equal to n_classes");
}

TEST(PlaceholderBlockTest, WritesNothingAndCannotExplain) {
  // The placeholder counts 7 toward the list's featureDim, yet it writes no features, and its name
  // appears in the message when explainIndex refuses.
  auto placeholder = std::make_shared<PlaceholderBlock>("old", 7, false, ColumnIdentifier(0U));
  BlockList list({placeholder});
  EXPECT_EQ(list.featureDim(), 7U);
  CsvSampleRef row({"x"});
  EXPECT_EQ(featuresOf(list.buildVector(row, false)->toKeshVector()), Features{});
  expectThrowWithMessage<std::runtime_error>([&] { placeholder->explainIndex(0, row); },
                                             "old currently does not support RCA.");
}

}  // namespace
}  // namespace velmora::dataset
