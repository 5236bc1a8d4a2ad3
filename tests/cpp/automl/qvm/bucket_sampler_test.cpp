#include "automl/qvm/bucket_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "automl/featurization/featurizer.hpp"
#include "automl/qvm/mach_common.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/state.hpp"
#include "data/transformations/cold_start.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm::mach {
namespace {

using dataset::mach::MachIndex;

bool contains(const std::vector<uint32_t>& buckets, uint32_t bucket) {
  return std::find(buckets.begin(), buckets.end(), bucket) != buckets.end();
}

// The model's buckets the whole records list gives when sorted in full: by
// count, total, reserve (then bucket). Without load balancing the first
// max(h, candidates) re-sorted emptiest first (stable) when candidates are
// more than h; with it, sorted by total plus reserve first, the best of the
// first max(h, candidates) others and the best generic bucket (more generic
// ones only when the others run short), in rank order.
std::vector<uint32_t> fullSortReference(const BucketSampler& sampler, const MachIndex& index,
                                        const BucketChoice& choice) {
  std::vector<uint32_t> records = sampler.touched();
  auto byRank = [&](uint32_t a, uint32_t b) {
    if (sampler.count(a) != sampler.count(b)) {
      return sampler.count(a) > sampler.count(b);
    }
    if (sampler.total(a) != sampler.total(b)) {
      return sampler.total(a) > sampler.total(b);
    }
    if (sampler.reserve(a) != sampler.reserve(b)) {
      return sampler.reserve(a) > sampler.reserve(b);
    }
    return a < b;
  };
  std::sort(records.begin(), records.end(), byRank);
  const size_t take = std::min<size_t>(records.size(), index.numHashes());
  if (!choice.load_balancing) {
    if (index.numHashes() < choice.candidates) {
      records.resize(std::min<size_t>(records.size(), choice.candidates));
      std::stable_sort(records.begin(), records.end(), [&](uint32_t a, uint32_t b) {
        return index.buckets()[a].size() < index.buckets()[b].size();
      });
    }
    records.resize(take);
    return records;
  }
  auto byWeight = [&](uint32_t a, uint32_t b) {
    const float wa = sampler.total(a) + sampler.reserve(a);
    const float wb = sampler.total(b) + sampler.reserve(b);
    return wa != wb ? wa > wb : byRank(a, b);
  };
  std::sort(records.begin(), records.end(), byWeight);
  std::vector<uint32_t> generic;
  std::vector<uint32_t> others;
  for (uint32_t bucket : records) {
    (contains(choice.generic, bucket) ? generic : others).push_back(bucket);
  }
  others.resize(std::min<size_t>(others.size(), std::max<size_t>(take, choice.candidates)));
  std::vector<uint32_t> ranked = others;
  if (!generic.empty()) {
    ranked.push_back(generic[0]);
  }
  std::sort(ranked.begin(), ranked.end(), byWeight);
  std::vector<uint32_t> chosen(ranked.begin(),
                               ranked.begin() + std::min<size_t>(take, ranked.size()));
  for (size_t next = 1; chosen.size() < take; next++) {
    chosen.push_back(generic[next]);
  }
  std::sort(chosen.begin(), chosen.end(), byRank);
  return chosen;
}

TEST(BucketSamplerTest, PartialSelectionMatchesAFullSortOfEveryRecord) {
  std::mt19937 rng(77);
  for (int round = 0; round < 60; round++) {
    const uint32_t buckets = 20 + dataset::uniformIndex(rng, 200);
    const uint32_t hashes = 1 + dataset::uniformIndex(rng, 6);
    const bool balance = round % 2 == 0;
    // Loads order the unbalanced choice; a balanced one never takes the set
    // of an id of the index (BalancedIdsNeverShareAWholeBucketSet), which a
    // full sort does not model, so its index stays empty.
    MachIndex index(buckets, hashes,
                    /*numEntities=*/balance ? 0 : dataset::uniformIndex(rng, 80),
                    /*seed=*/round);
    BucketSampler sampler(index);
    // Scores from a few levels, so that counts, totals and reserves tie
    // often.
    const uint32_t lists = 1 + dataset::uniformIndex(rng, 4);
    for (uint32_t list = 0; list < lists; list++) {
      for (uint32_t i = 0; i < buckets / 2; i++) {
        const auto level = static_cast<float>(dataset::uniformIndex(rng, 4)) * 0.25F;
        if (dataset::uniformIndex(rng, 3) == 0) {
          sampler.addTally(dataset::uniformIndex(rng, buckets), 0, 0.0F, level);
        } else {
          sampler.add(dataset::uniformIndex(rng, buckets), level);
        }
      }
    }
    BucketChoice choice;
    choice.load_balancing = balance;
    choice.candidates = hashes + dataset::uniformIndex(rng, buckets - hashes + 1);
    for (uint32_t i = 0, generic = dataset::uniformIndex(rng, 12); i < generic; i++) {
      choice.generic.push_back(dataset::uniformIndex(rng, buckets));
    }
    const auto expected = fullSortReference(sampler, index, choice);
    std::mt19937 draws(1);
    const auto chosen = sampler.choose(choice, draws);
    ASSERT_GE(chosen.size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.begin() + expected.size()), expected)
        << "round " << round;
  }
}

