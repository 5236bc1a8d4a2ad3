/*
 * Checks how temporal tracking relationships become feature blocks. Each test builds column types
 * from shopColumns, one or more TemporalConfig lists keyed by a column, and a TemporalContext. It
 * then calls temporalBlocks or its helpers and inspects the returned blocks along with the
 * histories and trackers the context keeps. Passing one context to several calls shows which state
 * those calls share. The last test lists the inputs that are refused and the message each one
 * raises.
 */
#include "automl/featurization/temporal_blocks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using automl::ColumnDataTypes;
using automl::TemporalConfig;
using automl::TemporalRelationships;

// Five columns. "date" is the only date column, which tracking needs. "amount" is numerical, while
// "user", "item" and "y" are categorical, so they can serve as keys or as tracked columns.
ColumnDataTypes shopColumns() {
  return {{"user", std::make_shared<automl::CategoricalDataType>()},
          {"item", std::make_shared<automl::CategoricalDataType>(std::nullopt, "str", ';')},
          {"amount", std::make_shared<automl::NumericalDataType>(std::make_pair(0.0, 100.0))},
          {"date", std::make_shared<automl::DateDataType>()},
          {"y", std::make_shared<automl::CategoricalDataType>()}};
}

// A failed downcast is recorded as a non-fatal test failure, and the null pointer is still
// returned.
std::shared_ptr<UserItemHistoryBlock> itemBlock(const BlockPtr& block) {
  auto item = std::dynamic_pointer_cast<UserItemHistoryBlock>(block);
  EXPECT_NE(item, nullptr);
  return item;
}

TEST(TemporalBlocksTest, TrainingAndPredictionBlocksShareTheHistoriesById) {
  const auto columns = shopColumns();
  const TemporalRelationships relationships{
      {"user", {TemporalConfig::categorical("item", 5), TemporalConfig::numerical("amount", 4)}}};
  TemporalContext context;
  automl::TabularOptions options;

  // The same context is passed to both calls, so the prediction blocks reuse the history and
  // tracker that the training call created rather than adding new ones.
  auto training = temporalBlocks(columns, relationships, {}, context, true, options);
  auto prediction = temporalBlocks(columns, relationships, {}, context, false, options);
  ASSERT_EQ(training.size(), 2U);
  ASSERT_EQ(prediction.size(), 2U);
  // One entry in each map after two calls shows the reuse. The ids come from the config's position
  // in the list, so the numerical config (second) is id 1 even though count_trackers holds only
  // one entry.
  EXPECT_EQ(context.item_histories.size(), 1U);
  EXPECT_EQ(context.count_trackers.size(), 1U);

  // Both block lists point at the same shared objects; only shouldUpdateHistory, set by the
  // boolean argument, tells them apart.
  for (const auto& blocks : {training, prediction}) {
    auto items = itemBlock(blocks[0]);
    EXPECT_EQ(items->itemHistory(), context.item_histories.at(0));
    EXPECT_EQ(items->trackLastN(), 5U);
    EXPECT_EQ(items->timeLag(), 0);
    EXPECT_EQ(items->featureDim(), 4294967295U);
    auto counts = std::dynamic_pointer_cast<UserCountHistoryBlock>(blocks[1]);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->tracker(), context.count_trackers.at(1));
    EXPECT_EQ(counts->featureDim(), 4U);
  }
  EXPECT_TRUE(itemBlock(training[0])->shouldUpdateHistory());
  EXPECT_FALSE(itemBlock(prediction[0])->shouldUpdateHistory());
  // With default options the tracker counts daily, and its history length is the 4 passed to
  // TemporalConfig::numerical.
  EXPECT_EQ(context.count_trackers.at(1)->granularity(), TrackingPeriod::Daily);
  EXPECT_EQ(context.count_trackers.at(1)->historyLength(), 4U);
}

TEST(TemporalBlocksTest, KeysAreVisitedInNameOrderAndEveryConfigHasItsId) {
  auto columns = shopColumns();
  columns["b"] = std::make_shared<automl::CategoricalDataType>();
  columns["a"] = std::make_shared<automl::CategoricalDataType>();
  const TemporalRelationships relationships{
      {"b", {TemporalConfig::categorical("item", 7)}},
      {"a", {TemporalConfig::categorical("item", 3), TemporalConfig::categorical("y", 2)}}};
  TemporalContext context;
  // Keys are taken as "a" then "b", whatever order the relationships list them in. So a's two
  // configs get ids 0 and 1 and b's single config gets id 2, giving trackLastN values 3, 2 and 7
  // in block order.
  auto blocks = temporalBlocks(columns, relationships, {}, context, true, {});
  ASSERT_EQ(blocks.size(), 3U);
  const std::vector<uint32_t> track{3, 2, 7};
  for (uint32_t id = 0; id < 3; id++) {
    EXPECT_EQ(itemBlock(blocks[id])->trackLastN(), track[id]);
    EXPECT_EQ(itemBlock(blocks[id])->itemHistory(), context.item_histories.at(id));
  }
}

