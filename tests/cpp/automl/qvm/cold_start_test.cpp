/*
 * Tests how text-only cold-start training rows are built from a catalogue CSV. It checks the
 * single-text-input guard and the plain documents source, which joins cells without augmentation.
 * It also checks that the augmented source repeats after reseeding, and that the factory's loaders
 * read every row produced. factoryOver always adds a categorical "label" column, and metadata
 * names the same column and ';' delimiter, so both sides agree on how labels are split.
 */
#include "automl/qvm/cold_start.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/transformations/cold_start.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/csv_parser.hpp"
#include "module/seeding.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::TempFile;

// inputs is taken by value, so adding "label" leaves the caller's map untouched. The label is not
// counted among the inputs, which is why the messages below report 1 and 2 columns.
TabularDatasetFactoryPtr factoryOver(ColumnDataTypes inputs) {
  inputs["label"] = std::make_shared<CategoricalDataType>(100, "int", ';');
  std::vector<dataset::BlockList> labels{dataset::BlockList(
      {std::make_shared<dataset::NumericalCategoricalBlock>(dataset::ColumnIdentifier("label"),
                                                            100, ';')})};
  return TabularDatasetFactory::make(std::move(inputs), {}, labels, {"label"}, {}, false);
}

TabularDatasetFactoryPtr textFactory() {
  return factoryOver({{"query", std::make_shared<TextDataType>()}});
}

cold_start::ColdStartMetaDataPtr metadata() {
  return std::make_shared<cold_start::ColdStartMetaData>(';', "label");
}

// Drains the source until nextLine returns an empty optional; the header line is included in the
// result.
std::vector<std::string> allLines(dataset::DataSource& source) {
  std::vector<std::string> lines;
  while (auto line = source.nextLine()) {
    lines.push_back(*line);
  }
  return lines;
}

// The first record has a comma inside a quoted title and a newline inside a quoted body. The
// second carries two labels joined by ';' and a long body.
const char* const kCatalogue =
    "label,title,body\n"
    "1,\"Red, shoe\",\"Soft\nleather!\"\n"
    "2;3,Hat,\"Warm wool: for winter evenings, when the wind is cold and the snow falls, "
    "and one sits by the fire with a long book in hand\"\n";

TEST(ColdStartTest, OnlyASingleTextInputIsAccepted) {
  EXPECT_NO_THROW(checkSingleTextInput(*textFactory()));
  const std::string prefix =
      "This function can only be used on datasets with a single text input column and target "
      "column. The current model is configured with ";
  // A single numerical column is refused too, so the check requires text and not just one column.
  auto numerical = factoryOver(
      {{"price", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0), "xs")}});
  auto two_texts = factoryOver({{"a", std::make_shared<TextDataType>()},
                                {"b", std::make_shared<TextDataType>()}});
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { checkSingleTextInput(*numerical); }, prefix + "1 input columns.");
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { checkSingleTextInput(*two_texts); }, prefix + "2 input columns.");
  // Building a documents source runs the same guard and reports the same message.
  TempFile file(kCatalogue);
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] {
        makeDocumentsColdStartDataSource(dataset::FileDataSource::make(file.path()), {"title"},
                                         {"body"}, *two_texts, metadata());
      },
      prefix + "2 input columns.");
}

TEST(ColdStartTest, DocumentsJoinWeakThenStrongCellsWithoutPunctuation) {
  TempFile file(kCatalogue);
  auto factory = textFactory();
  auto source = makeDocumentsColdStartDataSource(dataset::FileDataSource::make(file.path()),
                                                 {"title"}, {"body"}, *factory, metadata());
  EXPECT_EQ(source->resourceName(), file.path());
  auto lines = allLines(*source);
  // Only a header and two lines: the quoted newline does not split the first record.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "label,query");
  // The body comes before the title. The newline, comma and exclamation mark end up as spaces,
  // which leaves doubled spaces between words and cells.
  EXPECT_EQ(dataset::parseCsvLine(lines[1], ','),
            (std::vector<std::string>{"1", "Soft leather  Red  shoe "}));
  // The multi-label string stays whole in the output, and labelAt returns it for row 1.
  EXPECT_EQ(dataset::parseCsvLine(lines[2], ',')[0], "2;3");
  EXPECT_EQ(source->labelAt(1), "2;3");

  // With no columns named, each row keeps its label and gets an empty query.
  auto empty = makeDocumentsColdStartDataSource(dataset::FileDataSource::make(file.path()), {},
                                                {}, *factory, metadata());
  EXPECT_EQ(allLines(*empty), (std::vector<std::string>{"label,query", "1,", "2;3,"}));

  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] {
        // The throw is expected from the factory call itself, so the source must read the file
        // when it is made.
        TempFile open_quote("label,title\n1,\"never closed\n");
        makeDocumentsColdStartDataSource(dataset::FileDataSource::make(open_quote.path()),
                                         {"title"}, {}, *factory, metadata());
      },
      "Reached EOF without closing quoted column.");
}