// The choice of an id whose one text scores bucket b of ten at 1 - b / 10.
std::vector<uint32_t> chooseFromTenRanked(const MachIndex& index, uint32_t candidates,
                                          bool balance, std::vector<uint32_t> generic) {
  BucketSampler sampler(index);
  for (uint32_t bucket = 0; bucket < 10; bucket++) {
    sampler.add(bucket, 1.0F - static_cast<float>(bucket) / 10);
  }
  BucketChoice choice;
  choice.candidates = candidates;
  choice.load_balancing = balance;
  choice.generic = std::move(generic);
  std::mt19937 rng(1);
  return sampler.choose(choice, rng);
}

TEST(BucketSamplerTest, BalancingTakesOneGenericBucketAndTheBestOthers) {
  // Ten buckets, three hashes; bucket b scores 1 - b / 10, so the generic
  // buckets (those every text lights) rank first when they are the lowest.
  // Loads do not move a balanced choice: buckets 0, 1 and 5 hold four ids
  // each, the others none.
  MachIndex index(10, 3, 0, 1);
  for (uint32_t id = 0; id < 4; id++) {
    index.insert(100 + id, {0, 1, 5});
  }
  struct Case {
    std::vector<uint32_t> generic;
    uint32_t candidates;
    bool balance;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases{
      {{0, 1, 2}, 4, true, {0, 3, 4}},     // the best generic one, then the others
      {{5, 6}, 4, true, {0, 1, 2}},        // a generic one ranked lower is not taken
      {{1, 2, 3}, 4, true, {0, 1, 4}},     // 0 is not generic: it ranks first anyway
      {{}, 4, true, {0, 1, 2}},            // nothing generic: by rank alone
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, 4, true, {0, 1, 9}},  // too few others: generic ones fill
      {{0, 1, 2}, 4, false, {2, 3, 0}},    // without balancing: emptiest of the best four
      {{0, 1, 2}, 3, false, {0, 1, 2}},    // as many candidates as hashes: by rank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseFromTenRanked(index, c.candidates, c.balance, c.generic), c.expected)
        << c.generic.size() << " generic, " << c.candidates << " " << c.balance;
  }
}

TEST(BucketSamplerTest, BalancingRanksByTheScoresOfEveryTextNamingABucket) {
  // Two hashes; buckets 0 and 1 are generic. The whole text (five votes: it
  // outvotes its four phrases together) votes for 0 and 1 and names 2 and 3
  // next; every phrase votes for 0 and 5. Where the generic bucket 1 gives
  // way, the whole text's next bucket (2) stands in, not the bucket only the
  // phrases voted for (5), which a query repeating the document barely
  // lights. Without balancing the votes decide.
  MachIndex index(8, 2, 0, 1);
  auto tally = [&](BucketSampler& sampler) {
    sampler.addRow(
        kesh::KeshVector::makeDenseVector({1.0F, 0.9F, 0.85F, 0.8F, 0.0F, 0.1F, 0.0F, 0.0F}),
        /*voting=*/2, /*votes=*/5, /*named=*/4);
    for (int phrase = 0; phrase < 4; phrase++) {
      sampler.addRow(
          kesh::KeshVector::makeDenseVector({1.0F, 0.0F, 0.0F, 0.0F, 0.0F, 0.9F, 0.2F, 0.1F}),
          /*voting=*/2, /*votes=*/1, /*named=*/4);
    }
  };
  for (const bool balance : {true, false}) {
    BucketSampler sampler(index);
    tally(sampler);
    BucketChoice choice;
    choice.candidates = 8;
    choice.load_balancing = balance;
    choice.generic = {0, 1};
    std::mt19937 rng(1);
    const auto chosen = sampler.choose(choice, rng);
    EXPECT_EQ(chosen, balance ? (std::vector<uint32_t>{0, 2}) : (std::vector<uint32_t>{0, 1}))
        << balance;
    EXPECT_EQ(chosen, fullSortReference(sampler, index, choice)) << balance;
  }
}

TEST(BucketSamplerTest, BalancedIdsNeverShareAWholeBucketSet) {
  // Three hashes; a new id ranks buckets 0, 1, 2, ... in that order (bucket
  // b scores 1 - b / 10). Where ids of the index hold its best set, the id
  // takes the next set its candidates allow by summed score; where they
  // hold every set, it keeps the best one. Without load balancing the best
  // buckets stay.
  struct Case {
    std::vector<std::vector<uint32_t>> held;
    uint32_t candidates;
    bool balance;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases{
      {{{0, 1, 2}}, 5, true, {0, 1, 3}},
      // {0, 1, 3} is held too: the next set, not the next bucket alone
      {{{0, 1, 2}, {0, 1, 3}}, 4, true, {0, 2, 3}},
      {{{2, 0, 1}, {3, 1, 0}, {0, 2, 3}}, 4, true, {1, 2, 3}},
      // every set of four candidates held: the best one
      {{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}}, 4, true, {0, 1, 2}},
      {{{0, 1, 5}}, 5, true, {0, 1, 2}},  // sharing two buckets is another set
      {{{0, 1, 2}}, 3, true, {0, 1, 2}},  // the candidates allow no other set
      {{{0, 1, 2}}, 3, false, {0, 1, 2}},
      {{{0, 1, 2}, {0, 1, 3}}, 4, false, {2, 3, 0}},  // emptiest of the best four
  };
  for (const auto& c : cases) {
    MachIndex index(10, 3, 0, 1);
    for (uint32_t id = 0; id < c.held.size(); id++) {
      index.insert(50 + id, c.held[id]);
    }
    EXPECT_EQ(chooseFromTenRanked(index, c.candidates, c.balance, {}), c.expected)
        << c.held.size() << " held, " << c.candidates << " " << c.balance;
  }
}

