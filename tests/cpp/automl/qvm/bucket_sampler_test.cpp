#include "automl/qvm/bucket_sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/qvm/mach_common.hpp"
#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm::mach {
namespace {

using dataset::mach::MachIndex;

struct BalancingCase {
  uint32_t candidates;
  bool balance;
  std::vector<uint32_t> expected;
};

// With load balancing the candidates below the full load (twice the mean)
// come first, by score, then the best-scored full ones; a bucket below the
// full load outside the candidates is never taken. Without it, emptier
// candidates come first.
std::vector<BalancingCase> balancingCases() {
  return {
      {4, true, {2, 3}},   // 2 holds more than the mean, not twice: it scores best
      {3, true, {2, 0}},   // 2 has room; of the full ones 0 scores best
      {10, true, {2, 3}},  // every bucket a candidate: the best with room
      {4, false, {3, 2}},  // emptiest first
      {10, false, {3, 4}},  // emptiest first, equal loads by score
      {2, true, {0, 1}},   // as many candidates as hashes: no reordering
  };
}

// The buckets the whole records list gives when sorted in full: by count,
// then total (then bucket), the first `candidates` re-sorted by load (with
// load balancing, by load only among equal counts), the first h taken.
std::vector<uint32_t> fullSortReference(const BucketSampler& sampler, const MachIndex& index,
                                        const BucketChoice& choice) {
  std::vector<uint32_t> records = sampler.touched();
  auto byScore = [&](uint32_t a, uint32_t b) {
    if (sampler.count(a) != sampler.count(b)) {
      return sampler.count(a) > sampler.count(b);
    }
    if (sampler.total(a) != sampler.total(b)) {
      return sampler.total(a) > sampler.total(b);
    }
    return a < b;
  };
  std::sort(records.begin(), records.end(), byScore);
  auto load = [&](uint32_t b) { return index.buckets()[b].size(); };
  if (index.numHashes() < choice.candidates) {
    const size_t pool = std::min<size_t>(choice.candidates, records.size());
    std::sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(pool),
              [&](uint32_t a, uint32_t b) {
                if (choice.load_balancing) {
                  if (sampler.count(a) != sampler.count(b)) {
                    return sampler.count(a) > sampler.count(b);
                  }
                  const bool aBelow = load(a) < kFullLoadFactor * choice.approx_load;
                  const bool bBelow = load(b) < kFullLoadFactor * choice.approx_load;
                  return aBelow != bBelow ? aBelow : byScore(a, b);
                }
                return load(a) != load(b) ? load(a) < load(b) : byScore(a, b);
              });
  }
  records.resize(std::min<size_t>(records.size(), index.numHashes()));
  return records;
}

TEST(BucketSamplerTest, PartialSelectionMatchesAFullSortOfEveryRecord) {
  std::mt19937 rng(77);
  for (int round = 0; round < 60; round++) {
    const uint32_t buckets = 20 + dataset::uniformIndex(rng, 200);
    const uint32_t hashes = 1 + dataset::uniformIndex(rng, 6);
    MachIndex index(buckets, hashes, /*numEntities=*/dataset::uniformIndex(rng, 80),
                    /*seed=*/round);
    BucketSampler sampler(index);
    // Scores from a few levels, so that counts and totals tie often.
    const uint32_t lists = 1 + dataset::uniformIndex(rng, 4);
    for (uint32_t list = 0; list < lists; list++) {
      for (uint32_t i = 0; i < buckets / 2; i++) {
        sampler.add(dataset::uniformIndex(rng, buckets),
                    static_cast<float>(dataset::uniformIndex(rng, 4)) * 0.25F);
      }
    }
    BucketChoice choice;
    choice.load_balancing = round % 2 == 0;
    choice.candidates = hashes + dataset::uniformIndex(rng, buckets - hashes + 1);
    choice.approx_load = dataset::uniformIndex(rng, 5);
    const auto expected = fullSortReference(sampler, index, choice);
    std::mt19937 draws(1);
    const auto chosen = sampler.choose(choice, draws);
    ASSERT_GE(chosen.size(), expected.size());
    EXPECT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.begin() + expected.size()), expected)
        << "round " << round;
  }
}

TEST(BucketSamplerTest, BalancingChoosesAmongTheBestScoredCandidates) {
  // Ten buckets, two hashes, a mean load of 2 (full at 4): buckets 0 and 1
  // hold 4 ids (full), bucket 2 holds 3, buckets 7 to 9 one each, the rest
  // none. Bucket b scores 1 - b / 10, so the best-scored are the fullest.
  MachIndex index(10, 2, 0, 1);
  const std::vector<std::vector<uint32_t>> held{{0, 1}, {0, 1}, {0, 1}, {0, 1},
                                                {2, 7}, {2, 8}, {2, 9}};
  for (uint32_t id = 0; id < held.size(); id++) {
    index.insert(100 + id, held[id]);
  }
  const auto cases = balancingCases();
  for (const auto& c : cases) {
    BucketSampler sampler(index);
    for (uint32_t bucket = 0; bucket < 10; bucket++) {
      sampler.add(bucket, 1.0F - static_cast<float>(bucket) / 10);
    }
    BucketChoice choice;
    choice.candidates = c.candidates;
    choice.approx_load = 2;
    choice.load_balancing = c.balance;
    std::mt19937 rng(1);
    EXPECT_EQ(sampler.choose(choice, rng), c.expected) << c.candidates << " " << c.balance;
  }
}

