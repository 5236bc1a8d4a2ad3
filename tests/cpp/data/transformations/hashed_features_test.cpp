// Feature hashing, cross-column pairgrams and the tabular transformation:
// the steps that hash per-column features with a salt of the column's name.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/transformations/cross_column_pairgrams.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/tabular.hpp"
#include "feature_test_helpers.hpp"
#include "hashing/murmur_hash.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::stringMap;
using testing::withKey;
using velmora::testing::messageOf;

using Rows = std::vector<std::vector<uint32_t>>;
using Weights = std::vector<std::vector<float>>;

// Written out here rather than taken from the library, so the tests check
// the arithmetic rather than restate it.
uint32_t combine(uint32_t a, uint32_t b) { return a ^ (b + 0x9E3779B9U + (a << 6) + (a >> 2)); }

// The string's bytes are hashed with hashing::murmurHash3 under `seed`. The tests use it both for
// column-name salts and for the expected tokens of category cells.
uint32_t murmur(const std::string& bytes, uint32_t seed) {
  return hashing::murmurHash3(bytes.data(), static_cast<uint32_t>(bytes.size()), seed);
}

// The token is laid out as four bytes, lowest byte first, and hashed like a string. For example,
// token 258 becomes the bytes 0x02, 0x01, 0, 0.
uint32_t murmurOfToken(uint32_t token, uint32_t seed) {
  const std::string bytes = {static_cast<char>(token & 0xFF), static_cast<char>(token >> 8 & 0xFF),
                             static_cast<char>(token >> 16 & 0xFF), static_cast<char>(token >> 24)};
  return murmur(bytes, seed);
}

// Two rows: "tok" is empty in row 1, and "dec" holds a zero at position 1 of row 0. "one" is a
// single-value token column, and the string column "s" is there only to be refused.
ColumnMap tokenAndDecimalColumns() {
  return ColumnMap({{"tok", ArrayColumn<uint32_t>::make({{5, 9, 5}, {}})},
                    {"dec", ArrayColumn<float>::make({{0.5F, 0.0F, 2.0F}, {1.5F}})},
                    {"one", ValueColumn<uint32_t>::make({5, 6})},
                    {"s", ValueColumn<std::string>::make({"a", "b"})}});
}

// --- feature hashing ----------------------------------------------------------

TEST(FeatureHashTest, SaltsTokensAndDecimalPositionsByColumnName) {
  const uint64_t range = 100003;
  // Three inputs feed one index column "idx" and one value column "val", taken in the order
  // listed.
  FeatureHash hash({"tok", "dec", "one"}, "idx", "val", range);
  ColumnMap out = hash.applyStateless(tokenAndDecimalColumns());

  // Each salt is the column name hashed under seed 932042, so equal features in different columns
  // get different salts.
  const uint32_t tok = murmur("tok", 932042);
  const uint32_t dec = murmur("dec", 932042);
  const uint32_t one = murmur("one", 932042);
  // This is the expected index: combine(feature, salt) reduced mod range. Token columns hash the
  // token itself, while decimal columns hash the position within the row (0, 1, 2) and leave the
  // number to "val".
  auto at = [&](uint32_t feature, uint32_t salt) {
    return static_cast<uint32_t>(combine(feature, salt) % range);
  };
  // Row 0 lists the three tokens of "tok", then positions 0..2 of "dec", then the 5 of "one". Row
  // 1 has no tokens, so it starts with position 0 of "dec" (1.5) and ends with the 6 of "one".
  EXPECT_EQ(
      rowsOf<uint32_t>(out, "idx"),
      (Rows{{at(5, tok), at(9, tok), at(5, tok), at(0, dec), at(1, dec), at(2, dec), at(5, one)},
            {at(0, dec), at(6, one)}}));
  // Token features weigh 1. A decimal keeps its own value, and a 0.0 decimal is still emitted
  // rather than dropped.
  EXPECT_EQ(rowsOf<float>(out, "val"), (Weights{{1, 1, 1, 0.5F, 0.0F, 2.0F, 1}, {1.5F, 1}}));
  // The index column's dimension is the hash range itself.
  EXPECT_EQ(out.getColumn("idx")->dim(), range);
  // The same token under another column name lands elsewhere.
  EXPECT_NE(at(5, tok), at(5, one));

  // No inputs: empty rows.
  ColumnMap none = FeatureHash({}, "idx", "val", 10).applyStateless(tokenAndDecimalColumns());
  // With no input columns, each row is empty, and the row count still follows the input.
  EXPECT_EQ(rowsOf<uint32_t>(none, "idx"), (Rows{{}, {}}));
}