TEST(BucketSamplerTest, ManyIdsOfOneTallyTakeSetsOfTheirOwnWhileTheCandidatesAllow) {
  // Ids whose texts all light the same buckets (one tally for every id):
  // eight candidates besides the best generic bucket (0; the other generic
  // one, 20, is never taken) allow C(9, 3) = 84 sets of three hashes, and
  // each id takes one no earlier id holds, in order of summed score; the
  // 85th and later ids, finding every set held, share the best one.
  MachIndex index(30, 3, 0, 1);
  BucketChoice choice;
  choice.candidates = 8;
  choice.load_balancing = true;
  choice.generic = {0, 20};
  std::set<std::vector<uint32_t>> sets;
  std::vector<uint32_t> first;
  for (uint32_t id = 0; id < 90; id++) {
    BucketSampler sampler(index);
    for (uint32_t bucket = 0; bucket < 25; bucket++) {
      sampler.add(bucket, 1.0F - static_cast<float>(bucket) / 40);
    }
    std::mt19937 rng(id);
    auto chosen = sampler.choose(choice, rng);
    EXPECT_EQ(std::count(chosen.begin(), chosen.end(), 20U), 0) << id;
    for (uint32_t bucket : chosen) {
      EXPECT_LE(bucket, 8U) << id;  // bucket 0 and the eight best others
    }
    std::sort(chosen.begin(), chosen.end());
    if (id == 0) {
      first = chosen;
    }
    if (id < 84) {
      EXPECT_TRUE(sets.insert(chosen).second) << "id " << id << " shares a set";
    } else {
      EXPECT_EQ(chosen, first) << id;
    }
    index.insert(id, chosen);
  }
}

TEST(BucketSamplerTest, SetTestsOfARepeatedTextDoNotGrowWithTheIdsOfABucket) {
  // Ids of one tally as above (84 sets of three among bucket 0 and the
  // eight best others), placed into an index where no other id holds those
  // buckets and into one where 4,000 ids crowd them (two of the nine
  // buckets each, and one beyond, so none holds a set of the tally's). The
  // k-th id tries the k sets taken before it (all 84 once they are taken),
  // and each costs one comparison with the buckets of an id, its first
  // holder, however many ids its buckets hold; both indexes give the ids
  // the same sets.
  std::vector<std::vector<uint32_t>> placed[2];
  for (const uint32_t crowd : {0U, 4000U}) {
    MachIndex index(30, 3, 0, 1);
    std::atomic<uint64_t> comparisons{0};
    index.countBucketSetComparisons(&comparisons);
    for (uint32_t id = 0; id < crowd; id++) {
      const uint32_t a = id % 9;
      index.insert(100000 + id, {a, (a + 1 + id / 9 % 8) % 9, 9 + id % 21});
    }
    BucketChoice choice;
    choice.candidates = 8;
    choice.load_balancing = true;
    choice.generic = {0, 20};
    for (uint32_t id = 0; id < 120; id++) {
      BucketSampler sampler(index);
      for (uint32_t bucket = 0; bucket < 25; bucket++) {
        sampler.add(bucket, 1.0F - static_cast<float>(bucket) / 40);
      }
      std::mt19937 rng(id);
      const uint64_t before = comparisons.load();
      auto chosen = sampler.choose(choice, rng);
      EXPECT_EQ(comparisons.load() - before, std::min(id, 84U))
          << "id " << id << " among " << crowd << " others";
      index.insert(id, chosen);
      placed[crowd > 0].push_back(std::move(chosen));
    }
  }
  EXPECT_EQ(placed[0], placed[1]);
}

