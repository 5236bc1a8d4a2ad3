/*
 * Tests two blocks that read, and may update, per-user state shared across rows.
 * UserItemHistoryBlock keeps each user's item records and writes hashed features, or metadata
 * vectors, for the most recent ones. It can also append the row's items and prune old records, and
 * a time lag or the current row can change which records count. UserCountHistoryBlock sums values
 * per key and period in a tracker and writes a normalised window; dry runs must leave the tracker
 * untouched, and training batches rotate it. Each fixture builds fresh shared state, and the
 * parallel featurizer tests check that concurrent rows leave that state consistent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/blocks/user_count_history_block.hpp"
#include "dataset/blocks/user_item_history_block.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/text/token_encoding.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::csvRow;
using testing::encode;
using testing::Features;

// The item blocks and itemFeature share this range, so the expected indices match the block's own
// hashing.
constexpr uint32_t kHashRange = 1000003;
// Seconds in a day, used to express time lags.
constexpr int64_t kDay = 86400;

// --- Item history ------------------------------------------------------------

int64_t january(int day) { return rowDateSeconds("2024-01-0" + std::to_string(day)); }

// The index the block gives an item: its word hash modulo the range.
uint32_t itemFeature(const std::string& item) { return token_encoding::hashWord(item) % kHashRange; }

// The stored item names, in stored order, oldest first as the fixture pushes them.
std::vector<std::string> itemsOf(const ItemHistory& history) {
  std::vector<std::string> items;
  for (const auto& record : history) {
    items.push_back(record.item);
  }
  return items;
}

struct ItemHistoryFixture {
  // User u starts with items a, b and c, dated January 1, 2 and 3.
  ItemHistoryFixture() {
    auto& history = collection->at("u");
    history.push_back({"a", january(1)});
    history.push_back({"b", january(2)});
    history.push_back({"c", january(3)});
  }

  // Every block made here shares the fixture's collection, so updates made through one block are
  // seen by the next.
  std::shared_ptr<UserItemHistoryBlock> block(bool update, bool includeCurrentRow,
                                              int64_t timeLag, uint32_t trackLastN = 2) {
    // Columns: user, item, date.
    return std::make_shared<UserItemHistoryBlock>(
        ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U), collection, trackLastN,
        kHashRange, update, includeCurrentRow, ';', timeLag);
  }

  ItemHistoryCollectionPtr collection = std::make_shared<ItemHistoryCollection>();
};

// The row dated January 4 carries item d. Items come out newest first, c then b, and d is left out
// because the current row is excluded. Without update the history is untouched; with update a is
// pruned and d is appended with the row's date.
TEST(UserItemHistoryBlockTest, WritesTheLastItemsAndPrunesTheHistory) {
  ItemHistoryFixture fixture;
  auto row = csvRow({"u", "d", "2024-01-04"});

  EXPECT_EQ(encode(fixture.block(false, false, 0), row),
            (Features{{itemFeature("c"), 1.0F}, {itemFeature("b"), 1.0F}}));
  EXPECT_EQ(itemsOf(fixture.collection->at("u")), (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(encode(fixture.block(true, false, 0), row),
            (Features{{itemFeature("c"), 1.0F}, {itemFeature("b"), 1.0F}}));
  EXPECT_EQ(itemsOf(fixture.collection->at("u")), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(fixture.collection->at("u").back().timestamp, january(4));
}

// A lag of two days from January 4 drops c (January 3) but keeps b (January 2), so b and a are
// written. Nothing is pruned: all four items remain after d is appended.
TEST(UserItemHistoryBlockTest, TimeLagSkipsRecentRecords) {
  ItemHistoryFixture fixture;
  auto row = csvRow({"u", "d", "2024-01-04"});
  EXPECT_EQ(encode(fixture.block(true, false, 2 * kDay), row),
            (Features{{itemFeature("b"), 1.0F}, {itemFeature("a"), 1.0F}}));
  EXPECT_EQ(itemsOf(fixture.collection->at("u")), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// With the current row counted and three places, the row's items come first, the last one in the
// cell first (y then x), and c fills the third place. Without update the history stays a, b, c.
TEST(UserItemHistoryBlockTest, CurrentRowCountsOnlyForItsOwnFeatures) {
  ItemHistoryFixture fixture;
  auto row = csvRow({"u", "x;y", "2024-01-04"});
  EXPECT_EQ(encode(fixture.block(false, true, 0, 3), row),
            (Features{{itemFeature("y"), 1.0F}, {itemFeature("x"), 1.0F}, {itemFeature("c"), 1.0F}}));
  EXPECT_EQ(itemsOf(fixture.collection->at("u")), (std::vector<std::string>{"a", "b", "c"}));

  // Quoted, the delimiter stays inside the one item.
  auto quoted = csvRow({"u", "\"x;y\"", "2024-01-04"});
  // The quoted cell is one item, and with a single place only it is written.
  EXPECT_EQ(encode(fixture.block(false, true, 0, 1), quoted),
            (Features{{itemFeature("x;y"), 1.0F}}));
}

TEST(UserItemHistoryBlockTest, EmptyCellsAndNewUsers) {
  ItemHistoryFixture fixture;
  auto emptyItem = csvRow({"u", "", "2024-01-04"});
  // An empty item cell with update still writes c and b and prunes a, but appends nothing.
  EXPECT_EQ(encode(fixture.block(true, false, 0), emptyItem).size(), 2U);
  EXPECT_EQ(fixture.collection->at("u").size(), 2U);  // pruned, nothing appended

  // An unknown user gets no features, yet the user count of 2 shows that v is entered even without
  // update.
  auto newUser = csvRow({"v", "", "2024-01-04"});
  EXPECT_EQ(encode(fixture.block(false, false, 0), newUser), Features{});
  EXPECT_EQ(fixture.collection->numUsers(), 2U);
}

// If the index belongs to an item in the user's history, the keyword names that item; otherwise
// the keyword is generic.
TEST(UserItemHistoryBlockTest, ExplainsAnIndexByTheItemBehindIt) {
  ItemHistoryFixture fixture;
  auto block = fixture.block(false, false, 0);
  auto row = csvRow({"u", "d", "2024-01-04"});
  EXPECT_EQ(block->explainIndex(itemFeature("b"), row).keyword, "'b' is one of last 2 values");
  EXPECT_EQ(block->explainIndex(itemFeature("zzz"), row).keyword, "One of last 2 values");
}

TEST(UserItemHistoryBlockTest, MetadataItemsUseTheirVectorsAndPlaces) {
  ItemHistoryFixture fixture;
  auto metadata = std::make_shared<PreprocessedVectors>();
  metadata->dim = 8;
  metadata->vectors.emplace("c", KeshVector::makeSparseVector({5}, {2.0F}));
  metadata->vectors.emplace("a", KeshVector::makeSparseVector({1}, {3.0F}));
  // A hash range of 0 is passed, and the metadata's dim of 8 becomes the block's dim. Items are
  // written through their metadata vectors.
  auto block = std::make_shared<UserItemHistoryBlock>(
      ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U), fixture.collection, 2, 0,
      false, false, std::nullopt, 0, metadata);
  EXPECT_EQ(block->featureDim(), 8U);
  auto row = csvRow({"u", "d", "2024-01-04"});
  // b has no metadata but takes one of the two places: a is not reached.
  EXPECT_EQ(encode(block, row), (Features{{5, 2.0F}}));
  // With metadata, the keyword is the same fixed text for any index.
  EXPECT_EQ(block->explainIndex(0, row).keyword, "Metadata of previously seen item.");
  // A hash range of 0 without metadata is refused.
  EXPECT_THROW(UserItemHistoryBlock(ColumnIdentifier(0U), ColumnIdentifier(1U),
                                    ColumnIdentifier(2U), fixture.collection, 2, 0, false, false,
                                    std::nullopt, 0),
               std::invalid_argument);
}

// Many users' rows in a parallel featurizer: every row is recorded once.
TEST(UserItemHistoryBlockTest, ParallelRowsKeepTheHistoryConsistent) {
  // Each of the 7 users gets about 572 rows, well under the 1000 places kept, so nothing is
  // pruned. The summed history sizes must therefore equal the row count exactly.
  auto collection = std::make_shared<ItemHistoryCollection>();
  auto block = std::make_shared<UserItemHistoryBlock>(
      ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U), collection, 1000,
      kHashRange, true, false, std::nullopt, 0);
  TabularFeaturizer featurizer({BlockList({block})}, std::make_shared<NoOpAugmentation>(), false,
                               ',', /*parallel=*/true);
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; i++) {
    lines.push_back("user" + std::to_string(i % 7) + ",item" + std::to_string(i) + ",2024-01-01");
  }
  featurizer.featurize(lines);
  size_t records = 0;
  for (int u = 0; u < 7; u++) {
    records += collection->at("user" + std::to_string(u)).size();
  }
  EXPECT_EQ(records, lines.size());
}

