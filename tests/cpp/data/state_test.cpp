// The saved forms of the transformation State: the archive tree with its
// history trackers, and the old binary form with shared objects.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "data/graph_info.hpp"
#include "data/mach_memory.hpp"
#include "data/state.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using velmora::testing::Bytes;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using velmora::testing::messageOf;
using velmora::testing::roundTrip;
using velmora::testing::toBytes;

// Flattens a queue into (item, timestamp) pairs front to back so whole queues compare with one
// EXPECT_EQ.
std::vector<std::pair<uint32_t, int64_t>> itemsOf(const std::deque<TrackedItem>& queue) {
  std::vector<std::pair<uint32_t, int64_t>> records;
  for (const auto& record : queue) {
    records.emplace_back(record.item, record.timestamp);
  }
  return records;
}

// A State that uses every member.
State fullState() {
  State state(dataset::mach::MachIndex::make(8, 2, 5, 3),
              MachMemory::make("i", "v", "id", "b", 10, 2));
  state.machMemory->addSample(4, {{1, 2}, {0.5F, 1}, {3, 7}});
  state.vocabs["words"] = dataset::ThreadSafeVocabulary::make(10);
  state.vocabs["words"]->getUid("cat");
  state.vocabs["words"]->getUid("hat");
  // Two entries share timestamp 100, so the checks also show that equal timestamps keep their
  // order.
  state.itemHistoryTrackers["clicks"]["ann"] = {{7, 100}, {9, 100}, {3, 250}};
  // An empty queue under its own key, to show the key is kept even with nothing in it.
  state.itemHistoryTrackers["clicks"]["bob"] = {};
  state.countHistoryTrackers["spend"]["ann"] = {{2.5F, 3}, {1, 4}};
  state.graph = automl::GraphInfo::make(2);
  state.graph->insertNode(1, {1, 3}, {2});
  return state;
}

// Null members write no key, so a default State archives only the three maps and loads back with
// all three pointers null.
TEST(StateArchiveTest, DefaultStateHasExactlyThreeEmptyMaps) {
  ar::ArchivePtr archive = State().toArchive();
  ASSERT_EQ(archive->map().size(), 3U);
  for (const char* key : {"vocabs", "item_history_trackers", "count_history_trackers"}) {
    EXPECT_EQ(archive->get(key)->map().size(), 0U) << key;
  }
  State loaded(*roundTrip(archive));
  EXPECT_FALSE(loaded.machIndex);
  EXPECT_FALSE(loaded.machMemory);
  EXPECT_FALSE(loaded.graph);
}