TEST(BucketSamplerTest, LoadsDoNotMoveABalancedChoice) {
  // Bucket 0 is named by two texts at 0.5, buckets 1 and 2 by one text each
  // at 0.9 and 0.8; two hashes, three candidates. With balancing buckets
  // rank by their summed scores whatever they hold: bucket 0 (1.0) then 1,
  // on an empty index as on one where bucket 0 holds every id. Without it
  // bucket 0 leads by votes on the empty index and gives way to the emptier
  // candidates once it is full.
  struct Case {
    bool balance;
    bool full;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases{
      {true, false, {0, 1}},
      {true, true, {0, 1}},
      {false, false, {0, 1}},
      {false, true, {1, 2}},
  };
  for (const auto& c : cases) {
    MachIndex index(6, 2, 0, 1);
    for (uint32_t id = 0; c.full && id < 4; id++) {
      index.insert(id, {0, 5 - (id % 2)});
    }
    BucketSampler sampler(index);
    sampler.add(0, 0.5F, 2);
    sampler.add(1, 0.9F);
    sampler.add(2, 0.8F);
    BucketChoice choice{3, 0, c.balance, false};
    std::mt19937 rng(1);
    EXPECT_EQ(sampler.choose(choice, rng), c.expected) << c.balance << " " << c.full;
  }
}

TEST(BucketSamplerTest, SortedRandomBucketsCompeteWithTheModelsBuckets) {
  // One text names buckets 0..9 of 200, the first three voted (scores 1 -
  // b / 10); three hashes, one random bucket that joins the tally. Without
  // balancing it joins with one vote and no score, and the emptiest-first
  // order of the candidates lets it in wherever the model's buckets are
  // fuller; with balancing it weighs a text's best bucket with one vote, so
  // it takes the place of the id's weakest bucket. Either way it changes
  // most choices, where with n_random_hashes = 0 every choice is the same.
  MachIndex index(200, 3, 0, 1);
  for (uint32_t id = 0; id < 10; id++) {
    index.insert(id, {0, 1, 2});
  }
  for (bool balance : {false, true}) {
    auto chooseWith = [&](uint32_t random, uint32_t seed) {
      BucketSampler sampler(index);
      sampler.addRow(kesh::KeshVector::makeDenseVector(
                         {1.0F, 0.9F, 0.8F, 0.7F, 0.6F, 0.5F, 0.4F, 0.3F, 0.2F, 0.1F}),
                     /*voting=*/3, /*votes=*/1, /*named=*/10);
      BucketChoice choice{balance ? 12U : 5U, random, balance, /*sort_random_hashes=*/true};
      std::mt19937 rng(seed);
      auto chosen = sampler.choose(choice, rng);
      std::sort(chosen.begin(), chosen.end());
      return chosen;
    };
    const auto alone = chooseWith(0, 0);
    uint32_t changed = 0;
    for (uint32_t seed = 0; seed < 100; seed++) {
      EXPECT_EQ(chooseWith(0, seed), alone);
      const auto chosen = chooseWith(1, seed);
      changed += chosen != alone ? 1 : 0;
      // The id's two best buckets stay.
      EXPECT_TRUE(contains(chosen, 0) || !balance) << seed;
    }
    EXPECT_GE(changed, 90U) << balance;
  }
}

TEST(BucketSamplerTest, TheMeanLoadIsCountedIn64Bits) {
  // 268,435,456 ids of 16 hashes are 2^32 placements: 0 in 32 bits.
  struct Case {
    uint32_t buckets;
    uint32_t hashes;
    uint32_t entities;
    uint32_t new_classes;
    uint32_t expected;
  };
  const std::vector<Case> cases{
      {1000, 16, 0, 268435456U, 4294968U},  // ceil(2^32 / 1000)
      {16, 16, 0, 268435456U, 268435456U},
      {16, 16, 1, 0xFFFFFFFFU, 0xFFFFFFFFU},  // 2^32 ids: the load saturates
      {10, 3, 4, 1, 2},
  };
  for (const auto& c : cases) {
    MachIndex index(c.buckets, c.hashes, c.entities, 1);
    EXPECT_EQ(approximateBucketLoad(index, c.new_classes), c.expected) << c.buckets;
  }
}

TEST(BucketSamplerTest, AnIdNeverReceivesOneBucketTwice) {
  // 8 buckets and 7 hashes, every one random: repeats would be all but
  // certain if draws were not compared with the buckets already chosen.
  MachIndex index(8, 7, 0, 3);
  BucketSampler sampler(index);
  for (bool sortRandom : {false, true}) {
    for (bool balance : {false, true}) {
      BucketChoice choice{8, 7, balance, sortRandom};
      for (uint32_t seed = 0; seed < 50; seed++) {
        sampler.reset();
        std::mt19937 rng(seed);
        auto chosen = sampler.choose(choice, rng);
        EXPECT_EQ(chosen.size(), 7U);
        EXPECT_EQ(std::set<uint32_t>(chosen.begin(), chosen.end()).size(), 7U);
      }
    }
  }
}

TEST(BucketSamplerTest, BalancedRandomBucketsAvoidFullBuckets) {
  // Buckets 0..7 each hold 3 ids; 8..9 are empty. The mean load with the
  // new id is ceil(13 * 2 / 10) = 3, so the random buckets must be the two
  // empty ones.
  MachIndex index(10, 2, 0, 5);
  for (uint32_t id = 0; id < 12; id++) {
    index.insert(id, {(id * 2) % 8, (id * 2 + 1) % 8});
  }
  BucketSampler sampler(index);
  BucketChoice choice{10, 2, true, false};
  for (uint32_t seed = 0; seed < 20; seed++) {
    sampler.reset();
    std::mt19937 rng(seed);
    auto chosen = sampler.choose(choice, rng);
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, (std::vector<uint32_t>{8, 9}));
  }
}

