#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "hashtable/sampled_hash_table.hpp"
#include "module/memory.hpp"
#include "module/parallel.hpp"
#include "support/memory_limit.hpp"

namespace velmora::hashtable {
namespace {

// Offers one label at a time, so the arrival order is known.
void offer(SampledHashTable& table, uint32_t label, std::vector<uint32_t> hashes) {
  table.insert(1, &label, hashes.data());
}

std::vector<uint32_t> bucketSlots(const SampledHashTable& table, uint64_t bucket) {
  const uint64_t r = table.reservoirSize();
  return std::vector<uint32_t>(table.data().begin() + bucket * r,
                               table.data().begin() + (bucket + 1) * r);
}

TEST(SampledHashTableTest, RandomTableStartsWithZeroThenGeneratorOutputs) {
  SampledHashTable table(2, 3, 4, /*seed=*/99, /*maxRand=*/50);
  std::mt19937 generator(99);
  EXPECT_EQ(table.genRand()[0], 0U);
  for (uint32_t i = 1; i < 50; i++) {
    ASSERT_EQ(table.genRand()[i], generator());
  }
  EXPECT_EQ(table.data().size(), 2U * 3 * 4);
  EXPECT_EQ(table.counters().size(), 2U * 4);
}

TEST(SampledHashTableTest, FreshTableIsEmpty) {
  SampledHashTable table(3, 2, 8, 1);
  std::vector<uint32_t> hashes = {0, 5, 7};
  std::vector<uint32_t> results;
  table.queryIntoVector(hashes.data(), results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(table.maxStoredLabel(), 0U);
}

TEST(SampledHashTableTest, ReservoirFillsInOrderThenSamplesByCounter) {
  const uint64_t reservoir = 3;
  for (uint32_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
    SampledHashTable table(1, reservoir, 4, seed);
    for (uint32_t label = 10; label < 13; label++) {
      offer(table, label, {2});
    }
    EXPECT_EQ(bucketSlots(table, 2), std::vector<uint32_t>({10, 11, 12}));

    offer(table, 13, {2});
    const uint32_t slot = table.genRand()[reservoir % table.maxRand()] % (reservoir + 1);
    std::vector<uint32_t> expected = {10, 11, 12};
    if (slot < reservoir) {
      expected[slot] = 13;
    }
    EXPECT_EQ(bucketSlots(table, 2), expected) << "seed " << seed;
    EXPECT_EQ(table.counters()[2], 4U);
  }
}

TEST(SampledHashTableTest, OfferNumberMaxRandReadsEntryZeroAndReplacesSlotZero) {
  SampledHashTable table(1, 2, 1, 7, /*maxRand=*/10000);
  for (uint32_t label = 0; label < 10000; label++) {
    offer(table, label, {0});
  }
  offer(table, 123456, {0});
  EXPECT_EQ(table.data()[0], 123456U);
}

TEST(SampledHashTableTest, QueriesClearAndMaxLabel) {
  SampledHashTable table(2, 4, 4, 3);
  std::vector<uint32_t> labels = {5, 9};
  std::vector<uint32_t> hashes = {1, 2, 1, 3};  // item-major: 5 -> (1, 2), 9 -> (1, 3)
  table.insert(2, labels.data(), hashes.data());

  std::vector<uint32_t> query = {1, 2};
  std::vector<uint32_t> results;
  table.queryIntoVector(query.data(), results);
  std::sort(results.begin(), results.begin() + 2);
  EXPECT_EQ(results, std::vector<uint32_t>({5, 9, 5}));

  std::unordered_set<uint32_t> set;
  table.queryIntoSet(query.data(), set);
  EXPECT_EQ(set, std::unordered_set<uint32_t>({5, 9}));

  std::vector<uint32_t> counts(10, 0);
  table.queryCounts(query.data(), counts);
  EXPECT_EQ(counts[5], 2U);
  EXPECT_EQ(counts[9], 1U);
  EXPECT_EQ(table.maxStoredLabel(), 9U);

  std::vector<uint32_t> consecutiveHashes = {0, 0, 3, 3};
  table.insertConsecutive(2, 100, consecutiveHashes.data());
  EXPECT_EQ(table.maxStoredLabel(), 101U);

  table.clearBuckets();
  results.clear();
  table.queryIntoVector(query.data(), results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(table.maxStoredLabel(), 0U);
  offer(table, 77, {1, 1});
  EXPECT_EQ(table.data()[1 * 4], 77U) << "insertions restart from slot 0";
}

TEST(SampledHashTableTest, QueryAndInsertMissing) {
  SampledHashTable table(2, 2, 4, 11);
  std::vector<uint32_t> hashes = {1, 3};
  offer(table, 5, {1, 0});
  offer(table, 6, {1, 0});

  // 5 is found in table 0, so nothing is inserted.
  std::unordered_set<uint32_t> selected = {5};
  table.queryAndInsertMissing(hashes.data(), selected, 10);
  EXPECT_EQ(selected, std::unordered_set<uint32_t>({5, 6}));
  EXPECT_EQ(table.counters()[1], 2U);
  EXPECT_EQ(table.counters()[4 + 3], 0U);

  // The reading query gathers the same labels and inserts none.
  selected = {8};
  table.queryUpTo(hashes.data(), selected, 10);
  EXPECT_EQ(selected, std::unordered_set<uint32_t>({5, 6, 8}));
  selected = {8};
  table.queryUpTo(hashes.data(), selected, 2);
  EXPECT_EQ(selected, std::unordered_set<uint32_t>({5, 8}));
  EXPECT_EQ(table.counters()[1], 2U);
  EXPECT_EQ(table.counters()[4 + 3], 0U);

  // With the limit reached nothing is gathered, and every selected label is
  // forced into its bucket of every table; full buckets replace a slot.
  selected = {8};
  table.queryAndInsertMissing(hashes.data(), selected, 1);
  EXPECT_EQ(selected, std::unordered_set<uint32_t>({8}));
  EXPECT_EQ(table.counters()[1], 3U);
  EXPECT_EQ(table.counters()[4 + 3], 1U);
  EXPECT_EQ(table.data()[(4 + 3) * 2], 8U);
  const uint32_t forcedSlot = table.genRand()[(8 * 13) % table.maxRand()] % 2;
  EXPECT_EQ(table.data()[1 * 2 + forcedSlot], 8U);

  // The limit counts labels read, not distinct labels.
  selected = {};
  table.queryAndInsertMissing(hashes.data(), selected, 2);
  EXPECT_EQ(selected.size(), 2U);
}

TEST(SampledHashTableTest, ConcurrentOffersCountEveryLabel) {
  SampledHashTable table(2, 16, 2, 5);
  const uint32_t n = 200000;
  std::vector<uint32_t> labels(n);
  std::vector<uint32_t> hashes(2 * n, 0);
  for (uint32_t i = 0; i < n; i++) {
    labels[i] = i;
    hashes[2 * i + 1] = i % 2;
  }
  table.insert(n, labels.data(), hashes.data());
  EXPECT_EQ(table.counters()[0], n);
  EXPECT_EQ(table.counters()[2] + table.counters()[3], n);
  for (uint32_t label : table.data()) {
    EXPECT_LT(label, n);
  }

  table.clearBuckets();
  parallelFor<int64_t>(0, 10000, [&](int64_t i) {
    std::unordered_set<uint32_t> selected = {static_cast<uint32_t>(1000000 + i)};
    std::vector<uint32_t> query = {1, 1};
    table.queryAndInsertMissing(query.data(), selected, 0);
  });
  EXPECT_EQ(table.counters()[1], 10000U);
  EXPECT_EQ(table.counters()[3], 10000U);
}

// --- placing labels where one query finds them ----------------------------

// The labels a query of `hashes` reads before it stops at `reach`.
std::unordered_set<uint32_t> readBy(const SampledHashTable& table,
                                    const std::vector<uint32_t>& hashes, uint32_t reach) {
  std::unordered_set<uint32_t> read;
  table.queryUpTo(hashes.data(), read, reach);
  return read;
}

// Three tables of four buckets of two slots. The query reads bucket 1 of
// every table, so its first `reach` stored labels, table 0 first.
TEST(SampledHashTableTest, PlacingKeepsWhatTheTablesHoldWhereItCan) {
  const std::vector<uint32_t> query = {1, 1, 1};
  struct Case {
    const char* what;
    // Labels stored under the query's hashes, one table per list.
    std::vector<std::vector<uint32_t>> stored;
    std::vector<uint32_t> place;
    uint32_t reach;
    uint64_t replaced;  // stored labels that give way
    uint64_t added;     // free slots taken
    bool allFound;      // else every label found but 9
    // Buckets offered this many labels keep their entries.
    uint64_t mostOffers = std::numeric_limits<uint64_t>::max();
  };
  const std::vector<Case> cases = {
      {"already read", {{5, 6}, {}, {}}, {5}, 10, 0, 0, true},
      {"read and missing", {{5, 6}, {}, {}}, {5, 7}, 10, 0, 2, true},
      {"free slots in every table", {{1, 2}, {3}, {}}, {7}, 10, 0, 2, true},
      {"every bucket full", {{1, 2}, {3, 4}, {5, 6}}, {7}, 10, 2, 0, true},
      {"each missing label replaces two", {{1, 2}, {3, 4}, {5, 6}}, {7, 8, 9}, 10, 6, 0, true},
      {"one bucket in reach", {{1, 2}, {3, 4}, {}}, {7}, 2, 1, 1, true},
      {"a label twice", {{1, 2}, {3, 4}, {5, 6}}, {7, 7}, 10, 2, 0, true},
      {"labels of the call stay", {{1, 2}, {3, 4}, {}}, {1, 9}, 2, 1, 1, true},
      {"nothing but labels of the call in reach", {{1, 2}, {3, 4}, {}}, {1, 2, 9}, 2, 0, 1,
       false},
      // With a limit of eight offers, a bucket offered eight labels (many
      // texts lead there) keeps its entries.
      {"a crowded bucket keeps its entries", {{1, 2, 3, 4, 5, 6, 7, 8}, {11, 12}, {13, 14}},
       {9}, 10, 2, 0, true, 8},
      {"one bucket not crowded, one copy",
       {{1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14, 15, 16, 17, 18}, {21, 22, 23, 24, 25, 26, 27}},
       {9}, 10, 1, 0, true, 8},
      {"crowded buckets give no way",
       {{1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14, 15, 16, 17, 18},
        {21, 22, 23, 24, 25, 26, 27, 28}},
       {9}, 10, 0, 0, false, 8},
      {"without a limit crowded buckets give way",
       {{1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14, 15, 16, 17, 18},
        {21, 22, 23, 24, 25, 26, 27, 28}},
       {9}, 10, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampledHashTable table(3, 2, 4, 7);
    // Bucket 2 of every table, which the query never reads, stays as it is.
    offer(table, 40, {2, 2, 2});
    for (uint32_t t = 0; t < 3; t++) {
      for (uint32_t label : c.stored[t]) {
        std::vector<uint32_t> hashes = {3, 3, 3};
        hashes[t] = 1;
        offer(table, label, hashes);
      }
    }
    const auto data = table.data();
    const auto counters = table.counters();

    table.placeWithinReach(query.data(), c.place.data(), c.place.size(), c.reach,
                           /*backup=*/nullptr, c.mostOffers);

    uint64_t replaced = 0;
    uint64_t added = 0;
    for (uint64_t bucket = 0; bucket < counters.size(); bucket++) {
      for (uint64_t slot = 0; slot < 2; slot++) {
        const uint64_t at = bucket * 2 + slot;
        const bool before = slot < counters[bucket];
        const bool after = slot < table.counters()[bucket];
        if (before && table.data()[at] != data[at]) {
          replaced++;
          EXPECT_EQ(std::count(c.place.begin(), c.place.end(), data[at]), 0)
              << "a label of the call gave way";
        }
        added += !before && after;
        if (bucket % 4 != 1) {
          EXPECT_EQ(table.data()[at], data[at]) << "bucket " << bucket << " is not read";
        }
      }
    }
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(added, c.added);
    const auto found = readBy(table, query, c.reach);
    for (uint32_t label : c.place) {
      if (c.allFound || label != 9) {
        EXPECT_TRUE(found.count(label)) << label;
      }
    }
  }
}

// A bucket the query reads only in part and that has a free slot: the label
// goes into that slot (beyond what the query reads) and nowhere else in the
// bucket. Taking a slot the query reads as well would advance the counter
// past a stale slot, making a label valid that no offer put there, and
// store the label twice. Stale slots are those of labels offered before a
// clear, or zeros in a table never filled.
TEST(SampledHashTableTest, PlacingNeverMakesAStaleSlotValid) {
  struct Case {
    const char* what;
    // Per table: labels offered, then cleared (stale), then the valid ones.
    std::vector<std::vector<uint32_t>> stale;
    std::vector<std::vector<uint32_t>> valid;
    uint32_t reach;
    // Per table, the valid labels after placing label 7.
    std::vector<std::vector<uint32_t>> after;
    bool found;  // whether a query reading `reach` labels then finds 7
  };
  const std::vector<Case> cases = {
      {"stale labels behind the counter", {{90, 91, 92, 93}}, {{1, 2}}, 1, {{1, 2, 7}}, false},
      {"a table never filled", {{}}, {{1, 2}}, 1, {{1, 2, 7}}, false},
      {"a full bucket read whole takes the copy",
       {{}, {90, 91, 95, 96}},
       {{1, 2, 3, 4}, {5, 6}},
       5,
       {{1, 7, 3, 4}, {5, 6, 7}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tables = static_cast<uint32_t>(c.valid.size());
    SampledHashTable table(tables, 4, 4, 7);
    auto offerTo = [&](uint32_t t, uint32_t label) {
      std::vector<uint32_t> hashes(tables, 3);
      hashes[t] = 1;
      offer(table, label, hashes);
    };
    for (uint32_t t = 0; t < tables; t++) {
      for (uint32_t label : c.stale[t]) {
        offerTo(t, label);
      }
    }
    table.clearBuckets();
    for (uint32_t t = 0; t < tables; t++) {
      for (uint32_t label : c.valid[t]) {
        offerTo(t, label);
      }
    }
    const std::vector<uint32_t> query(tables, 1);
    const uint32_t label = 7;

    table.placeWithinReach(query.data(), &label, 1, c.reach);

    for (uint32_t t = 0; t < tables; t++) {
      const uint64_t bucket = t * 4 + 1;
      const auto slots = bucketSlots(table, bucket);
      const uint64_t valid = std::min<uint64_t>(table.counters()[bucket], 4);
      EXPECT_EQ(std::vector<uint32_t>(slots.begin(), slots.begin() + valid), c.after[t])
          << "table " << t << ", counter " << table.counters()[bucket];
    }
    EXPECT_EQ(readBy(table, query, c.reach).count(label) > 0, c.found);
  }
}

// A label out of reach takes a slot in one in eight of the full buckets its
// query reads, at least two: a query that reads many buckets shares them
// with many later labels.
TEST(SampledHashTableTest, PlacingTakesMoreCopiesWhereAQueryReadsMoreBuckets) {
  struct Case {
    uint32_t tables;
    uint64_t copies;
  };
  for (const Case c : {Case{3, 2}, Case{16, 2}, Case{24, 3}, Case{40, 5}}) {
    SCOPED_TRACE(c.tables);
    SampledHashTable table(c.tables, 2, 4, 7);
    for (uint32_t t = 0; t < c.tables; t++) {
      std::vector<uint32_t> hashes(c.tables, 3);
      hashes[t] = 1;
      offer(table, 2 * t, hashes);
      offer(table, 2 * t + 1, hashes);
    }
    const std::vector<uint32_t> query(c.tables, 1);
    const auto data = table.data();
    const uint32_t label = 1000;
    table.placeWithinReach(query.data(), &label, 1, 2 * c.tables);

    uint64_t copies = 0;
    for (uint64_t at = 0; at < data.size(); at++) {
      copies += table.data()[at] != data[at];
    }
    EXPECT_EQ(copies, c.copies);
    EXPECT_EQ(std::count(table.data().begin(), table.data().end(), label),
              static_cast<std::ptrdiff_t>(c.copies));
    EXPECT_TRUE(readBy(table, query, 2 * c.tables).count(label));
  }
}

// A backup puts back every bucket the placing changed, stale slots
// included, after many calls over the same buckets; it keeps each changed
// bucket once.
TEST(SampledHashTableTest, BackupPutsTheTableBackAsItWas) {
  SampledHashTable table(8, 4, 16, 3);
  std::mt19937 rng(5);
  auto randomHashes = [&] {
    std::vector<uint32_t> hashes(8);
    for (auto& hash : hashes) {
      hash = rng() % 16;
    }
    return hashes;
  };
  for (uint32_t label = 0; label < 300; label++) {
    offer(table, label, randomHashes());
  }
  table.clearBuckets();  // stale slots behind empty counters
  for (uint32_t label = 0; label < 100; label++) {
    offer(table, 1000 + label, randomHashes());
  }
  const auto data = table.data();
  const auto counters = table.counters();

  BucketBackup backup(table);
  std::set<uint64_t> changed;
  for (int call = 0; call < 500; call++) {
    const auto hashes = randomHashes();
    const std::vector<uint32_t> labels = {static_cast<uint32_t>(2000 + call),
                                          static_cast<uint32_t>(rng() % 50)};
    table.placeWithinReach(hashes.data(), labels.data(), labels.size(), 1 + rng() % 12,
                           &backup);
    for (uint64_t t = 0; t < 8; t++) {
      changed.insert(t * 16 + hashes[t]);
    }
  }
  EXPECT_NE(table.data(), data);
  EXPECT_LE(backup.bucketsKept(), changed.size());
  EXPECT_GT(backup.bucketsKept(), 0U);

  backup.restore();
  EXPECT_EQ(table.data(), data);
  EXPECT_EQ(table.counters(), counters);
  EXPECT_EQ(backup.bucketsKept(), 0U);
  backup.restore();
  EXPECT_EQ(table.data(), data);
}

TEST(SampledHashTableTest, RefusesDegenerateShapes) {
  EXPECT_THROW(SampledHashTable(0, 2, 4, 1), std::invalid_argument);
  EXPECT_THROW(SampledHashTable(1, 0, 4, 1), std::invalid_argument);
  EXPECT_THROW(SampledHashTable(1, 2, 0, 1), std::invalid_argument);
  EXPECT_THROW(SampledHashTable(1, 2, 4, 1, 0), std::invalid_argument);
  EXPECT_THROW(SampledHashTable(1 << 20, 1ULL << 40, 1ULL << 20, 1), std::invalid_argument);
}

// A table larger than the process can hold is refused with a clear message
// before anything is allocated: larger than any machine's memory, and, in a
// child with 1 GiB of room under its address-space or data limit, a 4 GiB
// one (an allocation tried would fail with std::bad_alloc instead), while a
// 16 MiB one is still made there.
TEST(SampledHashTableTest, RefusesTablesLargerThanTheProcessCanHold) {
  const std::string refusal = "more than this process can spare for it";
  try {
    SampledHashTable(1ULL << 31, 16, 1ULL << 24, 1);
    ADD_FAILURE() << "a table of 2^59 entries was made";
  } catch (const MemoryRefused& error) {  // which loaders of saved files tell from damage
    EXPECT_NE(std::string(error.what()).find(refusal), std::string::npos) << error.what();
  }

  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const int refused = testing::exitCodeWithRoom(resource, 1ULL << 30, [&] {
      try {
        SampledHashTable(1 << 10, 1 << 10, 1 << 10, 1);
      } catch (const std::runtime_error& error) {
        return std::string(error.what()).find(refusal) == std::string::npos ? 4 : 0;
      }
      return 1;
    });
    EXPECT_EQ(refused, 0) << "limit " << resource;
    const int made = testing::exitCodeWithRoom(resource, 1ULL << 30, [] {
      const SampledHashTable table(1 << 4, 1 << 8, 1 << 10, 1);
      return table.counters().size() == (1U << 14) ? 0 : 1;
    });
    EXPECT_EQ(made, 0) << "limit " << resource;
  }
}

}  // namespace
}  // namespace velmora::hashtable
