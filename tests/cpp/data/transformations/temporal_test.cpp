// Categorical and numerical temporal histories kept in the State.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/explanation_map.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/temporal.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

using Rows = std::vector<std::vector<uint32_t>>;

// Builds a three-column input in which the user and ts columns hold one value per row, while each
// item row is an array, so one row can carry several items.
ColumnMap events(std::vector<std::string> users, std::vector<int64_t> timestamps, Rows items) {
  return ColumnMap({{"user", ValueColumn<std::string>::make(std::move(users))},
                    {"ts", ValueColumn<int64_t>::make(std::move(timestamps))},
                    {"item", ArrayColumn<uint32_t>::make(std::move(items))}});
}

// Four rows of key "u" with timestamps 1 to 4. The third row carries two items, 12 and 13, which
// share timestamp 3.
ColumnMap oneUser() { return events({"u", "u", "u", "u"}, {1, 2, 3, 4}, {{10}, {11}, {12, 13}, {14}}); }

// Fixes the column names and the tracker name "tracker", so every categorical test reads and
// writes the same State entry, as queueOf expects.
CategoricalTemporal categorical(uint64_t lastN, bool update, bool includeCurrent, int64_t lag) {
  return CategoricalTemporal("user", "item", "ts", "out", "tracker", lastN, update, includeCurrent,
                             lag);
}

// Flattens the stored queue of one key into (item, timestamp) pairs, oldest first. at() throws if
// the tracker or the key was never created, so callers only ask for keys they know exist.
std::vector<std::pair<uint32_t, int64_t>> queueOf(const State& state, const std::string& key) {
  std::vector<std::pair<uint32_t, int64_t>> records;
  for (const auto& record : state.itemHistoryTrackers.at("tracker").at(key)) {
    records.emplace_back(record.item, record.timestamp);
  }
  return records;
}

TEST(CategoricalTemporalTest, HistoriesWithLagAndCurrentRow) {
  // One expectation per setting of lag and includeCurrent, all with lastN 3.
  struct Case {
    int64_t lag;
    bool includeCurrent;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {0, false, {{}, {10}, {11, 10}, {13, 12, 11}}},
      {2, false, {{}, {}, {10}, {11, 10}}},
      {0, true, {{10}, {11, 10}, {13, 12, 11}, {14, 13, 12}}},
      {1, true, {{}, {10}, {11, 10}, {13, 12, 11}}},  // own items only without a lag
  };
  // Each case gets a fresh State, so no history carries over from one case to the next.
  for (const auto& [lag, includeCurrent, expected] : cases) {
    State state;
    ColumnMap output = categorical(3, true, includeCurrent, lag).apply(oneUser(), state);
    // Outputs list the newest item first. With lag 2, the row at ts 4 sees only items from ts 1
    // and 2, giving {11, 10}, and the row at ts 3 sees only ts 1, giving {10}.
    EXPECT_EQ(rowsOf<uint32_t>(output, "out"), expected) << lag << includeCurrent;
    // The history column has no dimension, unlike an id column with a known range.
    EXPECT_FALSE(output.getColumn("out")->dim());
    // The output is added beside the input; the item column is not consumed.
    EXPECT_TRUE(output.containsColumn("item"));
  }

  State state;
  // The queue keeps four records although lastN is 3. Only item 10 at ts 1 is gone, and 12 and 13
  // stay as two records of one row, both stamped 3.
  categorical(3, true, false, 0).apply(oneUser(), state);
  EXPECT_EQ(queueOf(state, "u"),
            (std::vector<std::pair<uint32_t, int64_t>>{{11, 2}, {12, 3}, {13, 3}, {14, 4}}));
}

TEST(CategoricalTemporalTest, HistoryCarriesAcrossCallsAndKeys) {
  State state;
  auto transformation = categorical(5, true, false, 0);
  // Key "a" starts at ts 10 and "b" at ts 1. Ordering is checked per key, so "b" may be far
  // earlier than "a".
  transformation.apply(events({"a", "b"}, {10, 1}, {{1}, {2}}), state);
  // Each key keeps its own order; one key may be earlier than another.
  ColumnMap second = transformation.apply(events({"b", "a", "b"}, {2, 10, 3}, {{3}, {4}, {5}}),
                                          state);
  // "a" at ts 10 again is accepted and sees its item 1 from the earlier call. "b" at ts 3 sees 3
  // and 2 from its two earlier rows.
  EXPECT_EQ(rowsOf<uint32_t>(second, "out"), (Rows{{2}, {1}, {3, 2}}));

  // Without updates the history stays, but a new key still gets a queue;
  // the item column is not needed then.
  auto reader = CategoricalTemporal("user", "missing", "ts", "out", "tracker", 5, false, false, 0);
  // Key "a" reads {4, 1} from both earlier calls. Key "c" was never seen, so its row is empty but
  // a queue is still made.
  ColumnMap read = reader.apply(events({"a", "c"}, {20, 20}, {{9}, {9}}), state);
  EXPECT_EQ(rowsOf<uint32_t>(read, "out"), (Rows{{4, 1}, {}}));
  // The reader did not add item 9, so the queue of "a" still holds 1 and 4.
  EXPECT_EQ(queueOf(state, "a").size(), 2U);
  EXPECT_TRUE(queueOf(state, "c").empty());
}