TEST(BucketSamplerTest, RowsVoteForTheirBestBuckets) {
  MachIndex index(6, 2, 0, 1);
  BucketSampler sampler(index);
  auto row = kesh::KeshVector::makeDenseVector({0.1F, 0.5F, 0.2F, 0.9F, 0.0F, 0.3F});
  sampler.addRow(row, 2);
  EXPECT_EQ(std::set<uint32_t>(sampler.touched().begin(), sampler.touched().end()),
            (std::set<uint32_t>{1, 3}));
  sampler.addRow(row, 6);
  EXPECT_EQ(sampler.touched().size(), 6U);
  EXPECT_EQ(sampler.count(3), 2U);
  EXPECT_EQ(sampler.count(5), 1U);
  // Scores count relative to the row's best (0.9).
  EXPECT_FLOAT_EQ(sampler.total(3), 2.0F);
  EXPECT_FLOAT_EQ(sampler.total(1), 2 * 0.5F / 0.9F);
  sampler.addRow(row, 1, /*votes=*/3);
  EXPECT_EQ(sampler.count(3), 5U);
  EXPECT_FLOAT_EQ(sampler.total(3), 5.0F);
  sampler.reset();
  EXPECT_TRUE(sampler.touched().empty());
  EXPECT_EQ(sampler.count(3), 0U);
  // A row without a positive score is tallied as it is.
  sampler.addRow(kesh::KeshVector::makeDenseVector({0.0F, -0.5F}), 2);
  EXPECT_FLOAT_EQ(sampler.total(1), -0.5F);
  // A tally kept elsewhere adds as it is, and touches each bucket once.
  sampler.addTally(4, 2, 0.25F);
  sampler.addTally(4, 0, 0.5F);
  EXPECT_EQ(sampler.count(4), 2U);
  EXPECT_FLOAT_EQ(sampler.total(4), 0.75F);
  EXPECT_EQ(std::count(sampler.touched().begin(), sampler.touched().end(), 4U), 1);
  // Named beyond its votes, a row's next-best buckets add to their reserve
  // alone (relative to the row's best, `votes` times).
  sampler.reset();
  sampler.addRow(row, 2, /*votes=*/2, /*named=*/4);
  EXPECT_EQ(sampler.touched().size(), 4U);
  EXPECT_EQ(sampler.count(5), 0U);
  EXPECT_FLOAT_EQ(sampler.total(5), 0.0F);
  EXPECT_FLOAT_EQ(sampler.reserve(5), 2 * 0.3F / 0.9F);
  EXPECT_FLOAT_EQ(sampler.reserve(2), 2 * 0.2F / 0.9F);
  EXPECT_EQ(sampler.count(1), 2U);
  EXPECT_FLOAT_EQ(sampler.reserve(1), 0.0F);
}