// --- Count history ------------------------------------------------------------

struct CountHistoryFixture {
  // Each block shares the fixture's tracker.
  std::shared_ptr<UserCountHistoryBlock> block(bool update, bool includeCurrentRow) const {
    // Columns: key, value, date.
    return std::make_shared<UserCountHistoryBlock>(ColumnIdentifier(0U), ColumnIdentifier(1U),
                                                   ColumnIdentifier(2U), tracker, update,
                                                   includeCurrentRow);
  }

  // With this tracker the block's dim is 3, as the next test checks.
  QuantityHistoryTrackerPtr tracker = QuantityHistoryTracker::make(TrackingPeriod::Daily, 0, 3);
};

// The output must be dense: position i holds index i, and each value must be within 1e-4.
void expectNear(const Features& features, const std::vector<float>& expected) {
  ASSERT_EQ(features.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(features[i].first, i);
    EXPECT_NEAR(features[i].second, expected[i], 1e-4) << "feature " << i;
  }
}

TEST(UserCountHistoryBlockTest, NormalisedWindowsWithAndWithoutTheCurrentRow) {
  constexpr float kHalfRoot2 = 0.70710678F;
  // The daily window ends on the row's date and covers January 8 to 10. With the current row
  // included it holds 1, 2, 3: subtracting the mean of 2 gives -1, 0, 1, and dividing by its
  // length √2 gives ±0.7071. Without it, the window holds 1, 2, 0, with mean 1, giving 0, 1, -1
  // before the same division.
  for (bool include : {true, false}) {
    CountHistoryFixture fixture;
    auto block = fixture.block(true, include);
    EXPECT_TRUE(block->isDense());
    EXPECT_EQ(block->featureDim(), 3U);
    auto first = csvRow({"k", "1", "2024-01-08"});
    auto second = csvRow({"k", "2", "2024-01-09"});
    auto third = csvRow({"k", "3", "2024-01-10"});
    encode(block, first);
    encode(block, second);
    if (include) {
      expectNear(encode(block, third), {-kHalfRoot2, 0, kHalfRoot2});
      EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-10")),
                (std::vector<float>{1, 2, 3}));
      // Index 2, the row's own period, is explained as higher than usual.
      const std::string text = block->explainIndex(2, third).keyword;
      EXPECT_EQ(text, "between 2024-01-10 and 2024-01-11 value is higher than usual");
    } else {
      expectNear(encode(block, third), {0, kHalfRoot2, -kHalfRoot2});
    }
    // Index 3 lies past the three-period window and throws out_of_range.
    EXPECT_THROW(block->explainIndex(3, third), std::out_of_range);
  }
}

