/*
 * Checks Featurizer, which turns rows given as column-to-string maps into input and label tensors
 * for one model. Its behavior follows the column types. A lone text column with a categorical
 * target enables the text dataset and the cold start paths. Temporal relationships add trackers
 * whose history is written by tracker updates, training batches and training loaders, but is only
 * read by prediction. Most tests compare tensors row by row as sorted (id, value) pairs, and use
 * the prediction path on hand-built text as the expected output of loaders and augmentations. The
 * rest cover archive and legacy loading, damaged saves and the seeding of sampled cold start
 * transforms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "automl/featurization/featurizer.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/cold_start.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "module/seeding.hpp"
#include "support/expansion_model.hpp"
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
    // Dense vectors have no active_neurons, so position j serves as the id. Sorting afterwards
    // makes rows comparable regardless of the order of sparse entries.
    entries.emplace_back(vector.active_neurons ? vector.active_neurons[j] : j,
                         vector.activations[j]);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

data::TransformationPtr labelTransform() {
  // Reads 'y' as a uint32_t id into the LABELS column, with the same 10 that categoricalTarget
  // passes as its first argument.
  return std::make_shared<data::CastToValue<uint32_t>>("y", LABELS, 10);
}

std::shared_ptr<Featurizer> makeFeaturizer(ColumnDataTypes types,
                                           const TemporalRelationships& relationships) {
  // Every featurizer here hashes into the same 100000 ids, so rows from two featurizers or two
  // paths can be compared directly.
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
  // A text input, a categorical target and nothing else gives a text dataset; the date input and
  // the extra text input below both lose it.
  auto textModel = makeFeaturizer(textTypes(categoricalTarget(';')), {});
  ASSERT_TRUE(textModel->textDataset().has_value());
  EXPECT_EQ(textModel->textDataset()->textColumn(), "doc");
  EXPECT_EQ(textModel->textDataset()->labelColumn(), "y");
  // The target's delimiter is carried into the text dataset as its label delimiter.
  EXPECT_EQ(textModel->textDataset()->labelDelimiter(), ';');
  ASSERT_EQ(textModel->keshInputColumns().size(), 1U);
  EXPECT_EQ(textModel->keshInputColumns()[0].indices(), FEATURIZED_INPUT_INDICES);

  auto numericalTarget = makeFeaturizer(
      textTypes(std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))), {});
  EXPECT_FALSE(numericalTarget->textDataset().has_value());
  expectThrowWithMessage<std::invalid_argument>(
      [&] { numericalTarget->coldStartTransform({"title"}, {"body"}, std::nullopt, true); },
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
  // With fast approximation set, the transform writes weak then strong into 'doc' with no
  // separator: weak 'ab' and strong 'cd' give 'abcd'.
  auto concat = featurizer->coldStartTransform({"strong"}, {"weak"}, std::nullopt, true);
  data::ColumnMap columns = data::ColumnMap::fromMapInput({{"strong", "cd"}, {"weak", "ab"}});
  columns = concat->applyStateless(std::move(columns));
  EXPECT_EQ(columns.getValueColumn<std::string>("doc")->value(0), "abcd");
}

TEST(FeaturizerTest, ConstructionFailuresOfTheTypes) {
  // A types map without the target 'y' fails at construction.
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

  // Two predictions in a row give the same features, so featurizeInput reads the history without
  // recording the query.
  const Row empty = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), empty);  // nothing recorded

  // updateTemporalTrackers records this row under u1, which changes the next prediction's
  // features.
  featurizer->updateTemporalTrackers(
      {{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-01"}, {"y", "1"}});
  const Row afterOne = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_NE(afterOne, empty);

  // Training batches record history as well and return labels; a 'y' of "3" becomes id 3 with
  // value 1.0.
  auto [inputs, labels] = featurizer->featurizeTrainingBatch(
      {{{"user", "u1"}, {"item", "i2"}, {"when", "2024-01-02"}, {"y", "3"}}});
  EXPECT_EQ(row(labels[0], 0), (Row{{3, 1.0F}}));
  const Row afterTwo = row(featurizer->featurizeInput(query())[0], 0);
  EXPECT_NE(afterTwo, afterOne);
  // Another user's prediction is untouched by u1's history.
  dataset::MapInput other = query();
  other["user"] = "u2";
  auto fresh = makeFeaturizer(historyTypes(), itemHistory());
  // u2's prediction on the used featurizer equals a fresh one's, so history is kept per user
  // value.
  EXPECT_EQ(row(featurizer->featurizeInput(other)[0], 0), row(fresh->featurizeInput(other)[0], 0));

  // Reset forgets the history only.
  featurizer->resetTemporalTrackers();
  // After the reset the features equal the very first prediction again.
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), empty);
}

TEST(FeaturizerTest, HistorySurvivesTheArchiveAndTheOldForm) {
  auto featurizer = makeFeaturizer(historyTypes(), itemHistory());
  // The batch update records both rows, so the expected row reflects two events.
  featurizer->updateTemporalTrackersBatch(
      {{{"user", "u1"}, {"item", "i1"}, {"when", "2024-01-01"}, {"y", "1"}},
       {{"user", "u1"}, {"item", "i2"}, {"when", "2024-01-02"}, {"y", "2"}}});
  const Row expected = row(featurizer->featurizeInput(query())[0], 0);

  // Both the archive and the legacy byte form must restore the recorded history along with the
  // columns, delimiter and flags.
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
    // The loaded copy's update changes its own prediction.
    EXPECT_NE(row(loaded->featurizeInput(query())[0], 0), expected);
  }
  // The original's prediction is unchanged, so loaded copies do not share tracker state with it.
  EXPECT_EQ(row(featurizer->featurizeInput(query())[0], 0), expected);
}

TEST(FeaturizerTest, TextDatasetSurvivesTheArchiveAndTheOldForm) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget('|')), {});
  auto fromArchive = Featurizer::fromArchive(*testing::roundTrip(featurizer->toArchive()));
  auto fromOldForm = testing::loadLegacy<std::shared_ptr<Featurizer>>(
      testing::legacyBytes(featurizer));
  // The expected row comes from the original; each loaded copy must featurize the same text
  // identically.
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
  // Each prefix (empty, 4 bytes, half, all but the last byte) must throw rather than load a
  // partial featurizer.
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
  // A complete record whose parts are null is refused with this exact message instead of a stream
  // error.
  EXPECT_EQ(testing::messageOf(
                [&] { testing::loadLegacy<std::shared_ptr<Featurizer>>(nulls.bytes()); }),
            "Invalid saved featurizer: a transformation or the state is missing.");
}

TEST(FeaturizerTest, OldFormWithAnUnknownFillTypeIsRefused) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  std::string bytes = testing::legacyBytes(featurizer);
  // The label column entry: its name, no values column, fill type 0.
  const std::string entry = testing::Bytes().str(LABELS).u8(1).u32(0).bytes();
  // The entry is found by its byte pattern; the ASSERT stops the test when the pattern is not
  // present in the saved bytes.
  const size_t at = bytes.find(entry);
  ASSERT_NE(at, std::string::npos);
  // Only the fill type changes, to 7, and the loader reports that value in its message.
  bytes.replace(at, entry.size(), testing::Bytes().str(LABELS).u8(1).u32(7).bytes());
  EXPECT_EQ(testing::messageOf([&] { testing::loadLegacy<std::shared_ptr<Featurizer>>(bytes); }),
            "Invalid saved output columns: unknown value fill type 7.");
}

TEST(FeaturizerTest, NumericalOnlyRelationshipIsTemporal) {
  ColumnDataTypes types{{"user", std::make_shared<CategoricalDataType>()},
                        {"spend", std::make_shared<NumericalDataType>(std::make_pair(0.0, 9.0))},
                        {"when", std::make_shared<DateDataType>()},
                        {"y", categoricalTarget()}};
  // A relationship holding only a numerical track still counts as temporal; with no relationships
  // there is none.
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
  // Batch size 2 over three rows gives batches of 2 and 1, in file order because shuffle is off.
  auto loader = featurizer->getDataLoader(dataset::FileDataSource::make(file.path()),
                                          /*batch_size=*/2, /*shuffle=*/false, /*verbose=*/false);
  data::LabeledDataset data = loader->all();
  ASSERT_EQ(data.first.size(), 2U);
  ASSERT_EQ(data.second.size(), 2U);
  // Each check reads the first row of a batch: labels 1 and 3, from the first and third data rows.
  EXPECT_EQ(row(data.second[0][0], 0), (Row{{1, 1.0F}}));
  EXPECT_EQ(row(data.second[1][0], 0), (Row{{3, 1.0F}}));
  // Loading alone recorded u1's rows, so the query now sees history.
  EXPECT_NE(row(featurizer->featurizeInput(query())[0], 0), empty);
}