// Generic buckets rank by their mean score over the made-up texts, each
// row's scores relative to its best (a row scored ten times higher weighs
// the same), equal means by lower bucket; load balancing sets 4 per hash
// apart, leaving at least numHashes others.
TEST(BucketSamplerTest, GenericBucketsAreWhatMadeUpTextsLightMost) {
  auto tensor = [](std::vector<float> values, size_t rows) {
    const size_t dim = values.size() / rows;
    return kesh::Tensor::fromArray(nullptr, values.data(), rows, dim, dim,
                                   /*withGradients=*/false);
  };
  const std::vector<float> rows{0.1F, 0.8F, 0.4F, 0.0F, 0.2F,  //
                                0.9F, 0.3F, 0.9F, 0.0F, 0.1F,  //
                                0.0F, 0.0F, 0.0F, 0.0F, 0.0F};
  std::vector<float> louder = rows;
  for (size_t i = 5; i < 10; i++) {
    louder[i] *= 10;
  }
  for (const auto& values : {rows, louder}) {
    EXPECT_EQ(genericBuckets(*tensor(values, 3), 2), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(genericBuckets(*tensor(values, 3), 9), (std::vector<uint32_t>{2, 1, 0, 4, 3}));
  }
  EXPECT_EQ(genericBuckets(*tensor({0.5F, 0.5F, 0.5F}, 1), 2), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(genericBuckets(*tensor(rows, 3), 0).empty());

  for (const auto& [buckets, hashes, count] :
       std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{
           {1000, 7, 28}, {30, 7, 23}, {7, 7, 0}}) {
    MachIndex index(buckets, hashes, 0, 1);
    EXPECT_EQ(genericBucketCount(index), count) << buckets << " buckets";
  }

  // The scorer sees madeUpTexts in the text column; only load balancing
  // asks for it.
  MachIndex index(40, 2, 0, 1);
  std::vector<std::string> seen;
  const ClassIntroduction::Score score = [&](const data::ColumnMap& texts) {
    auto column = texts.getValueColumn<std::string>("words");
    std::vector<float> values(texts.numRows() * 40, 0.1F);
    for (size_t row = 0; row < texts.numRows(); row++) {
      seen.push_back(column->value(row));
      values[row * 40 + 17] = 0.9F;
      values[row * 40 + 3] = 0.5F;
    }
    return tensor(values, texts.numRows());
  };
  GenericBucketCache cache;
  BucketChoice choice;
  addGenericBuckets(choice, index, "words", score, cache, 1);
  EXPECT_TRUE(choice.generic.empty());
  EXPECT_TRUE(seen.empty());
  choice.load_balancing = true;
  addGenericBuckets(choice, index, "words", score, cache, 1);
  ASSERT_EQ(choice.generic.size(), 8U);
  EXPECT_EQ(choice.generic[0], 17U);
  EXPECT_EQ(choice.generic[1], 3U);
  EXPECT_EQ(seen, madeUpTexts(seen.size()));
}

TEST(BucketSamplerTest, GenericBucketsAreScoredOncePerModelState) {
  // The scorer's best bucket is the number of its call, so a reused entry
  // shows in the buckets as well as in the count of calls.
  uint32_t calls = 0;
  const ClassIntroduction::Score score = [&](const data::ColumnMap& texts) {
    calls++;
    std::vector<float> values(texts.numRows() * 40, 0.1F);
    for (size_t row = 0; row < texts.numRows(); row++) {
      values[row * 40 + calls] = 0.9F;
    }
    return kesh::Tensor::fromArray(nullptr, values.data(), texts.numRows(), 40, 40,
                                   /*withGradients=*/false);
  };
  MachIndex index(40, 2, 0, 1);
  MachIndex otherHashes(40, 3, 0, 1);
  GenericBucketCache cache;
  struct Step {
    const char* what;
    uint64_t version;
    const MachIndex* index;
    std::string column;
    uint32_t calls;  // after the step
  };
  const std::vector<Step> steps{
      {"first", 7, &index, "text", 1},
      {"same state", 7, &index, "text", 1},
      {"same state again", 7, &index, "text", 1},
      {"new model state", 8, &index, "text", 2},
      {"new state kept", 8, &index, "text", 2},
      {"other generic count", 8, &otherHashes, "text", 3},
      {"other column", 8, &otherHashes, "words", 4},
      {"an older state is not kept", 7, &index, "text", 5},
  };
  for (const auto& step : steps) {
    BucketChoice choice;
    choice.load_balancing = true;
    addGenericBuckets(choice, *step.index, step.column, score, cache, step.version);
    EXPECT_EQ(calls, step.calls) << step.what;
    EXPECT_EQ(cache.computations(), step.calls) << step.what;
    ASSERT_FALSE(choice.generic.empty()) << step.what;
    EXPECT_EQ(choice.generic[0], calls) << step.what;
    EXPECT_EQ(choice.generic.size(), genericBucketCount(*step.index)) << step.what;
  }
  // Another bucket count, the same state.
  MachIndex wider(41, 3, 0, 1);
  GenericBucketCache sized;
  EXPECT_NO_THROW(sized.get(7, index, "text", score));
  const uint32_t before = calls;
  sized.get(7, wider, "text", score);
  EXPECT_EQ(calls, before + 1);
  // A copy starts empty; the original keeps its entry.
  GenericBucketCache copy = cache;
  EXPECT_EQ(copy.computations(), 0U);
  copy.get(7, index, "text", score);
  EXPECT_EQ(copy.computations(), 1U);
  cache.get(7, index, "text", score);
  EXPECT_EQ(cache.computations(), 5U);
}

TEST(BucketSamplerTest, GenericBucketsAreSharedBetweenThreads) {
  // Threads asking for one model state get the same buckets, whichever
  // scored them.
  const ClassIntroduction::Score score = [](const data::ColumnMap& texts) {
    std::vector<float> values(texts.numRows() * 40, 0.1F);
    for (size_t row = 0; row < texts.numRows(); row++) {
      values[row * 40 + 11] = 0.9F;
      values[row * 40 + 29] = 0.7F;
    }
    return kesh::Tensor::fromArray(nullptr, values.data(), texts.numRows(), 40, 40,
                                   /*withGradients=*/false);
  };
  MachIndex index(40, 2, 0, 1);
  GenericBucketCache cache;
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); t++) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 20; call++) {
        got[t] = cache.get(3, index, "text", score);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& buckets : got) {
    ASSERT_EQ(buckets.size(), 8U);
    EXPECT_EQ(buckets[0], 11U);
    EXPECT_EQ(buckets[1], 29U);
  }
  EXPECT_GE(cache.computations(), 1U);
  EXPECT_LE(cache.computations(), got.size());
}

