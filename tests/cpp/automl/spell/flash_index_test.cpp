/*
 * Tests FlashIndex, which stores each label in one bucket per table of a hash table, with buckets
 * chosen by a hash function. A query is answered by counting how often each label occurs across
 * the query's buckets. Results are the k most frequent labels, larger label first on equal counts,
 * each scored by its count divided by the number of tables. Further tests check the bucket layout
 * against MinHash's own hashes, zero padding, refusal of mismatched labels, and saving and loading
 * through archives.
 */
#include "automl/spell/flash_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/dwta.hpp"
#include "hashing/minhash.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "support/test_support.hpp"

namespace velmora::automl {
namespace {

using testing::expectThrowWithMessage;
using testing::messageOf;
using testing::roundTrip;

// With 16 tables, a label found in every bucket of a query scores 16 / 16 = 1.
constexpr uint32_t kTables = 16;

// Each index set becomes a sparse vector with every value 1.
kesh::KeshBatch batchOf(const std::vector<std::vector<uint32_t>>& indexSets) {
  kesh::KeshBatch batch;
  for (const auto& indices : indexSets) {
    batch.push_back(
        kesh::KeshVector::makeSparseVector(indices, std::vector<float>(indices.size(), 1.0F)));
  }
  return batch;
}

// The third MinHash argument is the range of each table, 1000 here, which the refusal message
// further down reports.
FlashIndex minHashIndex(std::optional<uint64_t> reservoir = std::nullopt) {
  return FlashIndex(std::make_shared<hashing::MinHash>(2, kTables, 1000, 42), reservoir);
}

const std::vector<uint32_t> kA = {1, 2, 3, 4, 5, 6};
const std::vector<uint32_t> kB = {100, 200, 300, 400};

// The label is counted in each of the 16 buckets and scores 1. Adding the same vector and label
// again stores it a second time rather than merging, so it then scores 2.
TEST(FlashIndex, StoredOnceScoresOneTwiceTwo) {
  FlashIndex index = minHashIndex();
  index.addBatch(batchOf({kA}), {7});
  auto [ids, scores] = index.queryBatch(batchOf({kA}), 5, false);
  ASSERT_EQ(ids.size(), 1U);
  EXPECT_EQ(ids[0], (std::vector<uint32_t>{7}));
  EXPECT_EQ(scores[0], (std::vector<float>{1.0F}));

  index.addBatch(batchOf({kA}), {7});
  std::tie(ids, scores) = index.queryBatch(batchOf({kA}), 5, false);
  EXPECT_EQ(scores[0], (std::vector<float>{2.0F}));
  EXPECT_EQ(index.totalSamplesIndexed(), 2U);
}

// Labels 3, 9 and 5 share one vector and so score equally; k = 2 keeps the two largest.
TEST(FlashIndex, EqualCountsPutTheLargerLabelFirst) {
  FlashIndex index = minHashIndex();
  index.addBatch(batchOf({kA, kA, kA, kB}), {3, 9, 5, 1});
  const auto [ids, scores] = index.queryBatch(batchOf({kA, kB}), 2, false);
  EXPECT_EQ(ids[0], (std::vector<uint32_t>{9, 5}));
  EXPECT_EQ(scores[0], (std::vector<float>{1.0F, 1.0F}));
  EXPECT_EQ(ids[1][0], 1U);
}

TEST(FlashIndex, TopKByCount) {
  using Result = std::pair<std::vector<uint32_t>, std::vector<float>>;
  // Counts 4:3, 2:2 and 8:1 divided by 4 give 0.75 and 0.5 for the top two. In the second call 4
  // and 2 both occur twice, so 4 leads, each scoring 2 / 2 = 1, and 8 scores 0.5. k = 0, or no
  // candidates, gives empty results.
  EXPECT_EQ(FlashIndex::topKByCount({4, 2, 4, 2, 4, 8}, 2, 4), (Result{{4, 2}, {0.75F, 0.5F}}));
  EXPECT_EQ(FlashIndex::topKByCount({4, 2, 4, 2, 8}, 3, 2),
            (Result{{4, 2, 8}, {1.0F, 1.0F, 0.5F}}));
  EXPECT_EQ(FlashIndex::topKByCount({4, 2}, 0, 2), (Result{}));
  EXPECT_EQ(FlashIndex::topKByCount({}, 3, 2), (Result{}));
}

TEST(FlashIndex, TopKByCountMatchesSortedCounts) {
  // Many distinct labels (the counting table grows) and labels of every byte
  // width, against counting with a map and sorting.
  std::mt19937 generator(3);
  for (uint32_t distinct : {1U, 40U, 700U, 5000U}) {
    std::vector<uint32_t> labels(distinct);
    for (uint32_t& label : labels) {
      // Shifting by 0 to 31 bits gives labels of every magnitude, from 0 up to full 32-bit values.
      label = generator() >> (generator() % 32);
    }
    std::vector<uint32_t> candidates;
    for (int i = 0; i < 4000; i++) {
      candidates.push_back(labels[generator() % distinct]);
    }
    std::map<uint32_t, uint64_t> counts;
    for (uint32_t label : candidates) {
      counts[label]++;
    }
    std::vector<std::pair<uint64_t, uint32_t>> sorted;
    for (const auto& [label, count] : counts) {
      sorted.emplace_back(count, label);
    }
    // Sorting (count, label) pairs in descending order places equal counts with the larger label
    // first, the same tie rule as the index.
    std::sort(sorted.rbegin(), sorted.rend());
    for (uint32_t k : {1U, 7U, 100000U}) {
      std::pair<std::vector<uint32_t>, std::vector<float>> expected;
      for (size_t i = 0; i < std::min<size_t>(k, sorted.size()); i++) {
        expected.first.push_back(sorted[i].second);
        expected.second.push_back(static_cast<float>(sorted[i].first) / 3.0F);
      }
      EXPECT_EQ(FlashIndex::topKByCount(candidates, k, 3), expected) << distinct << " " << k;
    }
  }
}

TEST(FlashIndex, MinHashBucketsAreTheHashFunctions) {
  // The index hashes MinHash vectors through its own layout of the hash
  // words: the buckets it fills and reads must be the hash function's.
  auto minhash = std::make_shared<hashing::MinHash>(3, kTables, 997, 8);
  FlashIndex index(minhash, std::nullopt);
  std::mt19937 generator(5);
  // An empty set, index 0 and the largest index join 200 random sets.
  std::vector<std::vector<uint32_t>> sets = {{}, {0}, {0xFFFFFFFFU, 0x01020304U}};
  for (int v = 0; v < 200; v++) {
    std::vector<uint32_t> indices(1 + generator() % 30);
    for (uint32_t& i : indices) {
      i = generator() >> (generator() % 32);
    }
    sets.push_back(indices);
  }
  const kesh::KeshBatch batch = batchOf(sets);
  std::vector<uint32_t> labels(sets.size());
  for (uint32_t i = 0; i < labels.size(); i++) {
    labels[i] = i;
  }
  index.addBatch(batch, labels);

  std::vector<uint32_t> hashes(sets.size() * kTables);
  minhash->hashBatchParallel(batch, hashes.data());
  for (uint32_t i = 0; i < sets.size(); i++) {
    for (uint32_t t = 0; t < kTables; t++) {
      // Table t owns buckets t * 997 to t * 997 + 996, and each hash value is an offset into that
      // block.
      const auto& bucket = index.hashTable().buckets()[t * 997 + hashes[i * kTables + t]];
      EXPECT_NE(std::find(bucket.begin(), bucket.end(), i), bucket.end()) << i << " " << t;
    }
  }
  const auto [ids, scores] = index.queryBatch(batch, 3, false);
  for (uint32_t i = 0; i < sets.size(); i++) {
    std::vector<uint32_t> candidates;
    // Collecting a query's candidates from the table by hand and ranking them with topKByCount
    // must give exactly what queryBatch returns.
    index.hashTable().queryIntoVector(hashes.data() + i * kTables, candidates);
    const auto expected = FlashIndex::topKByCount(candidates, 3, kTables);
    EXPECT_EQ(ids[i], expected.first) << i;
    EXPECT_EQ(scores[i], expected.second) << i;
  }

  // A dense vector makes the query fail with the same message as hashing it with the MinHash
  // function directly, so the index passes the function's error through.
  kesh::KeshBatch dense;
  dense.push_back(kesh::KeshVector::makeDenseVector({1.0F, 2.0F}));
  EXPECT_EQ(messageOf([&] { index.queryBatch(dense, 1, false); }),
            messageOf([&] {
              std::vector<uint32_t> out(kTables);
              minhash->hashBatchParallel(dense, out.data());
            }));
}

TEST(FlashIndex, QueryWithoutSharedBucketsAndPadding) {
  // One table of a range so large that distinct inputs never share a bucket.
  FlashIndex index(std::make_shared<hashing::MinHash>(4, 1, 1000000, 5), std::nullopt);
  index.addBatch(batchOf({kA}), {3});
  auto [ids, scores] = index.queryBatch(batchOf({kB}), 3, false);
  EXPECT_TRUE(ids[0].empty());
  EXPECT_TRUE(scores[0].empty());
  // With padding, each result is filled up to k with id 0 and score 0: the unmatched kB gets three
  // zeros, and kA gets its label 3 and two zeros.
  std::tie(ids, scores) = index.queryBatch(batchOf({kB, kA}), 3, true);
  EXPECT_EQ(ids[0], (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(scores[0], (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(ids[1], (std::vector<uint32_t>{3, 0, 0}));
  EXPECT_EQ(scores[1], (std::vector<float>{1.0F, 0, 0}));
}

// The counter already counts the three vectors when the call throws, but no label reaches the
// table, so kA finds nothing.
TEST(FlashIndex, LabelCountMismatch) {
  FlashIndex index = minHashIndex();
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.addBatch(batchOf({kA, kA, kB}), {1, 2}); },
      "Batch size and number of labels must match.");
  EXPECT_EQ(index.totalSamplesIndexed(), 3U);
  EXPECT_TRUE(index.queryBatch(batchOf({kA}), 3, false).first[0].empty());
}

TEST(FlashIndex, ArchiveRoundTripContinuesExactly) {
  // A reservoir of 2 is set while three labels share kA's buckets. The loaded index must match the
  // saved one bucket for bucket and query for query.
  FlashIndex index = minHashIndex(/*reservoir=*/2);
  index.addBatch(batchOf({kA, kB, kA, kA}), {1, 2, 3, 4});
  const FlashIndex loaded(*roundTrip(index.toArchive()));
  EXPECT_EQ(loaded.totalSamplesIndexed(), 4U);
  EXPECT_EQ(loaded.hashTable().buckets(), index.hashTable().buckets());
  const auto queries = batchOf({kA, kB, {1, 2, 3, 200}});
  EXPECT_EQ(loaded.queryBatch(queries, 4, false), index.queryBatch(queries, 4, false));

  // 1000 is the DWTA function's input dimension, as the refusal message below states.
  FlashIndex dwta(std::make_shared<hashing::DWTAHashFunction>(1000, 2, 8, 6, 8, std::nullopt, 9), std::nullopt);
  dwta.addBatch(batchOf({kA, kB}), {10, 11});
  const FlashIndex loadedDwta(*roundTrip(dwta.toArchive()));
  EXPECT_EQ(loadedDwta.queryBatch(queries, 2, false), dwta.queryBatch(queries, 2, false));
  // Indices past a DWTA function's input dimension are refused, not read.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { loadedDwta.queryBatch(batchOf({kA, {5, 4000000000U}}), 2, false); },
      "Index 4000000000 of vector 1 is out of range for a DWTA hash function of input "
      "dimension 1000.");
}

// Rebuilds the archive of a small MinHash index with one child replaced.
ar::ArchivePtr withChild(const std::string& key, const ar::ArchivePtr& replacement) {
  const auto original = minHashIndex().toArchive();
  auto map = ar::Map::make();
  for (const auto& [name, child] : original->map()) {
    map->set(name, name == key ? replacement : child);
  }
  return map;
}

TEST(FlashIndex, ArchivesItCannotRebuildAreRefused) {
  // A hash function entry of a type the index cannot rebuild is refused on loading.
  auto function = ar::Map::make();
  function->set("type", ar::Value<std::string>::make("srp"));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { FlashIndex loaded(*roundTrip(withChild("hash_function", function))); },
      "Invalid hash function type 'srp'.");

  // A table of another shape than the hash function's.
  const hashtable::VectorHashTable other(kTables, 999, std::nullopt, 1, 10);
  // 999 buckets per table against the function's range of 1000, so loading must refuse the pair.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { FlashIndex loaded(*roundTrip(withChild("hashtable", other.toArchive()))); },
      "Invalid saved similarity index: a hash table of 16 tables of 999 buckets for a hash "
      "function of 16 tables of range 1000.");
}

// An index over a hash function that no archive can bring back is refused
// when saving, not when loading.
TEST(FlashIndex, SavingAnUnrebuildableHashFunctionIsRefused) {
  // The index itself works with this function; only toArchive refuses it.
  FlashIndex index(hashing::makeHashFunction("DensifiedMinHash", 8, 2, 100), 16);
  index.addBatch(batchOf({kA}), {1});
  EXPECT_EQ(index.queryBatch(batchOf({kA}), 1, false).first[0], (std::vector<uint32_t>{1}));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.toArchive(); },
      "Cannot save a similarity index whose hash function is DensifiedMinhash: only MinHash "
      "and DWTA indexes can be loaded again.");
}

}  // namespace
}  // namespace velmora::automl