// Rows of every input tensor of a loader's batches, in order.
std::vector<Row> loadedInputRows(const data::LabeledDataset& data) {
  std::vector<Row> rows;
  for (const auto& batch : data.first) {
    // Only the first input tensor of each batch is read. Rows are flattened across batches, so
    // batch size does not affect the comparison.
    for (size_t i = 0; i < batch[0]->batchSize(); i++) {
      rows.push_back(row(batch[0], i));
    }
  }
  return rows;
}

std::vector<Row> predictionRows(const Featurizer& featurizer,
                                const std::vector<std::string>& texts) {
  dataset::MapInputBatch samples;
  for (const auto& text : texts) {
    samples.push_back({{"doc", text}});
  }
  // All texts go through one featurizeInputBatch call, so row i of the result belongs to text i.
  const auto tensors = featurizer.featurizeInputBatch(samples);
  std::vector<Row> rows;
  for (size_t i = 0; i < texts.size(); i++) {
    rows.push_back(row(tensors[0], i));
  }
  return rows;
}

std::vector<uint32_t> loadedLabels(const data::LabeledDataset& data) {
  std::vector<uint32_t> labels;
  for (const auto& batch : data.second) {
    for (size_t i = 0; i < batch[0]->batchSize(); i++) {
      // Takes the smallest id of each label row, which is its only id when each row carries a
      // single label.
      labels.push_back(row(batch[0], i).at(0).first);
    }
  }
  return labels;
}

