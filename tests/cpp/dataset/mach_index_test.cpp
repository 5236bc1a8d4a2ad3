/*
 * Tests MachIndex, which files each entity id under a fixed number of buckets and keeps each
 * bucket's entities plus the set of non-empty buckets. The tests change an index through insert,
 * erase, clear, copies and reloads, then check it against plain references. expectConsistent
 * rebuilds the bucket lists from the entity map, heldByScan answers holdsBucketSet by scanning
 * every entity, and heapStepChoice picks top buckets one activation at a time. Other cases pin
 * scoring with repeated buckets, hashing fixed by id and seed, identical archive bytes for equal
 * content, and refusal of bad shapes and corrupt legacy files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset::mach {
namespace {

using velmora::testing::messageOf;
using velmora::testing::roundTrip;
using velmora::testing::TempFile;

// The index's invariants: buckets and entity map agree, the non-empty set is
// exactly the buckets with entities.
void expectConsistent(const MachIndex& index) {
  // Both sides are sorted, so the order in which entities are stored in a bucket does not matter.
  // An ASSERT failure only leaves this helper, and the calling test goes on.
  std::vector<std::vector<uint32_t>> expected(index.numBuckets());
  for (const auto& [entity, hashes] : index.entityToHashes()) {
    ASSERT_EQ(hashes.size(), index.numHashes());
    for (uint32_t bucket : hashes) expected[bucket].push_back(entity);
  }
  for (uint32_t b = 0; b < index.numBuckets(); b++) {
    auto stored = index.buckets()[b];
    std::sort(stored.begin(), stored.end());
    std::sort(expected[b].begin(), expected[b].end());
    EXPECT_EQ(stored, expected[b]) << "bucket " << b;
    EXPECT_EQ(index.nonemptyBuckets().count(b) == 1, !stored.empty()) << "bucket " << b;
  }
}

TEST(MachIndexTest, ConstructorAssignsDistinctBuckets) {
  // The arguments are bucket count, hash count, number of entities to create (ids from 0) and
  // seed. One bucket and one hash leave entity 0 only bucket 0.
  MachIndex single(1, 1, 1, 7);
  EXPECT_EQ(single.getHashes(0), std::vector<uint32_t>{0});

  // With as many hashes as buckets and every hash distinct, each entity must land on all five
  // buckets exactly once.
  MachIndex full(5, 5, 3, 7);
  for (uint32_t entity = 0; entity < 3; entity++) {
    auto hashes = full.getHashes(entity);
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  }

  MachIndex big(1000, 4, 500, 341);
  EXPECT_EQ(big.numEntities(), 500U);
  expectConsistent(big);
  for (const auto& [entity, hashes] : big.entityToHashes()) {
    EXPECT_EQ(std::set<uint32_t>(hashes.begin(), hashes.end()).size(), 4U);
  }
  // The same seed gives the same assignment.
  EXPECT_EQ(MachIndex(1000, 4, 500, 341).entityToHashes(), big.entityToHashes());

  // messageOf returns the thrown message. Zero hashes, and more hashes than buckets, are both
  // refused at construction.
  EXPECT_EQ(messageOf([] { MachIndex(4, 0, 1, 1); }), "Cannot have num_hashes=0.");
  EXPECT_EQ(messageOf([] { MachIndex(2, 3, 1, 1); }), "Can't have more hashes than buckets");
}

TEST(MachIndexTest, InsertChecksBeforeChanging) {
  MachIndex index(10, 2, 0, 341);
  EXPECT_EQ(messageOf([&] { index.insert(1, {1, 2, 3}); }),
            "Wrong number of hashes for entity 1 expected 2 hashes but received 3 hashes.");
  // Valid hashes run from 0 to the bucket count minus one, so 10 is out of range for 10 buckets.
  EXPECT_EQ(messageOf([&] { index.insert(1, {4, 10}); }), "Invalid hash 10 for index with range 10.");
  EXPECT_EQ(index.numEntities(), 0U);
  // The refused insert's first hash, 4, was valid, yet bucket 4 stayed empty, so every check runs
  // before any bucket is touched.
  EXPECT_TRUE(index.buckets()[4].empty());  // nothing left behind by the refused insert
  EXPECT_TRUE(index.nonemptyBuckets().empty());

  index.insert(1, {4, 5});
  // Inserting a known id again is refused even when the buckets differ.
  EXPECT_EQ(messageOf([&] { index.insert(1, {6, 7}); }),
            "Manually adding a previously seen label: 1. Please use a new label for any new "
            "insertions.");
  EXPECT_EQ(messageOf([&] { index.getHashes(9); }), "Invalid entity in index: 9.");
  EXPECT_TRUE(index.contains(1));
  EXPECT_FALSE(index.contains(9));
  expectConsistent(index);
}

TEST(MachIndexTest, RepeatedBucketsCountTwiceInScores) {
  MachIndex index(5, 2, 0, 341);
  // The hashes {3, 3} file entity 7 twice in bucket 3.
  index.insert(7, {3, 3});
  EXPECT_EQ(index.entitiesInBucket(3), (std::vector<uint32_t>{7, 7}));

  auto dense = KeshVector::makeDenseVector({0, 0, 0, 0.8F, 0.1F});
  auto scores = index.scoreEntities(dense, {7}, std::nullopt);
  ASSERT_EQ(scores.size(), 1U);
  // The score is the mean over the entity's hashes: (0.8 + 0.8) / 2 = 0.8, so the repeated bucket
  // counts once per hash.
  EXPECT_DOUBLE_EQ(scores[0].second, 2.0 * 0.8F / 2);

  auto sparse = KeshVector::makeSparseVector({1, 3}, {0.5F, 0.6F});
  // On a sparse row, bucket 3 holds 0.6, giving (0.6 + 0.6) / 2 = 0.6. Bucket 1 is not one of the
  // entity's buckets.
  EXPECT_DOUBLE_EQ(index.scoreEntities(sparse, {7}, std::nullopt)[0].second, 0.6F);

  index.erase(7);
  // Erasing removes both listings and drops bucket 3 from the non-empty set.
  EXPECT_TRUE(index.entitiesInBucket(3).empty());
  EXPECT_TRUE(index.nonemptyBuckets().empty());
  EXPECT_EQ(messageOf([&] { index.erase(7); }), "Invalid entity in index: 7.");
}

TEST(MachIndexTest, InsertNewEntitiesDependsOnlyOnTheId) {
  MachIndex index(100, 3, 0, 341);
  // insertNewEntities draws hashes from the id alone, given the index's shape and seed. The same
  // id therefore gets the same buckets after an erase, and in another index, whatever was inserted
  // first.
  index.insertNewEntities({5, 9, 12});
  auto first = index.getHashes(9);
  index.erase(9);
  index.insertNewEntities({9});
  EXPECT_EQ(index.getHashes(9), first);

  MachIndex other(100, 3, 0, 341);
  other.insertNewEntities({9});
  EXPECT_EQ(other.getHashes(9), first);
  other.insertNewEntities({9});  // already indexed: skipped
  EXPECT_EQ(other.numEntities(), 1U);

  // An archived shape with more hashes than buckets cannot draw new entities.
  auto narrow = ar::Map::make();
  narrow->set("entity_to_hashes",
              ar::Value<std::unordered_map<uint64_t, std::vector<uint64_t>>>::make({}));
  narrow->set("num_buckets", ar::Value<uint64_t>::make(2));
  narrow->set("num_hashes", ar::Value<uint64_t>::make(3));
  EXPECT_THROW(MachIndex::fromArchive(*narrow)->insertNewEntities({1}), std::invalid_argument);
  // The insert, erase and re-insert above left the buckets and the entity map in agreement.
  expectConsistent(index);
}

TEST(MachIndexTest, EraseKeepsOtherEntitiesInOrder) {
  // Each entity has one hash, and entities 1, 2 and 3 share bucket 2.
  MachIndex index(4, 1, 0, 341);
  index.insert(1, {2});
  index.insert(2, {2});
  index.insert(3, {2});
  index.insert(4, {0});
  index.erase(2);
  // Erasing the middle entity leaves 1 and 3 in their insertion order.
  EXPECT_EQ(index.entitiesInBucket(2), (std::vector<uint32_t>{1, 3}));
  index.clear();
  // clear drops every entity but keeps the bucket count.
  EXPECT_EQ(index.numBuckets(), 4U);
  EXPECT_EQ(index.numEntities(), 0U);
  EXPECT_TRUE(index.nonemptyBuckets().empty());
}

// Whether an entity holds exactly `buckets` (as a multiset), by a scan of
// every entity: what holdsBucketSet must answer.
bool heldByScan(const MachIndex& index, std::vector<uint32_t> buckets) {
  // Sorting both sides compares multisets, so {1, 5, 5} matches only an entity holding bucket 5
  // twice, never {1, 1, 5}.
  std::sort(buckets.begin(), buckets.end());
  for (const auto& [entity, hashes] : index.entityToHashes()) {
    auto held = hashes;
    std::sort(held.begin(), held.end());
    if (held == buckets) {
      return true;
    }
  }
  return false;
}

// The same index after a save and a load: through the legacy file, or
// through the archive.
std::shared_ptr<MachIndex> reloaded(const MachIndex& index, bool legacy) {
  // Passing true goes through save and load on a temporary file; passing false goes through the
  // archive.
  if (!legacy) {
    return MachIndex::fromArchive(*roundTrip(index.toArchive()));
  }
  TempFile file;
  index.save(file.path());
  return MachIndex::load(file.path());
}

TEST(MachIndexTest, HeldBucketSetsFollowInsertEraseClearAndLoad) {
  // Ten buckets, three hashes. Each step changes the index, then asks
  // which sets it holds; the answers never depend on the order of the
  // buckets asked for or held.
  struct Step {
    const char* what;
    // The change takes the pointer by reference, so a reload or copy can replace the index that
    // later steps use.
    std::function<void(std::shared_ptr<MachIndex>&)> change;
    // Sets listed in held must answer true after this step and sets in free must answer false.
    // Either list may give its buckets in any order.
    std::vector<std::vector<uint32_t>> held;
    std::vector<std::vector<uint32_t>> free;
  };
  // A set stays held while any id holds it: after id 1 is erased, id 2 still holds {2, 4, 7}. {2,
  // 4, 7, 7} and {2, 2, 4} are free because each bucket's count must match too.
  const std::vector<Step> steps{
      {"insert", [](auto& index) { index->insert(1, {4, 2, 7}); },
       {{2, 4, 7}, {7, 4, 2}},
       {{2, 4}, {2, 4, 8}, {2, 4, 7, 7}, {2, 2, 4}}},
      {"a second id of the same set", [](auto& index) { index->insert(2, {7, 2, 4}); },
       {{2, 4, 7}}, {}},
      {"a bucket twice", [](auto& index) { index->insert(3, {5, 5, 1}); },
       {{1, 5, 5}, {5, 1, 5}},
       {{1, 5}, {1, 1, 5}}},
      {"erase one of two", [](auto& index) { index->erase(1); }, {{2, 4, 7}, {1, 5, 5}}, {}},
      {"erase the other", [](auto& index) { index->erase(2); }, {{1, 5, 5}}, {{2, 4, 7}}},
      {"insert again", [](auto& index) { index->insert(1, {0, 8, 9}); },
       {{9, 8, 0}, {5, 5, 1}}, {{2, 4, 7}}},
      {"legacy load", [](auto& index) { index = reloaded(*index, true); },
       {{0, 8, 9}, {1, 5, 5}}, {{2, 4, 7}, {0, 8}}},
      {"archive load", [](auto& index) { index = reloaded(*index, false); },
       {{0, 8, 9}, {1, 5, 5}}, {{2, 4, 7}}},
      {"copy", [](auto& index) { index = std::make_shared<MachIndex>(*index); },
       {{0, 8, 9}, {1, 5, 5}}, {}},
      {"erase after a load", [](auto& index) { index->erase(3); }, {{0, 8, 9}}, {{1, 5, 5}}},
      {"clear", [](auto& index) { index->clear(); }, {}, {{0, 8, 9}, {1, 5, 5}}},
      {"insert after clear", [](auto& index) { index->insert(3, {1, 5, 5}); }, {{1, 5, 5}},
       {{0, 8, 9}}},
  };
  // Ten buckets, three hashes, no starting entities and seed 1. The steps run in order, each on
  // what the previous one left.
  auto index = std::make_shared<MachIndex>(10, 3, 0, 1);
  for (const auto& step : steps) {
    step.change(index);
    for (const auto& set : step.held) {
      EXPECT_TRUE(index->holdsBucketSet(set)) << step.what;
    }
    for (const auto& set : step.free) {
      EXPECT_FALSE(index->holdsBucketSet(set)) << step.what;
    }
  }
}

TEST(MachIndexTest, HeldBucketSetsAgreeWithAScanOfEveryEntity) {
  // Many ids over few buckets, so that most sets are held by several ids:
  // random inserts (buckets in any order, some twice) and erases, with a
  // save and a load now and then, answer every set of three of eight
  // buckets as a scan of every entity does; and each held set costs one
  // comparison (its first filed holder), a free one none.
  std::mt19937 rng(7);
  // With eight buckets and three hashes, random inserts often repeat a set.
  auto index = std::make_shared<MachIndex>(8, 3, 0, 1);
  std::vector<std::vector<uint32_t>> queries;
  // Every multiset of three buckets with a <= b <= c is listed, 120 in all. Each is stored as {c,
  // a, b}, which is out of sorted order unless all three are equal.
  for (uint32_t a = 0; a < 8; a++) {
    for (uint32_t b = a; b < 8; b++) {
      for (uint32_t c = b; c < 8; c++) {
        queries.push_back({c, a, b});
      }
    }
  }
  std::vector<uint32_t> ids;
  uint32_t next = 0;
  for (int step = 0; step < 400; step++) {
    // An insert happens unless uniformIndex returns 0 for range 3, and always while no id is live.
    // Hashes are drawn independently, so an entity may repeat a bucket.
    if (ids.empty() || dataset::uniformIndex(rng, 3) != 0) {
      std::vector<uint32_t> hashes;
      for (int h = 0; h < 3; h++) {
        hashes.push_back(dataset::uniformIndex(rng, 8));
      }
      index->insert(next, hashes);
      // next only grows, so an erased id is never reused and insert never sees a known id.
      ids.push_back(next++);
    } else {
      const uint32_t at = dataset::uniformIndex(rng, static_cast<uint32_t>(ids.size()));
      index->erase(ids[at]);
      // Erasing from ids by position keeps the list equal to the index's live ids.
      ids.erase(ids.begin() + at);
    }
    if (step % 100 == 99) {
      // Every hundredth step reloads the index: steps 99 and 299 go through the legacy file, and
      // steps 199 and 399 go through the archive.
      index = reloaded(*index, step % 200 == 99);
    }
    std::atomic<uint64_t> comparisons{0};
    // The counter lives only for this iteration, so it is detached with nullptr before it goes out
    // of scope.
    index->countBucketSetComparisons(&comparisons);
    for (const auto& set : queries) {
      const uint64_t before = comparisons.load();
      const bool held = heldByScan(*index, set);
      ASSERT_EQ(index->holdsBucketSet(set), held) << "step " << step;
      EXPECT_EQ(comparisons.load() - before, held ? 1U : 0U) << "step " << step;
    }
    index->countBucketSetComparisons(nullptr);
  }
}

TEST(MachIndexTest, DecodeSkipsEmptyBuckets) {
  // Each entity has one hash: entity 10 is in bucket 1, 20 in bucket 4 and 30 in bucket 5.
  MachIndex index(6, 1, 0, 341);
  index.insert(10, {1});
  index.insert(20, {4});
  index.insert(30, {5});
  // Buckets 0 and 2 score highest but hold nothing.
  auto output = KeshVector::makeDenseVector({0.9F, 0.3F, 0.95F, 0.1F, 0.5F, 0.2F});
  // Of the non-empty buckets, the two best are 4 (0.5) and 1 (0.3). So only entities 20 and 10
  // come back, by score, even though topK is 5.
  auto decoded = index.decode(output, 5, 2);
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_EQ(decoded[0].first, 20U);
  EXPECT_EQ(decoded[1].first, 10U);
  // Evaluating three buckets adds entity 30 from bucket 5, but topK 1 still returns one entity.
  EXPECT_EQ(index.decode(output, 1, 3).size(), 1U);

  auto heap = index.topKNonEmptyBuckets(output, 2);
  // The queue is a min-heap, so its top is the weaker of the two kept buckets: bucket 1 at 0.3.
  EXPECT_EQ(heap.top(), (BucketScore{0.3F, 1}));
  EXPECT_TRUE(index.topKNonEmptyBuckets(output, 0).empty());

  // Equal activations: the higher bucket id ranks higher.
  auto ties = KeshVector::makeDenseVector({0, 0.5F, 0, 0, 0.5F, 0.5F});
  auto tieHeap = index.topKNonEmptyBuckets(ties, 2);
  // Non-empty buckets 1, 4 and 5 tie at 0.5. Keeping two drops bucket 1, the lowest id, and the
  // top shows the weaker of the two kept, bucket 4.
  EXPECT_EQ(tieHeap.top(), (BucketScore{0.5F, 4}));

  auto outOfRange = KeshVector::makeSparseVector({1, 6}, {1, 1});
  // Neuron 6 lies past the six buckets, which run from 0 to 5.
  EXPECT_THROW(index.topKNonEmptyBuckets(outOfRange, 2), std::out_of_range);
  auto shortDense = KeshVector::makeDenseVector({1, 1});
  // A dense row shorter than the bucket count is refused.
  EXPECT_THROW(index.scoreEntities(shortDense, {30}, std::nullopt), std::invalid_argument);
}

// The best buckets as a heap step per activation picks them, in the order
// the heap gives them up (weakest first).
std::vector<BucketScore> heapStepChoice(const MachIndex& index, const std::vector<float>& row,
                                        uint32_t k) {
  // best is a min-heap under std::greater, so front() is the weakest bucket kept.
  std::vector<BucketScore> best;
  for (uint32_t b = 0; b < row.size() && k > 0; b++) {
    const BucketScore candidate{row[b], b};
    // Once the heap is full, a candidate must beat the weakest by pair order, value first and then
    // id, so on equal values the higher id wins. The emptiness check runs only for candidates that
    // pass this test.
    if (best.size() == k && !(best.front() < candidate)) continue;
    if (index.entitiesInBucket(b).empty()) continue;
    if (best.size() == k) {
      // pop_heap moves the weakest bucket to the back, where the candidate overwrites it before
      // push_heap restores the heap.
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = candidate;
    } else {
      best.push_back(candidate);
    }
    std::push_heap(best.begin(), best.end(), std::greater<>());
  }
  // The vector is already a heap under the same comparator, so popping the queue yields buckets
  // weakest first, matching the order taken from topKNonEmptyBuckets.
  TopKBucketsQueue heap(std::greater<BucketScore>(), std::move(best));
  std::vector<BucketScore> order;
  for (; !heap.empty(); heap.pop()) order.push_back(heap.top());
  return order;
}

TEST(MachIndexTest, BestBucketsOfDenseRowsAreThoseOfOneHeapStepPerValue) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  std::uniform_int_distribution<int> level(-2, 2);
  std::bernoulli_distribution peak(0.03);
  const uint32_t n = 97;
  // Every bucket filled (rows are then ranked from a threshold), and the same
  // with two buckets left empty.
  MachIndex full(n, 1, 0, 341);
  MachIndex gaps(n, 1, 0, 341);
  for (uint32_t b = 0; b < n; b++) {
    full.insert(b, {b});
    if (b != 3 && b != 60) gaps.insert(b, {b});
  }
  std::vector<std::pair<const char*, std::vector<float>>> rows;
  // Each row is filled by a generator called once per bucket; most generators draw from the shared
  // rng, so the rows depend on the order in which they are added.
  auto add = [&](const char* name, auto make) {
    std::vector<float> row(n);
    for (uint32_t b = 0; b < n; b++) row[b] = make(b);
    rows.emplace_back(name, row);
  };
  add("continuous", [&](uint32_t) { return value(rng); });
  add("few levels (ties)", [&](uint32_t) { return 0.25F * static_cast<float>(level(rng)); });
  add("peaked", [&](uint32_t) { return peak(rng) ? 0.9F : 0.01F * value(rng); });
  add("signed zeros", [&](uint32_t b) { return b % 3 == 0 ? -0.0F : (b % 3 == 1 ? 0.0F : 1.0F); });
  add("infinities", [&](uint32_t b) { return b % 7 == 0 ? inf : (b % 5 == 0 ? -inf : value(rng)); });
  add("all minus infinity", [&](uint32_t) { return -inf; });
  add("constant", [&](uint32_t) { return 0.5F; });
  add("a NaN", [&](uint32_t b) { return b == 40 ? nan : value(rng); });
  for (const auto& [name, row] : rows) {
    const auto output = KeshVector::makeDenseVector(row);
    for (const MachIndex* index : {&full, &gaps}) {
      // k runs from 1 up through values around half the buckets and the bucket count, and past it
      // to 200.
      for (uint32_t k : {1U, 2U, 7U, 25U, 48U, 49U, 96U, 97U, 200U}) {
        SCOPED_TRACE(::testing::Message() << name << " k " << k
                                          << (index == &full ? " full" : " gaps"));
        auto heap = index->topKNonEmptyBuckets(output, k);
        std::vector<BucketScore> order;
        for (; !heap.empty(); heap.pop()) order.push_back(heap.top());
        const auto expected = heapStepChoice(*index, row, k);
        ASSERT_EQ(order.size(), expected.size());
        for (size_t i = 0; i < order.size(); i++) {
          // Compared bit for bit: -0 and 0, NaN and NaN alike.
          EXPECT_EQ(order[i].second, expected[i].second) << i;
          EXPECT_EQ(std::memcmp(&order[i].first, &expected[i].first, sizeof(float)), 0) << i;
        }
        if (index == &full) {
          // Decoding picks its buckets the same way: one entity per bucket.
          const auto decoded = index->decode(output, 1, k);
          // Every bucket is filled and k is at least 1, so at least one bucket is always chosen
          // and exactly one entity comes back.
          ASSERT_EQ(decoded.size(), std::min<size_t>(1, expected.size()));
        }
      }
    }
  }
}

TEST(MachIndexTest, SparsityCoversTheNonEmptyBuckets) {
  MachIndex index(1000, 1, 0, 341);
  // Three entities in buckets 0, 10 and 20 out of 1000 give 3 / 1000.
  for (uint32_t e = 0; e < 3; e++) index.insert(e, {e * 10});
  EXPECT_FLOAT_EQ(index.sparsity(), 3.0F / 1000);

  MachIndex small(22, 1, 0, 341);
  // Thirteen filled buckets out of 22 give 14 / 22 here, one more than the filled count.
  for (uint32_t e = 0; e < 13; e++) small.insert(e, {e});
  EXPECT_FLOAT_EQ(small.sparsity(), 14.0F / 22);
}

TEST(MachIndexTest, EqualIndexesSaveAsEqualBytes) {
  // The same entities with the same buckets, one index filled in id order,
  // the other in reverse with more entities that went in (its entity map
  // grew) and out again: both save as the same bytes.
  MachIndex upward(50, 2, 0, 99);
  MachIndex downward(50, 2, 0, 99);
  for (uint32_t e = 0; e < 200; e++) {
    // Entity e goes to buckets e % 50 and (e + 1) % 50; for example, entity 51 goes to buckets 1
    // and 2.
    upward.insert(e, {e % 50, (e + 1) % 50});
  }
  for (uint32_t e = 1000; e < 1500; e++) {
    downward.insert(e, {0, 1});
  }
  // e counts down from 199 to 0, the reverse of the upward fill.
  for (uint32_t e = 200; e-- > 0;) {
    downward.insert(e, {e % 50, (e + 1) % 50});
  }
  for (uint32_t e = 1000; e < 1500; e++) {
    downward.erase(e);
  }
  // Comparing serialized bytes makes any dependence on insertion order or on the entity map's size
  // show up.
  EXPECT_TRUE(testing::toBytes(downward.toArchive()) == testing::toBytes(upward.toArchive()))
      << "equal indexes save as different bytes";
}

TEST(MachIndexTest, ArchiveRoundTrip) {
  // Twenty entities created from seed 99 must come back with the same buckets and the same seed.
  MachIndex index(50, 2, 20, 99);
  auto rebuilt = MachIndex::fromArchive(*roundTrip(index.toArchive()));
  EXPECT_EQ(rebuilt->entityToHashes(), index.entityToHashes());
  EXPECT_EQ(rebuilt->numBuckets(), 50U);
  EXPECT_EQ(rebuilt->seed(), 99U);
  expectConsistent(*rebuilt);

  // An archive with no "seed" key loads with seed 341 and writes that seed back out.
  auto withoutSeed = ar::Map::make();
  withoutSeed->set("entity_to_hashes",
                   ar::Value<std::unordered_map<uint64_t, std::vector<uint64_t>>>::make({{3, {1}}}));
  withoutSeed->set("num_buckets", ar::Value<uint64_t>::make(4));
  withoutSeed->set("num_hashes", ar::Value<uint64_t>::make(1));
  auto defaulted = MachIndex::fromArchive(*withoutSeed);
  EXPECT_EQ(defaulted->seed(), 341U);
  EXPECT_EQ(defaulted->toArchive()->u64("seed"), 341U);

  auto badBucket = ar::Map::make();
  badBucket->set("entity_to_hashes",
                 ar::Value<std::unordered_map<uint64_t, std::vector<uint64_t>>>::make({{3, {4}}}));
  badBucket->set("num_buckets", ar::Value<uint64_t>::make(4));
  badBucket->set("num_hashes", ar::Value<uint64_t>::make(1));
  // Bucket 4 is out of range for four buckets, 0 to 3.
  EXPECT_EQ(messageOf([&] { MachIndex::fromArchive(*badBucket); }),
            "Invalid hash 4 for index with range 4.");

  // Every bucket is allocated at load: counts past any real index, or a
  // shape the constructor refuses, are refused before that.
  const std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> shapes = {
      {{(uint64_t{1} << 24) + 1, 1},
       "Saved 'num_buckets' is 16777217, above the largest accepted 16777216."},
      {{4, 0}, "Cannot have num_hashes=0."},
      {{2, 3}, "Can't have more hashes than buckets"},
  };
  // 2^24 + 1 buckets is one past the largest accepted count, 2^24 = 16777216. The other two shapes
  // fail with the constructor's own messages.
  for (const auto& [shape, message] : shapes) {
    auto saved = ar::Map::make();
    saved->set("entity_to_hashes",
               ar::Value<std::unordered_map<uint64_t, std::vector<uint64_t>>>::make({}));
    saved->set("num_buckets", ar::Value<uint64_t>::make(shape.first));
    saved->set("num_hashes", ar::Value<uint64_t>::make(shape.second));
    EXPECT_EQ(messageOf([&] { MachIndex::fromArchive(*saved); }), message);
  }
}

TEST(MachIndexTest, LegacyFileBuiltByHandLoads) {
  // Entities 4 -> [0, 2] and 6 -> [2, 1]; three buckets; two hashes.
  TempFile file;
  // Layout as written here: a u64 entity count; then for each entity a u32 id, a u64 hash count
  // and u32 hashes; then a u64 bucket count; then for each bucket a u64 length and u32 ids; last a
  // u32 hash count. The bucket lists (0: {4}, 1: {6}, 2: {4, 6}) agree with the entity map.
  file.write(testing::Bytes()
                 .u64(2)
                 .u32(4).u64(2).u32(0).u32(2)
                 .u32(6).u64(2).u32(2).u32(1)
                 .u64(3)
                 .u64(1).u32(4)
                 .u64(1).u32(6)
                 .u64(2).u32(4).u32(6)
                 .u32(2));
  auto index = MachIndex::load(file.path());
  // The legacy file holds no seed, so the default 341 applies.
  EXPECT_EQ(index->seed(), 341U);
  EXPECT_EQ(index->numHashes(), 2U);
  // Hashes keep the order they were filed in, {2, 1}, without sorting.
  EXPECT_EQ(index->getHashes(6), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(index->nonemptyBuckets(), (std::unordered_set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(index->entitiesInBucket(2), (std::vector<uint32_t>{4, 6}));

  TempFile saved;
  // A save and reload keeps both the entity map and the per-bucket lists, order included.
  index->save(saved.path());
  auto reloaded = MachIndex::load(saved.path());
  EXPECT_EQ(reloaded->entityToHashes(), index->entityToHashes());
  EXPECT_EQ(reloaded->buckets(), index->buckets());
}

TEST(MachIndexTest, FailedSaveKeepsTheEarlierFile) {
  MachIndex index(/*numBuckets=*/50, /*numHashes=*/3, /*numEntities=*/40);
  testing::expectFailedSaveKeepsTheFile([&](const std::string& path) { index.save(path); });
}

