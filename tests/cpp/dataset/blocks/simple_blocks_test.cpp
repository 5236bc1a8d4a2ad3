/*
 * Checks the features, explanations and input errors of the date, dense array, text and mock
 * blocks. TextBlock is driven both by a local tokenizer that reads numbers, so the ids are known,
 * and by the naive space splitter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/text/token_encoding.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::csvRow;
using testing::encode;
using testing::Features;
using velmora::testing::expectThrowWithMessage;

TEST(DateBlockTest, CalendarFeatures) {
  auto block = std::make_shared<DateBlock>(ColumnIdentifier(0U));
  struct Case {
    std::string date;
    Features expected;
  };
  // The expected indices fit this layout: 0 to 6 is the weekday counted from Thursday, then 7 plus
  // the month, then 19 plus the week of the month, then 24 plus the week of the year, for 77 slots
  // in all. For example, 1972-03-01 was a Wednesday (6), falls in March (9) and in the first week
  // of the month (19), and is day 61 of the year, so 24 + 60 / 7 = 32.
  const std::vector<Case> cases = {
      {"2020-01-05", {{3, 1}, {7, 1}, {19, 1}, {24, 1}}},
      {"1972-03-01", {{6, 1}, {9, 1}, {19, 1}, {32, 1}}},
      {"1970-01-01", {{0, 1}, {7, 1}, {19, 1}, {24, 1}}},
      {"2021-12-31", {{1, 1}, {18, 1}, {23, 1}, {76, 1}}},
  };
  for (const auto& c : cases) {
    auto row = csvRow({c.date});
    EXPECT_EQ(encode(block, row), c.expected) << c.date;
  }
  auto row = csvRow({"2020-01-05"});
  EXPECT_EQ(block->explainIndex(3, row).keyword, "Sunday");
  EXPECT_EQ(block->explainIndex(0, row).keyword, "Thursday");
  EXPECT_EQ(block->explainIndex(7, row).keyword, "January");
  EXPECT_EQ(block->explainIndex(20, row).keyword, "week_of_month");
  EXPECT_EQ(block->explainIndex(76, row).keyword, "week_of_year");
  // Index 77 is just past the last week-of-year slot, 76.
  expectThrowWithMessage<std::invalid_argument>([&] { block->explainIndex(77, row); },
                                                "index is out of bounds for date block.");
  // A day/month/year string does not fit the ISO form, so encoding throws with a message that
  // names the expected format.
  auto badDate = csvRow({"05/01/2020"});
  expectThrowWithMessage<std::invalid_argument>(
      [&] { encode(block, badDate); },
      "Failed to parse the string '05/01/2020'. Expected a timestamp string in the '%Y-%m-%d' "
      "format.");
  // Weekday names accept 0 to 6 only, and month numbers start at 0, so 11 is December.
  EXPECT_THROW(DateBlock::dayOfWeekName(7), std::invalid_argument);
  EXPECT_EQ(DateBlock::monthName(11), "December");
}

TEST(DenseArrayBlockTest, CopiesFiniteNumbers) {
  auto block = std::make_shared<DenseArrayBlock>(ColumnIdentifier(2U), 3);
  EXPECT_TRUE(block->isDense());
  auto row = csvRow({"a", "b", "1.5", "inf", "x"});
  // Starting at column 2, three cells are read. "1.5" is copied, while "inf" and "x" both become
  // 0.
  EXPECT_EQ(encode(block, row), (Features{{0, 1.5F}, {1, 0.0F}, {2, 0.0F}}));
  // Only the start column counts towards the row width.
  EXPECT_EQ(BlockList({block}).expectedNumColumns(), 3U);
  const Explanation explanation = block->explainIndex(0, row);
  EXPECT_EQ(explanation.column_number, 2U);
  // The keyword is the copied value printed with six decimals. The column name is empty because
  // the identifier was built from a number only.
  EXPECT_EQ(explanation.keyword, "1.500000");
  EXPECT_EQ(explanation.column_name, "");
}

// Tokens are the whitespace-separated numbers of the text; the responsible
// word of a token is its decimal form.
class NumberTokenizer final : public TextTokenizer {
 public:
  std::vector<uint32_t> tokenize(const std::string& text) const final {
    // Turns the text straight into ids, so the test can choose token values such as 3 and 13.
    return token_encoding::tokenIds(text);
  }
  std::string getResponsibleWord(const std::string& /*text*/, uint32_t token) const final {
    return std::to_string(token);
  }
  // The test never saves this tokenizer, so nothing is archived.
  ar::ArchivePtr toArchive() const final { return nullptr; }
  std::vector<std::string> toStrings(const std::string& /*text*/) const final { return {}; }
};

TEST(TextBlockTest, CountsEncodedIdsModuloItsDimension) {
  auto block = std::make_shared<TextBlock>(ColumnIdentifier(0U), std::make_shared<NumberTokenizer>(),
                                           NGramEncoder::make(1), false, 10);
  auto row = csvRow({"3 13 3"});
  // With a dimension of 10, tokens 3, 13 and 3 all reduce to index 3, giving one entry with count
  // 3.
  EXPECT_EQ(encode(block, row), (Features{{3, 3.0F}}));
  // The keyword comes from the tokenizer's getResponsibleWord, which here is the decimal form of
  // the id.
  EXPECT_EQ(block->explainIndex(3, row).keyword, "3");

  auto words = std::make_shared<TextBlock>(ColumnIdentifier(0U), NaiveSplitTokenizer::make(' '),
                                           NGramEncoder::make(1), true, 1000);
  auto upper = csvRow({"Hello World"});
  auto lower = csvRow({"hello world"});
  // With this flag set, the two cases of the same words give the same features.
  EXPECT_EQ(encode(words, upper), encode(words, lower));
  // A null tokenizer and a dimension of 0 are both refused at construction.
  EXPECT_THROW(TextBlock(ColumnIdentifier(0U), nullptr, NGramEncoder::make(1), false, 10),
               std::invalid_argument);
  EXPECT_THROW(TextBlock(ColumnIdentifier(0U), NaiveSplitTokenizer::make(' '),
                         NGramEncoder::make(1), false, 0),
               std::invalid_argument);
}

// Both the sparse and the dense mock put the cell's number at index 0. Explaining is not
// supported.
TEST(MockBlockTest, WritesTheCellsNumber) {
  auto row = csvRow({"2.5"});
  EXPECT_EQ(encode(std::make_shared<MockBlock>(ColumnIdentifier(0U), false), row),
            (Features{{0, 2.5F}}));
  auto dense = std::make_shared<MockBlock>(ColumnIdentifier(0U), true);
  EXPECT_EQ(encode(dense, row), (Features{{0, 2.5F}}));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { dense->explainIndex(0, row); }, "Explain feature is not yet implemented in mock block!");
}

}  // namespace
}  // namespace velmora::dataset