// An expansion model over ids 0 to 9 (id o scores 10 per occurrence plus
// o / 10) saved beside its vocabulary; two tokens, unfiltered.
struct SpladeFiles {
  // The vocabulary has ten lines, one for each id of the expansion model built with 10.
  SpladeFiles() : vocab("[UNK]\n[MASK]\napple\nbanana\ncherry\n##ing\n42\nan\n.\ndate\n") {
    testing::expansionModel(10)->save(model.path(), false);
  }
  data::SpladeConfig config(std::optional<uint32_t> strong_sample_override = 7) const {
    // The override is passed last and defaults to 7; the other arguments are the same for every
    // test.
    return data::SpladeConfig(model.path(), vocab.path(), 2, std::nullopt, false, 4096, true,
                              strong_sample_override);
  }
  testing::TempFile model;
  testing::TempFile vocab;
};

TEST(FeaturizerTest, SpladeLoaderAppendsTheExpansionToTheText) {
  SpladeFiles files;
  testing::TempFile csv("doc,y\nbanana,1\napple,2\n");
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  auto loader = featurizer->getDataLoader(dataset::FileDataSource::make(csv.path()), 4,
                                          /*shuffle=*/false, /*verbose=*/false, files.config());
  const data::LabeledDataset data = loader->all();
  // The two best entries, weakest first: the highest bias, then the word.
  EXPECT_EQ(loadedInputRows(data),
            predictionRows(*featurizer, {"banana date banana", "apple date apple"}));
  // The expansion changes only the text; the labels stay 1 and 2 in file order.
  EXPECT_EQ(loadedLabels(data), (std::vector<uint32_t>{1, 2}));

  auto numericalTarget = makeFeaturizer(
      textTypes(std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))), {});
  // This loader throws runtime_error for a numerical target, unlike the invalid_argument of the
  // cold start paths.
  expectThrowWithMessage<std::runtime_error>(
      [&] {
        numericalTarget->getDataLoader(dataset::FileDataSource::make(csv.path()), 4, false, false,
                                       files.config());
      },
      "This method is only supported for models with a text input and a categorical output.");
  // Without settings the text is left as it is.
  const data::LabeledDataset plain =
      featurizer->getDataLoader(dataset::FileDataSource::make(csv.path()), 4, false, false)->all();
  EXPECT_EQ(loadedInputRows(plain), predictionRows(*featurizer, {"banana", "apple"}));
}