TEST(BucketSamplerTest, ConfidentRowsDoNotOutvoteAnUnsureOneOfEqualWeight) {
  // Two rows the model is sure of put bucket 5 first and bucket 1 second;
  // a row it is unsure of, with as many votes as both, clearly prefers
  // bucket 1. Summed as they are, the sure rows' scores would choose 5.
  MachIndex index(6, 1, 0, 1);
  auto sure = kesh::KeshVector::makeDenseVector({0.0F, 0.6F, 0.0F, 0.0F, 0.0F, 0.9F});
  auto unsure = kesh::KeshVector::makeDenseVector({0.001F, 0.02F, 0.001F, 0.001F, 0.001F,
                                                   0.004F});
  for (uint32_t voting : {2U, 6U}) {
    BucketSampler sampler(index);
    sampler.addRow(unsure, voting, /*votes=*/2);
    sampler.addRow(sure, voting);
    sampler.addRow(sure, voting);
    BucketChoice choice{voting, 0, false, false};
    std::mt19937 rng(1);
    EXPECT_EQ(sampler.choose(choice, rng), (std::vector<uint32_t>{1}));
  }
}

TEST(ClassIntroductionTest, EachRowOfAClassVotesOnce) {
  // A class introduced from several samples (one row each): the first names
  // bucket 5, the others bucket 1. No row outvotes the others, so the
  // bucket most of them name wins, however the rows are cut into passes.
  const uint32_t buckets = 8;
  for (size_t others : {0U, 1U, 2U, 5U}) {
    for (size_t rowsPerPass : {size_t{1}, size_t{3}}) {
      MachIndex index(buckets, 1, 0, 1);
      std::vector<std::string> texts{"first"};
      texts.insert(texts.end(), others, "other");
      const data::ColumnMap rows({{"text", data::ValueColumn<std::string>::make(texts)}});
      std::vector<bool> last(texts.size(), false);
      last.back() = true;
      auto score = [&](const data::ColumnMap& scored) {
        auto column = scored.getValueColumn<std::string>("text");
        std::vector<float> values(scored.numRows() * buckets, 0.1F);
        for (size_t row = 0; row < scored.numRows(); row++) {
          values[row * buckets + (column->value(row) == "first" ? 5 : 1)] = 0.8F;
        }
        return kesh::Tensor::fromArray(nullptr, values.data(), scored.numRows(), buckets, buckets,
                                       /*withGradients=*/false);
      };
      BucketChoice choice;
      choice.candidates = 1;
      ClassIntroduction introduction(index, choice);
      introduction.addDocuments(rows, std::vector<uint32_t>(texts.size(), 42), last, score,
                                rowsPerPass);
      // One other row ties with the first on votes and score; the lower
      // bucket wins the tie.
      EXPECT_EQ(index.getHashes(42), (std::vector<uint32_t>{others == 0 ? 5U : 1U}))
          << others << " other rows, " << rowsPerPass << " rows per pass";
    }
  }
}

// The texts of an introduction are the documents' whole texts, one row each.
TEST(ClassIntroductionTest, IntroductionTextsAreTheWholeTextsAlone) {
  const data::ColumnMap whole(
      {{"text", data::ValueColumn<std::string>::make({"libfoo a library for foo", "bar"})},
       {"other", data::ValueColumn<std::string>::make({"x", "y"})}});
  const auto texts = introductionTexts(whole, "text");
  EXPECT_EQ(texts.numRows(), 2U);
  EXPECT_EQ(texts.columns(), (std::vector<std::string>{"text"}));
  auto column = texts.getValueColumn<std::string>("text");
  EXPECT_EQ(column->value(0), "libfoo a library for foo");
  EXPECT_EQ(column->value(1), "bar");
}

// Load balancing widens the candidates, never the votes: each text votes
// for num_buckets_to_sample best buckets, else numHashes, either way.
TEST(BucketSamplerTest, IntroductionChoiceVotesAsWithoutBalancing) {
  struct Case {
    uint32_t buckets;
    std::optional<uint32_t> sample;
    bool balance;
    uint32_t candidates;
    uint32_t voting;
  };
  const std::vector<Case> cases{
      {100, std::nullopt, false, 4, 4}, {100, std::nullopt, true, 16, 4},
      {100, 6, false, 6, 6},            {100, 6, true, 6, 6},
      {10, std::nullopt, true, 10, 4},  // the wide candidates stop at the buckets
  };
  for (const auto& c : cases) {
    MachIndex index(c.buckets, 4, 0, 1);
    const auto choice = introductionChoice(index, c.sample, 1, c.balance, true, "n_");
    EXPECT_EQ(choice.candidates, c.candidates) << c.buckets << " " << c.balance;
    EXPECT_EQ(choice.voting, c.voting) << c.buckets << " " << c.balance;
    EXPECT_EQ(choice.n_random_hashes, 1U);
    EXPECT_EQ(choice.load_balancing, c.balance);
    EXPECT_TRUE(choice.sort_random_hashes);
  }
  MachIndex index(10, 3, 0, 1);
  for (const std::string prefix : {"n_", "num_"}) {
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { introductionChoice(index, 2, 0, false, false, prefix); },
        "Sampling from fewer buckets than " + prefix +
            "hashes is not supported. If you'd like to introduce using fewer hashes, please "
            "reset the number of hashes for the index.");
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { introductionChoice(index, std::nullopt, 4, true, false, prefix); },
        prefix + "random_hashes cannot be greater than num hashes.");
  }
}