TEST(BucketSamplerTest, BalancingNeverTradesAVoteForRoom) {
  // Bucket 0 is full (4 ids, twice the mean of 2) and named by two texts;
  // buckets 1 and 2 are empty, named by one text each, 1 scoring better.
  // With balancing, the full bucket keeps its place for its extra vote, and
  // of the two buckets named once the better scored wins; without it the
  // emptier buckets come first.
  MachIndex index(6, 2, 0, 1);
  for (uint32_t id = 0; id < 4; id++) {
    index.insert(id, {0, 5});
  }
  for (bool balance : {true, false}) {
    BucketSampler sampler(index);
    sampler.add(0, 0.5F, 2);
    sampler.add(1, 0.9F);
    sampler.add(2, 0.8F);
    BucketChoice choice{3, 2, 0, balance, false};
    std::mt19937 rng(1);
    const std::vector<uint32_t> expected =
        balance ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{1, 2};
    EXPECT_EQ(sampler.choose(choice, rng), expected) << balance;
  }
}

TEST(BucketSamplerTest, AnIdNeverReceivesOneBucketTwice) {
  // 8 buckets and 7 hashes, every one random: repeats would be all but
  // certain if draws were not compared with the buckets already chosen.
  MachIndex index(8, 7, 0, 3);
  BucketSampler sampler(index);
  for (bool sortRandom : {false, true}) {
    for (bool balance : {false, true}) {
      BucketChoice choice{8, 1, 7, balance, sortRandom};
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
  // Buckets 0..7 each hold 3 ids; 8..9 are empty. With a load of 3, random
  // buckets must be the two empty ones.
  MachIndex index(10, 2, 0, 5);
  for (uint32_t id = 0; id < 12; id++) {
    index.insert(id, {(id * 2) % 8, (id * 2 + 1) % 8});
  }
  BucketSampler sampler(index);
  BucketChoice choice{10, 3, 2, true, false};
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
    BucketChoice choice{voting, 1, 0, false, false};
    std::mt19937 rng(1);
    EXPECT_EQ(sampler.choose(choice, rng), (std::vector<uint32_t>{1}));
  }
}

TEST(ClassIntroductionTest, TheWholeTextOutvotesAllOfItsPhrases) {
  // A document's whole text names bucket 5; each of its phrases, every one
  // of them, names bucket 1 instead. Counted alike, the two would tie on
  // votes and scores (each row's best counts 1) and the lower bucket would
  // win; the whole text is what a query repeating the document says, so
  // its bucket comes first. A document without phrases votes once.
  const uint32_t buckets = 8;
  for (size_t phrases : {0U, 1U, 2U, 5U}) {
    MachIndex index(buckets, 1, 0, 1);
    std::vector<std::string> texts{"whole"};
    texts.insert(texts.end(), phrases, "phrase");
    const data::ColumnMap rows({{"text", data::ValueColumn<std::string>::make(texts)}});
    const std::vector<uint32_t> document(texts.size(), 0);
    auto score = [&](const data::ColumnMap& scored) {
      auto column = scored.getValueColumn<std::string>("text");
      std::vector<float> values(scored.numRows() * buckets, 0.1F);
      for (size_t row = 0; row < scored.numRows(); row++) {
        values[row * buckets + (column->value(row) == "whole" ? 5 : 1)] = 0.8F;
      }
      return kesh::Tensor::fromArray(nullptr, values.data(), scored.numRows(), buckets, buckets,
                                     /*withGradients=*/false);
    };
    BucketChoice choice;
    choice.candidates = 1;
    choice.approx_load = 1;
    ClassIntroduction introduction(index, choice, 1);
    // One row per pass: the whole text's votes do not depend on the slices.
    introduction.addDocuments(rows, document, {42}, {true}, score, 1);
    EXPECT_EQ(index.getHashes(42), (std::vector<uint32_t>{5})) << phrases << " phrases";
  }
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
    choice.candidates = 4;
    choice.approx_load = 1;
    choice.load_balancing = true;
    choice.voting = voting;
    ClassIntroduction introduction(index, choice, 1);
    introduction.addDocuments(rows, {0, 1}, {42, 42}, {false, true}, score, 2);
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
      {{2, 1, 0, false, false},
       "Sampling from fewer buckets than n_hashes is not supported. If you'd like to introduce "
       "using fewer hashes, please reset the number of hashes for the index."},
      {{11, 1, 0, false, false}, "Cannot sample more buckets than there are in the index."},
      {{5, 1, 4, false, false}, "n_random_hashes cannot be greater than num hashes."},
  };
  for (const auto& c : cases) {
    testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { sampler.choose(c.choice, rng); }, c.message);
  }
}

}  // namespace
}  // namespace velmora::automl::qvm::mach
