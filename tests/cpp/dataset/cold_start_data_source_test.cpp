#include "dataset/cold_start/cold_start_data_source.hpp"

#include <gtest/gtest.h>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset::cold_start {
namespace {

data::ColumnMap catalogue() {
  return data::ColumnMap({
      {"text", data::StringColumn::make({"red shoe", "blue, hat"})},
      {"label", data::StringColumn::make({"7", "3;4"})},
      {"count", data::ValueColumn<uint32_t>::make({1, 2})},
  });
}

TEST(ColdStartDataSourceTest, HeaderThenUnquotedRowsThenNothing) {
  ColdStartDataSource source(catalogue(), "text", "label", ',', ';', "catalogue.csv");
  EXPECT_EQ(source.resourceName(), "catalogue.csv");
  EXPECT_EQ(source.nextLine(), "label,text");
  EXPECT_EQ(source.nextLine(), "7,red shoe");
  EXPECT_EQ(source.nextLine(), "3;4,blue, hat");
  EXPECT_EQ(source.nextLine(), std::nullopt);

  source.restart();
  EXPECT_EQ(source.nextBatch(2), (std::vector<std::string>{"label,text", "7,red shoe"}));
  EXPECT_EQ(source.nextBatch(5), (std::vector<std::string>{"3;4,blue, hat"}));
  EXPECT_EQ(source.nextBatch(5), std::nullopt);
}

TEST(ColdStartDataSourceTest, ColumnsMustBeStringValueColumns) {
  EXPECT_EQ(testing::messageOf([] {
              ColdStartDataSource(catalogue(), "count", "label", ',', std::nullopt, "r");
            }),
            "Column 'count' cannot be converted to ValueColumn.");
  EXPECT_THROW(ColdStartDataSource(catalogue(), "text", "missing", ',', std::nullopt, "r"),
               std::exception);
}

}  // namespace
}  // namespace velmora::dataset::cold_start