TEST(FeatureHashTest, RefusesUnhashableColumnsAndAZeroRange) {
  ColumnMap input = tokenAndDecimalColumns();
  // The throw comes before the assignment, so `input` keeps its old value. The next line checks
  // that no "idx" column leaked out.
  EXPECT_EQ(
      messageOf([&] { input = FeatureHash({"tok", "s"}, "idx", "val", 10).applyStateless(input); }),
      "Column 's' does not have a data type that can be feature hashed.");
  EXPECT_FALSE(input.containsColumn("idx"));

  // A zero range is refused in two places with the same message: by the constructor, and when
  // loading an archive whose "hash_range" was rewritten to 0.
  const std::string zero = "Invalid hash range 0 for FeatureHash: it must be at least 1.";
  EXPECT_EQ(messageOf([] { FeatureHash({"tok"}, "i", "v", 0); }), zero);
  auto archive = withKey(FeatureHash({"tok"}, "i", "v", 7).toArchive(), "hash_range",
                         ar::Value<uint64_t>::make(0));
  EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*archive); }), zero);
}

// With range 1, each feature reduces to index 0. The explanation joins all three with single
// spaces, in the order the features were produced: the tokens of "c", then the decimal of "d".
TEST(FeatureHashTest, ExplanationsOfCollidingFeaturesAreJoined) {
  // Range 1: every feature lands on index 0.
  ColumnMap input(
      {{"c", ArrayColumn<uint32_t>::make({{4, 8}})}, {"d", ValueColumn<float>::make({2.5F})}});
  ExplanationMap explanations(input);
  State state;
  FeatureHash({"c", "d"}, "idx", "val", 1).buildExplanationMap(input, state, explanations);
  EXPECT_EQ(explanations.explain("idx", 0),
            "token 4 from column 'c' token 8 from column 'c' decimal 2.5 from column 'd'");

  // Only "c" is hashed at range 1000. The assertion expects token 8's index to be explained by
  // that token alone, so token 4 must land at a different index.
  const uint64_t range = 1000;
  FeatureHash wide({"c"}, "idx", "val", range);
  ExplanationMap separate(input);
  wide.buildExplanationMap(input, state, separate);
  EXPECT_EQ(separate.explain("idx", combine(8, murmur("c", 932042)) % range),
            "token 8 from column 'c'");

  // Explanation building refuses string columns with the same message that applyStateless uses.
  ColumnMap strings = stringMap("s", {"x"});
  ExplanationMap fromStrings(strings);
  EXPECT_EQ(messageOf([&] {
              FeatureHash({"s"}, "i", "v", 3).buildExplanationMap(strings, state, fromStrings);
            }),
            "Column 's' does not have a data type that can be feature hashed.");
}

// --- cross-column pairgrams -----------------------------------------------------

ColumnMap threeTokenColumns() {
  // Row r holds the tokens 3r+1, 3r+2 and 3r+3 in columns a, b and c, which is what the expected
  // loop below relies on.
  return ColumnMap({{"a", ValueColumn<uint32_t>::make({1, 4})},
                    {"b", ValueColumn<uint32_t>::make({2, 5})},
                    {"c", ValueColumn<uint32_t>::make({3, 6})}});
}

TEST(CrossColumnPairgramsTest, PairsInOrder) {
  const uint64_t range = 1000003;
  ColumnMap out =
      CrossColumnPairgrams({"a", "b", "c"}, "out", range).applyStateless(threeTokenColumns());
  // The order of the names matters because each column's salt is its name hashed under seed 341.
  const std::vector<std::string> names = {"a", "b", "c"};
  Rows expected(2);
  for (size_t r = 0; r < 2; r++) {
    std::vector<uint32_t> h;
    for (size_t k = 0; k < 3; k++) {
      // Here h[k] is the token hashed with its column's salt. For example, r = 1 and k = 0 gives
      // token 4 under the salt of "a".
      h.push_back(murmurOfToken(static_cast<uint32_t>(r * 3 + k + 1), murmur(names[k], 341)));
    }
    // (0,0), (0,1), (1,1), (0,2), (1,2), (2,2)
    for (auto [j, i] :
         std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}}) {
      // Pairs run with the outer index i and an inner j ≤ i, each hashed as combine(h[j], h[i]).
      // The diagonal pairs a column with itself, so three columns give 3·4/2 = 6 entries.
      expected[r].push_back(combine(h[j], h[i]) % range);
    }
  }
  EXPECT_EQ(rowsOf<uint32_t>(out, "out"), expected);
  // The output dimension is the given range.
  EXPECT_EQ(out.getColumn("out")->dim(), range);

  // Swapping two columns changes the mixed pairs (the combine is not
  // symmetric); no inputs give empty rows.
  ColumnMap swapped =
      CrossColumnPairgrams({"b", "a", "c"}, "out", range).applyStateless(threeTokenColumns());
  // Entry 1 is the pair (0,1). Swapping the columns changes it from combine(h_a, h_b) to
  // combine(h_b, h_a).
  EXPECT_NE(rowsOf<uint32_t>(swapped, "out")[0][1], expected[0][1]);
  EXPECT_EQ(rowsOf<uint32_t>(CrossColumnPairgrams({}, "out", 5).applyStateless(threeTokenColumns()),
                             "out"),
            (Rows{{}, {}}));
}

