// Date features, string id lookup, regression binning, token counting and
// deduplication.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/regression_binning.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "data/transformations/token_counts.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "feature_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::stringMap;
using testing::valuesOf;
using testing::withKey;
using velmora::testing::messageOf;

using Rows = std::vector<std::vector<uint32_t>>;

// --- date -----------------------------------------------------------------------------

TEST(DateTransformationTest, CalendarTokens) {
  // Each date gives four tokens in stacked ranges: day of the week (0..6), month plus 7, week of
  // the month plus 19, and week of the year plus 24. For example, 2023-12-31 gives month 11 → 18,
  // (31−1)/7 = 4 → 23, and (365−1)/7 = 52 → 76. The day token counts days from 1970-01-01 mod 7,
  // so Thursday is 0, Monday is 4, and 1969-12-31 wraps to 6.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"1970-01-01", {0, 7, 19, 24}},          {"2024-01-01", {4, 7, 19, 24}},  // a Monday
      {"2024-03-01", {1, 9, 19, 32}},  // the leap day counts
      {"2023-12-31", {3, 18, 23, 76}},         {"1969-12-31", {6, 18, 23, 76}},
      {"2024-01-05 and more", {1, 7, 19, 24}},  // the tail is not read
  };
  std::vector<std::string> texts;
  Rows expected;
  for (const auto& [text, tokens] : cases) {
    texts.push_back(text);
    expected.push_back(tokens);
  }
  ColumnMap out = Date("d", "out", "%Y-%m-%d").applyStateless(stringMap("d", texts));
  EXPECT_EQ(rowsOf<uint32_t>(out, "out"), expected);
  // The dimension is 7 + 12 + 5 + 53 = 77.
  EXPECT_EQ(out.getColumn("out")->dim(), 77U);
}

TEST(DateTransformationTest, UnparsableTextFailsTheCall) {
  std::vector<std::string> texts(1000, "2020-02-02");
  // A single bad row among 1000 fails the whole call, and the output column is never added.
  texts[500] = "05/01/2024";
  ColumnMap input = stringMap("d", texts);
  EXPECT_EQ(messageOf([&] { input = Date("d", "out", "%Y-%m-%d").applyStateless(input); }),
            "Failed to parse the string '05/01/2024'. Expected a timestamp string in the "
            "'%Y-%m-%d' format.");
  EXPECT_FALSE(input.containsColumn("out"));
}

TEST(DateTransformationTest, Explanations) {
  const ColumnMap input = stringMap("d", {"2024-01-01"});
  ExplanationMap explanations(input);
  State state;
  Date("d", "out", "%Y-%m-%d").buildExplanationMap(input, state, explanations);
  // An explanation prints the value without its offset, so token 7 reads as month 0.
  EXPECT_EQ(explanations.explain("out", 4), "day of the week = 4 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 7), "month of the year = 0 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 19), "week of the month = 0 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 24), "week of the year = 0 from column 'd'");
}

// --- string id lookup -------------------------------------------------------------

TEST(StringIDLookupTest, BoundedVocabularyInTheState) {
  // The vocabulary is capped at 2 with no delimiter. It lives in the State under "vocab", so its
  // ids persist across calls.
  StringIDLookup lookup("s", "ids", "vocab", 2, std::nullopt);
  State state;
  ColumnMap out = lookup.apply(stringMap("s", {"a"}), state);
  out = lookup.apply(stringMap("s", {"b"}), state);
  out = lookup.apply(stringMap("s", {"a"}), state);
  // "a" took id 0 and "b" took id 1 in the earlier calls; only this last result is checked.
  EXPECT_EQ(rowsOf<uint32_t>(out, "ids"), (Rows{{0}}));
  EXPECT_EQ(out.getColumn("ids")->dim(), 2U);
  out = lookup.apply(stringMap("s", {"a", "b", "a"}), state);
  EXPECT_EQ(rowsOf<uint32_t>(out, "ids"), (Rows{{0}, {1}, {0}}));

  ColumnMap overflow = stringMap("s", {"a", "c", "b"});
  // The third distinct string exceeds the cap, which fails the whole call. The vocabulary keeps
  // its two entries and never takes "c".
  EXPECT_EQ(messageOf([&] { overflow = lookup.apply(overflow, state); }),
            "StringBufferOverflow: Cannot assign id to a new string 'c'. The buffer has reached "
            "its maximum size of 2.");
  EXPECT_FALSE(overflow.containsColumn("ids"));
  auto& vocab = *state.getVocab("vocab");
  EXPECT_EQ(vocab.size(), 2U);
  EXPECT_EQ(vocab.getUid("a"), 0U);
  EXPECT_EQ(vocab.getUid("b"), 1U);
}

