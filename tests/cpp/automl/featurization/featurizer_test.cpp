#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "automl/featurization/featurizer.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/sequences.hpp"
#include "module/exceptions.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::expectThrowWithMessage;
using Row = std::vector<std::pair<uint32_t, float>>;

// Row i of a tensor as sorted (id, value) pairs.
Row row(const kesh::TensorPtr& tensor, size_t i) {
  const auto& vector = tensor->getVector(i);
  Row entries;
  for (uint32_t j = 0; j < vector.len; j++) {
    entries.emplace_back(vector.active_neurons ? vector.active_neurons[j] : j,
                         vector.activations[j]);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

data::TransformationPtr labelTransform() {
  return std::make_shared<data::CastToValue<uint32_t>>("y", LABELS, 10);
}

std::shared_ptr<Featurizer> makeFeaturizer(ColumnDataTypes types,
                                           const TemporalRelationships& relationships) {
  TabularOptions options;
  options.feature_hash_range = 100000;
  return std::make_shared<Featurizer>(std::move(types), relationships, "y", labelTransform(),
                                      std::vector<data::OutputColumns>{data::OutputColumns(LABELS)},
                                      options);
}

ColumnDataTypes textTypes(DataTypePtr target) {
  return {{"doc", std::make_shared<TextDataType>()}, {"y", std::move(target)}};
}

DataTypePtr categoricalTarget(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(10, "int", delimiter);
}

TEST(FeaturizerTest, TextDatasetOnlyForOneTextInputAndACategoricalTarget) {
  auto textModel = makeFeaturizer(textTypes(categoricalTarget(';')), {});
  ASSERT_TRUE(textModel->textDataset().has_value());
  EXPECT_EQ(textModel->textDataset()->textColumn(), "doc");
  EXPECT_EQ(textModel->textDataset()->labelColumn(), "y");
  EXPECT_EQ(textModel->textDataset()->labelDelimiter(), ';');
  ASSERT_EQ(textModel->keshInputColumns().size(), 1U);
  EXPECT_EQ(textModel->keshInputColumns()[0].indices(), FEATURIZED_INPUT_INDICES);

  auto numericalTarget = makeFeaturizer(
      textTypes(std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))), {});
  EXPECT_FALSE(numericalTarget->textDataset().has_value());
  expectThrowWithMessage<std::invalid_argument>(
      [&] { numericalTarget->coldStartTransform({"title"}, {"body"}, true); },
      "Cold start is not supported for this model.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { numericalTarget->featurizeInputColdStart({{"title", "a"}}, {"title"}, {}); },
      "Cold start is not supported for this model.");

  ColumnDataTypes dateInput{{"when", std::make_shared<DateDataType>()}, {"y", categoricalTarget()}};
  EXPECT_FALSE(makeFeaturizer(dateInput, {})->textDataset().has_value());
  ColumnDataTypes twoInputs = textTypes(categoricalTarget());
  twoInputs["other"] = std::make_shared<TextDataType>();
  EXPECT_FALSE(makeFeaturizer(twoInputs, {})->textDataset().has_value());
}

TEST(FeaturizerTest, FastApproximationJoinsWeakThenStrongWithoutSeparator) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  auto concat = featurizer->coldStartTransform({"strong"}, {"weak"}, true);
  data::ColumnMap columns = data::ColumnMap::fromMapInput({{"strong", "cd"}, {"weak", "ab"}});
  columns = concat->applyStateless(std::move(columns));
  EXPECT_EQ(columns.getValueColumn<std::string>("doc")->value(0), "abcd");
  // The sampled augmentation is not available yet.
  EXPECT_THROW(featurizer->coldStartTransform({"strong"}, {"weak"}, false),
               exceptions::NotImplemented);
}

TEST(FeaturizerTest, ConstructionFailuresOfTheTypes) {
  expectThrowWithMessage<std::invalid_argument>(
      [] { makeFeaturizer({{"doc", std::make_shared<TextDataType>()}}, {}); },
      "Target column was not specified in data_types.");
}

