// Value columns of numbers keep their values in a flat buffer that producers
// may hand over uninitialised and fill on all threads (fromFlat). A column
// made that way must be the column make gives for the same values, and its
// row moves must match the same moves on a plain vector, on any thread count
// and for buffers large enough that their pages are released on all threads
// when they are freed.

#include <gtest/gtest.h>


#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;
using velmora::testing::Threads;

template <typename T>
std::vector<T> valuesOf(const ColumnPtr& column) {
  const auto& values = dynamic_cast<const ValueColumn<T>&>(*column).values();
  return std::vector<T>(values.begin(), values.end());
}

template <typename T>
typename ValueColumn<T>::Values flatOf(const std::vector<T>& values) {
  return typename ValueColumn<T>::Values(values.begin(), values.end());
}

template <typename T>
std::vector<T> seededValues(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<T> values(count);
  for (auto& value : values) {
    if constexpr (std::same_as<T, uint32_t>) {
      value = random() % 1000;
    } else if constexpr (std::same_as<T, float>) {
      value = static_cast<float>(random() % 100000) / 7.0F;
    } else {
      value = static_cast<int64_t>(random()) - (int64_t{1} << 31);
    }
  }
  return values;
}

// A column of the given values (tokens with dim 1000), made by make or by
// fromFlat.
template <typename T>
ColumnPtr made(const std::vector<T>& values, bool flat) {
  if constexpr (std::same_as<T, uint32_t>) {
    return flat ? ValueColumn<T>::fromFlat(flatOf(values), 1000)
                : ValueColumn<T>::make(values, 1000);
  } else {
    return flat ? ValueColumn<T>::fromFlat(flatOf(values)) : ValueColumn<T>::make(values);
  }
}

template <typename T>
class ValueColumnTest : public ::testing::Test {};

using ValueTypes = ::testing::Types<uint32_t, float, int64_t>;
TYPED_TEST_SUITE(ValueColumnTest, ValueTypes);

// Past the row counts that start threads and, at 8 bytes a value, past the
// buffer size whose pages are released on all threads.
constexpr size_t kRows = (size_t{1} << 20) + 3;

TYPED_TEST(ValueColumnTest, FlatAndVectorColumnsAgreeOnEveryRowMove) {
  using T = TypeParam;
  const std::vector<T> values = seededValues<T>(kRows, 3);
  const std::vector<T> others = seededValues<T>(kRows / 3, 4);
  std::optional<size_t> dim;  // tokens 1000, decimals 1, timestamps none
  if constexpr (std::same_as<T, uint32_t>) {
    dim = 1000;
  } else if constexpr (std::same_as<T, float>) {
    dim = 1;
  }
  const std::vector<size_t> order = ColumnMap::shuffleOrder(kRows, 9);
  std::vector<size_t> gather;  // repeats rows and leaves some out
  for (size_t k = 0; k < kRows; k += 2) {
    gather.push_back(order[k]);
    gather.push_back(order[k]);
  }
  std::vector<T> shuffled(kRows);
  for (size_t k = 0; k < kRows; k++) {
    shuffled[k] = values[order[k]];
  }
  std::vector<T> gathered;
  for (size_t from : gather) {
    gathered.push_back(values[from]);
  }
  std::vector<T> joined = values;
  joined.insert(joined.end(), others.begin(), others.end());

  for (int threads : {1, 8}) {
    Threads scope(threads);
    for (bool flat : {false, true}) {
      SCOPED_TRACE(std::string(flat ? "fromFlat" : "make") + " on " + std::to_string(threads) +
                   " threads");
      ColumnPtr column = made(values, flat);
      EXPECT_EQ(valuesOf<T>(column), values);
      EXPECT_EQ(column->dim(), dim);

      ColumnPtr permuted = column->permute(gather);
      EXPECT_EQ(valuesOf<T>(permuted), gathered);
      EXPECT_EQ(permuted->dim(), dim);
      EXPECT_EQ(valuesOf<T>(column), values);  // unchanged

      for (size_t offset : {size_t{0}, size_t{1}, kRows / 3, kRows - 1}) {
        ColumnPtr whole = made(values, flat);
        auto [first, second] = whole->split(offset);
        EXPECT_EQ(valuesOf<T>(first), std::vector<T>(values.begin(), values.begin() + offset));
        EXPECT_EQ(valuesOf<T>(second), std::vector<T>(values.begin() + offset, values.end()));
        EXPECT_EQ(first->dim(), dim);
        EXPECT_EQ(second->dim(), dim);
        // A split value column keeps its values; only its dim goes.
        EXPECT_EQ(valuesOf<T>(whole), values);
        EXPECT_FALSE(whole->dim());
      }

      ColumnPtr right = made(others, !flat);
      auto both = column->concat(ColumnPtr(right));
      EXPECT_EQ(valuesOf<T>(both), joined);
      EXPECT_EQ(both->dim(), dim);
      EXPECT_EQ(valuesOf<T>(column), values);  // operands keep their values, not their dims
      EXPECT_EQ(valuesOf<T>(right), others);
      EXPECT_FALSE(column->dim());
      EXPECT_FALSE(right->dim());

      ColumnPtr reordered = made(values, flat);
      reordered->shuffle(order);
      EXPECT_EQ(valuesOf<T>(reordered), shuffled);
      EXPECT_EQ(reordered->dim(), dim);
    }
  }
}

// The dim check of a token column names the first value not below the dim in
// row order, whichever thread finds which, and whichever way it was made.
TEST(ValueColumnChecksTest, TokenDimCheckNamesTheFirstBadValue) {
  std::vector<uint32_t> tokens(kRows, 7);
  tokens[kRows / 5] = 12;  // the first bad one
  tokens[kRows / 2] = 10;
  tokens[kRows - 1] = 11;
  const std::string message = "Invalid index 12 for TokenColumn with dimension 10.";
  for (int threads : {1, 8}) {
    Threads scope(threads);
    EXPECT_EQ(messageOf([&] { TokenColumn::make(tokens, 10); }), message);
    EXPECT_EQ(messageOf([&] { TokenColumn::fromFlat(flatOf(tokens), 10); }), message);
    EXPECT_EQ(TokenColumn::fromFlat(flatOf(tokens), 13)->dim(), 13U);
    EXPECT_FALSE(TokenColumn::fromFlat(flatOf(tokens))->dim());
  }
  EXPECT_EQ(messageOf([] { TokenColumn::fromFlat(TokenColumn::Values(1, 0), 0); }),
            "Invalid index 0 for TokenColumn with dimension 0.");
  EXPECT_EQ(DecimalColumn::fromFlat(DecimalColumn::Values())->dim(), 1U);
  EXPECT_EQ(TimestampColumn::fromFlat(TimestampColumn::Values())->numRows(), 0U);
}

}  // namespace
}  // namespace velmora::data