TEST(CategoricalTemporalTest, FailingCallLeavesTheHistoryAsItWas) {
  State state;
  auto transformation = categorical(5, true, false, 0);
  // Seeds key "u" with item 1 at ts 7, the timestamp the failing call is checked against.
  transformation.apply(events({"u"}, {7}, {{1}}), state);

  // The first row (an equal timestamp is accepted) would add to "u" and the
  // second create "v" before the third fails.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transformation.apply(events({"u", "v", "u"}, {7, 1, 5}, {{2}, {3}, {4}}), state); },
      "Expected increasing timestamps for each tracking key. Found timestamp 5 after seeing "
      "timestamp 7 for tracking key 'u'.");
  // Neither item 2 nor item 4 was kept, so the whole call is undone and not just the failing row.
  EXPECT_EQ(queueOf(state, "u"), (std::vector<std::pair<uint32_t, int64_t>>{{1, 7}}));
  EXPECT_EQ(state.itemHistoryTrackers.at("tracker").count("v"), 0U);

  // A separate State whose very first call fails.
  State fresh;
  EXPECT_THROW(transformation.apply(events({"u", "u"}, {7, 5}, {{1}, {2}}), fresh),
               std::invalid_argument);
  // Not even the tracker entry is left behind when the first call fails.
  EXPECT_TRUE(fresh.itemHistoryTrackers.empty());
}

TEST(CategoricalTemporalTest, ExplainingReadsTheHistoryWithoutChangingIt) {
  State state;
  // includeCurrent is true here, so the explained row's own item appears among the features.
  auto transformation = categorical(3, true, true, 0);
  transformation.apply(events({"u", "u"}, {1, 2}, {{10}, {11}}), state);

  ColumnMap row = events({"u"}, {3}, {{42}});
  // Explaining twice shows the first explanation left nothing behind that changes the second.
  for (int repeat = 0; repeat < 2; repeat++) {
    ExplanationMap explanations(row);
    transformation.buildExplanationMap(row, state, explanations);
    // Item 42 comes only from the explained row, visible because of includeCurrent.
    EXPECT_EQ(explanations.explain("out", 42), "User interaction with item: 42");
    EXPECT_EQ(explanations.explain("out", 11), "User interaction with item: 11");
    // The history still ends at 11, so item 42 was read but not recorded.
    EXPECT_EQ(queueOf(state, "u"), (std::vector<std::pair<uint32_t, int64_t>>{{10, 1}, {11, 2}}));
  }
  // A key met only by an explanation is not recorded.
  ColumnMap stranger = events({"w"}, {3}, {{5}});
  ExplanationMap explanations(stranger);
  transformation.buildExplanationMap(stranger, state, explanations);
  // This differs from a non-updating apply, which does create an empty queue for a new key, as
  // seen with "c" above.
  EXPECT_EQ(state.itemHistoryTrackers.at("tracker").count("w"), 0U);
}

TEST(CategoricalTemporalTest, ExplainingThroughAPipelineRecordsNothing) {
  State state;
  auto updating = std::make_shared<CategoricalTemporal>("user", "item", "ts", "out", "tracker", 3,
                                                        true, false, 0);
  auto pipeline = Pipeline::make({updating});
  // Records items 10 and 11 at ts 1 and 2 under key "u".
  pipeline->apply(events({"u", "u"}, {1, 2}, {{10}, {11}}), state);

  // The pipeline applies the step before the step explains itself: neither
  // may record the row, or the explanation would list its own item 12.
  ColumnMap row = events({"u"}, {3}, {{12}});
  for (int repeat = 0; repeat < 2; repeat++) {
    ExplanationMap explanations(row);
    pipeline->buildExplanationMap(row, state, explanations);
    EXPECT_EQ(explanations.explain("out", 11), "User interaction with item: 11");
    // Explaining an item absent from the features throws instead of returning text.
    EXPECT_THROW(explanations.explain("out", 12), std::runtime_error);
    EXPECT_EQ(queueOf(state, "u"), (std::vector<std::pair<uint32_t, int64_t>>{{10, 1}, {11, 2}}));
  }
  // The read-only flag on the State is false again once the pipeline's explanation returns.
  EXPECT_FALSE(state.historiesReadOnly);

  // Applying afterwards records as usual.
  EXPECT_EQ(rowsOf<uint32_t>(pipeline->apply(row, state), "out"), (Rows{{11, 10}}));
  EXPECT_EQ(queueOf(state, "u").back(), (std::pair<uint32_t, int64_t>{12, 3}));

  // A failing explanation leaves the State recording again.
  ColumnMap backwards = events({"u"}, {1}, {{5}});
  ExplanationMap explanations(backwards);
  // Timestamp 1 after the recorded ts 3 is refused, so the explanation throws partway.
  EXPECT_THROW(pipeline->buildExplanationMap(backwards, state, explanations),
               std::invalid_argument);
  // The flag is cleared even when the explanation ends with an exception.
  EXPECT_FALSE(state.historiesReadOnly);
}

