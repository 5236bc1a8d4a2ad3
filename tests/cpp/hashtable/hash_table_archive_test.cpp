/*
 * Tests archive save and load for SampledHashTable and VectorHashTable. Round trips through
 * roundTrip must keep both contents and random state, so that later inserts behave identically.
 * Archives with one inconsistent field, made with withKey, must be refused with invalid_argument.
 * Hand-built legacy byte streams are read with loadLegacy and must come back byte for byte from
 * legacyBytes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "archive/cereal_archives.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::hashtable {
namespace {

using testing::Bytes;
using testing::legacyBytes;
using testing::loadLegacy;
using testing::roundTrip;

// Returns a new map with key set to value and every other child copied, adding the key if it is
// absent; the input is left unchanged, so one archive can be edited many ways.
ar::ArchivePtr withKey(const ar::ArchivePtr& archive, const std::string& key,
                       ar::ArchivePtr value) {
  auto copy = ar::Map::make();
  for (const auto& [name, child] : archive->map()) {
    copy->set(name, name == key ? value : child);
  }
  if (!copy->contains(key)) {
    copy->set(key, value);
  }
  return copy;
}

SampledHashTable filledSampledTable() {
  SampledHashTable table(3, 2, 8, 4, 100);
  std::vector<uint32_t> hashes;
  // Each label gets three hashes, one per table: table 0 cycles through all 8 buckets, table 1
  // follows i * 3 mod 8, and table 2 sends every label to bucket 0, overflowing its reservoir of
  // 2.
  for (uint32_t i = 0; i < 50; i++) {
    hashes.push_back(i % 8);
    hashes.push_back((i * 3) % 8);
    hashes.push_back(0);
  }
  table.insertConsecutive(50, 1000, hashes.data());
  return table;
}

TEST(SampledHashTableArchiveTest, RoundTripContinuesExactly) {
  SampledHashTable table = filledSampledTable();
  auto archive = roundTrip(table.toArchive());
  auto loaded = SampledHashTable::fromArchive(*archive);
  EXPECT_EQ(loaded->data(), table.data());
  EXPECT_EQ(loaded->counters(), table.counters());
  // The counters and gen_rand must survive the trip, because the inserts below depend on them to
  // pick reservoir slots.
  EXPECT_EQ(loaded->genRand(), table.genRand());
  EXPECT_EQ(loaded->maxRand(), 100U);

  // The same insert into both tables must leave equal data, which holds only if the random state
  // was restored exactly.
  uint32_t label = 5;
  std::vector<uint32_t> hashes = {1, 2, 0};
  table.insert(1, &label, hashes.data());
  loaded->insert(1, &label, hashes.data());
  EXPECT_EQ(loaded->data(), table.data());
}

TEST(SampledHashTableArchiveTest, FullCounterStaysAtItsLimit) {
  // One bucket that has been offered 2^32 - 1 labels since the last clear.
  auto archive = SampledHashTable(1, 2, 1, 3, 10).toArchive();
  // Setting the one counter to 2^32 - 1 reaches the limit without inserting that many labels.
  auto full = withKey(archive, "counters", ar::Value<std::vector<uint32_t>>::make({4294967295U}));
  auto table = SampledHashTable::fromArchive(*full);
  // r = gen_rand[c mod 10] mod (c + 1) is the drawn value itself, which only
  // lands in the reservoir when it is below 2.
  const uint32_t r = table->genRand()[4294967295U % 10];
  uint32_t label = 9;
  uint32_t hash = 0;
  table->insert(1, &label, &hash);
  // The counter must not wrap to 0 after another insert.
  EXPECT_EQ(table->counters()[0], 4294967295U);
  // An empty table reports 0, so 9 appears only if the label was kept.
  EXPECT_EQ(table->maxStoredLabel(), r < 2 ? 9U : 0U);

  // A forced label always lands, at gen_rand[9 * 13 mod 10] mod 2.
  std::unordered_set<uint32_t> selected = {9};
  // The counter stays at its limit here too, and label 9 must sit at gen_rand[7] mod 2, since 9 *
  // 13 = 117 and 117 mod 10 = 7.
  table->queryAndInsertMissing(&hash, selected, 0);
  EXPECT_EQ(table->counters()[0], 4294967295U);
  EXPECT_EQ(table->data()[table->genRand()[(9 * 13) % 10] % 2], 9U);
}

TEST(SampledHashTableArchiveTest, InconsistentArchivesAreRefused) {
  auto archive = filledSampledTable().toArchive();
  // Each edit breaks one field: 47 data entries and 25 counters are each one off the 48 and 24
  // that 3 tables of 8 buckets with reservoir 2 need, and the others are an empty gen_rand, a
  // range of 2^62 and a zero reservoir.
  const std::vector<std::pair<std::string, ar::ArchivePtr>> edits = {
      {"data", ar::Value<std::vector<uint32_t>>::make(std::vector<uint32_t>(47))},
      {"counters", ar::Value<std::vector<uint32_t>>::make(std::vector<uint32_t>(25))},
      {"gen_rand", ar::Value<std::vector<uint32_t>>::make({})},
      {"range", ar::Value<uint64_t>::make(1ULL << 62)},
      {"reservoir_size", ar::Value<uint64_t>::make(0)},
  };
  for (const auto& [key, value] : edits) {
    EXPECT_THROW(SampledHashTable::fromArchive(*withKey(archive, key, value)),
                 std::invalid_argument)
        << key;
  }
}

TEST(SampledHashTableLegacyTest, HandBuiltBytesLoadAndRoundTrip) {
  Bytes bytes;
  bytes.u32(0x80000001).str("velmora::hashtable::SampledHashTable").u32(0x80000001);
  bytes.u64(1).u64(2).u64(2).u64(3);          // tables, reservoir, range, max_rand
  bytes.u64(4).u32(7).u32(8).u32(9).u32(0);   // data
  bytes.u64(2).u32(5).u32(1);                 // counters
  bytes.u64(3).u32(0).u32(11).u32(12);        // gen_rand
  auto table = loadLegacy<std::shared_ptr<HashTable<uint32_t>>>(bytes);
  auto* sampled = dynamic_cast<SampledHashTable*>(table.get());
  ASSERT_NE(sampled, nullptr);
  // Bucket 0's counter of 5 exceeds the reservoir, so both 7 and 8 come back, while bucket 1's
  // counter of 1 returns only 9 and hides the trailing 0.
  std::vector<uint32_t> results;
  uint32_t bucket = 0;
  sampled->queryIntoVector(&bucket, results);
  EXPECT_EQ(results, std::vector<uint32_t>({7, 8}));
  bucket = 1;
  results.clear();
  sampled->queryIntoVector(&bucket, results);
  EXPECT_EQ(results, std::vector<uint32_t>({9}));
  EXPECT_EQ(sampled->maxStoredLabel(), 9U);
  // Writing the loaded table back must reproduce the input bytes exactly.
  EXPECT_EQ(legacyBytes(table), bytes.bytes());

  // Counters for three buckets in a table of two.
  Bytes bad;
  bad.u32(0x80000001).str("velmora::hashtable::SampledHashTable").u32(0x80000001);
  bad.u64(1).u64(2).u64(2).u64(1).u64(4).u32(0).u32(0).u32(0).u32(0);
  bad.u64(3).u32(0).u32(0).u32(9).u64(1).u32(0);
  EXPECT_THROW(loadLegacy<std::shared_ptr<HashTable<uint32_t>>>(bad), std::invalid_argument);

  // A data count beyond the bytes present.
  Bytes hostile;
  hostile.u32(0x80000001).str("velmora::hashtable::SampledHashTable").u32(0x80000001);
  // Only the header and a data length of 2^60 follow, and the test expects cereal's exception for
  // the short input rather than invalid_argument.
  hostile.u64(1).u64(2).u64(2).u64(1).u64(1ULL << 60);
  EXPECT_THROW(loadLegacy<std::shared_ptr<HashTable<uint32_t>>>(hostile), cereal::Exception);
}

// Builds one table with sizes.size() buckets and fills bucket b with sizes[b] consecutive labels
// starting at 100, so {2, 0, 3} gives {100, 101}, {} and {102, 103, 104}.
std::shared_ptr<VectorHashTable> tableWithBucketSizes(const std::vector<uint32_t>& sizes,
                                                     std::optional<uint64_t> reservoir) {
  auto table = std::make_shared<VectorHashTable>(1, sizes.size(), reservoir, 3, 4);
  uint32_t label = 100;
  for (uint32_t bucket = 0; bucket < sizes.size(); bucket++) {
    for (uint32_t i = 0; i < sizes[bucket]; i++) {
      table->insert(1, &label, &bucket);
      label++;
    }
  }
  return table;
}

TEST(VectorHashTableArchiveTest, OffsetsRunOverBucketSizes) {
  auto table = tableWithBucketSizes({2, 0, 3}, std::nullopt);
  auto archive = roundTrip(table->toArchive());
  // Offsets are running sums of the bucket sizes with a leading 0: 0, 0 + 2, 2 + 0, 2 + 3.
  EXPECT_EQ(archive->getAs<std::vector<uint64_t>>("bucket_offsets"),
            std::vector<uint64_t>({0, 2, 2, 5}));
  EXPECT_EQ(archive->getAs<std::vector<uint32_t>>("buckets"),
            std::vector<uint32_t>({100, 101, 102, 103, 104}));
  // An unbounded table writes no reservoir_size key at all.
  EXPECT_FALSE(archive->contains("reservoir_size"));
  auto loaded = VectorHashTable::fromArchive(*archive);
  EXPECT_EQ(loaded->buckets(), table->buckets());
  EXPECT_FALSE(loaded->reservoirSize().has_value());

  // Sizes 2, 3 and 1 with a reservoir of 2 overflow bucket 1, so insertion counts and gen_rand
  // must round trip as well.
  auto bounded = tableWithBucketSizes({2, 3, 1}, 2);
  auto boundedArchive = roundTrip(bounded->toArchive());
  auto reloaded = VectorHashTable::fromArchive(*boundedArchive);
  EXPECT_EQ(reloaded->reservoirSize(), std::optional<uint64_t>(2));
  EXPECT_EQ(reloaded->buckets(), bounded->buckets());
  EXPECT_EQ(reloaded->insertionsPerBucket(), bounded->insertionsPerBucket());
  EXPECT_EQ(reloaded->totalInsertions(), 1U);
  EXPECT_EQ(reloaded->genRand(), bounded->genRand());
}

TEST(VectorHashTableArchiveTest, InconsistentOffsetsAreRefused) {
  auto archive = tableWithBucketSizes({2, 0, 3}, std::nullopt)->toArchive();
  const std::vector<std::vector<uint64_t>> badOffsets = {
      {0, 2, 2},        // one bucket short
      {1, 2, 2, 5},     // does not start at 0
      {0, 2, 2, 6},     // runs past the labels
      {0, 3, 2, 5},     // decreases
  };
  for (const auto& offsets : badOffsets) {
    EXPECT_THROW(VectorHashTable::fromArchive(*withKey(
                     archive, "bucket_offsets", ar::Value<std::vector<uint64_t>>::make(offsets))),
                 std::invalid_argument);
  }
  // A table_range of 2^40 and an empty list of insertion counts are each refused.
  EXPECT_THROW(VectorHashTable::fromArchive(*withKey(
                   archive, "table_range", ar::Value<uint64_t>::make(1ULL << 40))),
               std::invalid_argument);
  EXPECT_THROW(VectorHashTable::fromArchive(*withKey(
                   archive, "insertions_per_bucket", ar::Value<std::vector<uint32_t>>::make({}))),
               std::invalid_argument);
  // An empty gen_rand is refused when reservoir_size is present.
  EXPECT_THROW(
      VectorHashTable::fromArchive(*withKey(
          withKey(archive, "gen_rand", ar::Value<std::vector<uint32_t>>::make({})),
          "reservoir_size", ar::Value<uint64_t>::make(2))),
      std::invalid_argument);
}

TEST(VectorHashTableLegacyTest, HandBuiltBytesKeepTheSecondBucketCopy) {
  auto build = [](uint32_t firstCopy) {
    Bytes bytes;
    bytes.u32(0x40000000).u32(0x80000001);  // declared type, then a new shared object
    bytes.u32(1).u64(2);
    // The first copy of the buckets holds firstCopy and firstCopy + 1 in bucket 0 and leaves
    // bucket 1 empty.
    bytes.u64(2).u64(2).u32(firstCopy).u32(firstCopy + 1).u64(0);
    bytes.u8(0).u64(5);  // reservoir size 5
    // The second copy holds 7 and 8, and this is the copy the loader keeps.
    bytes.u64(2).u64(2).u32(7).u32(8).u64(0);
    bytes.u64(2).u32(0).u32(3);    // insertions per bucket
    bytes.u64(2).u32(10).u32(20);  // gen_rand
    return bytes.bytes();
  };
  // A first copy of 1 and 2 still loads as 7 and 8, which shows that the second copy wins.
  auto table = loadLegacy<std::shared_ptr<VectorHashTable>>(build(1));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->buckets(), (std::vector<std::vector<uint32_t>>{{7, 8}, {}}));
  EXPECT_EQ(table->reservoirSize(), std::optional<uint64_t>(5));
  EXPECT_EQ(table->insertionsPerBucket(), std::vector<uint32_t>({0, 3}));
  EXPECT_EQ(table->totalInsertions(), 0U);
  EXPECT_EQ(legacyBytes(table), build(7)) << "both copies written from the kept buckets";

  // A bucket count that does not match the table shape is refused before
  // any bucket is made.
  Bytes mismatched;
  mismatched.u32(0x40000000).u32(0x80000001).u32(1).u64(2).u64(3).u64(0).u64(0).u64(0);
  EXPECT_THROW(loadLegacy<std::shared_ptr<VectorHashTable>>(mismatched), std::invalid_argument);

  Bytes badFlag;
  // The byte before the reservoir size, 0 in the valid stream, is 2 here and must be refused.
  badFlag.u32(0x40000000).u32(0x80000001).u32(1).u64(1).u64(1).u64(0).u8(2);
  EXPECT_THROW(loadLegacy<std::shared_ptr<VectorHashTable>>(badFlag), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::hashtable