TEST(FeaturizerTest, SampledColdStartPathsDrawTheirSeeds) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  // Each sampled transform draws one seed from the global generator, so an mt19937 seeded the same
  // way yields the expected seeds in order.
  seeding::setGlobalSeed(11);
  std::mt19937 expected(11);

  auto phrases = std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(
      featurizer->coldStartTransform({"title"}, {"body"}, std::nullopt, false));
  ASSERT_NE(phrases, nullptr);
  EXPECT_EQ(phrases->seed(), expected());
  EXPECT_EQ(phrases->strongColumns(), (std::vector<std::string>{"title"}));
  EXPECT_EQ(phrases->weakColumns(), (std::vector<std::string>{"body"}));
  const data::ColdStartTextAugmentationConfig& config = phrases->config();
  // These are the defaults the phrase augmentation gets when no settings are given.
  EXPECT_EQ(config.weak_min_len, 10U);
  EXPECT_EQ(config.weak_max_len, 50U);
  EXPECT_EQ(config.weak_chunk_len, 25U);
  EXPECT_FALSE(config.weak_sample_num_words.has_value());
  EXPECT_EQ(config.weak_sample_reps, 1U);
  EXPECT_FALSE(config.strong_max_len.has_value());
  EXPECT_EQ(config.strong_sample_num_words, 3U);
  EXPECT_FALSE(config.strong_to_weak_ratio.has_value());

  data::VariableLengthConfig settings;
  settings.strong_sample_num_words = 9;
  auto variable = std::dynamic_pointer_cast<data::VariableLengthColdStart>(
      featurizer->coldStartTransform({"title"}, {"body"}, settings, false));
  ASSERT_NE(variable, nullptr);
  // The variable-length transform took the second draw, so a transform built from settings also
  // consumes exactly one seed.
  EXPECT_EQ(variable->seed(), expected());
  EXPECT_EQ(variable->config().strong_sample_num_words, 9U);

  // Fast approximation wins over the settings.
  EXPECT_NE(std::dynamic_pointer_cast<data::StringConcat>(
                featurizer->coldStartTransform({"title"}, {"body"}, settings, true)),
            nullptr);
}

TEST(FeaturizerTest, ColdStartPredictionUsesTheWholeTextThenThePhrases) {
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  const dataset::MapInput sample{
      {"title", "red shoes"},
      {"body", "light running shoes with a soft sole, made for long distances on roads and "
               "tracks; the upper is a breathable knit and the laces stay tied all day"}};
  // The whole document first: the weak then the strong text, as the fast
  // approximation joins them.
  std::vector<std::string> augmented{sample.at("body") + sample.at("title")};
  // Setting the seed to 3 before each build makes the sampled phrases here identical to those
  // inside featurizeInputColdStart.
  seeding::setGlobalSeed(3);
  data::ColumnMap texts = featurizer->coldStartTransform({"title"}, {"body"}, std::nullopt, false)
                              ->applyStateless(data::ColumnMap::fromMapInput(sample));
  // The long body yields several phrases, so the comparison covers more than the whole-document
  // row.
  ASSERT_GT(texts.numRows(), 1U);
  for (size_t i = 0; i < texts.numRows(); i++) {
    augmented.push_back(texts.getValueColumn<std::string>("doc")->value(i));
  }

  seeding::setGlobalSeed(3);
  const auto tensors = featurizer->featurizeInputColdStart(sample, {"title"}, {"body"});
  // The batch holds one row for the whole document plus one per sampled phrase, in that order.
  ASSERT_EQ(tensors[0]->batchSize(), augmented.size());
  const std::vector<Row> expected = predictionRows(*featurizer, augmented);
  for (size_t i = 0; i < augmented.size(); i++) {
    EXPECT_EQ(row(tensors[0], i), expected[i]) << augmented[i];
  }
}

