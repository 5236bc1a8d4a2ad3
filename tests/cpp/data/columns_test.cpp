/*
 * Checks the column types on their own, without a ColumnMap: dimension checks in make, checked row
 * access, in-place shuffle and gathering permute, concat with its order of checks and its effect
 * on the operands, and split. Local valuesOf and rowsOf read a whole column through the typed
 * value and array bases. Error texts are compared exactly via messageOf, and several tests then
 * confirm that a refused call left the column unchanged.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "data/columns.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;

template <typename T>
std::vector<T> valuesOf(const ColumnPtr& column) {
  // Reads every row through value(i) on the value-column base of element type T.
  auto values = std::dynamic_pointer_cast<ValueColumnBase<T>>(column);
  std::vector<T> out;
  for (size_t i = 0; i < values->numRows(); i++) {
    out.push_back(values->value(i));
  }
  return out;
}

template <typename T>
std::vector<std::vector<T>> rowsOf(const ColumnPtr& column) {
  // Reads every row through row(i).toVector() on the array-column base of element type T.
  auto rows = std::dynamic_pointer_cast<ArrayColumnBase<T>>(column);
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < rows->numRows(); i++) {
    out.push_back(rows->row(i).toVector());
  }
  return out;
}

TEST(ColumnsTest, MakeValidatesAgainstTheDimension) {
  // Each index must be below the dimension: 9 passes with dimension 10, 10 fails, and dimension 0
  // admits no index; with no dimension given, even 4294967295 is accepted and dim() stays empty.
  EXPECT_EQ(TokenColumn::make({3, 9}, 10)->dim(), 10U);
  EXPECT_EQ(messageOf([] { TokenColumn::make({3, 10}, 10); }),
            "Invalid index 10 for TokenColumn with dimension 10.");
  EXPECT_EQ(messageOf([] { TokenColumn::make({0}, 0); }),
            "Invalid index 0 for TokenColumn with dimension 0.");
  EXPECT_FALSE(TokenColumn::make({4294967295U})->dim());

  EXPECT_EQ(messageOf([] { TokenArrayColumn::make({{1, 2}, {7}}, 5); }),
            "Invalid index 7 for TokenArrayColumn with dimension 5.");
  // With a dimension, every decimal row must have exactly that length, so the third row of length
  // 2 fails; with none, ragged rows pass and dim() stays empty.
  EXPECT_EQ(messageOf([] { DecimalArrayColumn::make({{1, 2, 3}, {1, 2, 3}, {1, 2}}, 3); }),
            "Not all rows in DecimalArray column match provided dimension.");
  EXPECT_FALSE(DecimalArrayColumn::make({{1, 2, 3}, {1, 2}})->dim());
  EXPECT_EQ(StringArrayColumn::make({{"a"}}, 99)->dim(), 99U);  // kept, not checked

  // A decimal value column reports dimension 1 without being given one; string and timestamp
  // columns report none.
  EXPECT_EQ(DecimalColumn::make({1.5F})->dim(), 1U);
  EXPECT_FALSE(StringColumn::make({"a"})->dim());
  EXPECT_FALSE(TimestampColumn::make({-5})->dim());
}

TEST(ColumnsTest, RowAccessIsChecked) {
  auto tokens = TokenColumn::make({4, 5});
  // A row of a value column is a one-element reference; reading past the end throws out_of_range
  // whose text names the method.
  EXPECT_EQ(tokens->row(1).size(), 1U);
  EXPECT_EQ(tokens->row(1)[0], 5U);
  EXPECT_THROW(tokens->row(2), std::out_of_range);
  EXPECT_EQ(messageOf([&] { tokens->value(2); }), "ValueColumn::value");
  EXPECT_EQ(messageOf([&] { tokens->row(2); }), "ValueColumn::row");
  // Element access on a row reference is checked too, through both at() and operator[].
  EXPECT_EQ(messageOf([&] { tokens->row(0).at(1); }),
            "Cannot access element 1 of Rowreference of length 1.");

  auto arrays = TokenArrayColumn::make({{1, 2}});
  EXPECT_EQ(messageOf([&] { arrays->row(1); }), "ArrayColumn::row");
  EXPECT_EQ(messageOf([&] { arrays->row(0)[2]; }),
            "Cannot access element 2 of Rowreference of length 2.");
}

TEST(ColumnsTest, ShuffleAndPermute) {
  auto strings = StringColumn::make({"a", "b", "c"});
  // Position k takes old row perm[k]: {2, 0, 1} turns a, b, c into c, a, b.
  strings->shuffle({2, 0, 1});
  EXPECT_EQ(valuesOf<std::string>(strings), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(messageOf([&] { strings->shuffle({0, 1}); }),
            "Size of permutation must match the number of rows.");
  // An index outside the column is refused before anything moves.
  EXPECT_THROW(strings->shuffle({0, 1, 3}), std::invalid_argument);
  EXPECT_EQ(valuesOf<std::string>(strings), (std::vector<std::string>{"c", "a", "b"}));

  auto tokens = TokenArrayColumn::make({{1}, {2, 3}}, 10);
  // permute copies the chosen rows into a new column that keeps dimension 10, leaving tokens as it
  // was.
  auto gathered = tokens->permute({1, 1});
  EXPECT_EQ(rowsOf<uint32_t>(gathered), (std::vector<std::vector<uint32_t>>{{2, 3}, {2, 3}}));
  EXPECT_EQ(gathered->dim(), 10U);
  EXPECT_EQ(rowsOf<uint32_t>(tokens), (std::vector<std::vector<uint32_t>>{{1}, {2, 3}}));
  EXPECT_EQ(tokens->permute({})->numRows(), 0U);
  EXPECT_EQ(messageOf([&] { tokens->permute({0, 7}); }),
            "Invalid permutation. Original vector has 2 elements but permutation contains index "
            "7.");
}

TEST(ColumnsTest, ConcatChecksInOrderAndConsumes) {
  struct Case {
    ColumnPtr first;
    ColumnPtr second;
    std::string message;
  };
  // Each pair must be refused, and first must still hold its one row afterwards.
  std::vector<Case> refused = {
      {TokenArrayColumn::make({{1}}, 10), TokenArrayColumn::make({{1}}, 11),
       "Can only concatenate columns with the same dimension."},
      {TokenArrayColumn::make({{1}}, 10), TokenArrayColumn::make({{1}}),
       "Can only concatenate columns with the same dimension."},
      {TokenArrayColumn::make({{1}}), StringArrayColumn::make({{"a"}}),
       "Can only concatenate array columns of the same type."},
      // Different dimensions are reported before different types.
      {TokenColumn::make({1}, 5), StringColumn::make({"a"}),
       "Can only concatenate columns with the same dimension."},
      {TokenColumn::make({1}), StringColumn::make({"a"}),
       "Can only concatenate value columns of the same type."},
      {TokenColumn::make({1}, 10), TokenArrayColumn::make({{1}}, 10),
       "Can only concatenate value columns of the same type."},
  };
  for (auto& [first, second, message] : refused) {
    EXPECT_EQ(messageOf([&] { first->concat(ColumnPtr(second)); }), message);
    EXPECT_EQ(first->numRows(), 1U);  // untouched
  }
  auto self = StringColumn::make({"a"});
  EXPECT_EQ(messageOf([&] { self->concat(ColumnPtr(self)); }),
            "Cannot concatenate a column with itself.");

  auto first = StringColumn::make({"a", "b"});
  auto second = StringColumn::make({"c", "d", "e"});
  // The join is a new column; first keeps its row count but its strings now read empty, and
  // second's dimension is cleared.
  auto joined = first->concat(ColumnPtr(second));
  EXPECT_EQ(valuesOf<std::string>(joined),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(first->numRows(), 2U);
  EXPECT_EQ(valuesOf<std::string>(first), (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(second->dim());

  auto arrays = TokenArrayColumn::make({{1, 2}}, 10);
  auto values = TokenColumn::make({3, 4}, 10);
  // An array column accepts a value column of equal dimension, each value becoming a one-element
  // row; arrays is consumed, values is left whole.
  auto mixed = arrays->concat(ColumnPtr(values));
  EXPECT_EQ(rowsOf<uint32_t>(mixed), (std::vector<std::vector<uint32_t>>{{1, 2}, {3}, {4}}));
  EXPECT_EQ(mixed->dim(), 10U);
  EXPECT_FALSE(arrays->dim());
  EXPECT_EQ(values->dim(), 10U);  // a value column appended to an array stays intact
  EXPECT_EQ(valuesOf<uint32_t>(values), (std::vector<uint32_t>{3, 4}));

  // Two empty columns without dimension join into an empty column without dimension.
  auto empty = TokenColumn::make({})->concat(TokenColumn::make({}));
  EXPECT_EQ(empty->numRows(), 0U);
  EXPECT_FALSE(empty->dim());
}

TEST(ColumnsTest, Split) {
  auto tokens = TokenColumn::make({0, 1, 2, 3, 4}, 5);
  // An offset equal to the length is refused and leaves the dimension in place.
  EXPECT_EQ(messageOf([&] { tokens->split(5); }), "invalid split offset 5 for column of length 5.");
  EXPECT_EQ(tokens->dim(), 5U);

  // split(0) gives an empty head; both halves inherit dimension 5 and the source loses its own.
  auto [head, tail] = tokens->split(0);
  EXPECT_EQ(head->numRows(), 0U);
  EXPECT_EQ(valuesOf<uint32_t>(tail), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(head->dim(), 5U);
  EXPECT_EQ(tail->dim(), 5U);
  EXPECT_FALSE(tokens->dim());

  auto strings = StringArrayColumn::make({{"a"}, {"b", "c"}, {}});
  // An empty array row is kept as a row of its own in the second half.
  auto [first, second] = strings->split(2);
  EXPECT_EQ(rowsOf<std::string>(first),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}}));
  EXPECT_EQ(rowsOf<std::string>(second), (std::vector<std::vector<std::string>>{{}}));
}

}  // namespace
}  // namespace velmora::data