TEST(UserCountHistoryBlockTest, UnseenKeysAndSinglePeriods) {
  CountHistoryFixture fixture;
  auto row = csvRow({"nobody", "5", "2024-01-10"});
  // A key never seen leaves an all-zero window, which is written as zeros.
  expectNear(encode(fixture.block(false, false), row), {0, 0, 0});

  // With a one-period window the value 4 is written as it stands rather than centred, which would
  // give 0. A later text cell adds 0, so 4 remains.
  auto tracker = QuantityHistoryTracker::make(TrackingPeriod::Weekly, 0, 1);
  auto block = std::make_shared<UserCountHistoryBlock>(
      ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U), tracker, true, true);
  auto first = csvRow({"k", "4", "2024-01-10"});
  expectNear(encode(block, first), {4});
  auto text = csvRow({"k", "abc", "2024-01-10"});
  expectNear(encode(block, text), {4});  // text counts as 0
}

// A dry run used to add the value and subtract it again, which does not
// give the counter back in floating point (0.1 + 1e8 - 1e8 is 0).
TEST(UserCountHistoryBlockTest, DryRunsLeaveCountersExactlyAsTheyWere) {
  // Training records 0.1 on January 10. The window ending January 12 starts on January 10, so that
  // value sits at position 0.
  CountHistoryFixture fixture;
  auto training = fixture.block(true, false);
  auto small = csvRow({"k", "0.1", "2024-01-10"});
  encode(training, small);
  const auto before = fixture.tracker->history("k", rowDateSeconds("2024-01-12"));

  // This block counts the row but does not update. Both its encode and its explainIndex must leave
  // the tracker's history equal to what it was before.
  auto prediction = fixture.block(false, true);
  auto huge = csvRow({"k", "1e8", "2024-01-12"});
  const Features features = encode(prediction, huge);
  EXPECT_GT(features[2].second, 0.0F);  // the row's own value counts
  prediction->explainIndex(0, huge);
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-12")), before);
  EXPECT_EQ(before[0], 0.1F);

  // With updates the value is added exactly once.
  auto update = fixture.block(true, true);
  // Updating with the current row included adds 1 to the January 12 period exactly once.
  auto one = csvRow({"k", "1", "2024-01-12"});
  encode(update, one);
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-12"))[2], 1.0F);
}