TEST(StringIDLookupTest, DelimitedItemsAndSharedVocabularies) {
  // The output overwrites the input column "s", and ';' splits each cell into items.
  StringIDLookup lookup("s", "s", "v", std::nullopt, ';');
  State state;
  // A vocabulary already in the State keeps its own bound.
  state.vocabs["v"] = dataset::ThreadSafeVocabulary::make(100);
  // Rows run in parallel and new strings are numbered as threads reach them,
  // so the first row alone fixes the ids the rest of the test expects.
  lookup.apply(stringMap("s", {"x;;y"}), state);
  ColumnMap out = lookup.apply(stringMap("s", {"x;;y", "y", ""}), state);
  // In apply, the empty item between the two delimiters is skipped, and an empty cell gives an
  // empty row.
  EXPECT_EQ(rowsOf<uint32_t>(out, "s"), (Rows{{0, 1}, {1}, {}}));
  EXPECT_FALSE(out.getColumn("s")->dim());
  EXPECT_EQ(state.getVocab("v")->maxSize(), 100U);

  // The explanation gives the empty item an id of its own.
  const ColumnMap input = stringMap("s", {"x;;z"});
  ExplanationMap explanations(input);
  lookup.buildExplanationMap(input, state, explanations);
  // Building the explanation gives the empty item a new id (2) in the shared vocabulary, so "z"
  // then takes id 3.
  EXPECT_EQ(explanations.explain("s", 0), "item 'x' from column 's'");
  EXPECT_EQ(explanations.explain("s", 2), "item '' from column 's'");
  EXPECT_EQ(explanations.explain("s", 3), "item 'z' from column 's'");

  // Without a delimiter an empty value gets an id like any other.
  StringIDLookup whole("s", "ids", "w", std::nullopt, std::nullopt);
  // "w" is a new vocabulary, so "" takes id 0. Without a delimiter, "a;b" is one whole string and
  // takes id 1.
  EXPECT_EQ(rowsOf<uint32_t>(whole.apply(stringMap("s", {""}), state), "ids"), (Rows{{0}}));
  EXPECT_EQ(rowsOf<uint32_t>(whole.apply(stringMap("s", {"a;b"}), state), "ids"), (Rows{{1}}));

  State empty;
  ExplanationMap unexplained(input);
  // A fresh State has no vocabulary "w", so the explanation cannot be built.
  EXPECT_EQ(messageOf([&] { whole.buildExplanationMap(input, empty, unexplained); }),
            "Cannot find vocab for key 'w'.");
}

TEST(StringIDLookupTest, ArchiveForm) {
  StringIDLookup full("a", "b", "k", 12, '|');
  auto archive = full.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "string_id_lookup");
  EXPECT_EQ(archive->getAs<uint64_t>("max_vocab_size"), 12U);
  EXPECT_EQ(archive->getAs<char>("delimiter"), '|');
  EXPECT_EQ(Transformation::fromArchive(*archive)->serialize(), full.serialize());
  // Unset optional settings are left out of the archive.
  auto bare = StringIDLookup("a", "b", "k", std::nullopt, std::nullopt).toArchive();
  EXPECT_FALSE(bare->contains("max_vocab_size"));
  EXPECT_FALSE(bare->contains("delimiter"));
}

// --- regression binning ------------------------------------------------------------

