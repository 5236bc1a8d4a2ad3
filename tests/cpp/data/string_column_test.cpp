// String value columns keep their cells back to back in one buffer. Their
// row moves (shuffle, permute, split, concat) must give what the same moves
// give on a plain vector of strings, on any thread count and for the cells
// that are easy to get wrong: empty ones, embedded zero bytes and quotes,
// long ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/transformations/sequences.hpp"
#include "data_test_helpers.hpp"
#include "dataset/csv_parser.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using velmora::testing::messageOf;
using velmora::testing::TempFile;
using velmora::testing::Threads;

std::vector<std::string> cellsOf(const ValueColumnBase<std::string>& column) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < column.numRows(); i++) {
    cells.emplace_back(column.view(i));
  }
  return cells;
}

std::vector<std::string> cellsOf(const ColumnPtr& column) {
  return cellsOf(dynamic_cast<const ValueColumnBase<std::string>&>(*column));
}

// Cells of every awkward kind, in a seeded mix; enough of them for the
// parallel paths of every row move.
std::vector<std::string> awkwardCells(size_t count, uint32_t seed) {
  const std::vector<std::string> kinds = {
      "",
      "a",
      std::string("zero\0byte", 9),
      std::string(1, '\0'),
      "\"quoted\", with comma",
      "line\nbreak",
      "exactly fifteen",
      "sixteen bytes!!!",
      std::string(300, 'x'),
  };
  std::mt19937 random(seed);
  std::vector<std::string> cells(count);
  for (size_t i = 0; i < count; i++) {
    cells[i] = kinds[random() % kinds.size()] + std::to_string(random() % 3 == 0 ? i : 0);
    if (random() % 5 == 0) {
      cells[i].clear();
    }
  }
  return cells;
}

TEST(StringColumnTest, KeepsCellsBackToBackWithOffsets) {
  const std::vector<std::string> cells = {"", "ab", std::string("c\0d", 3), "", "\"q\""};
  auto column = StringColumn::make(cells);
  EXPECT_EQ(column->numRows(), 5U);
  EXPECT_FALSE(column->dim());
  EXPECT_EQ(std::string(column->bytes().begin(), column->bytes().end()),
            std::string("abc\0d\"q\"", 8));
  EXPECT_EQ(std::vector<uint64_t>(column->offsets().begin(), column->offsets().end()),
            (std::vector<uint64_t>{0, 0, 2, 5, 5, 8}));
  EXPECT_EQ(column->view(2), std::string_view("c\0d", 3));
  EXPECT_EQ(column->value(2), std::string("c\0d", 3));
  EXPECT_EQ(column->values(), cells);
  EXPECT_EQ(messageOf([&] { column->view(5); }), "ValueColumn::value");
  EXPECT_EQ(messageOf([&] { column->value(5); }), "ValueColumn::value");

  auto rebuilt = StringColumn::fromFlat(column->bytes(), column->offsets());
  EXPECT_EQ(cellsOf(rebuilt), cells);
  EXPECT_EQ(StringColumn::make({})->numRows(), 0U);

  const std::string refused =
      "Invalid string column: row offsets must start at 0, never decrease and end at the "
      "number of bytes.";
  const std::vector<std::vector<uint64_t>> badOffsets = {{}, {1, 3}, {0, 2}, {0, 3, 2, 3}};
  for (const auto& offsets : badOffsets) {
    EXPECT_EQ(messageOf([&] {
                StringColumn::fromFlat(StringColumn::Bytes(3, 'x'),
                                       StringColumn::Offsets(offsets.begin(), offsets.end()));
              }),
              refused);
  }
}