TEST(MachIndexTest, LegacyLoadRefusesCorruptFiles) {
  // Each case breaks one rule of the legacy layout. Hash 7 is given with only two buckets. Entity
  // 4 is mapped to bucket 0 but listed in bucket 1. One hash is stored while the file ends with a
  // hash count of 2. A count of 2^62 entities or a bucket list of length 2^61 is far beyond the
  // bytes that follow. The last file is cut off after the first hash count.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bucket id beyond the bucket count",
       testing::Bytes().u64(1).u32(4).u64(1).u32(7).u64(2).u64(1).u32(4).u64(0).u32(1)},
      {"bucket lists disagree with the map",
       testing::Bytes().u64(1).u32(4).u64(1).u32(0).u64(2).u64(0).u64(1).u32(4).u32(1)},
      {"wrong number of hashes",
       testing::Bytes().u64(1).u32(4).u64(1).u32(0).u64(1).u64(1).u32(4).u32(2)},
      {"huge entity count", testing::Bytes().u64(uint64_t{1} << 62)},
      {"huge bucket list", testing::Bytes().u64(0).u64(1).u64(uint64_t{1} << 61)},
      {"truncated", testing::Bytes().u64(1).u32(4).u64(1)},
  };
  for (const auto& [what, bytes] : cases) {
    TempFile file;
    file.write(bytes);
    // Any exception type passes; only the refusal is checked.
    EXPECT_ANY_THROW(MachIndex::load(file.path())) << what;
  }
}

}  // namespace
}  // namespace velmora::dataset::mach