TEST(StateArchiveTest, EveryMemberSurvivesAsNewObjects) {
  State state = fullState();
  std::shared_ptr<State> loaded = State::fromArchive(*roundTrip(state.toArchive()));

  // Loading builds fresh objects: the pointers differ while the contents match.
  EXPECT_NE(loaded->machIndex, state.machIndex);
  EXPECT_EQ(loaded->machIndex->entityToHashes(), state.machIndex->entityToHashes());
  EXPECT_EQ(loaded->machMemory->samples().at(4)[0].machBuckets, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(loaded->getVocab("words")->getUid("hat"), 1U);
  EXPECT_EQ(loaded->getVocab("words")->maxSize(), 10U);
  EXPECT_EQ(itemsOf(loaded->itemHistoryTrackers.at("clicks").at("ann")),
            (std::vector<std::pair<uint32_t, int64_t>>{{7, 100}, {9, 100}, {3, 250}}));
  // A key whose queue is empty stays a key.
  EXPECT_TRUE(loaded->itemHistoryTrackers.at("clicks").at("bob").empty());
  const auto& spend = loaded->countHistoryTrackers.at("spend").at("ann");
  ASSERT_EQ(spend.size(), 2U);
  EXPECT_EQ(spend[0].value, 2.5F);
  EXPECT_EQ(spend[1].timestamp, 4);
  EXPECT_EQ(loaded->graph->featureVector(1), (std::vector<float>{1, 3}));
  // Archiving the loaded state again gives the same number of bytes, so nothing was added or lost.
  EXPECT_EQ(toBytes(loaded->toArchive()).size(), toBytes(state.toArchive()).size());
}

TEST(StateArchiveTest, TrackerFormHoldsQueuesFrontToBack) {
  ItemHistoryTracker tracker;
  tracker["ann"] = {{7, 100}, {9, 100}, {3, 250}};
  // Each queue splits into parallel "items" and "timestamps" lists under the same key.
  ar::ArchivePtr archive = itemTrackerToArchive(tracker);
  EXPECT_EQ(archive->get("items")->getAs<std::vector<uint32_t>>("ann"),
            (std::vector<uint32_t>{7, 9, 3}));
  EXPECT_EQ(archive->get("timestamps")->getAs<std::vector<int64_t>>("ann"),
            (std::vector<int64_t>{100, 100, 250}));

  ValueHistoryTracker values;
  values["ann"] = {{0.5F, 1}};
  ar::ArchivePtr valueArchive = countTrackerToArchive(values);
  EXPECT_EQ(valueArchive->get("values")->getAs<std::vector<float>>("ann"),
            (std::vector<float>{0.5F}));
  EXPECT_EQ(countTrackerFromArchive(*valueArchive).at("ann")[0].timestamp, 1);
}

// Builds an item-tracker archive by hand; a different timestampKey makes the two maps disagree on
// keys.
ar::ArchivePtr trackerArchive(std::vector<uint32_t> items, std::vector<int64_t> timestamps,
                              const std::string& timestampKey = "ann") {
  auto itemMap = ar::Map::make();
  itemMap->set("ann", ar::Value<std::vector<uint32_t>>::make(std::move(items)));
  auto timestampMap = ar::Map::make();
  timestampMap->set(timestampKey, ar::Value<std::vector<int64_t>>::make(std::move(timestamps)));
  auto archive = ar::Map::make();
  archive->set("items", itemMap);
  archive->set("timestamps", timestampMap);
  return archive;
}

TEST(StateArchiveTest, DamagedTrackersAndMissingKeysAreRefused) {
  // Two items against one timestamp.
  expectThrowWithMessage<std::invalid_argument>(
      [] { itemTrackerFromArchive(*trackerArchive({1, 2}, {5})); },
      "Mismatch between item size and timestamp size deserializing history tracker.");
  // Items stored under "ann" but timestamps under "bob", so the timestamp lookup for "ann" fails.
  EXPECT_THROW(itemTrackerFromArchive(*trackerArchive({1}, {5}, "bob")), std::out_of_range);

  // count_history_trackers may be absent and then loads empty; the loop below shows the other two
  // keys are required.
  auto noCounts = ar::Map::make();
  noCounts->set("vocabs", ar::Map::make());
  noCounts->set("item_history_trackers", ar::Map::make());
  EXPECT_TRUE(State(*noCounts).countHistoryTrackers.empty());

  for (const char* required : {"vocabs", "item_history_trackers"}) {
    auto archive = ar::Map::make();
    // Only the other required key is set, so the error names the missing one.
    archive->set(required == std::string("vocabs") ? "item_history_trackers" : "vocabs",
                 ar::Map::make());
    EXPECT_EQ(messageOf([&] { State{*archive}; }),
              "Map contains no value for key '" + std::string(required) + "'.");
  }
}

// --- old binary form ---------------------------------------------------------

// The old body of a vocabulary with the given strings, ids in order.
Bytes vocabularyBody(const std::vector<std::string>& strings) {
  // Old layout: count, (string, id) pairs, count again, then the strings in id order.
  Bytes body;
  body.u64(strings.size());
  for (uint32_t id = 0; id < strings.size(); id++) {
    body.str(strings[id]).u32(id);
  }
  body.u64(strings.size());
  for (const auto& string : strings) {
    body.str(string);
  }
  body.u32(static_cast<uint32_t>(strings.size())).u8(1);  // no bound
  return body;
}

TEST(StateOldFormTest, HandBuiltStateSharesAVocabularyReferencedTwice) {
  Bytes bytes;
  // The vocabulary written under "a" is referenced again by "b" and must load as one shared
  // object; then one tracker "clicks"/"ann" holding (7, 100) and (3, 250), and a graph of feature
  // dim 2 with node 5 = {1, -1} and one neighbour, 6.
  bytes.u32(0x80000001U)  // the State
      .u32(0)             // no MACH index
      .u64(2)
      .str("a")
      .u32(0x80000002U)
      .append(vocabularyBody({"x", "y"}))
      .str("b")
      .u32(2)  // the same vocabulary again
      .u64(1)
      .str("clicks")
      .u64(1)
      .str("ann")
      .u64(2)
      .u32(7)
      .u64(100)
      .u32(3)
      .u64(250)
      .u32(0x80000003U)  // a graph
      .u64(2)
      .u64(1)
      .u64(5)
      .u64(2)
      .f32(1)
      .f32(-1)
      .u64(1)
      .u64(5)
      .u64(1)
      .u64(6);

  auto state = loadLegacy<std::shared_ptr<State>>(bytes);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->machIndex);
  EXPECT_FALSE(state->machMemory);
  ASSERT_EQ(state->vocabs.size(), 2U);
  EXPECT_EQ(state->vocabs.at("a"), state->vocabs.at("b"));
  EXPECT_EQ(state->vocabs.at("a")->getUid("y"), 1U);
  EXPECT_EQ(itemsOf(state->itemHistoryTrackers.at("clicks").at("ann")),
            (std::vector<std::pair<uint32_t, int64_t>>{{7, 100}, {3, 250}}));
  EXPECT_TRUE(state->countHistoryTrackers.empty());
  EXPECT_EQ(state->graph->featureDim(), 2U);
  EXPECT_EQ(state->graph->featureVector(5), (std::vector<float>{1, -1}));
  EXPECT_EQ(state->graph->neighbors(5), (std::vector<uint64_t>{6}));
}