TEST(CrossColumnPairgramsTest, ExplanationsAndRefusals) {
  ColumnMap input(
      {{"a", ValueColumn<uint32_t>::make({7})}, {"b", ValueColumn<uint32_t>::make({8})}});
  CrossColumnPairgrams pairs({"a", "b"}, "out", 1000003);
  ExplanationMap explanations(input);
  State state;
  pairs.buildExplanationMap(input, state, explanations);
  // With two columns, a row holds the pairs (0,0), (0,1) and (1,1), in that order.
  const auto row = rowsOf<uint32_t>(pairs.applyStateless(input), "out")[0];
  // A diagonal entry is explained by its single token, and a mixed pair joins both tokens with
  // "and".
  EXPECT_EQ(explanations.explain("out", row[0]), "token 7 from column 'a'");
  EXPECT_EQ(explanations.explain("out", row[1]),
            "token 7 from column 'a' and token 8 from column 'b'");
  EXPECT_EQ(explanations.explain("out", row[2]), "token 8 from column 'b'");

  ColumnMap arrays({{"a", ArrayColumn<uint32_t>::make({{7}})}});
  // Only single-value token columns are accepted; an array column is refused with
  // invalid_argument.
  EXPECT_THROW(CrossColumnPairgrams({"a"}, "out", 10).applyStateless(arrays),
               std::invalid_argument);

  // Both 0 and 2^32 lie outside 1..4294967295. Each is checked at construction and again when
  // loading pairs' archive with "hash_range" swapped in.
  for (uint64_t range : {uint64_t{0}, uint64_t{1} << 32}) {
    const std::string message = "Invalid hash range " + std::to_string(range) +
                                " for CrossColumnPairgrams: it must be between 1 and 4294967295.";
    EXPECT_EQ(messageOf([&] { CrossColumnPairgrams({"a"}, "o", range); }), message);
    auto archive = withKey(pairs.toArchive(), "hash_range", ar::Value<uint64_t>::make(range));
    EXPECT_EQ(messageOf([&] { Transformation::fromArchive(*archive); }), message);
  }
}

// --- tabular ------------------------------------------------------------------------

NumericalColumn percent(const std::string& name, uint32_t salt) {
  // With these settings, BinsAndCategories shows cells spread over bins 0..9 in steps of ten.
  return {name, 0, 100, 10, 10, salt};
}

TEST(TabularTest, BinsAndCategories) {
  // One numerical column salted with 17 and one category column salted with 23, with pairgrams
  // off.
  Tabular tabular({percent("n", 17)}, {{"c", 23}}, "out", false);
  const std::vector<std::string> cells = {"-5", "0",     "55",  "100",  "250",
                                          "",   "12abc", "nan", " 99.9"};
  // Out-of-range cells clamp: -5 gives 0, while 100 and 250 give 9. An empty cell and "nan" both
  // give bin 0. "12abc" is read as its leading 12, giving bin 1, and the leading space of " 99.9"
  // is skipped.
  const std::vector<uint32_t> bins = {0, 0, 5, 9, 9, 0, 1, 0, 9};
  ColumnMap input(
      {{"n", ValueColumn<std::string>::make(cells)},
       {"c", ValueColumn<std::string>::make(std::vector<std::string>(cells.size(), "red"))}});
  ColumnMap out = tabular.applyStateless(input);
  const auto rows = rowsOf<uint32_t>(out, "out");
  for (size_t i = 0; i < cells.size(); i++) {
    // Each row holds combine(bin, salt) for the numeric cell, then the category text hashed with
    // its salt as seed. For example, "55" gives combine(5, 17).
    EXPECT_EQ(rows[i], (std::vector<uint32_t>{combine(bins[i], 17), murmur("red", 23)}))
        << "cell '" << cells[i] << "'";
  }
  // The output has no dimension.
  EXPECT_FALSE(out.getColumn("out")->dim());

  // Equal cells under different salts differ.
  Tabular twoSalts({percent("n", 1), percent("n", 2)}, {}, "out", false);
  // Row 2 holds the cell "55", read twice under salts 1 and 2.
  const auto salted = rowsOf<uint32_t>(twoSalts.applyStateless(input), "out")[2];
  EXPECT_NE(salted[0], salted[1]);
}

