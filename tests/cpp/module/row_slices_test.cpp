/*
 * Tests how rows are split into slices: the rows per slice chosen from a row width and an output
 * budget, the consecutive half-open ranges that cover the rows, and the joining of each slice's
 * result back into one vector in row order.
 */
#include "module/row_slices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace velmora {
namespace {

TEST(RowSlicesTest, SliceRowsKeepTheOutputsWithinTheBudget) {
  struct Case {
    uint64_t width;
    size_t rows;
  };
  // Width 0 gets as many rows as width 1; rows times width stays within the budget until the
  // kMinSliceRows floor takes over.
  for (const auto& c : std::vector<Case>{{0, kSliceOutputValues},
                                         {1, kSliceOutputValues},
                                         {50000, kSliceOutputValues / 50000},
                                         {kSliceOutputValues / 16, 16},
                                         // Wider than the budget allows: the floor.
                                         {kSliceOutputValues, kMinSliceRows},
                                         {uint64_t{1} << 40, kMinSliceRows}}) {
    EXPECT_EQ(sliceRows(c.width), c.rows) << c.width;
    // At the floor the product may go past the budget, so only the cases above it are checked.
    if (c.rows > kMinSliceRows) {
      EXPECT_LE(c.rows * c.width, kSliceOutputValues) << c.width;
    }
  }
}

TEST(RowSlicesTest, SlicesCoverTheRowsInOrder) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    size_t rows;
    size_t sliceRows;
    Ranges expected;
  };
  // Each case gives the ranges expected, in order; the last slice may be shorter, and no rows
  // means no call.
  for (const auto& c : std::vector<Case>{{0, 3, {}},
                                         {1, 3, {{0, 1}}},
                                         {3, 3, {{0, 3}}},
                                         {7, 3, {{0, 3}, {3, 6}, {6, 7}}},
                                         {9, 3, {{0, 3}, {3, 6}, {6, 9}}},
                                         {2, 0, {{0, 1}, {1, 2}}},
                                         {4, 100, {{0, 4}}}}) {
    Ranges seen;
    forEachSlice(c.rows, c.sliceRows, [&](size_t begin, size_t end) {
      seen.emplace_back(begin, end);
    });
    EXPECT_EQ(seen, c.expected) << c.rows << " rows in slices of " << c.sliceRows;
  }
}

TEST(RowSlicesTest, ConcatSlicesJoinsTheSlicesResultsInRowOrder) {
  std::vector<uint32_t> values(10);
  for (uint32_t i = 0; i < values.size(); i++) {
    values[i] = 100 + i;
  }
  for (size_t step : {1, 3, 4, 10, 20}) {
    size_t calls = 0;
    auto joined = concatSlices(values.size(), step, [&](size_t begin, size_t end) {
      calls++;
      return sliceOf(values, begin, end);
    });
    EXPECT_EQ(joined, values) << step;
    // One call per slice, rounded up: 10 rows in steps of 3 make 4 calls.
    EXPECT_EQ(calls, (values.size() + step - 1) / step) << step;
  }
  EXPECT_TRUE(concatSlices(0, 4, [&](size_t begin, size_t end) {
                return sliceOf(values, begin, end);
              }).empty());
  // Each row keeps the slice it was made in.
  auto nested = concatSlices(5, 2, [](size_t begin, size_t end) {
    std::vector<std::vector<size_t>> rows;
    for (size_t row = begin; row < end; row++) {
      rows.push_back({row, end - begin});
    }
    return rows;
  });
  // Five rows in slices of two give [0,2), [2,4) and [4,5), so the last row records a slice of
  // one.
  EXPECT_EQ(nested, (std::vector<std::vector<size_t>>{{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 1}}));
}

}  // namespace
}  // namespace velmora