TEST(StateOldFormTest, RoundTripKeepsWhatTheFormHolds) {
  auto state = std::make_shared<State>(fullState());
  // Two names for one vocabulary, to show the sharing survives the old form.
  state->vocabs["again"] = state->vocabs.at("words");
  auto loaded = loadLegacy<std::shared_ptr<State>>(legacyBytes(state));

  EXPECT_EQ(loaded->machIndex->entityToHashes(), state->machIndex->entityToHashes());
  EXPECT_EQ(loaded->vocabs.at("again"), loaded->vocabs.at("words"));
  EXPECT_EQ(loaded->getVocab("words")->getUid("hat"), 1U);
  EXPECT_EQ(loaded->itemHistoryTrackers, state->itemHistoryTrackers);
  EXPECT_EQ(loaded->graph->nodeToNeighbors(), state->graph->nodeToNeighbors());
  // No place in the old form.
  EXPECT_FALSE(loaded->machMemory);
  EXPECT_TRUE(loaded->countHistoryTrackers.empty());
}

TEST(StateOldFormTest, DamagedBodiesAreRefused) {
  // A null vocabulary would be dereferenced by the first lookup.
  Bytes nullVocab;
  nullVocab.u32(0x80000001U).u32(0).u64(1).str("a").u32(0).u64(0).u32(0);
  EXPECT_EQ(messageOf([&] { loadLegacy<std::shared_ptr<State>>(nullVocab); }),
            "Invalid saved State: the vocabulary 'a' is empty.");

  // A history count far beyond the bytes that follow.
  Bytes hugeCount;
  hugeCount.u32(0x80000001U).u32(0).u64(0).u64(1).str("t").u64(1).str("k").u64(1ULL << 60);
  // The loader must refuse a count that the remaining bytes cannot hold, rather than reading past
  // the end.
  EXPECT_THROW(loadLegacy<std::shared_ptr<State>>(hugeCount), std::runtime_error);

  // Truncated inside the graph.
  Bytes truncated;
  truncated.u32(0x80000001U).u32(0).u64(0).u64(0).u32(0x80000002U).u64(1).u64(3);
  EXPECT_THROW(loadLegacy<std::shared_ptr<State>>(truncated), std::runtime_error);
}

}  // namespace
}  // namespace velmora::data