TEST(TabularTest, UnreadableCellFailsTheCall) {
  // Only the last of 3000 cells is unreadable, yet the whole call throws and `input` is never
  // reassigned.
  std::vector<std::string> cells(3000, "1");
  cells[2999] = "abc";
  ColumnMap input({{"n", ValueColumn<std::string>::make(cells)}});
  EXPECT_EQ(messageOf([&] {
              input = Tabular({percent("n", 0)}, {}, "out", false).applyStateless(input);
            }),
            "Cannot cast 'abc' to a float");
  EXPECT_FALSE(input.containsColumn("out"));
}

TEST(TabularTest, PairgramsAndTheirExplanations) {
  Tabular tabular({percent("n", 5)}, {{"c", 6}, {"d", 7}}, "out", true);
  ColumnMap input({{"n", ValueColumn<std::string>::make({"42"})},
                   {"c", ValueColumn<std::string>::make({"red"})},
                   {"d", ValueColumn<std::string>::make({""})}});
  const auto row = rowsOf<uint32_t>(tabular.applyStateless(input), "out")[0];
  // "42" falls in bin 4, so its token is combine(4, 5). The empty cell of "d" is still hashed and
  // takes part in the pairs.
  const std::vector<uint32_t> t = {combine(4, 5), murmur("red", 6), murmur("", 7)};
  // The pairs follow the same (j ≤ i) order as CrossColumnPairgrams but are combined without any
  // modulo.
  EXPECT_EQ(row,
            (std::vector<uint32_t>{combine(t[0], t[0]), combine(t[0], t[1]), combine(t[1], t[1]),
                                   combine(t[0], t[2]), combine(t[1], t[2]), combine(t[2], t[2])}));

  ExplanationMap explanations(input);
  State state;
  tabular.buildExplanationMap(input, state, explanations);
  // Every output token, the diagonal ones included, must have an explanation.
  for (uint32_t token : row) {
    EXPECT_NO_THROW(explanations.explain("out", token));
  }
  // A diagonal token is explained by its one cell. The decimal is printed as 42, not as the raw
  // text.
  EXPECT_EQ(explanations.explain("out", row[0]), "decimal 42 from column 'n'");
  EXPECT_EQ(explanations.explain("out", row[1]),
            "decimal 42 from column 'n' and category 'red' from column 'c'");

  // Without pairgrams, the explanation is keyed by the plain category token t[1].
  Tabular single({}, {{"c", 6}}, "out", false);
  ExplanationMap plain(input);
  single.buildExplanationMap(input, state, plain);
  EXPECT_EQ(plain.explain("out", t[1]), "category 'red' from column 'c'");
}

TEST(TabularTest, ArchiveForm) {
  // A negative minimum, unround settings and the largest 32-bit salt all have to survive the
  // archive unchanged.
  Tabular tabular({{"n", -1.5F, 3, 0.25F, 18, 0xFFFFFFFFU}, percent("m", 9)}, {{"c", 44}}, "out",
                  true);
  auto archive = tabular.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "tabular");
  EXPECT_EQ(archive->get("numerical_columns")->list().size(), 2U);
  auto loaded = Transformation::fromArchive(*archive);
  // Byte-equal forms are checked first, then equal outputs. The inputs include cells outside the
  // range, such as "-9" and "1e9".
  EXPECT_EQ(loaded->serialize(), tabular.serialize());
  testing::expectSameOutputs(tabular, *loaded,
                             ColumnMap({{"n", ValueColumn<std::string>::make({"0.3", "-9"})},
                                        {"m", ValueColumn<std::string>::make({"70", "1e9"})},
                                        {"c", ValueColumn<std::string>::make({"x", "y"})}}));
}

}  // namespace
}  // namespace velmora::data