ColumnDataTypes historyTypes() {
  return {{"user", std::make_shared<CategoricalDataType>()},
          {"item", std::make_shared<CategoricalDataType>()},
          {"when", std::make_shared<DateDataType>()},
          {"y", categoricalTarget()}};
}

TemporalRelationships itemHistory() {
  return {{"user", {TemporalConfig::categorical("item", 3)}}};
}

dataset::MapInput query() { return {{"user", "u1"}, {"item", "i9"}, {"when", "2024-01-05"}}; }

TEST(FeaturizerTest, PredictionReadsHistoryTrainingAndUpdatesRecordIt) {
  auto featurizer = makeFeaturizer(historyTypes(), itemHistory());
  EXPECT_TRUE(featurizer->hasTemporalTransformations());

  const Row empty = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), empty);  // nothing recorded

  featurizer->updateTemporalTrackers(
      {{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-01"}, {"y", "1"}});
  const Row afterOne = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_NE(afterOne, empty);

  auto [inputs, labels] = featurizer->featurizeTrainingBatch(
      {{{"user", "u1"}, {"item", "i2"}, {"when", "2024-01-02"}, {"y", "3"}}});
  EXPECT_EQ(row(labels[0], 0), (Row{{3, 1.0F}}));
  const Row afterTwo = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_NE(afterTwo, afterOne);
  // Another user's prediction is untouched by u1's history.
  dataset::MapInput other = query();
  other["user"] = "u2";
  auto fresh = makeFeaturizer(historyTypes(), itemHistory());
  EXPECT_EQ(row(featurizer->featurizeInput(other)[0], 0), row(fresh->featurizeInput(other)[0], 0));

  // Reset forgets the history only.
  featurizer->resetTemporalTrackers();
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), empty);
}

TEST(FeaturizerTest, HistorySurvivesTheArchiveAndTheOldForm) {
  auto featurizer = makeFeaturizer(historyTypes(), itemHistory());
  featurizer->updateTemporalTrackersBatch(
      {{{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-01"}, {"y", "1"}},
       {{"user", "u1"}, {"item", "i2"}, {"when", "2024-01-02"}, {"y", "2"}}});
  const Row expected = row(featurizer->featurizeInput(query())[0], 0);

  auto fromArchive = Featurizer::fromArchive(*testing::roundTrip(featurizer->toArchive()));
  auto fromOldForm = testing::loadLegacy<std::shared_ptr<Featurizer>>(
      testing::legacyBytes(featurizer));
  for (const auto& loaded : {fromArchive, fromOldForm}) {
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(row(loaded->featurizeInput(query())[0], 0), expected);
    EXPECT_EQ(loaded->delimiter(), ',');
    EXPECT_TRUE(loaded->hasTemporalTransformations());
    EXPECT_FALSE(loaded->textDataset().has_value());
    ASSERT_EQ(loaded->keshLabelColumns().size(), 1U);
    EXPECT_EQ(loaded->keshLabelColumns()[0].indices(), LABELS);
    EXPECT_FALSE(loaded->keshLabelColumns()[0].values().has_value());
    ASSERT_EQ(loaded->keshInputColumns().size(), 1U);
    EXPECT_EQ(loaded->keshInputColumns()[0].values(), FEATURIZED_INPUT_VALUES);
    // The loaded copy keeps recording in its own state.
    loaded->updateTemporalTrackers(
        {{"user", "u1"}, {"item", "i3"}, {"when", "2024-01-03"}, {"y", "1"}});
    EXPECT_NE(row(loaded->featurizeInput(query())[0], 0), expected);
  }
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), expected);
}