// A choice that leaves `voting` at 0 votes as introductionChoice would
// without a number of buckets to sample (numHashes per text), not for every
// one of the wide candidates of load balancing: two texts of a class that
// each light their own bucket most and bucket 6 second would otherwise place
// the class in bucket 6, the one neither names first.
TEST(ClassIntroductionTest, AnUnsetVotingVotesForNumHashesBuckets) {
  const uint32_t buckets = 8;
  const data::ColumnMap rows({{"text", data::ValueColumn<std::string>::make({"a", "b"})}});
  auto score = [&](const data::ColumnMap& scored) {
    auto column = scored.getValueColumn<std::string>("text");
    std::vector<float> values(scored.numRows() * buckets, 0.0F);
    for (size_t row = 0; row < scored.numRows(); row++) {
      values[row * buckets + (column->value(row) == "a" ? 1 : 2)] = 0.9F;
      values[row * buckets + 6] = 0.5F;
    }
    return kesh::Tensor::fromArray(nullptr, values.data(), scored.numRows(), buckets, buckets,
                                   /*withGradients=*/false);
  };
  const std::vector<std::pair<uint32_t, uint32_t>> cases{{0, 1}, {1, 1}, {4, 6}};
  for (const auto& [voting, expected] : cases) {
    MachIndex index(buckets, 1, 0, 1);
    BucketChoice choice;
    // Without load balancing the votes alone rank the buckets (with it,
    // every candidate a text names adds its score as well).
    choice.candidates = 4;
    choice.load_balancing = false;
    choice.voting = voting;
    ClassIntroduction introduction(index, choice);
    introduction.addDocuments(rows, {42, 42}, {false, true}, score, 2);
    EXPECT_EQ(index.getHashes(42), (std::vector<uint32_t>{expected})) << "voting " << voting;
  }
}

TEST(BucketSamplerTest, SettingsAreCheckedAgainstTheIndex) {
  MachIndex index(10, 3, 0, 1);
  BucketSampler sampler(index);
  std::mt19937 rng(1);
  struct Case {
    BucketChoice choice;
    std::string message;
  };
  const std::vector<Case> cases{
      {{2, 0, false, false},
       "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
       "using fewer hashes, please reset the number of hashes for the index."},
      {{11, 0, false, false}, "Cannot sample more buckets than there are in the index."},
      {{5, 4, false, false}, "n_random_hashes cannot be greater than num hashes."},
  };
  for (const auto& c : cases) {
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { sampler.choose(c.choice, rng); }, c.message);
  }
}

TEST(ClassIntroductionTest, ClassesPlacedByAnUnfinishedCallLeaveTheIndexAsItWas) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "unfinished");
    // 6 ids already in, then a call that places 21 and 20 and stops, or
    // places 22 too and finishes.
    MachIndex index(12, 3, 6, 1);
    const auto buckets = index.buckets();
    {
      PlacedClasses placed(index);
      placed.place(21, {0, 1, 2});
      placed.place(20, {0, 4, 5});
      EXPECT_TRUE(placed.holds(20));
      EXPECT_FALSE(placed.holds(3));  // in the index, but not placed here
      if (finished) {
        placed.place(22, {0, 1, 7});
        placed.keep();
      }
    }
    if (finished) {
      EXPECT_EQ(index.numEntities(), 9U);
      EXPECT_EQ(index.getHashes(20), (std::vector<uint32_t>{0, 4, 5}));
      continue;
    }
    EXPECT_EQ(index.numEntities(), 6U);
    EXPECT_FALSE(index.contains(20));
    EXPECT_FALSE(index.contains(21));
    // Every bucket lists its ids in the order it did.
    EXPECT_EQ(index.buckets(), buckets);
  }
}

TEST(ClassIntroductionTest, AnUnfinishedCallTakesOutOnlyTheClassesItStillHolds) {
  // While the call runs, other callers forget 21, forget 20 and place it
  // again with other buckets, and place 23, which the call then tries to
  // place too (refused: the call fails there). Taking the call's classes
  // out erases 22 alone: nothing forgotten comes back, and the classes
  // others placed stay.
  MachIndex index(12, 3, 6, 1);
  {
    PlacedClasses placed(index);
    placed.place(21, {0, 1, 2});
    placed.place(20, {0, 4, 5});
    placed.place(22, {0, 1, 7});
    index.erase(21);
    index.erase(20);
    index.insert(20, {3, 4, 5});
    index.insert(23, {6, 7, 8});
    EXPECT_TRUE(placed.lost(21));
    EXPECT_TRUE(placed.lost(20));
    EXPECT_FALSE(placed.lost(22));
    EXPECT_FALSE(placed.lost(23));  // not placed here
    EXPECT_THROW(placed.place(23, {9, 10, 11}), std::invalid_argument);
    EXPECT_FALSE(placed.holds(23));
  }
  EXPECT_EQ(index.numEntities(), 8U);
  EXPECT_FALSE(index.contains(21));
  EXPECT_FALSE(index.contains(22));
  EXPECT_EQ(index.getHashes(20), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(index.getHashes(23), (std::vector<uint32_t>{6, 7, 8}));
}

}  // namespace
}  // namespace velmora::automl::qvm::mach
