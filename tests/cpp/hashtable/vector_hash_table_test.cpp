/*
 * Checks a hash table whose buckets are growable vectors. Unbounded buckets keep every offered
 * label, duplicates included, while bounded ones fill to the reservoir size and then replace a
 * slot chosen from the random table. Each test builds a table, offers labels through insert or
 * insertConsecutive with item-major hashes, and reads back the buckets, the per-bucket and total
 * replacement counts, or query results. One test compares bucket contents built with one and with
 * four OpenMP threads.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "hashtable/vector_hash_table.hpp"

namespace velmora::hashtable {
namespace {

// Inserts a single label, with one hash per table in `hashes`.
void offer(VectorHashTable& table, uint32_t label, std::vector<uint32_t> hashes) {
  table.insert(1, &label, hashes.data());
}

TEST(VectorHashTableTest, UnboundedBucketsKeepEveryOffer) {
  VectorHashTable table(2, 3, std::nullopt, 1);
  std::mt19937 generator(1);
  EXPECT_EQ(table.genRand().size(), 10000U);
  // Unlike the sampled table, entry 0 here is the generator's first output rather than zero.
  EXPECT_EQ(table.genRand()[0], generator());

  offer(table, 4, {1, 2});
  offer(table, 4, {1, 0});
  std::vector<uint32_t> query = {1, 2};
  std::vector<uint32_t> results;
  table.queryIntoVector(query.data(), results);
  // Table 0 holds 4 twice in bucket 1 and table 1 holds it once in bucket 2, so the vector query
  // returns three copies while the set keeps one.
  EXPECT_EQ(results, std::vector<uint32_t>({4, 4, 4}));

  std::unordered_set<uint32_t> set;
  table.queryIntoSet(query.data(), set);
  EXPECT_EQ(set.size(), 1U);
  std::vector<uint32_t> counts(5, 0);
  table.queryCounts(query.data(), counts);
  EXPECT_EQ(counts[4], 3U);
  // Unbounded buckets never replace, so the replacement count stays zero.
  EXPECT_EQ(table.totalInsertions(), 0U);
}

TEST(VectorHashTableTest, FullBucketReplacesByTableWideCount) {
  VectorHashTable table(1, 2, /*reservoirSize=*/2, 42);
  for (uint32_t label : {1U, 2U, 3U, 4U}) {  // a, b, c, d
    offer(table, label, {1});
  }
  std::vector<uint32_t> expected = {3, 2};  // c replaced position 0 (m = 1)
  expected[table.genRand()[1] % 2] = 4;     // d: total count 1, m = 2
  EXPECT_EQ(table.buckets()[1], expected);
  // Only offers 3 and 4 met a full bucket, so both the bucket and table-wide counts are 2.
  EXPECT_EQ(table.insertionsPerBucket()[1], 2U);
  EXPECT_EQ(table.totalInsertions(), 2U);

  table.clearBuckets();
  offer(table, 7, {1});
  offer(table, 8, {1});
  // After a clear the bucket fills again in arrival order from its first slot.
  EXPECT_EQ(table.buckets()[1], std::vector<uint32_t>({7, 8}));
  offer(table, 9, {1});
  EXPECT_EQ(table.insertionsPerBucket()[1], 3U) << "replacement counters carry on";
  EXPECT_EQ(table.totalInsertions(), 3U);
}

TEST(VectorHashTableTest, BatchInsertFillsEveryTableInItemOrder) {
  VectorHashTable table(8, 4, std::nullopt, 3);
  const uint32_t n = 1000;
  std::vector<uint32_t> hashes(n * 8);
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t t = 0; t < 8; t++) {
      hashes[i * 8 + t] = (i + t) % 4;
    }
  }
  table.insertConsecutive(n, 10, hashes.data());
  for (uint32_t t = 0; t < 8; t++) {
    for (uint32_t b = 0; b < 4; b++) {
      const auto& bucket = table.buckets()[t * 4 + b];
      // Hash (i + t) % 4 sends every fourth item to each bucket: 1000 / 4 = 250 labels, ascending
      // because labels from 10 upward arrive in item order.
      EXPECT_EQ(bucket.size(), n / 4);
      EXPECT_TRUE(std::is_sorted(bucket.begin(), bucket.end()));
    }
  }
}

// Full buckets draw by the table-wide offer count; which labels they keep
// must not depend on how the tables are spread over threads.
TEST(VectorHashTableTest, ReplacementsDoNotDependOnThreads) {
  const uint32_t tables = 16;
  const uint32_t n = 2000;
  std::vector<uint32_t> hashes(n * tables);
  std::mt19937 generator(5);
  for (uint32_t& hash : hashes) {
    hash = generator() % 8;
  }
  auto fill = [&](int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    VectorHashTable table(tables, 8, /*reservoirSize=*/4, 11);
    table.insertConsecutive(n / 2, 0, hashes.data());
    // The second batch starts at label n / 2 and at row n / 2 of the item-major hashes, so the two
    // calls together offer labels 0 to n - 1 once each.
    table.insertConsecutive(n / 2, n / 2, hashes.data() + (n / 2) * tables);
    // Restores the previous thread count so later tests run as before.
    omp_set_num_threads(before);
    return table.buckets();
  };
  const auto oneThread = fill(1);
  for (int run = 0; run < 5; run++) {
    EXPECT_EQ(fill(4), oneThread);
  }
}

TEST(VectorHashTableTest, ReservoirNeedsRandomNumbers) {
  // A bounded reservoir with maxRand 0 is refused, while an unbounded table accepts it and still
  // stores offers.
  EXPECT_THROW(VectorHashTable(1, 2, 2, 1, 0), std::invalid_argument);
  VectorHashTable unbounded(1, 2, std::nullopt, 1, 0);
  offer(unbounded, 1, {0});
  EXPECT_EQ(unbounded.buckets()[0].size(), 1U);
}

}  // namespace
}  // namespace velmora::hashtable
