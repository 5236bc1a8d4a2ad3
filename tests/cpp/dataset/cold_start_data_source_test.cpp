/*
 * ColdStartDataSource turns a text column and a label column of a ColumnMap into CSV lines: first
 * a "label,text" header, then one line per row, read with nextLine or nextBatch until nullopt,
 * with restart to rewind and labelAt for direct access. The tests check that quoting lets every
 * row come back intact through CsvDataSource and parseCsvLine, and that columns of the wrong type
 * or missing columns are refused.
 */
#include "dataset/cold_start/cold_start_data_source.hpp"

#include <gtest/gtest.h>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "dataset/csv_parser.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset::cold_start {
namespace {

// The second row's text holds a comma and its label holds ';'. "count" is a numeric column, kept
// for the type-error test.
data::ColumnMap catalogue() {
  return data::ColumnMap({
      {"text", data::StringColumn::make({"red shoe", "blue, hat"})},
      {"label", data::StringColumn::make({"7", "3;4"})},
      {"count", data::ValueColumn<uint32_t>::make({1, 2})},
  });
}

TEST(ColdStartDataSourceTest, HeaderThenRowsThenNothing) {
  ColdStartDataSource source(catalogue(), "text", "label", ',', ';', "catalogue.csv");
  EXPECT_EQ(source.resourceName(), "catalogue.csv");
  // The header puts the label first, even though the text column is named first in the
  // constructor.
  EXPECT_EQ(source.nextLine(), "label,text");
  EXPECT_EQ(source.nextLine(), "7,red shoe");
  // The text holding the delimiter is wrapped in quotes, and the label "3;4" is not.
  EXPECT_EQ(source.nextLine(), "3;4,\"blue, hat\"");
  EXPECT_EQ(source.nextLine(), std::nullopt);
  EXPECT_EQ(source.numRows(), 2U);
  EXPECT_EQ(source.labelAt(1), "3;4");
  // Row indices start at 0, so 2 is one past the two rows.
  EXPECT_THROW(source.labelAt(2), std::out_of_range);

  source.restart();
  // After restart the header counts as one of the batch's lines, the last batch may be shorter
  // than asked, and an empty read gives nullopt.
  EXPECT_EQ(source.nextBatch(2), (std::vector<std::string>{"label,text", "7,red shoe"}));
  EXPECT_EQ(source.nextBatch(5), (std::vector<std::string>{"3;4,\"blue, hat\""}));
  EXPECT_EQ(source.nextBatch(5), std::nullopt);
}

// Every line reads back as exactly its label and text, also when the text
// holds the delimiter, quotes or line breaks (quotes come back doubled).
TEST(ColdStartDataSourceTest, CellsThatWouldSplitARowAreQuoted) {
  struct Case {
    std::string text;
    std::string readBack;
  };
  const std::vector<Case> cases{
      {"plain words", "plain words"},
      {"a, b, c", "a, b, c"},
      {"two\nlines\r", "two\nlines\r"},
      {"\"quoted\" title", "\"\"quoted\"\" title"},
      {"\"a, b\" c", "\"\"a, b\"\" c"},
      {"", ""},
  };
  std::vector<std::string> texts;
  std::vector<std::string> labels;
  for (const auto& c : cases) {
    texts.push_back(c.text);
    labels.push_back("1,2");
  }
  data::ColumnMap columns({{"text", data::StringColumn::make(texts)},
                           {"label", data::StringColumn::make(labels)}});
  // The label delimiter is the same as the column delimiter, so the label "1,2" must also be
  // quoted to come back as one field.
  auto source = std::make_shared<ColdStartDataSource>(columns, "text", "label", ',', ',', "r");
  // Read the way the loaders read: rows joined while a quote is open.
  CsvDataSource rows(source, ',');
  EXPECT_EQ(parseCsvLine(*rows.nextLine(), ','), (std::vector<std::string>{"label", "text"}));
  for (const auto& c : cases) {
    auto line = rows.nextLine();
    ASSERT_TRUE(line.has_value());
    // Doubled quotes stay doubled because parseCsvLine keeps the inner quote pairs, as the parser
    // test shows for "a""b".
    EXPECT_EQ(parseCsvLine(*line, ','), (std::vector<std::string>{"1,2", c.readBack}))
        << "text: " << c.text;
  }
  EXPECT_EQ(rows.nextLine(), std::nullopt);
}

TEST(ColdStartDataSourceTest, ColumnsMustBeStringValueColumns) {
  EXPECT_EQ(testing::messageOf([] {
              // A uint32 column cannot serve as text, and the message names the column.
              ColdStartDataSource(catalogue(), "count", "label", ',', std::nullopt, "r");
            }),
            "Column 'count' cannot be converted to ValueColumn.");
  EXPECT_THROW(ColdStartDataSource(catalogue(), "text", "missing", ',', std::nullopt, "r"),
               std::exception);
}

}  // namespace
}  // namespace velmora::dataset::cold_start