TEST(StringColumnTest, RowMovesMatchAVectorOfStringsOnAnyThreadCount) {
  const size_t n = 70000;  // past the row counts that start threads
  const std::vector<std::string> cells = awkwardCells(n, 3);
  const std::vector<std::string> others = awkwardCells(n / 2, 4);
  const std::vector<size_t> order = ColumnMap::shuffleOrder(n, 9);
  std::vector<size_t> gather;  // repeats rows and leaves some out
  for (size_t k = 0; k < n; k += 2) {
    gather.push_back(order[k]);
    gather.push_back(order[k]);
  }

  for (int threads : {1, 8}) {
    Threads scope(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");

    auto shuffled = StringColumn::make(cells);
    shuffled->shuffle(order);
    std::vector<std::string> expected(n);
    for (size_t k = 0; k < n; k++) {
      expected[k] = cells[order[k]];
    }
    EXPECT_EQ(cellsOf(*shuffled), expected);

    auto source = StringColumn::make(cells);
    expected.clear();
    for (size_t from : gather) {
      expected.push_back(cells[from]);
    }
    EXPECT_EQ(cellsOf(source->permute(gather)), expected);
    EXPECT_EQ(cellsOf(*source), cells);  // unchanged

    for (size_t offset : {size_t{0}, size_t{1}, n / 3, n - 1}) {
      auto whole = StringColumn::make(cells);
      auto [first, second] = whole->split(offset);
      EXPECT_EQ(cellsOf(first), std::vector<std::string>(cells.begin(), cells.begin() + offset));
      EXPECT_EQ(cellsOf(second), std::vector<std::string>(cells.begin() + offset, cells.end()));
      // The split column keeps its row count, every row empty.
      EXPECT_EQ(cellsOf(*whole), std::vector<std::string>(n, ""));
    }

    auto left = StringColumn::make(cells);
    auto right = StringColumn::make(others);
    expected = cells;
    expected.insert(expected.end(), others.begin(), others.end());
    EXPECT_EQ(cellsOf(left->concat(ColumnPtr(right))), expected);
    EXPECT_EQ(cellsOf(*left), std::vector<std::string>(n, ""));
    EXPECT_EQ(cellsOf(*right), std::vector<std::string>(others.size(), ""));
  }
}

// Consumers written for arrays of strings (the NER transformations) get a
// string value column as rows of one string each.
TEST(StringColumnTest, ArrayConsumersGetRowsOfOne) {
  const std::vector<std::string> cells = {"a", "", std::string("b\0c", 3)};
  ColumnMap columns({{"s", StringColumn::make(cells)},
                     {"arrays", StringArrayColumn::make({{"x", "y"}, {}, {"z"}})}});
  EXPECT_EQ(testing::rowsOf<std::string>(columns, "s"),
            (std::vector<std::vector<std::string>>{{"a"}, {""}, {std::string("b\0c", 3)}}));
  EXPECT_EQ(messageOf([&] { columns.getArrayColumn<uint32_t>("s"); }),
            "Column 's' cannot be converted to ArrayColumn.");
  EXPECT_EQ(messageOf([&] { columns.getValueColumn<std::string>("arrays"); }),
            "Column 'arrays' cannot be converted to ValueColumn.");

  // Appended to an array column, each value becomes a row of one; the value
  // column stays intact.
  auto arrays = StringArrayColumn::make({{"x", "y"}});
  auto values = StringColumn::make(cells);
  auto joined = arrays->concat(ColumnPtr(values));
  EXPECT_EQ(testing::rowsOf<std::string>(ColumnMap({{"j", joined}}), "j"),
            (std::vector<std::vector<std::string>>{
                {"x", "y"}, {"a"}, {""}, {std::string("b\0c", 3)}}));
  EXPECT_EQ(cellsOf(*values), cells);

  EXPECT_EQ(messageOf([&] {
              StringColumn::make({"a"})->concat(StringArrayColumn::make({{"a"}}));
            }),
            "Can only concatenate value columns of the same type.");
  EXPECT_EQ(messageOf([&] {
              TokenArrayColumn::make({{1}})->concat(StringColumn::make({"a"}));
            }),
            "Can only concatenate array columns of the same type.");
}

TEST(StringColumnTest, StringConcatJoinsCellsOfManyRows) {
  const std::vector<std::string> first = awkwardCells(5000, 5);
  const std::vector<std::string> second = awkwardCells(5000, 6);
  std::vector<std::string> expected(first.size());
  for (size_t i = 0; i < first.size(); i++) {
    expected[i] = first[i] + " | " + second[i];
  }
  for (int threads : {1, 8}) {
    Threads scope(threads);
    ColumnMap columns({{"a", StringColumn::make(first)}, {"b", StringColumn::make(second)}});
    auto joined = StringConcat({"a", "b"}, "ab", " | ").applyStateless(std::move(columns));
    EXPECT_EQ(cellsOf(joined.getColumn("ab")), expected) << threads << " threads";
  }
}

// CSV cells (quoted ones with line breaks, delimiters and doubled quotes,
// empty ones, long ones) land in the flat columns as the line parser reads
// them, in file order, on any thread count.
TEST(StringColumnTest, CsvCellsFillTheFlatColumns) {
  std::mt19937 random(17);
  const std::vector<std::string> kinds = {"",           "plain",        "\"quoted, comma\"",
                                          "\"two\nlines\"", "\"a \"\"q\"\" b\"", "x\"y",
                                          std::string(500, 'w')};
  std::string text = "a,b,c\n";
  std::vector<std::vector<std::string>> expected(3);
  const size_t rows = 20000;
  for (size_t i = 0; i < rows; i++) {
    std::string row;
    for (size_t c = 0; c < 3; c++) {
      row += (c > 0 ? "," : "") + kinds[random() % kinds.size()];
    }
    text += row + (i % 7 == 0 ? "\r\n" : "\n");
    const auto fields = dataset::parseCsvLine(row, ',');
    for (size_t c = 0; c < 3; c++) {
      expected[c].push_back(fields[c]);
    }
  }
  TempFile file(text);
  for (int threads : {1, 8}) {
    Threads scope(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    CsvIterator iterator(file.path(), ',', rows);
    auto load = iterator.next();
    ASSERT_TRUE(load);
    ASSERT_EQ(load->numRows(), rows);
    for (size_t c = 0; c < 3; c++) {
      const std::string name(1, static_cast<char>('a' + c));
      EXPECT_EQ(cellsOf(load->getColumn(name)), expected[c]) << "column " << name;
    }
    EXPECT_FALSE(iterator.next());
  }
}

}  // namespace
}  // namespace velmora::data