TEST(RegressionBinningTest, LabelsAroundTheBin) {
  // The range 0..10 split into 10 bins gives a binsize of 1, and the radius is 2.
  RegressionBinning binning("y", "labels", 0, 10, 10, 2);
  ColumnMap input({{"y", ValueColumn<float>::make({5, 1.5F, 0, 9.5F, 10, -4, 25})}});
  ColumnMap out = binning.applyStateless(input);
  // Each value maps to the bin floor((y − min) / binsize), clamped to 0..9, and then takes bin ±
  // radius, clipped at both ends. For example, 1.5 → bin 1 → 0..3, while 10 and 25 clamp to bin 9
  // → 7..9, and −4 clamps to bin 0 → 0..2.
  EXPECT_EQ(
      rowsOf<uint32_t>(out, "labels"),
      (Rows{{3, 4, 5, 6, 7}, {0, 1, 2, 3}, {0, 1, 2}, {7, 8, 9}, {7, 8, 9}, {0, 1, 2}, {7, 8, 9}}));
  EXPECT_EQ(out.getColumn("labels")->dim(), 10U);
  EXPECT_EQ(binning.binsize(), 1.0F);

  EXPECT_EQ(
      rowsOf<uint32_t>(RegressionBinning("y", "l", 0, 10, 10, 0).applyStateless(input), "l")[0],
      (std::vector<uint32_t>{5}));
  // A radius past every bin (even the largest) gives every bin.
  const auto all =
      rowsOf<uint32_t>(RegressionBinning("y", "l", 0, 10, 4, std::numeric_limits<uint32_t>::max())
                           .applyStateless(input),
                       "l");
  for (const auto& row : all) {
    EXPECT_EQ(row, (std::vector<uint32_t>{0, 1, 2, 3}));
  }
}

TEST(RegressionBinningTest, SettingsAndArchiveForm) {
  // Equal bounds are refused.
  EXPECT_EQ(messageOf([] { RegressionBinning("y", "l", 3, 3, 10, 2); }),
            "min must be < max in RegressionBinning.");
  const std::string noBins =
      "Invalid number of bins 0 for RegressionBinning: it must be between 1 and 4294967295.";
  EXPECT_EQ(messageOf([] { RegressionBinning("y", "l", 0, 1, 0, 2); }), noBins);

  RegressionBinning binning("y", "l", -2.5F, 7, 19, 3);
  auto archive = binning.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "regression_binning");
  EXPECT_EQ(archive->getAs<uint64_t>("correct_label_radius"), 3U);
  // binsize is read, not recomputed.
  auto odd = withKey(archive, "binsize", ar::Value<float>::make(2.0F));
  auto loaded = std::dynamic_pointer_cast<RegressionBinning>(Transformation::fromArchive(*odd));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->binsize(), 2.0F);
  EXPECT_EQ(Transformation::fromArchive(*archive)->serialize(), binning.serialize());
  EXPECT_EQ(
      messageOf([&] {
        // A zero bin count is refused on load with the constructor's message.
        Transformation::fromArchive(*withKey(archive, "num_bins", ar::Value<uint64_t>::make(0)));
      }),
      noBins);

  ColumnMap input({{"y", ValueColumn<float>::make({1})}});
  ExplanationMap explanations(input);
  State state;
  // Building an explanation always throws for this transformation.
  EXPECT_EQ(messageOf([&] { binning.buildExplanationMap(input, state, explanations); }),
            "RCA is not supported for this transformation.");
}

// --- token counting and deduplication ---------------------------------------------

ColumnMap tokenRows() {
  // The rows hold 0, 3, 5 and 9 tokens, with a dimension of 50.
  return ColumnMap({{"t", ArrayColumn<uint32_t>::make(
                              {{}, {1, 2, 3}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, 50)}});
}

TEST(CountTokensTest, CountsWithAndWithoutACap) {
  // Each count is min(length, 5). The dimension is cap + 1 = 6, so counts 0..5 all fit.
  ColumnMap capped = CountTokens("t", "n", 5).applyStateless(tokenRows());
  EXPECT_EQ(valuesOf<uint32_t>(capped, "n"), (std::vector<uint32_t>{0, 3, 5, 5}));
  EXPECT_EQ(capped.getColumn("n")->dim(), 6U);

  ColumnMap uncapped = CountTokens("t", "n", std::nullopt).applyStateless(tokenRows());
  EXPECT_EQ(valuesOf<uint32_t>(uncapped, "n"), (std::vector<uint32_t>{0, 3, 5, 9}));
  EXPECT_FALSE(uncapped.getColumn("n")->dim());

  // The largest cap does not wrap the dimension to 0 (which would refuse
  // every count).
  ColumnMap largest =
      CountTokens("t", "n", std::numeric_limits<uint32_t>::max()).applyStateless(tokenRows());
  // max + 1 = 2^32 is held in the 64-bit dimension.
  EXPECT_EQ(largest.getColumn("n")->dim(), 4294967296ULL);
  EXPECT_EQ(valuesOf<uint32_t>(largest, "n"), (std::vector<uint32_t>{0, 3, 5, 9}));

  auto archive = CountTokens("t", "n", 5).toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "count_tokens");
  EXPECT_EQ(archive->getAs<uint64_t>("max_tokens"), 5U);
  EXPECT_FALSE(CountTokens("t", "n", std::nullopt).toArchive()->contains("max_tokens"));
}