TEST(TemporalBlocksTest, MetadataAddsASecondBlockOverTheSameHistory) {
  const auto columns = shopColumns();
  auto vectors = std::make_shared<PreprocessedVectors>();
  vectors->dim = 3;
  const MetadataVectorsMap metadata{{"item", vectors}};
  const TemporalRelationships with_flag{
      {"user", {TemporalConfig::categorical("item", 5, false, /*use_metadata=*/true)}}};
  const TemporalRelationships without_flag{{"user", {TemporalConfig::categorical("item", 5)}}};

  TemporalContext context;
  // The second block is added only when use_metadata is set and the metadata map has an entry for
  // the tracked column. It reads the same history as the first block but also carries the vectors.
  auto blocks = temporalBlocks(columns, with_flag, metadata, context, true, {});
  ASSERT_EQ(blocks.size(), 2U);
  EXPECT_EQ(itemBlock(blocks[0])->itemMetadata(), nullptr);
  EXPECT_EQ(itemBlock(blocks[1])->itemMetadata(), vectors);
  EXPECT_EQ(itemBlock(blocks[0])->itemHistory(), itemBlock(blocks[1])->itemHistory());

  TemporalContext other;
  // The flag without metadata, or metadata without the flag, each yields only the plain block.
  EXPECT_EQ(temporalBlocks(columns, with_flag, {}, other, true, {}).size(), 1U);
  EXPECT_EQ(temporalBlocks(columns, without_flag, metadata, other, true, {}).size(), 1U);
}

TEST(TemporalBlocksTest, TimeLagIsGranularityTimesLookahead) {
  automl::TabularOptions options;
  options.time_granularity = "w";
  options.lookahead = 2;
  TemporalContext context;
  auto blocks = temporalBlocks(shopColumns(), {{"user", {TemporalConfig::categorical("item", 1)}}},
                               {}, context, true, options);
  // Weekly granularity is 604800 seconds; times a lookahead of 2 that gives 1209600.
  EXPECT_EQ(itemBlock(blocks.at(0))->timeLag(), 1209600);
}

TEST(TemporalBlocksTest, TrackedColumnsLeaveThePlainInputsKeysStay) {
  const TemporalRelationships relationships{
      {"user", {TemporalConfig::categorical("item", 5), TemporalConfig::numerical("amount", 4)}}};
  // Tracked columns ("item", "amount") are dropped, while the key "user" and the untracked columns
  // stay. With no relationships, all five columns stay.
  EXPECT_EQ(nonTemporalColumns(shopColumns(), relationships),
            (std::unordered_set<std::string>{"user", "date", "y"}));
  EXPECT_EQ(nonTemporalColumns(shopColumns(), {}).size(), 5U);
}

TEST(TemporalBlocksTest, ExistingQuantityTrackerIsReturnedUnchanged) {
  TemporalContext context;
  auto first = getOrCreateQuantityTracker(context, 4, 1, 6, automl::TimeGranularity::Weekly);
  // Id 4 already exists, so the new history length and granularity are ignored: the tracker keeps
  // 6 and the weekly 604800-second period from the first call.
  auto again = getOrCreateQuantityTracker(context, 4, 9, 2, automl::TimeGranularity::Daily);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->historyLength(), 6U);
  EXPECT_EQ(again->periodSeconds(), 604800U);
  EXPECT_EQ(getOrCreateTracker(context, 4), getOrCreateTracker(context, 4));
}

TEST(TemporalBlocksTest, RefusedRelationships) {
  auto two_dates = shopColumns();
  two_dates["when"] = std::make_shared<automl::DateDataType>();
  auto no_date = shopColumns();
  no_date.erase("date");
  automl::TabularOptions bad_granularity;
  bad_granularity.time_granularity = "fortnightly";

  struct Case {
    ColumnDataTypes columns;
    TemporalRelationships relationships;
    automl::TabularOptions options;
    std::string message;
  };
  // Each case breaks exactly one rule: a second date column, no date column, a config kind that
  // does not match its column's type, an unknown tracked column, or an unknown key.
  const std::vector<Case> cases{
      {two_dates, {{"user", {TemporalConfig::categorical("item", 1)}}}, {},
       "There can only be one timestamp column."},
      {no_date, {{"user", {TemporalConfig::categorical("item", 1)}}}, {},
       "There has to be a timestamp column in order to use temporal tracking relationships."},
      {shopColumns(), {{"user", {TemporalConfig::numerical("item", 1)}}}, {},
       "temporal.numerical can only be used with numerical columns."},
      {shopColumns(), {{"user", {TemporalConfig::categorical("amount", 1)}}}, {},
       "temporal.categorical can only be used with categorical columns."},
      {shopColumns(), {{"user", {TemporalConfig::categorical("colour", 1)}}}, {},
       "The tracked column 'colour' is not found in data_types."},
      {shopColumns(), {{"shop", {TemporalConfig::categorical("item", 1)}}}, {},
       "The tracking key 'shop' is not found in data_types."},
  };
  for (const auto& c : cases) {
    TemporalContext context;
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { temporalBlocks(c.columns, c.relationships, {}, context, true, c.options); },
        c.message);
  }
  TemporalContext context;
  // An unrecognised granularity string is refused with invalid_argument, but its message is not
  // checked.
  EXPECT_THROW(temporalBlocks(shopColumns(), {{"user", {TemporalConfig::categorical("item", 1)}}},
                              {}, context, true, bad_granularity),
               std::invalid_argument);
  // A numerical config on a missing column has no message of its own.
  EXPECT_THROW(temporalBlocks(shopColumns(), {{"user", {TemporalConfig::numerical("cost", 1)}}},
                              {}, context, true, {}),
               std::out_of_range);
}

}  // namespace
}  // namespace velmora::dataset