// The augmentation chosen by the settings, then one shuffle, each seeded by
// the next draw of the process-wide generator.
TEST(ColdStartTest, AugmentedRowsRepeatAfterReseedingAndFollowTheSettings) {
  TempFile file(kCatalogue);
  auto factory = textFactory();
  struct Case {
    std::optional<data::VariableLengthConfig> settings;
  };
  // The first case takes the default text augmentation and the second the variable-length one,
  // matching the branch below.
  const std::vector<Case> cases{{std::nullopt}, {data::VariableLengthConfig()}};
  for (const auto& c : cases) {
    seeding::setGlobalSeed(7);
    auto source = makeColdStartDataSource(dataset::FileDataSource::make(file.path()), {"title"},
                                          {"body"}, *factory, metadata(), c.settings);
    auto lines = allLines(*source);
    // Augmentation must yield more rows than the catalogue's two records.
    ASSERT_GT(lines.size(), 3U);
    EXPECT_EQ(lines[0], "label,query");

    // Reseeding and drawing two seeds in the same order as the source reproduces its seeds; a
    // different draw order would make the expected rows differ.
    seeding::setGlobalSeed(7);
    const uint32_t augmentation_seed = seeding::drawSeed();
    const uint32_t shuffle_seed = seeding::drawSeed();
    data::TransformationPtr augmentation;
    if (c.settings) {
      augmentation = std::make_shared<data::VariableLengthColdStart>(
          std::vector<std::string>{"title"}, std::vector<std::string>{"body"}, "query",
          *c.settings, augmentation_seed);
    } else {
      augmentation = std::make_shared<data::ColdStartTextAugmentation>(
          std::vector<std::string>{"title"}, std::vector<std::string>{"body"}, "query",
          defaultTextAugmentationConfig(), augmentation_seed);
    }
    // The catalogue is reloaded separately so the expected rows do not depend on the source under
    // test.
    auto catalogue = data::ColumnMap::fromCsv(
        dataset::CsvDataSource::make(dataset::FileDataSource::make(file.path()), ','), ',');
    auto expected = augmentation->applyStateless(std::move(catalogue));
    expected.shuffle(shuffle_seed);
    auto texts = expected.getValueColumn<std::string>("query");
    auto labels = expected.getValueColumn<std::string>("label");
    ASSERT_EQ(lines.size(), texts->numRows() + 1);
    for (size_t row = 0; row < texts->numRows(); row++) {
      EXPECT_EQ(dataset::parseCsvLine(lines[row + 1], ','),
                (std::vector<std::string>{labels->value(row), texts->value(row)}));
    }

    // Without reseeding, the earlier draws would have moved the generator on, and the rows would
    // differ.
    seeding::setGlobalSeed(7);
    auto again = makeColdStartDataSource(dataset::FileDataSource::make(file.path()), {"title"},
                                         {"body"}, *factory, metadata(), c.settings);
    EXPECT_EQ(allLines(*again), lines);
  }
}

// Texts with the delimiter reach the factory's loader as one cell each.
TEST(ColdStartTest, TheFactoryLoaderReadsEveryPreparedRow) {
  TempFile file(kCatalogue);
  auto factory = textFactory();
  // Title and body are both strong columns; the header's comma delimiter must not split the
  // combined text once it reaches the loader.
  auto source = makeDocumentsColdStartDataSource(dataset::FileDataSource::make(file.path()),
                                                 {"title", "body"}, {}, *factory, metadata());
  auto loader = factory->getLabeledDatasetLoader(source, false);
  // A batch size of 10 covers both rows in one batch. The result holds the input dataset and the
  // label dataset, so datasets[1] is the labels.
  auto datasets = loader->loadAll(10, /*verbose=*/false);
  ASSERT_EQ(datasets.size(), 2U);
  EXPECT_EQ(datasets[1]->len(), 2U);
  const auto& labels = datasets[1]->at(0);
  EXPECT_EQ(labels[0].len, 1U);
  EXPECT_EQ(labels[1].len, 2U);  // "2;3"

  auto augmented = makeColdStartDataSource(dataset::FileDataSource::make(file.path()), {"title"},
                                           {"body"}, *factory, metadata());
  const uint64_t rows = augmented->numRows();
  // A batch size of 1000 is expected to hold every augmented row, so the first batch's length must
  // equal numRows.
  auto all = factory->getUnlabeledDatasetLoader(augmented)->loadAll(1000, false);
  EXPECT_EQ(all.at(0)->len(), rows);
}

}  // namespace
}  // namespace velmora::automl::qvm