// --- numerical ---------------------------------------------------------------

ColumnMap amounts(std::vector<int64_t> timestamps, std::vector<float> values) {
  // Every row gets the key "u", so all rows share one history.
  const size_t rows = timestamps.size();
  return ColumnMap({{"user", ValueColumn<std::string>::make(std::vector<std::string>(rows, "u"))},
                    {"ts", ValueColumn<int64_t>::make(std::move(timestamps))},
                    {"value", ValueColumn<float>::make(std::move(values))}});
}

// Uses an interval length of 10, so timestamps 5, 15, 17 and 35 fall into intervals 0, 1, 1 and 3.
// lag defaults to 0, the only lag allowed with includeCurrent.
NumericalTemporal numerical(uint64_t historyLen, bool includeCurrent, int64_t lag = 0) {
  return NumericalTemporal("user", "value", "ts", "out", "tracker", historyLen, 10, true,
                           includeCurrent, lag);
}

// The window normalised as the transformation does.
std::vector<float> normalised(std::vector<float> window) {
  // The window is centred on its mean and scaled to unit length. For {0, 1, 0}, the mean 1/3 gives
  // {-1/3, 2/3, -1/3}, squares summing to 6/9, and a norm of about 0.8165, so the result is about
  // {-0.408, 0.816, -0.408}.
  float sum = 0;
  for (float value : window) sum += value;
  const float mean = sum / static_cast<float>(window.size());
  float squares = 0;
  for (float& value : window) {
    value -= mean;
    squares += value * value;
  }
  // An all-equal window, such as all zeros, centres to all zeros, so it is left unscaled rather
  // than divided by zero.
  if (squares != 0) {
    for (float& value : window) value /= std::sqrt(squares);
  }
  return window;
}

void expectWindows(const ColumnMap& output, const std::vector<std::vector<float>>& windows) {
  // The expected windows are raw interval sums, normalised here before the comparison.
  auto rows = rowsOf<float>(output, "out");
  ASSERT_EQ(rows.size(), windows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const auto expected = normalised(windows[i]);
    ASSERT_EQ(rows[i].size(), expected.size());
    for (size_t j = 0; j < expected.size(); j++) {
      EXPECT_NEAR(rows[i][j], expected[j], 1e-6) << i << "," << j;
    }
  }
}

TEST(NumericalTemporalTest, NormalisedIntervalWindows) {
  // Values 1, 2, 4 and 1 land in intervals 0, 1, 1 and 3.
  const ColumnMap input = amounts({5, 15, 17, 35}, {1, 2, 4, 1});
  State state;
  ColumnMap output = numerical(3, false).apply(input, state);
  // The last slot of each window is the row's own interval, holding only earlier rows' sums when
  // the current row is excluded. So ts 17 sees 2 in interval 1, not 2 plus its own 4, and ts 35
  // sees intervals 1 to 3 as {6, 0, 0}.
  expectWindows(output, {{0, 0, 0}, {0, 1, 0}, {0, 1, 2}, {6, 0, 0}});
  auto second = rowsOf<float>(output, "out")[1];
  // These match the worked {0, 1, 0} example in normalised.
  EXPECT_NEAR(second[1], 0.816, 1e-3);
  EXPECT_NEAR(second[0], -0.408, 1e-3);
  EXPECT_FALSE(output.getColumn("out")->dim());
  // Stored timestamps are interval numbers, not raw times: ts 15 and 17 are merged into interval 1
  // with value 6, and ts 35 becomes interval 3. Interval 0 has been dropped, since it falls
  // outside the three intervals ending at 3.
  const auto& queue = state.countHistoryTrackers.at("tracker").at("u");
  ASSERT_EQ(queue.size(), 2U);
  EXPECT_EQ(queue[0].value, 6);
  EXPECT_EQ(queue[0].timestamp, 1);
  EXPECT_EQ(queue[1].timestamp, 3);

  State withCurrent;
  // With the current row included, each row's own value joins its interval, so ts 17 sees 2 plus
  // 4, making 6.
  expectWindows(numerical(3, true).apply(input, withCurrent),
                {{0, 0, 1}, {0, 1, 2}, {0, 1, 6}, {6, 0, 1}});

  State single;
  // A window of one value always centres to 0, whatever the value.
  EXPECT_EQ(rowsOf<float>(numerical(1, true).apply(input, single), "out"),
            (std::vector<std::vector<float>>(4, {0})));
}

