/*
 * Checks the iterators that turn line sources into `ColumnMap` loads. `CsvIterator` reads
 * header-named columns in fixed-size batches, and `JsonIterator` reads one object per line, with
 * each column's kind set by the first line. `TransformedIterator` wraps another iterator and
 * applies a transformation to each load. Every iterator returns an empty result when exhausted,
 * and `restart` begins again from the first data row. Error cases compare the thrown messages,
 * mostly through `messageOf`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/column_map_iterators.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/string_hash.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::LinesSource;
using velmora::testing::messageOf;
using testing::rowsOf;
using testing::valuesOf;

// A header `id,text` followed by `rows` lines of the form "i,row i".
std::shared_ptr<LinesSource> csv(size_t rows) {
  std::vector<std::string> lines = {"id,text"};
  for (size_t i = 0; i < rows; i++) {
    lines.push_back(std::to_string(i) + ",row " + std::to_string(i));
  }
  return std::make_shared<LinesSource>(lines);
}

// Drains the iterator, collecting each load's row count until `next` returns nothing.
std::vector<size_t> loadSizes(ColumnMapIterator& iterator) {
  std::vector<size_t> sizes;
  while (auto load = iterator.next()) {
    sizes.push_back(load->numRows());
  }
  return sizes;
}

// 2500 rows in batches of 1000 give 1000, 1000, 500. After `restart`, one batch is taken by hand,
// so the drain sees only the remaining 1000 and 500.
TEST(CsvIteratorTest, LoadsInSlicesAndRestarts) {
  CsvIterator iterator(csv(2500), ',', 1000);
  EXPECT_EQ(loadSizes(iterator), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_FALSE(iterator.next());
  iterator.restart();
  auto first = iterator.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(valuesOf<std::string>(*first, "id").front(), "0");  // the header is skipped
  EXPECT_EQ(valuesOf<std::string>(*first, "text")[999], "row 999");
  EXPECT_EQ(loadSizes(iterator), (std::vector<size_t>{1000, 500}));
}

// A header with no rows yields no load, but `all` treats that as an error naming the source
// "lines". An empty source fails as soon as the iterator is built, and a missing file's message
// carries the system error text.
TEST(CsvIteratorTest, HeaderOnlyAndEmptySources) {
  auto headerOnly = std::make_shared<LinesSource>(std::vector<std::string>{"a,b"});
  CsvIterator iterator(headerOnly, ',', 10);
  EXPECT_FALSE(iterator.next());
  EXPECT_EQ(messageOf([&] { CsvIterator::all(headerOnly, ','); }),
            "Unable to load data from 'lines'.");
  EXPECT_EQ(messageOf([] {
              CsvIterator(std::make_shared<LinesSource>(std::vector<std::string>{}), ',', 10);
            }),
            "DataSource was found to be empty.");
  EXPECT_EQ(messageOf([] { CsvIterator("/nonexistent/velmora.csv", ',', 10); }),
            "Unable to open input file '/nonexistent/velmora.csv': No such file or directory");
}

// Row width is checked against the header, so the third line (3 fields against 2) fails the whole
// load.
TEST(CsvIteratorTest, RowsOfTheWrongWidthFailTheLoad) {
  auto source = std::make_shared<LinesSource>(std::vector<std::string>{"a,b", "1,2", "1,2,3"});
  CsvIterator iterator(source, ',', 10);
  EXPECT_EQ(messageOf([&] { iterator.next(); }),
            "Expected 2 columns. But received row '1,2,3' with 3 columns.");
}

// The quoted field keeps its comma and line break. With the name "a" repeated, the later column's
// values (3, 6) are the ones kept.
TEST(CsvIteratorTest, QuotedFieldsAndRepeatedNames) {
  auto source = std::make_shared<LinesSource>(
      std::vector<std::string>{"a,b,a", "1,\"x,\ny\",3", "4,5,6"});
  ColumnMap all = CsvIterator::all(source, ',');
  EXPECT_EQ(valuesOf<std::string>(all, "a"), (std::vector<std::string>{"3", "6"}));
  EXPECT_EQ(valuesOf<std::string>(all, "b"), (std::vector<std::string>{"x,\ny", "5"}));

  // A line break inside a categorical cell that is split again fails inside
  // the parallel row loop: it must reach the caller, not end the process.
  StringHash hash("b", "ids", std::nullopt, ',', 42);
  EXPECT_THROW(hash.applyStateless(all), std::invalid_argument);
}

std::shared_ptr<LinesSource> json(std::vector<std::string> lines) {
  return std::make_shared<LinesSource>(std::move(lines));
}

// The first line makes "id" an integer column, so later values are converted: true → 1, 2.9 → 2,
// and -1 wraps to 4294967295. In "tokens", 3.7 → 3 and 4294967297 wraps to 1.
TEST(JsonIteratorTest, ColumnKindsFollowTheFirstLine) {
  JsonIterator iterator(
      json({R"({"id": 7, "name": "x", "tokens": [1, 2], "tags": ["a"]})",
            R"({"id": true, "name": "y", "tokens": [3.7], "tags": ["b", "c"]})",
            R"({"id": 2.9, "name": "z", "tokens": [], "tags": []})",
            R"({"id": -1, "name": "", "tokens": [4294967297], "tags": ["d"]})"}),
      {"id", "name", "tokens", "tags"}, 100);
  auto load = iterator.next();
  ASSERT_TRUE(load);
  EXPECT_EQ(valuesOf<uint32_t>(*load, "id"), (std::vector<uint32_t>{7, 1, 2, 4294967295U}));
  EXPECT_FALSE(load->getColumn("id")->dim());
  EXPECT_EQ(valuesOf<std::string>(*load, "name"), (std::vector<std::string>{"x", "y", "z", ""}));
  EXPECT_EQ(rowsOf<uint32_t>(*load, "tokens"),
            (std::vector<std::vector<uint32_t>>{{1, 2}, {3}, {}, {1}}));
  EXPECT_EQ(rowsOf<std::string>(*load, "tags"),
            (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {}, {"d"}}));
  EXPECT_FALSE(iterator.next());
  iterator.restart();
  EXPECT_TRUE(iterator.next());
}

// On the first line, an empty list, a float, a null or a list of booleans is rejected as an
// unsupported kind. A non-object row or a missing key fails on any line. A later line of a
// different kind fails with the JSON library's type message, so only a substring is matched.
TEST(JsonIteratorTest, Errors) {
  const std::string kinds =
      "Expected values of fields in row to be string/integer/List[integer]/List[string].";
  struct Case {
    std::vector<std::string> lines;
    std::string message;
  };
  std::vector<Case> cases = {
      {{R"({"c": []})"}, kinds},
      {{R"({"c": 0.5})"}, kinds},
      {{R"({"c": null})"}, kinds},
      {{R"({"c": [true]})"}, kinds},
      {{R"([1, 2])"}, "Expected row to be a JSON object"},
      {{R"({"d": 1})"}, "Expected row to contain key 'c'."},
      {{R"({"c": 1})", R"({"d": 1})"}, "Expected row to contain key 'c'."},
      {{R"({"c": 1})", R"({"c": "x"})"}, "type must be number, but is string"},
      {{R"({"c": ["a"]})", R"({"c": [1]})"}, "type must be string, but is number"},
      {{R"({"c": ["a"]})", R"({"c": "a"})"}, "type must be array, but is string"},
  };
  for (const auto& [lines, message] : cases) {
    JsonIterator iterator(json(lines), {"c"}, 100);
    const std::string error = messageOf([&] { iterator.next(); });
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
  // Malformed JSON surfaces as the library's own `parse_error`, not a reworded message.
  JsonIterator broken(json({"{not json"}), {"c"}, 100);
  EXPECT_THROW(broken.next(), nlohmann::json::parse_error);

  // With no columns requested, the line still produces one load, and that load has zero rows.
  JsonIterator noColumns(json({R"({"c": 1})"}), {}, 100);
  auto load = noColumns.next();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->numRows(), 0U);
}

TEST(TransformedIteratorTest, AppliesTheTransformationWithOneState) {
  // Batches of 2 over 3 rows make two loads in all.
  auto inner = std::make_shared<CsvIterator>(csv(3), ',', 2);
  TransformedIterator transformed(inner, std::make_shared<CastToValue<uint32_t>>("id", "token"),
                                  nullptr);
  EXPECT_EQ(transformed.resourceName(), "lines");
  auto first = transformed.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(valuesOf<uint32_t>(*first, "token"), (std::vector<uint32_t>{0, 1}));
  // The wrapper reads through the same inner iterator. Taking the second batch directly leaves
  // none for the wrapper, and `restart` on the wrapper rewinds the inner one.
  EXPECT_TRUE(inner->next());  // the position is shared
  EXPECT_FALSE(transformed.next());
  transformed.restart();
  EXPECT_EQ(transformed.next()->numRows(), 2U);
}

}  // namespace
}  // namespace velmora::data