TEST(FeaturizerTest, TextDatasetSurvivesTheArchiveAndTheOldForm) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget('|')), {});
  auto fromArchive = Featurizer::fromArchive(*testing::roundTrip(featurizer->toArchive()));
  auto fromOldForm = testing::loadLegacy<std::shared_ptr<Featurizer>>(
      testing::legacyBytes(featurizer));
  const Row expected = row(featurizer->featurizeInput({{"doc", "red fox"}})[0], 0);
  for (const auto& loaded : {fromArchive, fromOldForm}) {
    ASSERT_TRUE(loaded->textDataset().has_value());
    EXPECT_EQ(loaded->textDataset()->textColumn(), "doc");
    EXPECT_EQ(loaded->textDataset()->labelDelimiter(), '|');
    EXPECT_FALSE(loaded->hasTemporalTransformations());
    EXPECT_EQ(row(loaded->featurizeInput({{"doc", "red fox"}})[0], 0), expected);
  }
}

TEST(FeaturizerTest, DamagedOldFormsAreRefused) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  const std::string bytes = testing::legacyBytes(featurizer);
  for (size_t cut : {size_t{0}, size_t{4}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_ANY_THROW(
        testing::loadLegacy<std::shared_ptr<Featurizer>>(bytes.substr(0, cut)));
  }
  // Three null transformations (cereal's null polymorphic record), empty
  // column lists, a delimiter, a null state and no text dataset.
  const std::string nullTransformation = testing::legacyBytes(data::TransformationPtr());
  testing::Bytes nulls;
  nulls.u32(0x80000001u)
      .append(nullTransformation)
      .append(nullTransformation)
      .append(nullTransformation)
      .u64(0)
      .u64(0)
      .u8(',')
      .u32(0)
      .u8(1);
  EXPECT_EQ(testing::messageOf(
                [&] { testing::loadLegacy<std::shared_ptr<Featurizer>>(nulls.bytes()); }),
            "Invalid saved featurizer: a transformation or the state is missing.");
}

TEST(FeaturizerTest, OldFormWithAnUnknownFillTypeIsRefused) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  std::string bytes = testing::legacyBytes(featurizer);
  // The label column entry: its name, no values column, fill type 0.
  const std::string entry = testing::Bytes().str(LABELS).u8(1).u32(0).bytes();
  const size_t at = bytes.find(entry);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, entry.size(), testing::Bytes().str(LABELS).u8(1).u32(7).bytes());
  EXPECT_EQ(testing::messageOf([&] { testing::loadLegacy<std::shared_ptr<Featurizer>>(bytes); }),
            "Invalid saved output columns: unknown value fill type 7.");
}

TEST(FeaturizerTest, NumericalOnlyRelationshipIsTemporal) {
  ColumnDataTypes types{{"user", std::make_shared<CategoricalDataType>()},
                        {"spend", std::make_shared<NumericalDataType>(std::make_pair(0.0, 9.0))},
                        {"when", std::make_shared<DateDataType>()},
                        {"y", categoricalTarget()}};
  EXPECT_TRUE(makeFeaturizer(types, {{"user", {TemporalConfig::numerical("spend", 2)}}})
                  ->hasTemporalTransformations());
  EXPECT_FALSE(makeFeaturizer(types, {})->hasTemporalTransformations());
}

TEST(FeaturizerTest, TrainingLoaderRecordsEveryRowInFileOrder) {
  testing::TempFile file(
      "user,item,when,y\n"
      "u1,i1,2024-01-01,1\n"
      "u1,i2,2024-01-02,2\n"
      "u2,i3,2024-01-02,3\n");
  auto featurizer = makeFeaturizer(historyTypes(), itemHistory());
  const Row empty = row(featurizer->featurizeInput(query())[0], 0);
  auto loader = featurizer->getDataLoader(dataset::FileDataSource::make(file.path()),
                                          /*batch_size=*/2, /*shuffle=*/false, /*verbose=*/false);
  data::LabeledDataset data = loader->all();
  ASSERT_EQ(data.first.size(), 2U);
  ASSERT_EQ(data.second.size(), 2U);
  EXPECT_EQ(row(data.second[0][0], 0), (Row{{1, 1.0F}}));
  EXPECT_EQ(row(data.second[1][0], 0), (Row{{3, 1.0F}}));
  EXPECT_NE(row(featurizer->featurizeInput(query())[0], 0), empty);
}

}  // namespace
}  // namespace velmora::automl