TEST(UserCountHistoryBlockTest, TrainingBatchesRotateTheSketches) {
  // Training prepares the batch by setting the tracker's reset time from the batch's date.
  CountHistoryFixture fixture;
  auto training = fixture.block(true, false);
  auto prediction = fixture.block(false, false);
  const std::vector<std::string> firstBatch = {"k,1,2024-01-08"};
  CsvBatchRef batch(firstBatch, ',', std::nullopt);
  training->prepareForBatch(batch);
  EXPECT_EQ(fixture.tracker->lastReset(), rowDateSeconds("2024-01-08"));
  encode(training, batch.at(0));

  // A prediction dated far ahead leaves the window where it is.
  const std::vector<std::string> future = {"k,0,2030-01-01"};
  CsvBatchRef futureBatch(future, ',', std::nullopt);
  // Prediction batches never move the reset time, however far ahead they are dated.
  prediction->prepareForBatch(futureBatch);
  EXPECT_EQ(fixture.tracker->lastReset(), rowDateSeconds("2024-01-08"));
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-10"))[0], 1.0F);

  // A training batch a full window later rotates: the sums move to the
  // previous sketch and stay visible; a second rotation forgets them.
  const std::vector<std::string> later = {"k,0,2024-01-11"};
  // Three days, one full window, after the reset, a training batch rotates the tracker: the old
  // sums are kept in the previous sketch and still show up. Three more days rotate them out.
  CsvBatchRef laterBatch(later, ',', std::nullopt);
  training->prepareForBatch(laterBatch);
  EXPECT_EQ(fixture.tracker->lastReset(), rowDateSeconds("2024-01-11"));
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-10"))[0], 1.0F);
  const std::vector<std::string> muchLater = {"k,0,2024-01-14"};
  CsvBatchRef muchLaterBatch(muchLater, ',', std::nullopt);
  training->prepareForBatch(muchLaterBatch);
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-10"))[0], 0.0F);

  // Back in time only moves the reset time.
  training->prepareForBatch(batch);
  // An earlier batch moves the reset time back without clearing anything.
  EXPECT_EQ(fixture.tracker->lastReset(), rowDateSeconds("2024-01-08"));

  const std::vector<std::string> none;
  CsvBatchRef empty(none, ',', std::nullopt);
  // A batch with no rows has no date to read and is refused.
  EXPECT_THROW(training->prepareForBatch(empty), std::invalid_argument);
}

// Rows of one key in a parallel featurizer: with the tracker's lock every
// addition lands (unguarded read-modify-writes lose some).
TEST(UserCountHistoryBlockTest, ParallelRowsAddEveryValue) {
  // 20000 additions of 1 to one key and day must total exactly 20000. A float holds every whole
  // number of this size exactly, so any lost addition shows up in the total.
  CountHistoryFixture fixture;
  TabularFeaturizer featurizer({BlockList({fixture.block(true, false)})},
                               std::make_shared<NoOpAugmentation>(), false, ',',
                               /*parallel=*/true);
  std::vector<std::string> lines(20000, "k,1,2024-01-10");
  featurizer.featurize(lines);
  EXPECT_EQ(fixture.tracker->history("k", rowDateSeconds("2024-01-10"))[2], 20000.0F);
}

TEST(TrackingPeriodTest, SecondsPerPeriod) {
  // A period is 1, 7, 14 or 30 days in seconds, and any other enum value is refused.
  EXPECT_EQ(trackingPeriodSeconds(TrackingPeriod::Daily), 86400U);
  EXPECT_EQ(trackingPeriodSeconds(TrackingPeriod::Weekly), 604800U);
  EXPECT_EQ(trackingPeriodSeconds(TrackingPeriod::Biweekly), 1209600U);
  EXPECT_EQ(trackingPeriodSeconds(TrackingPeriod::Monthly), 2592000U);
  velmora::testing::expectThrowWithMessage<std::invalid_argument>(
      [] { trackingPeriodSeconds(static_cast<TrackingPeriod>(4)); },
      "Invalid quanitity tracking granularity.");
}

}  // namespace
}  // namespace velmora::dataset