// A row as index -> summed weight, whatever the order of its entries.
std::vector<std::map<uint32_t, float>> sums(const ColumnMap& columns) {
  // The index and weight rows are paired position by position. Each index must appear only once in
  // the output, with its summed weight.
  const auto indices = rowsOf<uint32_t>(columns, "oi");
  const auto values = rowsOf<float>(columns, "ov");
  std::vector<std::map<uint32_t, float>> rows;
  for (size_t i = 0; i < indices.size(); i++) {
    EXPECT_EQ(indices[i].size(), values[i].size());
    std::map<uint32_t, float> row;
    for (size_t j = 0; j < indices[i].size(); j++) {
      EXPECT_TRUE(row.emplace(indices[i][j], values[i][j]).second) << "index repeated";
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(DeduplicateTokensTest, SumsWeightsOfRepeatedIndices) {
  ColumnMap input({{"i", ArrayColumn<uint32_t>::make({{7, 3, 7, 7}, {4, 4, 9}, {}}, 10)},
                   {"w", ArrayColumn<float>::make({{1, 1, 1, 1}, {0.5F, 1.0F, 0.25F, 8.0F}, {}})}});
  // With no weight column, each occurrence weighs 1, so the three 7s sum to 3.
  ColumnMap counted = DeduplicateTokens("i", std::nullopt, "oi", "ov").applyStateless(input);
  EXPECT_EQ(sums(counted), (std::vector<std::map<uint32_t, float>>{
                               {{7, 3.0F}, {3, 1.0F}}, {{4, 2.0F}, {9, 1.0F}}, {}}));
  EXPECT_EQ(counted.getColumn("oi")->dim(), 10U);

  // Extra weights are ignored.
  ColumnMap weighted = DeduplicateTokens("i", "w", "oi", "ov").applyStateless(input);
  // In row 1, the two 4s sum to 0.5 + 1.0 = 1.5 and the 9 gets 0.25. The fourth weight, 8.0, has
  // no index and is not used.
  EXPECT_EQ(sums(weighted)[1], (std::map<uint32_t, float>{{4, 1.5F}, {9, 0.25F}}));

  ColumnMap noDim({{"i", ArrayColumn<uint32_t>::make({{1}})}});
  // An input with no dimension gives an output with none.
  EXPECT_FALSE(DeduplicateTokens("i", std::nullopt, "oi", "ov")
                   .applyStateless(noDim)
                   .getColumn("oi")
                   ->dim());
}

TEST(DeduplicateTokensTest, ShortWeightRowFailsTheCall) {
  std::vector<std::vector<uint32_t>> indices(1000, {1});
  std::vector<std::vector<float>> weights(1000, {1.0F});
  // Row 600 has three indices but only two weights. Reading weight 2 throws, which fails the whole
  // call, and "oi" is never added.
  indices[600] = {1, 2, 3};
  weights[600] = {1.0F, 2.0F};
  ColumnMap input(
      {{"i", ArrayColumn<uint32_t>::make(indices)}, {"w", ArrayColumn<float>::make(weights)}});
  EXPECT_EQ(
      messageOf([&] { input = DeduplicateTokens("i", "w", "oi", "ov").applyStateless(input); }),
      "Cannot access element 2 of Rowreference of length 2.");
  EXPECT_FALSE(input.containsColumn("oi"));

  auto archive = DeduplicateTokens("i", "w", "oi", "ov").toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "dedup_tokens");
  EXPECT_EQ(archive->getAs<std::string>("input_values_column"), "w");
  // Without a weight column, "input_values_column" is left out of the archive.
  EXPECT_FALSE(DeduplicateTokens("i", std::nullopt, "oi", "ov")
                   .toArchive()
                   ->contains("input_values_column"));
}

}  // namespace
}  // namespace velmora::data