TEST(FeaturizerTest, ColdStartLoaders) {
  SpladeFiles files;
  testing::TempFile csv("title,body,y\napple,banana,1\ncherry,date,2\n");
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  auto load = [&](const std::optional<data::SpladeConfig>& splade, bool fast) {
    return featurizer
        ->getColdStartDataLoader(dataset::FileDataSource::make(csv.path()), {"title"}, {"body"},
                                 std::nullopt, splade, fast, 8, /*shuffle=*/false, false)
        ->all();
  };

  const data::LabeledDataset fast = load(std::nullopt, true);
  // The fast path joins weak then strong per row: 'banana' + 'apple' and 'date' + 'cherry'.
  EXPECT_EQ(loadedInputRows(fast), predictionRows(*featurizer, {"bananaapple", "datecherry"}));
  EXPECT_EQ(loadedLabels(fast), (std::vector<uint32_t>{1, 2}));

  // The expansion of the strong and weak texts joins the strong columns last.
  const data::LabeledDataset expanded = load(files.config(), true);
  EXPECT_EQ(loadedInputRows(expanded),
            predictionRows(*featurizer, {"bananaappleapple banana", "datecherrycherry date"}));

  // The sampled augmentation keeps each text with its own row's label.
  const std::vector<uint32_t> labels = loadedLabels(load(std::nullopt, false));
  ASSERT_GE(labels.size(), 2U);
  EXPECT_EQ(labels.front(), 1U);
  EXPECT_EQ(labels.back(), 2U);
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));

  auto numericalTarget = makeFeaturizer(
      textTypes(std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))), {});
  // With or without expansion settings, a numerical target refuses cold start loading with
  // invalid_argument.
  for (const auto& splade : {std::optional<data::SpladeConfig>(), std::optional(files.config())}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] {
          numericalTarget->getColdStartDataLoader(dataset::FileDataSource::make(csv.path()),
                                                  {"title"}, {"body"}, std::nullopt, splade,
                                                  false, 8, false, false);
        },
        "Cold start is not supported for this model.");
  }
}

TEST(FeaturizerTest, SpladeColdStartOverridesTheStrongSampleCount) {
  SpladeFiles files;
  auto featurizer = makeFeaturizer(textTypes(categoricalTarget()), {});
  data::VariableLengthConfig settings;  // 3 strong words by default

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function, and this
  // lambda returns a value.
  auto lastStep = [](const data::TransformationPtr& augmentation) {
    auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(augmentation);
    EXPECT_NE(pipeline, nullptr);
    // With expansion settings the augmentation is a three-step pipeline whose last step is the
    // variable-length cold start.
    EXPECT_EQ(pipeline->transformations().size(), 3U);
    return std::dynamic_pointer_cast<data::VariableLengthColdStart>(
        pipeline->transformations().back());
  };
  auto overridden = lastStep(featurizer->coldStartAugmentation(
      {"title"}, {"body"}, settings, files.config(5), false));
  ASSERT_NE(overridden, nullptr);
  // The override of 5 replaces the 3 from the settings, and the expansion tokens become an extra
  // strong column.
  EXPECT_EQ(overridden->config().strong_sample_num_words, 5U);
  EXPECT_EQ(overridden->strongColumns(), (std::vector<std::string>{"title", SPLADE_TOKENS}));
  EXPECT_EQ(overridden->weakColumns(), (std::vector<std::string>{"body"}));
  EXPECT_EQ(settings.strong_sample_num_words, 3U);  // the caller's settings stay

  auto kept = lastStep(featurizer->coldStartAugmentation({"title"}, {"body"}, settings,
                                                         files.config(std::nullopt), false));
  ASSERT_NE(kept, nullptr);
  // Without an override, the 3 from the settings is kept.
  EXPECT_EQ(kept->config().strong_sample_num_words, 3U);

  // Without strong or weak columns there is nothing to expand.
  EXPECT_NE(std::dynamic_pointer_cast<data::ColdStartTextAugmentation>(
                featurizer->coldStartAugmentation({}, {}, std::nullopt, files.config(), false)),
            nullptr);
}

}  // namespace
}  // namespace velmora::automl
