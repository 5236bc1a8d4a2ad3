/*
 * Tests SequenceBlock and TabularHashFeatures by working out the expected indices with the same
 * combineHashes and hashWord helpers, taken modulo the block's range. SequenceBlock hashes each
 * item of a delimited cell together with its position. TabularHashFeatures salts each column by
 * its position, bins numeric cells, and can add pairgrams of column tokens. explainIndex is then
 * checked to map an index back to its keyword and column names.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/blocks/sequence_block.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/text/token_encoding.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::csvRow;
using testing::encode;
using testing::Features;
using token_encoding::combineHashes;
using token_encoding::hashWord;

// Used as the range so that expected indices come from the same `% kFullRange` that the blocks
// apply.
constexpr uint32_t kFullRange = 4294967295U;

TEST(SequenceBlockTest, HashesItemsWithTheirPositions) {
  auto block = std::make_shared<SequenceBlock>(ColumnIdentifier(0U), ',', kFullRange);
  auto row = csvRow({"a,b,a"});
  const Features features = encode(block, row);
  // Three items give three entries of count 1. Position 0 and position 2 make the two "a" items
  // land apart, as checked below.
  ASSERT_EQ(features.size(), 3U);
  for (const auto& [index, count] : features) {
    EXPECT_EQ(count, 1.0F);
  }
  const uint32_t firstA = combineHashes(0, hashWord("a")) % kFullRange;
  const uint32_t lastA = combineHashes(2, hashWord("a")) % kFullRange;
  EXPECT_NE(firstA, lastA);
  EXPECT_EQ(block->explainIndex(lastA, row).keyword, "a");
  EXPECT_EQ(block->explainIndex(combineHashes(1, hashWord("b")) % kFullRange, row).keyword, "b");
  // An index the row never produces explains to an empty keyword instead of throwing.
  EXPECT_EQ(block->explainIndex(12345, row).keyword, "");

  // With range 1, every item maps to index 0, so the three items add up to a count of 3.
  auto single = std::make_shared<SequenceBlock>(ColumnIdentifier(0U), ',', 1);
  EXPECT_EQ(encode(single, row), (Features{{0, 3.0F}}));
  // The quoted "x,y" stays one item, so the cell has two items, not three.
  auto quoted = csvRow({"\"x,y\",z"});
  EXPECT_EQ(encode(block, quoted).size(), 2U);
  EXPECT_THROW(SequenceBlock(ColumnIdentifier(0U), ',', 0), std::invalid_argument);
}

// The unigram index a categorical or binned value gives in column `c`.
uint32_t unigram(const TabularHashFeatures& block, size_t c, uint32_t value) {
  return combineHashes(value, block.salts()[c]) % kFullRange;
}

// One numeric column over 0 to 10 with 10 bins. The table fixes the expected bin for each cell: -5
// goes to bin 0, both 10 and 25 go to bin 9, and 4.4 and 4.5 fall on either side of bin 5.
TEST(TabularHashFeaturesTest, BinsNumericCells) {
  TabularHashFeatures block({TabularColumn::numeric(ColumnIdentifier(0U), 0, 10, 10)}, kFullRange,
                            false);
  // encode takes a shared pointer, so the block is copied into one, while `block` itself still
  // provides the salts for unigram.
  auto shared = std::make_shared<TabularHashFeatures>(block);
  struct Case {
    std::string cell;
    uint32_t bin;
  };
  const std::vector<Case> cases = {{"-5", 0},  {"10", 9},  {"25", 9},
                                   {"4.4", 4}, {"4.5", 5}, {"9.7", 10}};
  for (const auto& c : cases) {
    auto row = csvRow({c.cell});
    EXPECT_EQ(encode(shared, row), (Features{{unigram(block, 0, c.bin), 1.0F}})) << c.cell;
  }
  // An empty numeric cell yields no feature at all.
  auto empty = csvRow({""});
  EXPECT_EQ(encode(shared, empty), Features{});
}

TEST(TabularHashFeaturesTest, SaltsSeparateColumnsAndPairgramsCombineThem) {
  std::vector<TabularColumn> columns = {
      TabularColumn::categorical(ColumnIdentifier(0U, "a")),
      TabularColumn::categorical(ColumnIdentifier(1U, "b")),
      TabularColumn::categorical(ColumnIdentifier(2U, "c"))};
  auto unigrams = std::make_shared<TabularHashFeatures>(columns, kFullRange, false);
  EXPECT_NE(unigrams->salts()[0], unigrams->salts()[1]);
  // Salts depend only on positions.
  EXPECT_EQ(TabularHashFeatures(columns, 7, true).salts(), unigrams->salts());

  auto same = csvRow({"v", "v", "w"});
  const Features features = encode(unigrams, same);
  // "v" appears in two columns but is salted differently in each, so the three cells give three
  // distinct indices.
  EXPECT_EQ(features.size(), 3U);  // equal values in different columns differ

  auto pairgrams = std::make_shared<TabularHashFeatures>(columns, kFullRange, true);
  auto full = csvRow({"x", "y", "z"});
  float total = 0;
  for (const auto& [index, count] : encode(pairgrams, full)) {
    total += count;
  }
  // The pairs include each column with itself: three columns give 3 self pairs and 3 cross pairs,
  // for a total count of 6.
  EXPECT_EQ(total, 6.0F);
  auto oneEmpty = csvRow({"x", "", "z"});
  total = 0;
  for (const auto& [index, count] : encode(pairgrams, oneEmpty)) {
    total += count;
  }
  // With column b empty, only a and c are left: 2 self pairs and 1 cross pair, for a total of 3.
  EXPECT_EQ(total, 3.0F);

  // A categorical token is the word hash combined with its column salt. A pairgram index is then
  // two such tokens combined and taken modulo the range.
  const uint32_t tokenA = combineHashes(hashWord("x"), pairgrams->salts()[0]);
  const uint32_t tokenB = combineHashes(hashWord("y"), pairgrams->salts()[1]);
  const Explanation pair = pairgrams->explainIndex(combineHashes(tokenA, tokenB) % kFullRange, full);
  // A cross pair explains with both names and both cells joined by commas, and it reports the
  // number of the first column.
  EXPECT_EQ(pair.column_name, "a,b");
  EXPECT_EQ(pair.keyword, "x,y");
  EXPECT_EQ(pair.column_number, 0U);
  // A token paired with itself explains as that single column.
  const Explanation self = pairgrams->explainIndex(combineHashes(tokenB, tokenB) % kFullRange, full);
  EXPECT_EQ(self.column_name, "b");
  EXPECT_EQ(self.keyword, "y");
  // Unlike SequenceBlock, an index that no pair produces throws here instead of giving an empty
  // keyword.
  EXPECT_THROW(pairgrams->explainIndex(3, full), std::runtime_error);
  EXPECT_THROW(TabularHashFeatures(columns, 0, false), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset
