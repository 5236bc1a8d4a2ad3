/*
 * Checks how inputTransformations, nonTemporalTransformations and temporalTransformations turn a
 * map of column types, a target name, temporal relationships and TabularOptions into a chain of
 * data transformations. Small factories build column types, and helpers flatten a result into its
 * steps, check each step's type and read its archive. A step's settings are read back from its
 * toArchive tree, so the key names used here must match what each transformation serializes. The
 * tests cover the text and date path ending in a FeatureHash, the single-text shortcut, tabular
 * entries, sequences, declaration errors, and temporal tracking rules, numbering and target
 * warnings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/featurization/input_transformations.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/date.hpp"
#include "data/transformations/feature_hash.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/string_hash.hpp"
#include "data/transformations/tabular.hpp"
#include "data/transformations/temporal.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "hashing/murmur_hash.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::expectThrowWithMessage;

// Each factory returns a new type object. categorical leaves its first argument empty, passes
// "str" and an optional delimiter.
DataTypePtr text() { return std::make_shared<TextDataType>(); }
DataTypePtr date() { return std::make_shared<DateDataType>(); }
DataTypePtr categorical(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<CategoricalDataType>(std::nullopt, "str", delimiter);
}
// Defaults to the range 0 to 1 with granularity "xs", which the tabular test expects to become 10
// bins of width 0.1.
DataTypePtr numerical(double min = 0, double max = 1, const std::string& granularity = "xs") {
  return std::make_shared<NumericalDataType>(std::make_pair(min, max), granularity);
}

// The pipeline's steps (a lone transformation counts as one step).
std::vector<data::TransformationPtr> steps(const data::TransformationPtr& transformation) {
  // A cast to Pipeline gives null for any other transformation, so a lone step falls through and
  // is wrapped as a one-element list.
  if (auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(transformation)) {
    return pipeline->transformations();
  }
  return {transformation};
}

// as<T> records a non-fatal failure on a type mismatch but still returns the null pointer, so a
// caller that dereferences the result needs its own ASSERT_NE first.
template <class T>
std::shared_ptr<T> as(const data::TransformationPtr& transformation) {
  auto cast = std::dynamic_pointer_cast<T>(transformation);
  EXPECT_NE(cast, nullptr);
  return cast;
}

// Reads the hashed column names from the FeatureHash archive under "input_columns", in the order
// stored there.
std::vector<std::string> hashedColumns(const data::TransformationPtr& featureHash) {
  return featureHash->toArchive()->getAs<std::vector<std::string>>("input_columns");
}

// The expected order is date "a" before text "b" even though "b" is listed first, which matches
// the sorted key order that the temporal test also relies on.
TEST(InputTransformationsTest, TextAndDateColumnsAreHashedTogether) {
  ColumnDataTypes types{{"b", text()}, {"a", date()}, {"y", categorical()}};
  TabularOptions options;
  InputTransformations result = inputTransformations(types, "y", {}, options, true);

  auto list = steps(result.transformation);
  ASSERT_EQ(list.size(), 3U);
  auto dateStep = as<data::Date>(list[0]);
  EXPECT_EQ(dateStep->toArchive()->getAs<std::string>("input_column"), "a");
  EXPECT_EQ(dateStep->toArchive()->getAs<std::string>("output_column"), "__a_date__");
  auto tokens = as<data::TextTokenizer>(list[1]);
  EXPECT_EQ(tokens->inputColumn(), "b");
  // When tokens feed a later FeatureHash, the tokenizer keeps the largest 32-bit unsigned
  // dimension, and the FeatureHash folds everything into hash_range, which is 100000 with default
  // options.
  EXPECT_EQ(tokens->dim(), 4294967295U);
  as<data::FeatureHash>(list[2]);
  // Derived columns wrap the source name in double underscores with a suffix for each kind, here
  // "_date" and "_tokenized".
  EXPECT_EQ(hashedColumns(list[2]), (std::vector<std::string>{"__a_date__", "__b_tokenized__"}));
  EXPECT_EQ(list[2]->toArchive()->getAs<uint64_t>("hash_range"), 100000U);

  // The whole result ends in one output column, read through the reserved featurized-input index
  // and value names.
  ASSERT_EQ(result.output_columns.size(), 1U);
  EXPECT_EQ(result.output_columns[0].indices(), FEATURIZED_INPUT_INDICES);
  EXPECT_EQ(result.output_columns[0].values(), FEATURIZED_INPUT_VALUES);
}

// With one text column there is no Pipeline and no FeatureHash: the tokenizer is the whole result,
// takes feature_hash_range 5000 as its dim and writes straight to FEATURIZED_INPUT_INDICES.
TEST(InputTransformationsTest, SingleTextColumnGoesStraightIntoTheModelInput) {
  ColumnDataTypes types{{"doc", std::make_shared<TextDataType>("char-3", "local", false)},
                        {"y", categorical()}};
  TabularOptions options;
  options.feature_hash_range = 5000;
  InputTransformations result = inputTransformations(types, "y", {}, options, true);
  auto tokens = as<data::TextTokenizer>(result.transformation);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->inputColumn(), "doc");
  EXPECT_EQ(tokens->dim(), 5000U);
  EXPECT_FALSE(tokens->lowercase());
  // The "char-3" setting is expected to select a character k-gram tokenizer, and the false
  // lowercase flag is passed through unchanged.
  EXPECT_NE(std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(tokens->tokenizer()), nullptr);
  auto archive = tokens->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("output_indices"), FEATURIZED_INPUT_INDICES);
}

// Expected steps: the delimited categorical "tags" is tokenized on ';', "price" and the plain
// categorical "brand" become Tabular entries, and a FeatureHash joins the tags output and the
// tabular output.
TEST(InputTransformationsTest, NumericalAndCategoricalColumnsBecomeTabularEntries) {
  ColumnDataTypes types{{"price", numerical(0, 1, "xs")},
                        {"brand", categorical()},
                        {"tags", categorical(';')},
                        {"y", categorical()}};
  TabularOptions options;
  options.contextual_columns = true;
  auto list = steps(inputTransformations(types, "y", {}, options, true).transformation);
  ASSERT_EQ(list.size(), 3U);

  auto tags = as<data::TextTokenizer>(list[0]);
  EXPECT_EQ(tags->inputColumn(), "tags");
  auto split = std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(tags->tokenizer());
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->delimiter(), ';');
  EXPECT_FALSE(tags->lowercase());

  as<data::Tabular>(list[1]);
  auto tabular = list[1]->toArchive();
  // contextual_columns in the options shows up as cross_column_pairgrams in the Tabular archive.
  EXPECT_TRUE(tabular->getAs<bool>("cross_column_pairgrams"));
  EXPECT_EQ(tabular->getAs<std::string>("output_column"), TABULAR_COLUMNS);
  const auto& numericalEntry = *tabular->get("numerical_columns")->list().at(0);
  EXPECT_EQ(numericalEntry.getAs<std::string>("name"), "price");
  // Range 0 to 1 split into 10 bins gives a bin width of 1 / 10 = 0.1.
  EXPECT_EQ(numericalEntry.getAs<float>("binsize"), 0.1F);
  EXPECT_EQ(numericalEntry.getAs<uint64_t>("num_bins"), 10U);
  // The salt is murmurHash3 over the 5 bytes of "price" with seed 341, so it depends on the column
  // name alone.
  EXPECT_EQ(numericalEntry.getAs<uint64_t>("salt"), hashing::murmurHash3("price", 5, 341));
  const auto& categoricalEntry = *tabular->get("categorical_columns")->list().at(0);
  EXPECT_EQ(categoricalEntry.getAs<std::string>("name"), "brand");

  EXPECT_EQ(hashedColumns(list[2]),
            (std::vector<std::string>{"__tags_categorical__", TABULAR_COLUMNS}));
}

// Only the sequence column adds steps: a StringHash that writes back into "seq", split on '|' with
// seed 42, then a HashPositionTransform. The neighbors and node-ID columns add nothing.
TEST(InputTransformationsTest, SequencesAndIgnoredKinds) {
  ColumnDataTypes types{{"seq", std::make_shared<SequenceDataType>(std::nullopt, '|')},
                        {"nbrs", std::make_shared<NeighborsDataType>()},
                        {"node", std::make_shared<NodeIDDataType>()},
                        {"y", categorical()}};
  // nonTemporalTransformations returns the bare list of steps plus the names that would be hashed,
  // with no final FeatureHash.
  TransformationSeries series = nonTemporalTransformations(types, "y", TabularOptions());
  ASSERT_EQ(series.transformations.size(), 2U);
  auto hash = as<data::StringHash>(series.transformations[0])->toArchive();
  EXPECT_EQ(hash->getAs<std::string>("output_column"), "seq");
  EXPECT_EQ(hash->getAs<char>("delimiter"), '|');
  EXPECT_EQ(hash->getAs<uint64_t>("seed"), 42U);
  as<data::HashPositionTransform>(series.transformations[1]);
  EXPECT_EQ(series.output_columns, std::vector<std::string>{"__seq_sequence__"});
}

TEST(InputTransformationsTest, DeclarationErrors) {
  TabularOptions options;
  // A missing target is reported before any column is looked at, by both entry points.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { inputTransformations({{"a", text()}}, "y", {}, options, true); },
      "Target column was not specified in data_types.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { nonTemporalTransformations({{"a", text()}}, "y", options); },
      "Target column was not specified in data_types.");
  // The target is checked like any other column.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { inputTransformations({{"a", text()}, {"__y__", categorical()}}, "__y__", {}, options,
                                 true); },
      "Column name '__y__' is a reserved column name. Input columns cannot start and end with "
      "'__'");
  // An unknown granularity word fails only when bins are asked for.
  ColumnDataTypes huge{{"n", numerical(0, 1, "huge")}, {"y", categorical()}};
  // "huge" is not a recognised granularity word, so building bins for "n" throws.
  EXPECT_THROW(inputTransformations(huge, "y", {}, options, true), std::invalid_argument);
}

// Gives exactly one date column, "when", plus categorical key, tracked and target columns and a
// numerical "price". Each case below copies it and changes one thing.
ColumnDataTypes temporalTypes() {
  return {{"user", categorical()},   {"shop", categorical()}, {"item", categorical()},
          {"price", numerical()},    {"when", date()},        {"y", categorical()}};
}

TEST(TemporalTransformationsTest, RulesAndTheirMessages) {
  TabularOptions options;
  struct Case {
    std::string name;
    ColumnDataTypes types;
    TemporalRelationships relationships;
    std::string message;
  };
  ColumnDataTypes twoDates = temporalTypes();
  twoDates["when2"] = date();
  ColumnDataTypes noDate = temporalTypes();
  noDate.erase("when");
  // Each case breaks a single rule, and the rest stays valid, so the expected message identifies
  // which check fired. For example, "two timestamps" keeps a valid key "user".
  const std::vector<Case> cases = {
      {"key is target", temporalTypes(), {{"y", {TemporalConfig::categorical("item", 1)}}},
       "Tracking key column cannot be the label column."},
      {"numerical key", temporalTypes(), {{"price", {TemporalConfig::categorical("item", 1)}}},
       "Tracking key column must be categorical."},
      {"unknown key", temporalTypes(), {{"who", {TemporalConfig::categorical("item", 1)}}},
       "Tracking key column 'who' is not specified in data_types."},
      {"two timestamps", twoDates, {{"user", {TemporalConfig::categorical("item", 1)}}},
       "There can only be one timestamp column."},
      {"no timestamp", noDate, {{"user", {TemporalConfig::categorical("item", 1)}}},
       "There has to be a timestamp column in order to use temporal tracking relationships."},
      {"unknown tracked", temporalTypes(), {{"user", {TemporalConfig::categorical("nope", 1)}}},
       "Tracked column 'nope' is not specified in data_types."},
      {"categorical of number", temporalTypes(),
       {{"user", {TemporalConfig::categorical("price", 1)}}},
       "Expected the tracked column 'price' to be categorical."},
      {"numerical of category", temporalTypes(),
       {{"user", {TemporalConfig::numerical("item", 2)}}},
       "Expected the tracked column 'item' to be numerical."},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { inputTransformations(c.types, "y", c.relationships, options, true); }, c.message);
  }

  // A bad granularity word is only reached when relationships are present and pass the checks
  // above. The message lists the accepted words.
  options.time_granularity = "hourly";
  expectThrowWithMessage<std::invalid_argument>(
      [&] {
        inputTransformations(temporalTypes(), "y",
                             {{"user", {TemporalConfig::categorical("item", 1)}}}, options, true);
      },
      "hourly is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / 'w', "
      "'biweekly' / 'b', and 'monthly' / 'm',");
  // Without relationships the word is never read, and two dates are two inputs.
  ColumnDataTypes twoDateInputs{{"d1", date()}, {"d2", date()}, {"y", categorical()}};
  EXPECT_NO_THROW(inputTransformations(twoDateInputs, "y", {}, options, true));
}

TEST(TemporalTransformationsTest, ConfigsAreNumberedOverAllKeysInKeyOrder) {
  TabularOptions options;
  // "Weekly" with a capital letter is accepted, whereas "hourly" was refused above.
  options.time_granularity = "Weekly";
  options.lookahead = 2;
  // Worked numbering: keys sort as shop, user, giving shop/item 0, shop/y 1, user/item 2 and
  // user/price 3. The numerical config is still named "__categorical_temporal_3__".
  TemporalRelationships relationships{
      {"user", {TemporalConfig::categorical("item", 5), TemporalConfig::numerical("price", 3)}},
      {"shop", {TemporalConfig::categorical("item", 2), TemporalConfig::categorical("y", 1)}}};
  InputTransformations result =
      inputTransformations(temporalTypes(), "y", relationships, options, true);
  auto list = steps(result.transformation);

  // Tracked columns are used only through their history.
  const std::vector<std::string> expectedHashed = {
      "__tabular_columns__",          "__when_date__",
      "__categorical_temporal_0__", "__categorical_temporal_1__",
      "__categorical_temporal_2__", "__categorical_temporal_3__"};
  std::vector<std::string> hashed = hashedColumns(list.back());
  // Both lists are sorted, so only the set of hashed names is compared, not the order the
  // FeatureHash stores them in.
  std::sort(hashed.begin(), hashed.end());
  std::vector<std::string> sortedExpected = expectedHashed;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(hashed, sortedExpected);

  std::vector<std::string> temporalOutputs;
  std::vector<std::string> trackerKeys;
  for (const auto& step : list) {
    if (std::dynamic_pointer_cast<data::CategoricalTemporal>(step) ||
        std::dynamic_pointer_cast<data::NumericalTemporal>(step)) {
      auto archive = step->toArchive();
      temporalOutputs.push_back(archive->getAs<std::string>("output_column"));
      if (std::dynamic_pointer_cast<data::CategoricalTemporal>(step)) {
        // Only categorical trackers are collected here, so user's numerical config adds no third
        // "user".
        trackerKeys.push_back(archive->getAs<std::string>("user_column"));
      }
    }
  }
  EXPECT_EQ(temporalOutputs,
            (std::vector<std::string>{"__categorical_temporal_0__", "__categorical_temporal_1__",
                                      "__categorical_temporal_2__",
                                      "__categorical_temporal_3__"}));
  // "shop" sorts before "user".
  EXPECT_EQ(trackerKeys, (std::vector<std::string>{"shop", "shop", "user"}));
  // The timestamp cast comes first in the temporal part and is not hashed.
  bool sawTimestamp = false;
  for (const auto& step : list) {
    // The timestamp step casts to int64_t and writes the reserved TIMESTAMP column.
    if (std::dynamic_pointer_cast<data::CastToValue<int64_t>>(step)) {
      sawTimestamp = true;
      EXPECT_EQ(step->toArchive()->getAs<std::string>("output_column"), TIMESTAMP);
    }
  }
  EXPECT_TRUE(sawTimestamp);
}

TEST(TemporalTransformationsTest, TargetTrackingWarnsAndHashesOnlyWhenRecording) {
  // The third argument is true for the target "y", which the code ignores with a printed warning.
  TemporalRelationships relationships{
      {"user", {TemporalConfig::categorical("y", 3, /*column_known_during_inference=*/true)}}};
  TabularOptions options;
  ::testing::internal::CaptureStdout();
  auto recording = temporalTransformations(temporalTypes(), "y", relationships, options, true);
  auto reading = temporalTransformations(temporalTypes(), "y", relationships, options, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string warning =
      "Warning: Ignoring 'include_current_row' for temporal tracker on column 'y' since it is "
      "the target column.\n";
  EXPECT_EQ(out, warning + warning);
  // Timestamp cast, item hashing, history when recording; no hashing otherwise.
  EXPECT_EQ(recording.transformations.size(), 3U);
  // When not recording, the step that hashes the tracked target is dropped, leaving the timestamp
  // cast and the history step.
  EXPECT_EQ(reading.transformations.size(), 2U);
  // Index 1 is the history step, whose include_current_row stays false despite the request.
  EXPECT_FALSE(reading.transformations[1]->toArchive()->getAs<bool>("include_current_row"));
}

}  // namespace
}  // namespace velmora::automl