TEST(NumericalTemporalTest, IntervalOrderAndFailures) {
  State state;
  auto transformation = numerical(2, false);
  // 19 then 12: one interval, accepted and summed.
  transformation.apply(amounts({19, 12}, {1, 2}), state);
  // Ts 19 and 12 share interval 1, so the backwards step inside one interval is allowed and the
  // values 1 and 2 sum to 3.
  EXPECT_EQ(state.countHistoryTrackers.at("tracker").at("u").back().value, 3);

  // Ts 25 is interval 2 and ts 9 is interval 0, so the message reports the interval bounds rather
  // than the raw times.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transformation.apply(amounts({25, 9}, {5, 1}), state); },
      "Expected increasing timestamps for each tracking key. Found timestamp in the interval [0, "
      "10) after seeing timestamp in the interval [20, 30) for tracking key 'u'.");
  // The first row of the failed call is not kept.
  const auto& queue = state.countHistoryTrackers.at("tracker").at("u");
  // The interval 2 record with value 5 from the failed call is not kept either.
  ASSERT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue.back().timestamp, 1);
}

TEST(NumericalTemporalTest, SettingsAreChecked) {
  // Returns the constructor's error text, or "<no exception>" when construction succeeds.
  auto make = [](uint64_t historyLen, int64_t intervalLen, bool includeCurrent, int64_t lag) {
    return messageOf([&] {
      NumericalTemporal("u", "v", "t", "o", "k", historyLen, intervalLen, true, includeCurrent,
                        lag);
    });
  };
  // A negative lag is refused, while a lag of 0 is accepted, as the next line shows.
  EXPECT_EQ(make(3, 10, false, -1), "time_lag must be > 0.");
  EXPECT_EQ(make(3, 10, false, 0), "<no exception>");
  // Only lag 0 is allowed together with the current row.
  EXPECT_EQ(make(3, 10, true, 1), "time_lag must be 0 if include_current_row=True.");
  EXPECT_EQ(make(0, 10, false, 0),
            "Invalid history_len 0 for NumericalTemporal: it must be at least 1.");
  EXPECT_EQ(make(3, 0, false, 0),
            "Invalid interval_len 0 for NumericalTemporal: it must be at least 1.");

  // The archive form skips the lag checks but not the sizes.
  auto archive = numerical(3, false).toArchive();
  auto changed = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "interval_len") changed->set(key, child);
  }
  changed->set("interval_len", ar::Value<int64_t>::make(0));
  // interval_len 0 is still refused when loading from an archive.
  EXPECT_THROW(NumericalTemporal{*changed}, std::invalid_argument);

  // Every output row holds history_len floats: a saved length past any real
  // history is refused at load.
  auto longHistory = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    longHistory->set(key, key == "history_len" ? ar::Value<uint64_t>::make(uint64_t{1} << 40)
                                               : child);
  }
  // The load limit is 1048576, which is 2^20.
  EXPECT_EQ(messageOf([&] { NumericalTemporal{*longHistory}; }),
            "Saved 'history_len' is 1099511627776, above the largest accepted 1048576.");

  State state;
  ColumnMap input = amounts({1}, {1});
  ExplanationMap explanations(input);
  // Explanations are refused outright for numerical histories.
  expectThrowWithMessage<std::runtime_error>(
      [&] { numerical(3, false).buildExplanationMap(input, state, explanations); },
      "RCA is not supported for this transformation.");

  // Through a pipeline the step is applied before it refuses to explain; that
  // apply records nothing either.
  auto pipeline = Pipeline::make({std::make_shared<NumericalTemporal>(numerical(3, false))});
  EXPECT_THROW(pipeline->buildExplanationMap(input, state, explanations), std::runtime_error);
  // The State was never given a numerical tracker, including by the pipeline's apply before it
  // refused.
  EXPECT_TRUE(state.countHistoryTrackers.empty());
}

}  // namespace
}  // namespace velmora::data
