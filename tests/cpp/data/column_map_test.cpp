/*
 * Checks ColumnMap end to end: row-count rules at construction and insertion, typed getters,
 * concat and split (which consume their operands), shuffle and permute, and building maps from
 * key-value inputs and CSV lines. Most tests build small maps, often through numbered(), and read
 * them back through valuesOf and rowsOf. Errors are compared by their exact text via messageOf.
 * The shuffle tests also hold ColumnMap::shuffleOrder to a plain reference loop, so the
 * permutation for a given seed cannot drift with the thread count or the row count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;
using testing::rowsOf;
using testing::valuesOf;
using testing::LinesSource;

// Builds one token column "n" holding 0, 1, ..., rows-1, so after a shuffle or permute each value
// still names the source row it came from; dim, when given, must exceed rows-1 (numbered(4, 4)
// holds 0..3).
ColumnMap numbered(size_t rows, std::optional<size_t> dim = std::nullopt) {
  std::vector<uint32_t> values(rows);
  std::iota(values.begin(), values.end(), 0);
  return ColumnMap({{"n", TokenColumn::make(values, dim)}});
}

TEST(ColumnMapTest, ConstructionAndRowCount) {
  EXPECT_EQ(messageOf([] {
              // Column "a" has two rows and "b" one, so the constructor refuses the map.
              ColumnMap({{"a", TokenColumn::make({1, 2})}, {"b", TokenColumn::make({1})}});
            }),
            "All columns must have the same number of rows.");

  // A default map reports zero rows and still refuses a three-row column, so an empty map does not
  // take its row count from the first column inserted.
  ColumnMap empty;
  EXPECT_EQ(empty.numRows(), 0U);
  EXPECT_EQ(empty.formatColumnNames(), "[]");
  EXPECT_EQ(messageOf([&] { empty.setColumn("x", TokenColumn::make({1, 2, 3})); }),
            "Cannot insert a Column with a different number of rows into a ColumnMap.");

  ColumnMap five = numbered(5);
  // Dropping the only column keeps the row count at 5, and a second drop of the same name fails,
  // listing the now empty column set as "[]".
  five.dropColumn("n");
  EXPECT_EQ(five.numRows(), 5U);
  EXPECT_EQ(messageOf([&] { five.dropColumn("n"); }),
            "Cannot drop column 'n' from column map with columns [].");
}

TEST(ColumnMapTest, TypedGetters) {
  ColumnMap columns({{"tokens", TokenColumn::make({7}, 10)},
                     {"arrays", TokenArrayColumn::make({{1, 2}})}});
  // A value column can be read as an array column whose rows each hold one element, here [7].
  EXPECT_EQ(columns.getArrayColumn<uint32_t>("tokens")->row(0).toVector(),
            std::vector<uint32_t>{7});
  // The reverse is refused, and so is an array read with the wrong element type (float for a token
  // array).
  EXPECT_EQ(messageOf([&] { columns.getValueColumn<uint32_t>("arrays"); }),
            "Column 'arrays' cannot be converted to ValueColumn.");
  EXPECT_EQ(messageOf([&] { columns.getArrayColumn<float>("arrays"); }),
            "Column 'arrays' cannot be converted to ArrayColumn.");

  // The order of names in the message is not fixed, so either order is accepted.
  const std::string missing = messageOf([&] { columns.getColumn("x"); });
  EXPECT_TRUE(missing == "Unable to find column with name 'x'. ColumnMap contains columns "
                         "['tokens', 'arrays']." ||
              missing == "Unable to find column with name 'x'. ColumnMap contains columns "
                         "['arrays', 'tokens'].")
      << missing;

  // A name listed twice yields one column, and it is the same object as in the source map, not a
  // copy.
  ColumnMap selected = columns.selectColumns({"tokens", "tokens"});
  EXPECT_EQ(selected.columns(), std::vector<std::string>{"tokens"});
  EXPECT_EQ(selected.getColumn("tokens"), columns.getColumn("tokens"));  // shared, not copied
}

TEST(ColumnMapTest, ConcatJoinsRowsAndEmptiesOperands) {
  ColumnMap first({{"a", TokenColumn::make({1, 2}, 10)}, {"b", StringColumn::make({"x", "y"})}});
  ColumnMap second({{"b", StringColumn::make({"z"})}, {"a", TokenColumn::make({3}, 10)}});
  // Concatenating a map with itself is refused before anything moves.
  EXPECT_EQ(messageOf([&] { first.concat(first); }),
            "Cannot concatenate a ColumnMap with itself.");

  // Columns are matched by name, not position: second lists "b" before "a", yet "a" reads 1, 2, 3
  // and keeps dimension 10.
  ColumnMap joined = first.concat(second);
  EXPECT_EQ(valuesOf<uint32_t>(joined, "a"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(valuesOf<std::string>(joined, "b"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(joined.getColumn("a")->dim(), 10U);
  // A successful concat leaves both operands with zero rows and no columns.
  for (const ColumnMap* operand : {&first, &second}) {
    EXPECT_EQ(operand->numRows(), 0U);
    EXPECT_TRUE(operand->columns().empty());
  }
}

// Copying a map or selecting its columns shares row data; joining or
// cutting a map must not empty the rows another map (or a second name of the
// same map) still reads.
TEST(ColumnMapTest, ConcatAndSplitLeaveSharedColumnsIntact) {
  struct Case {
    const char* name;
    bool split;
  };
  // Each case runs the same setup, then checks that caller still reads its original rows.
  for (const Case& c : {Case{"concat", false}, Case{"split", true}}) {
    SCOPED_TRACE(c.name);
    auto texts = StringColumn::make({"alpha", "beta"});
    ColumnMap caller({{"text", texts}, {"id", TokenColumn::make({1, 2}, 10)}});
    // working holds the same column objects as caller, so any move out of those objects would
    // empty caller too.
    ColumnMap working = caller.selectColumns({"text", "id"});
    working.setColumn("also_text", texts);  // one column under two names
    if (c.split) {
      // split(1) puts row 0 in head and row 1 in tail, for both names of the shared column.
      auto [head, tail] = working.split(1);
      EXPECT_EQ(valuesOf<std::string>(head, "text"), std::vector<std::string>{"alpha"});
      EXPECT_EQ(valuesOf<std::string>(tail, "also_text"), std::vector<std::string>{"beta"});
    } else {
      ColumnMap more({{"text", StringColumn::make({"gamma"})},
                      {"also_text", StringColumn::make({"delta"})},
                      {"id", TokenColumn::make({3}, 10)}});
      // Each name is joined on its own: "text" gains gamma and "also_text" gains delta, though
      // both started as one object.
      ColumnMap joined = working.concat(more);
      EXPECT_EQ(valuesOf<std::string>(joined, "text"),
                (std::vector<std::string>{"alpha", "beta", "gamma"}));
      EXPECT_EQ(valuesOf<std::string>(joined, "also_text"),
                (std::vector<std::string>{"alpha", "beta", "delta"}));
      EXPECT_EQ(valuesOf<uint32_t>(joined, "id"), (std::vector<uint32_t>{1, 2, 3}));
    }
    EXPECT_EQ(valuesOf<std::string>(caller, "text"), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(valuesOf<uint32_t>(caller, "id"), (std::vector<uint32_t>{1, 2}));
  }
}

TEST(ColumnMapTest, FailedConcatLeavesBothMapsIntact) {
  // Whichever column the map visits first, the mismatch of one column must
  // not have moved the rows of another.
  auto makeFirst = [] {
    // A fresh map per iteration, so each case starts from two rows in every column.
    return ColumnMap({{"a", TokenColumn::make({1, 2}, 10)},
                      {"b", TokenColumn::make({1, 2}, 10)},
                      {"c", TokenColumn::make({1, 2}, 10)}});
  };
  // Making each column the bad one in turn covers every position at which the map might reach the
  // mismatch.
  for (const std::string& bad : {"a", "b", "c"}) {
    ColumnMap first = makeFirst();
    ColumnMap::Columns otherColumns = {{"a", TokenColumn::make({3}, 10)},
                                       {"b", TokenColumn::make({3}, 10)},
                                       {"c", TokenColumn::make({3}, 10)}};
    // Only the chosen column gets dimension 11 instead of 10, so concat must fail on that column
    // alone.
    otherColumns[bad] = TokenColumn::make({3}, 11);
    ColumnMap second(otherColumns);
    EXPECT_EQ(messageOf([&] { first.concat(second); }),
              "Cannot concatenate column '" + bad +
                  "'. The dimensions don't match between column maps.");
    // After the refusal every column of both maps keeps its rows and dimension, even those the map
    // may have visited before the bad one.
    for (const std::string& name : {"a", "b", "c"}) {
      EXPECT_EQ(valuesOf<uint32_t>(first, name), (std::vector<uint32_t>{1, 2}));
      EXPECT_EQ(first.getColumn(name)->dim(), 10U);
      EXPECT_EQ(valuesOf<uint32_t>(second, name), (std::vector<uint32_t>{3}));
    }
  }

  // A kind mismatch with equal dimensions is also found before any move.
  ColumnMap first({{"a", TokenColumn::make({1})}, {"b", TokenColumn::make({1})}});
  // Column "b" is a token column in one map and a string column in the other, with no dimension in
  // either.
  ColumnMap second({{"a", TokenColumn::make({2})}, {"b", StringColumn::make({"x"})}});
  EXPECT_EQ(messageOf([&] { first.concat(second); }),
            "Can only concatenate value columns of the same type.");
  EXPECT_EQ(valuesOf<uint32_t>(first, "a"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(valuesOf<uint32_t>(second, "a"), (std::vector<uint32_t>{2}));

  // The expected text takes extra's names from formatColumnNames because their order is not fixed.
  ColumnMap extra({{"a", TokenColumn::make({1})}, {"z", TokenColumn::make({1})}});
  ColumnMap fewer({{"a", TokenColumn::make({1})}});
  EXPECT_EQ(messageOf([&] { fewer.concat(extra); }),
            "Cannot call concat on ColumnMaps with different columns. One ColumnMap has columns "
            "['a'] and the other has columns " +
                extra.formatColumnNames() + ".");
}

TEST(ColumnMapTest, Split) {
  // An offset equal to the row count is refused and the map keeps its four rows; split(0) is
  // accepted.
  ColumnMap columns = numbered(4, 4);
  EXPECT_EQ(messageOf([&] { columns.split(4); }),
            "invalid split offset 4 for ColumnMap with 4 rows.");
  EXPECT_EQ(columns.numRows(), 4U);

  // split(0) gives a head with no rows that still carries column "n"; the whole data goes to tail
  // and the source map ends with no rows and no columns.
  auto [head, tail] = columns.split(0);
  EXPECT_EQ(head.numRows(), 0U);
  EXPECT_EQ(head.columns(), std::vector<std::string>{"n"});
  EXPECT_EQ(valuesOf<uint32_t>(tail, "n"), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(columns.numRows(), 0U);
  EXPECT_TRUE(columns.columns().empty());
}

TEST(ColumnMapTest, ShuffleIsOnePermutationPerSeed) {
  // Zero and one rows must survive a shuffle without error and without changing the row count.
  for (size_t rows : {0, 1}) {
    ColumnMap columns = numbered(rows);
    columns.shuffle(42);
    EXPECT_EQ(columns.numRows(), rows);
  }

  ColumnMap first = numbered(100);
  // second adds a string column and holds its own copy of the numbers, yet the same seed must give
  // it the same order as first.
  ColumnMap second({{"s", StringColumn::make(std::vector<std::string>(100, ""))},
                    {"n", TokenColumn::make(valuesOf<uint32_t>(numbered(100), "n"))}});
  first.shuffle(7);
  second.shuffle(7);
  const auto order = valuesOf<uint32_t>(first, "n");
  EXPECT_EQ(order, valuesOf<uint32_t>(second, "n"));
  // Sorting the shuffled values back to 0..99 shows nothing was lost or repeated, and the
  // inequality shows rows actually moved.
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, valuesOf<uint32_t>(numbered(100), "n"));
  EXPECT_NE(order, sorted);

  ColumnMap other = numbered(100);
  // Seed 8 must give a different order from seed 7 over 100 rows.
  other.shuffle(8);
  EXPECT_NE(valuesOf<uint32_t>(other, "n"), order);
}

// The shuffle's draws written out plainly: for i = 1 .. n-1 a uniform j in
// [0, i] by rejection over whole 32-bit draws, then swap i and j.
std::vector<size_t> plainShuffleOrder(size_t n, uint32_t seed) {
  // Starts from the identity order, so the result maps each output position to its source row.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 generator(seed);
  for (size_t i = 1; i < n; i++) {
    // m is the size of the range [0, i].
    const uint64_t m = i + 1;
    const uint64_t mask = 0xFFFFFFFFULL;
    uint64_t r = generator();
    // Accepts r when it lies below the largest multiple of m that fits, or when 2^32 is itself a
    // multiple of m. For m = 3, mask / 3 is 1431655765 and mask % 3 is 0, so only r = 4294967295
    // is redrawn; for m = 2, mask % 2 is 1, so every draw is kept.
    while (!(r / m < mask / m || mask % m == m - 1)) {
      r = generator();
    }
    // r % m is uniform in [0, i] once biased draws are rejected.
    std::swap(order[i], order[r % m]);
  }
  return order;
}

TEST(ColumnMapTest, ShuffleOrderTakesThePlainDraws) {
  // Lists past 2^16 rows widen 32-bit positions on all threads.
  for (int threads : {1, 8}) {
    velmora::testing::Threads use(threads);
    // Row counts sit on either side of 4096 and 65536, and the seeds include 0 and the largest
    // 32-bit value; each case is checked on one and on eight threads.
    for (size_t rows : {0, 1, 2, 3, 17, 4097, 4098, 65535, 65536, 65537, 400000}) {
      for (uint32_t seed : {0U, 7U, 4294967295U}) {
        EXPECT_EQ(ColumnMap::shuffleOrder(rows, seed), plainShuffleOrder(rows, seed))
            << rows << " rows, seed " << seed << ", " << threads << " threads";
      }
    }
  }
  // shuffle must apply shuffleOrder itself: since row k of "n" held k, output row k must hold
  // order[k].
  ColumnMap columns = numbered(1000);
  columns.shuffle(11);
  const auto order = ColumnMap::shuffleOrder(1000, 11);
  const auto shuffled = valuesOf<uint32_t>(columns, "n");
  for (size_t k = 0; k < order.size(); k++) {
    EXPECT_EQ(shuffled[k], order[k]);
  }
}

TEST(ColumnMapTest, PermuteGathersRows) {
  ColumnMap columns({{"n", TokenColumn::make({10, 11, 12})},
                     {"s", StringArrayColumn::make({{"a"}, {"b"}, {"c"}})}});
  // permute gathers by index, so rows may repeat or be dropped (row 1 here), and it returns a new
  // map, leaving the source as it was.
  ColumnMap permuted = columns.permute({2, 2, 0});
  EXPECT_EQ(valuesOf<uint32_t>(permuted, "n"), (std::vector<uint32_t>{12, 12, 10}));
  EXPECT_EQ(rowsOf<std::string>(permuted, "s"),
            (std::vector<std::vector<std::string>>{{"c"}, {"c"}, {"a"}}));
  EXPECT_EQ(valuesOf<uint32_t>(columns, "n"), (std::vector<uint32_t>{10, 11, 12}));
  // An empty permutation gives an empty map; an index equal to the row count is refused.
  EXPECT_EQ(columns.permute({}).numRows(), 0U);
  EXPECT_EQ(messageOf([&] { columns.permute({3}); }),
            "Invalid permutation. Original vector has 3 elements but permutation contains index "
            "3.");
}

TEST(ColumnMapTest, FromMapInputs) {
  // A single key-value input gives a one-row map with one string column per key.
  EXPECT_EQ(ColumnMap::fromMapInput({}).numRows(), 0U);
  ColumnMap one = ColumnMap::fromMapInput({{"a", "x"}, {"b", "y"}});
  EXPECT_EQ(valuesOf<std::string>(one, "b"), std::vector<std::string>{"y"});

  ColumnMap batch = ColumnMap::fromMapInputBatch({{{"a", "1"}}, {{"a", "2"}}});
  EXPECT_EQ(valuesOf<std::string>(batch, "a"), (std::vector<std::string>{"1", "2"}));
  // The second input lacks "b", so "a" gets two rows and "b" one, and the map refuses them.
  EXPECT_EQ(messageOf([] { ColumnMap::fromMapInputBatch({{{"a", "1"}, {"b", "2"}}, {{"a", "3"}}}); }),
            "All columns must have the same number of rows.");
}

TEST(ColumnMapTest, FromCsv) {
  // The header names "a" twice: the map keeps two columns and "a" holds the later field (3 and 6).
  auto source = std::make_shared<LinesSource>(std::vector<std::string>{"a,b,a", "1,2,3", "4,5,6"});
  ColumnMap columns = ColumnMap::fromCsv(source, ',');
  EXPECT_EQ(valuesOf<std::string>(columns, "a"), (std::vector<std::string>{"3", "6"}));
  EXPECT_EQ(columns.columns().size(), 2U);

  auto header = std::make_shared<LinesSource>(std::vector<std::string>{"x,y"});
  // A header with no data rows still gives its columns, each with zero rows.
  EXPECT_EQ(ColumnMap::fromCsv(header, ',').getColumn("y")->numRows(), 0U);

  // A data row with fewer fields than the header is refused, and the message quotes the line.
  auto narrow = std::make_shared<LinesSource>(std::vector<std::string>{"a,b,c", "a,b"});
  EXPECT_EQ(messageOf([&] { ColumnMap::fromCsv(narrow, ','); }),
            "Received a row with a different number of entries than in the header. Expected 3 "
            "entries but received 2 entries. Line: a,b");
  // A source with no lines, not even a header, is refused.
  EXPECT_EQ(messageOf([] { ColumnMap::fromCsv(std::make_shared<LinesSource>(
                                                  std::vector<std::string>{}),
                                              ','); }),
            "Source was found to be empty.");
}

}  // namespace
}  // namespace velmora::data
