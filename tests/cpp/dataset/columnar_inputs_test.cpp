/*
 * Tests how ColumnIdentifier resolves names against a header, how CsvBatchRef splits rows only on
 * access and checks their column counts, how MapBatchRef reads a missing key as empty, and which
 * Featurizer base methods throw NotImplemented by default.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/columnar_inputs.hpp"
#include "dataset/featurizer.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using velmora::testing::messageOf;

TEST(ColumnIdentifierTest, NumbersNamesAndHeaders) {
  ColumnIdentifier byName(std::string("b"));
  EXPECT_FALSE(byName.hasNumber());
  EXPECT_EQ(messageOf([&] { byName.number(); }),
            "Tried to get missing column number from ColumnIdentifier.");
  // In the header "a,b,b,c" the name b appears at positions 1 and 2, and the identifier takes 2.
  byName.updateColumnNumber(ColumnNumberMap("a,b,b,c", ','));
  EXPECT_EQ(byName.number(), 2U);  // the later of two equal names wins

  ColumnIdentifier missing(std::string("z"));
  EXPECT_EQ(messageOf([&] { missing.updateColumnNumber(ColumnNumberMap("a", ',')); }),
            "Expected a column named 'z' in header but could not find it.");

  ColumnIdentifier byNumber(3U);
  EXPECT_EQ(messageOf([&] { byNumber.name(); }),
            "Tried to get missing column name from ColumnIdentifier.");
  // An identifier with only a number keeps that number whatever the header holds.
  byNumber.updateColumnNumber(ColumnNumberMap("a", ','));  // no name: unchanged
  EXPECT_EQ(byNumber.number(), 3U);

  // Two number-only identifiers are consistent even with different numbers. A mix of number and
  // name, or number plus name against name only, is not.
  EXPECT_TRUE(ColumnIdentifier(1U).consistentWith(ColumnIdentifier(5U)));
  EXPECT_FALSE(ColumnIdentifier(1U).consistentWith(ColumnIdentifier(std::string("a"))));
  EXPECT_FALSE(ColumnIdentifier(1U, "a").consistentWith(ColumnIdentifier(std::string("a"))));
}

TEST(CsvBatchRefTest, SplitsRowsLazilyAndChecksCounts) {
  std::vector<std::string> lines = {"", "x,y", "z"};
  // With one expected column, the empty line is one empty field. "x,y" fails only when at(1) is
  // called, and at(3) is out of range for three lines.
  CsvBatchRef oneColumn(lines, ',', 1);
  EXPECT_EQ(oneColumn.at(0).column(0U), "");
  EXPECT_EQ(messageOf([&] { oneColumn.at(1); }),
            "Expected 1 columns in each row of the dataset. Found row with 2 columns: \"x\" \"y\"");
  EXPECT_EQ(messageOf([&] { oneColumn.at(3); }),
            "Attempted to access 3-th sample but this batch only contains 3 samples.");

  CsvBatchRef twoColumns(lines, ',', 2);
  // The empty line splits into one empty field, which is too few for two expected columns.
  EXPECT_EQ(messageOf([&] { twoColumns.at(0); }),
            "Expected 2 columns in each row of the dataset. Found row with 1 columns: \"\"");
  auto& row = twoColumns.at(1);
  EXPECT_EQ(row.column(1U), "y");
  EXPECT_EQ(row.size(), 2U);
  EXPECT_EQ(messageOf([&] { row.column(2U); }),
            "Tried to access 2-th column but this row only has 2 columns: \"x\" \"y\"");
  // A CSV row looks columns up by number only, so a name-only identifier fails.
  EXPECT_EQ(messageOf([&] { row.column(ColumnIdentifier(std::string("x"))); }),
            "Tried to get missing column number from ColumnIdentifier.");
}

TEST(MapBatchRefTest, MissingColumnReadsAsEmpty) {
  // Two rows, the second an empty map.
  MapInputBatch batch = {{{"phrase", "hello"}}, {}};
  MapBatchRef rows(batch);
  EXPECT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows.at(0).column(ColumnIdentifier(std::string("phrase"))), "hello");
  // A key the row lacks reads as an empty string, and the row's size counts only the keys it
  // holds.
  EXPECT_EQ(rows.at(1).column(ColumnIdentifier(std::string("phrase"))), "");
  EXPECT_EQ(rows.at(1).size(), 0U);
  EXPECT_EQ(messageOf([&] { rows.at(2); }),
            "Attempted to access 2-th sample but this batch only contains 2 samples.");
}

// Overrides only featurize and getNumDatasets, so every other Featurizer method keeps its base
// behaviour.
class MinimalFeaturizer final : public Featurizer {
 public:
  std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>&) final { return {}; }
  size_t getNumDatasets() final { return 1; }
};

TEST(FeaturizerTest, DefaultsRefuseWithNotImplemented) {
  MinimalFeaturizer featurizer;
  // By default no header is expected, and getDimensions and convertToMapInputBatch both throw
  // NotImplemented.
  EXPECT_FALSE(featurizer.expectsHeader());
  EXPECT_EQ(messageOf([&] { featurizer.getDimensions(); }),
            "Function not yet implemented: Cannot get the dimensions for this featurizer");
  EXPECT_THROW(featurizer.convertToMapInputBatch({}, "o", "i", ""), exceptions::NotImplemented);
}

}  // namespace
}  // namespace velmora::dataset
