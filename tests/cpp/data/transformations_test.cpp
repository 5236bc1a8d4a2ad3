/*
 * Tests for the data transformations that cast string columns to tokens, decimals, timestamps and
 * arrays, hash strings, bin decimals, split text on white space, chain steps in a Pipeline, and
 * explain features with an ExplanationMap. Most tests build a ColumnMap, run applyStateless, read
 * the output column back with valuesOf or rowsOf, and compare exact error messages through
 * messageOf. The explanation tests follow a fixed order: they seed an ExplanationMap from a
 * one-row input, then call buildExplanationMap so each output feature can be traced back to the
 * input value and column it came from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "data/explanation_map.hpp"
#include "data/transformations/binning.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/string_split_whitespace.hpp"
#include "data_test_helpers.hpp"
#include "hashing/murmur_hash.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;
using testing::rowsOf;
using testing::stringMap;
using testing::valuesOf;

// Computes the reference hash directly, so StringHash output can be predicted.
uint32_t murmur(const std::string& text, uint32_t seed) {
  return hashing::murmurHash3(text.data(), static_cast<uint32_t>(text.size()), seed);
}

// Builds the error expected for a failing row. The tag is the target type as the message prints
// it, for example "u32", "f32", "i64", or those with " array".
std::string castError(const std::string& row, const std::string& tag) {
  return "Invalid row '" + row + "' in column 'c'. Cannot cast '" + row + "' to " + tag;
}

TEST(CastTest, Tokens) {
  // Parsing skips leading blanks and stops at trailing junk ("12abc" becomes 12), and "-0" gives
  // 0.
  ColumnMap out = CastToValue<uint32_t>("c", "t").applyStateless(
      stringMap("c", {"5", " 7", "12abc", "0", "-0", "2147483647"}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "t"), (std::vector<uint32_t>{5, 7, 12, 0, 0, 2147483647}));
  EXPECT_FALSE(out.getColumn("t")->dim());

  // Negatives, 3000000000 (although 2147483647 passes), the empty string, a leading letter and a
  // lone "-" are all refused.
  for (const std::string& bad : {"-3", "3000000000", "", "x1", "-"}) {
    EXPECT_EQ(messageOf([&] { CastToValue<uint32_t>("c", "t").applyStateless(stringMap("c", {"1", bad})); }),
              castError(bad, "u32"));
  }
  // The third argument sets dimension 10, so token 10 is out of range.
  EXPECT_EQ(messageOf([] { CastToValue<uint32_t>("c", "t", 10).applyStateless(stringMap("c", {"10"})); }),
            "Invalid index 10 for TokenColumn with dimension 10.");
  // Several failing rows still give exactly one error.
  EXPECT_THROW(CastToValue<uint32_t>("c", "t").applyStateless(stringMap("c", {"a", "b", "c"})),
               std::invalid_argument);
}

TEST(CastTest, DecimalsAndTimestamps) {
  // For decimals, the empty string gives 0 and "inf" is accepted, but a lone blank and the
  // overflowing "1e999" are refused. The column has dimension 1.
  ColumnMap decimals =
      CastToValue<float>("c", "d").applyStateless(stringMap("c", {"", "1.5e2", " -2", "inf"}));
  EXPECT_EQ(valuesOf<float>(decimals, "d"),
            (std::vector<float>{0, 150, -2, std::numeric_limits<float>::infinity()}));
  EXPECT_EQ(decimals.getColumn("d")->dim(), 1U);
  for (const std::string& bad : {" ", "abc", "1e999"}) {
    EXPECT_EQ(messageOf([&] { CastToValue<float>("c", "d").applyStateless(stringMap("c", {bad})); }),
              castError(bad, "f32"));
  }

  struct Case {
    std::string text;
    std::string format;
    int64_t seconds;
  };
  // The values are seconds since 1970-01-01. For example, 1968-01-01 is 366 + 365 = 731 days
  // earlier, and 731 × 86400 = 63158400. The time of day in "13:45:10" is dropped, giving the same
  // midnight as the date alone.
  std::vector<Case> cases = {
      {"1970-01-01", "%Y-%m-%d", 0},
      {"1969-12-31", "%Y-%m-%d", -86400},
      {"1968-01-01", "%Y-%m-%d", -63158400},
      {"2023-07-15", "%Y-%m-%d", 1689379200},
      {"2023-07-15 13:45:10", "%Y-%m-%d %H:%M:%S", 1689379200},
      {"2100-02-28", "%Y-%m-%d", 4107456000},
      {"2100-03-01", "%Y-%m-%d", 4107456000 + 2 * 86400},  // every fourth year leaps
  };
  for (const auto& [text, format, seconds] : cases) {
    ColumnMap out = CastToValue<int64_t>("c", "ts", format).applyStateless(stringMap("c", {text}));
    EXPECT_EQ(valuesOf<int64_t>(out, "ts"), std::vector<int64_t>{seconds}) << text;
  }
  // Text that does not fit the format is refused with the i64 error.
  EXPECT_EQ(messageOf([] {
              CastToValue<int64_t>("c", "ts", "%Y-%m-%d").applyStateless(stringMap("c", {"15/07/2023"}));
            }),
            castError("15/07/2023", "i64"));
}

TEST(CastTest, Arrays) {
  // Empty items between separators are skipped (",1,,2," becomes {1, 2}), and an empty string
  // gives an empty row.
  ColumnMap tokens = CastToArray<uint32_t>("c", "t", ',').applyStateless(stringMap("c", {",1,,2,", ""}));
  EXPECT_EQ(rowsOf<uint32_t>(tokens, "t"), (std::vector<std::vector<uint32_t>>{{1, 2}, {}}));
  EXPECT_EQ(messageOf([] { CastToArray<uint32_t>("c", "t", ',').applyStateless(stringMap("c", {"1,x"})); }),
            castError("1,x", "u32 array"));

  // Dimension 3 requires every row to have exactly three items.
  CastToArray<float> decimals("c", "d", ',', 3);
  EXPECT_EQ(rowsOf<float>(decimals.applyStateless(stringMap("c", {"1,2,3"})), "d"),
            (std::vector<std::vector<float>>{{1, 2, 3}}));
  EXPECT_EQ(messageOf([&] { decimals.applyStateless(stringMap("c", {"1,2,3", "1,2"})); }),
            "Not all rows in DecimalArray column match provided dimension.");
  EXPECT_EQ(messageOf([] { CastToArray<float>("c", "d", ',').applyStateless(stringMap("c", {"1,?"})); }),
            castError("1,?", "f32 array"));

  // Using the same input and output name replaces the column, and a double blank gives no empty
  // item.
  ColumnMap strings = CastToArray<std::string>("c", "c", ' ').applyStateless(stringMap("c", {"a  b"}));
  EXPECT_EQ(rowsOf<std::string>(strings, "c"), (std::vector<std::vector<std::string>>{{"a", "b"}}));

  // Only string columns can be cast. A TokenColumn input is refused.
  ColumnMap notStrings({{"c", TokenColumn::make({1})}});
  EXPECT_EQ(messageOf([&] { CastToValue<uint32_t>("c", "t").applyStateless(notStrings); }),
            "Column 'c' cannot be converted to ValueColumn.");
}

// Each output feature maps back to the source value and column. A decimal feature is looked up by
// its position (0), not by its value.
TEST(CastTest, Explanations) {
  ColumnMap input = stringMap("c", {"3,4"});
  ExplanationMap explanations(input);
  State state;
  CastToArray<uint32_t>("c", "t", ',').buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explain("t", 3), "token 3 from column 'c'");
  EXPECT_EQ(explanations.explain("t", 4), "token 4 from column 'c'");

  ColumnMap single = stringMap("c", {"7"});
  ExplanationMap singleExplanations(single);
  CastToValue<uint32_t>("c", "t").buildExplanationMap(single, state, singleExplanations);
  CastToValue<float>("c", "d").buildExplanationMap(single, state, singleExplanations);
  CastToArray<std::string>("c", "s", ',').buildExplanationMap(single, state, singleExplanations);
  EXPECT_EQ(singleExplanations.explain("t", 7), "token 7 from column 'c'");
  EXPECT_EQ(singleExplanations.explain("d", 0), "decimal 7 from column 'c'");
  EXPECT_EQ(singleExplanations.explainString("s", "7"), "token 7 from column 'c'");
}

TEST(StringHashTest, HashesItemsOrWholeStrings) {
  // With a delimiter, each item is hashed and empty items are kept, unlike in CastToArray. The
  // quoted "x,y" is one item with the quotes removed, and an empty string gives one empty item.
  // Without a range, the column has no dimension.
  ColumnMap items = StringHash("c", "h", std::nullopt, ',', 42)
                        .applyStateless(stringMap("c", {"a,,b", "\"x,y\"", ""}));
  EXPECT_EQ(rowsOf<uint32_t>(items, "h"),
            (std::vector<std::vector<uint32_t>>{{murmur("a", 42), murmur("", 42), murmur("b", 42)},
                                                {murmur("x,y", 42)},
                                                {murmur("", 42)}}));
  EXPECT_FALSE(items.getColumn("h")->dim());

  // With range 100, each id is the hash modulo 100 and the column has dimension 100, so equal
  // strings get equal ids.
  ColumnMap whole = StringHash("c", "c", 100, std::nullopt, 7)
                        .applyStateless(stringMap("c", {"a", "b", "a", "long text"}));
  const auto ids = valuesOf<uint32_t>(whole, "c");
  EXPECT_EQ(whole.getColumn("c")->dim(), 100U);
  for (uint32_t id : ids) {
    EXPECT_LT(id, 100U);
  }
  EXPECT_EQ(ids[0], murmur("a", 7) % 100);
  EXPECT_EQ(ids[0], ids[2]);
  // Seed 8 gives a different hash for "a" than seed 7.
  EXPECT_NE(valuesOf<uint32_t>(StringHash("c", "c", std::nullopt, std::nullopt, 8)
                                   .applyStateless(stringMap("c", {"a"})),
                               "c")[0],
            murmur("a", 7));

  // A range of 0 is refused, and so is a quote character as the delimiter.
  EXPECT_EQ(messageOf([] { StringHash("c", "h", 0, std::nullopt, 1); }),
            "Invalid output range 0 for StringHash: it must be at least 1.");
  EXPECT_THROW(StringHash("c", "h", std::nullopt, '"', 1), std::invalid_argument);

  ColumnMap input = stringMap("c", {"p,q"});
  ExplanationMap explanations(input);
  State state;
  StringHash("c", "h", std::nullopt, ',', 42).buildExplanationMap(input, state, explanations);
  // The explanation is looked up by the hash of the item.
  EXPECT_EQ(explanations.explain("h", murmur("q", 42)), "item 'q' from column 'c'");
}

TEST(BinningTest, BinsAndErrors) {
  // The bins run from 0 to 10 in steps of 2.5 across 4 bins, so 2.4 goes to bin 0, 2.5 to bin 1
  // and 9.99 to bin 3. 10 and 11 clamp to bin 3 and -3 to bin 0, and NaN goes to bin 0.
  BinningTransformation binning("x", "bin", 0, 10, 2.5, 4);
  ColumnMap input({{"x", DecimalColumn::make({0, 2.4F, 2.5F, 9.99F, 10, 11, -3})}});
  ColumnMap out = binning.applyStateless(input);
  EXPECT_EQ(valuesOf<uint32_t>(out, "bin"), (std::vector<uint32_t>{0, 0, 1, 3, 3, 3, 0}));
  EXPECT_EQ(out.getColumn("bin")->dim(), 4U);

  // Clamping follows the range from 0 to 10, not the bin count. Width 1 puts 5 in bin 5, which the
  // 4-bin column refuses.
  BinningTransformation narrow("x", "bin", 0, 10, 1, 4);
  EXPECT_EQ(messageOf([&] { narrow.applyStateless(ColumnMap({{"x", DecimalColumn::make({5})}})); }),
            "Invalid index 5 for TokenColumn with dimension 4.");
  EXPECT_EQ(binning.bin(std::numeric_limits<float>::quiet_NaN()), 0U);
  // A bin width of 0 is refused.
  EXPECT_THROW(BinningTransformation("x", "bin", 0, 10, 0, 4), std::invalid_argument);

  ColumnMap one({{"x", DecimalColumn::make({2.5})}});
  ExplanationMap explanations(one);
  State state;
  binning.buildExplanationMap(one, state, explanations);
  EXPECT_EQ(explanations.explain("bin", 1), "decimal 2.5 from column 'x'");
}

TEST(StringSplitOnWhiteSpaceTest, WordsAndOffsets) {
  // Words split on blanks, tabs and newlines. Offsets are [start, end) byte positions in a column
  // named input plus "_offsets". "héllo" ends at 6, because é takes two bytes.
  ColumnMap out = StringSplitOnWhiteSpace("c", "c").applyStateless(
      stringMap("c", {"  ab cd ", "", " \t\n", "x\t\ny", "héllo"}));
  EXPECT_EQ(rowsOf<std::string>(out, "c"),
            (std::vector<std::vector<std::string>>{{"ab", "cd"}, {}, {}, {"x", "y"}, {"héllo"}}));
  using Offset = std::pair<uint64_t, uint64_t>;
  using Offsets = std::vector<Offset>;
  EXPECT_EQ(rowsOf<Offset>(out, "c_offsets"),
            (std::vector<Offsets>{{{2, 4}, {5, 7}}, {}, {}, {{0, 1}, {3, 4}}, {{0, 6}}}));
  EXPECT_EQ(StringSplitOnWhiteSpace("a", "b").toArchive()->map().size(), 3U);
}

// then returns a new two-step pipeline and leaves first with its one step. The steps are the same
// shared objects.
TEST(PipelineTest, AppliesStepsInOrderWithOneState) {
  auto toTokens = std::make_shared<CastToValue<uint32_t>>("a", "t", 1000);
  auto hash = std::make_shared<StringHash>("a", "h", 10, std::nullopt, 1);
  auto first = Pipeline::make({toTokens});
  auto second = first->then(hash);
  EXPECT_EQ(first->transformations().size(), 1U);
  EXPECT_EQ(second->transformations().size(), 2U);
  EXPECT_EQ(second->transformations()[0], toTokens);

  ColumnMap input = stringMap("a", {"5"});
  // An empty pipeline returns the input columns unchanged, and applying a pipeline never adds
  // columns to its input.
  EXPECT_EQ(Pipeline::make()->applyStateless(input).columns(), input.columns());
  ColumnMap out = second->applyStateless(input);
  EXPECT_EQ(valuesOf<uint32_t>(out, "t"), std::vector<uint32_t>{5});
  EXPECT_TRUE(out.containsColumn("h"));
  EXPECT_FALSE(input.containsColumn("t"));

  // A step that reads an earlier step's output needs it to run first.
  auto binTokens = std::make_shared<CastToValue<float>>("t", "f");
  // Steps that read only input columns run in either order. A step that reads "t" before any step
  // has made it fails with a message starting "Unable to find column".
  EXPECT_NO_THROW(Pipeline::make({toTokens, std::make_shared<CastToValue<float>>("a", "t2")})
                      ->applyStateless(input));
  EXPECT_EQ(messageOf([&] { Pipeline::make({binTokens, toTokens})->applyStateless(input); })
                .rfind("Unable to find column with name 't'.", 0),
            0U);
}

// Explanations flow through the steps: bin 1 traces back through the decimal to the string in 'x'.
TEST(PipelineTest, ExplainsStepByStep) {
  auto pipeline = Pipeline::make({std::make_shared<CastToValue<float>>("x", "d"),
                                  std::make_shared<BinningTransformation>("d", "bin", 0, 10, 2.5, 4)});
  ColumnMap input = stringMap("x", {"2.5"});
  ExplanationMap explanations(input);
  State state;
  pipeline->buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explain("bin", 1), "decimal 2.5 from column 'x'");

  // One step that cannot explain makes the whole pipeline throw.
  auto unsupported = Pipeline::make({std::make_shared<StringSplitOnWhiteSpace>("x", "w")});
  EXPECT_EQ(messageOf([&] { unsupported->buildExplanationMap(input, state, explanations); }),
            "RCA is not supported for this transformation.");
}

TEST(ExplanationMapTest, SeedsAndLookups) {
  // Only single-row maps are accepted, so two rows and an empty map are both refused, and
  // string-array columns cannot seed explanations.
  EXPECT_EQ(messageOf([] { ExplanationMap(stringMap("c", {"a", "b"})); }),
            "ExplanationMap can only be constructed from column maps with a single row.");
  EXPECT_THROW(ExplanationMap{ColumnMap()}, std::invalid_argument);
  EXPECT_EQ(messageOf([] { ExplanationMap(ColumnMap({{"s", StringArrayColumn::make({{"a"}})}})); }),
            "Unsupported input column type for RCA.");

  ExplanationMap explanations(ColumnMap({{"c", TokenColumn::make({7})},
                                         {"arr", TokenArrayColumn::make({{3, 3, 9}})},
                                         {"dec", DecimalArrayColumn::make({{0.5, 2}})},
                                         {"s", StringColumn::make({"hello"})},
                                         {"ts", TimestampColumn::make({-5})}}));
  EXPECT_EQ(explanations.explain("c", 7), "token 7 from column 'c'");
  EXPECT_EQ(explanations.explain("arr", 9), "token 9 from column 'arr'");
  EXPECT_EQ(explanations.explain("dec", 0), "decimal 0.5 from column 'dec'");
  EXPECT_EQ(explanations.explain("dec", 1), "decimal 2 from column 'dec'");
  // A string column is explained by its column name alone.
  EXPECT_EQ(explanations.explainString("s", "hello"), "column 's'");
  EXPECT_EQ(explanations.explain("ts", 0), "timestamp -5 from column 'ts'");

  // Numeric lookups on a string column fail, string lookups on a token column fail, and unknown
  // features fail with their own message.
  EXPECT_EQ(messageOf([&] { explanations.explain("s", 0); }),
            "No explanations found for column 's'.");
  EXPECT_EQ(messageOf([&] { explanations.explainString("c", "7"); }),
            "No explanations found for column 'c'.");
  EXPECT_EQ(messageOf([&] { explanations.explain("c", 8); }),
            "No explanation found for feature 8 in column 'c'.");
  EXPECT_EQ(messageOf([&] { explanations.explainString("s", "x"); }),
            "No explanation found for feature 'x' in column 's'.");

  // Storing the same feature twice keeps the later text, and the largest 32-bit value works as a
  // key.
  explanations.store("c", 4294967295U, "first");
  explanations.store("c", 4294967295U, "second");
  EXPECT_EQ(explanations.explain("c", 4294967295U), "second");
}

}  // namespace
}  // namespace velmora::data
