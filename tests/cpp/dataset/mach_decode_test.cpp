// Decoding through a MachIndex checked against the straightforward decoder it
// replaced (support/mach_plain_decode.hpp): a hash set of candidates, every
// candidate's mean activation, one sort. The reference leaves the order of
// equal scores to the hash set; the index ranks them by lower id, so the
// reference's full ranking is re-sorted that way before comparing. Scores
// must match exactly: both add a candidate's activations in the order of its
// buckets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "dataset/mach/mach_index.hpp"
#include "support/mach_plain_decode.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset::mach {
namespace {

using Ranked = testing::RankedEntities;
using testing::plainCandidates;
using testing::plainScores;

// The reference's complete ranking, equal scores by lower id, cut to topK.
Ranked expectedRanking(Ranked full, std::optional<uint32_t> topK) {
  std::stable_sort(full.begin(), full.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (topK && *topK < full.size()) {
    full.resize(*topK);
  }
  return full;
}

// Entities with scattered ids, some with a repeated bucket, some erased (the
// index then moves its last entry into the freed place) and others added
// after that.
MachIndex randomIndex(std::mt19937& rng, uint32_t numBuckets, uint32_t numHashes,
                      uint32_t numEntities) {
  MachIndex index(numBuckets, numHashes, 0, 341);
  std::uniform_int_distribution<uint32_t> bucketOf(0, numBuckets - 1);
  std::vector<uint32_t> ids;
  auto add = [&](uint32_t id) {
    if (index.contains(id)) {
      return;
    }
    std::vector<uint32_t> hashes;
    for (uint32_t h = 0; h < numHashes; h++) {
      hashes.push_back(bucketOf(rng));
    }
    index.insert(id, hashes);
    ids.push_back(id);
  };
  std::uniform_int_distribution<uint32_t> idOf(0, 4 * numEntities + 10);
  for (uint32_t e = 0; e < numEntities; e++) {
    add(idOf(rng) * 977);
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  const size_t erased = ids.size() / 4;
  for (size_t i = 0; i < erased; i++) {
    index.erase(ids[i]);
  }
  for (uint32_t e = 0; e < numEntities / 5; e++) {
    add(idOf(rng) * 977 + 1);
  }
  return index;
}

// Activations from a handful of levels give many equal sums (ties); from a
// continuous range, few; peaked ones (as a trained model gives: a few buckets
// near 1, the rest near 0) let most candidates drop out early.
enum class Levels { kFew, kContinuous, kPeaked };

std::vector<float> randomActivations(std::mt19937& rng, uint32_t n, Levels levels) {
  std::uniform_real_distribution<float> value(-0.5F, 1.0F);
  std::uniform_real_distribution<float> low(0.0F, 0.05F);
  std::uniform_real_distribution<float> high(0.5F, 1.0F);
  std::bernoulli_distribution peak(0.05);
  std::uniform_int_distribution<int> level(0, 3);
  std::vector<float> values(n);
  for (auto& v : values) {
    switch (levels) {
      case Levels::kFew:
        v = 0.25F * static_cast<float>(level(rng));
        break;
      case Levels::kContinuous:
        v = value(rng);
        break;
      case Levels::kPeaked:
        v = peak(rng) ? high(rng) : low(rng);
        break;
    }
  }
  return values;
}

// A dense row where one entity's buckets all score high.
std::vector<float> peakedFor(std::mt19937& rng, const MachIndex& index, uint32_t entity) {
  auto values = randomActivations(rng, index.numBuckets(), Levels::kPeaked);
  for (uint32_t bucket : index.getHashes(entity)) {
    values[bucket] = 0.95F;
  }
  return values;
}

// A sparse row over a random part of the buckets, some listed twice (the
// first activation counts).
KeshVector randomSparseRow(std::mt19937& rng, uint32_t numBuckets, Levels levels) {
  std::vector<uint32_t> neurons;
  std::bernoulli_distribution keep(0.4);
  for (uint32_t b = 0; b < numBuckets; b++) {
    if (keep(rng)) {
      neurons.push_back(b);
    }
  }
  if (neurons.empty()) {
    neurons.push_back(0);
  }
  for (size_t i = 0; i < neurons.size() / 10; i++) {
    neurons.push_back(neurons[i * 3 % neurons.size()]);
  }
  std::shuffle(neurons.begin(), neurons.end(), rng);
  auto values = randomActivations(rng, static_cast<uint32_t>(neurons.size()), levels);
  return KeshVector::makeSparseVector(neurons, values);
}

TEST(MachDecodeTest, MatchesTheReferenceOnRandomIndexes) {
  struct Shape {
    uint32_t buckets, hashes, entities;
  };
  const std::vector<Shape> shapes = {{1, 1, 5},      {8, 2, 60},     {50, 3, 400},
                                     {200, 7, 3000}, {500, 7, 2000}, {64, 16, 500}};
  std::mt19937 rng(2024);
  for (const auto& shape : shapes) {
    auto index = randomIndex(rng, shape.buckets, shape.hashes, shape.entities);
    std::vector<uint32_t> ids;
    for (const auto& [id, hashes] : index.entityToHashes()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (int trial = 0; trial < 18; trial++) {
      const auto levels = static_cast<Levels>(trial % 3);
      const bool sparse = trial % 4 == 3;
      KeshVector output;
      if (sparse) {
        output = randomSparseRow(rng, shape.buckets, levels);
      } else if (levels == Levels::kPeaked && trial % 2 == 0) {
        output = KeshVector::makeDenseVector(peakedFor(rng, index, ids[trial % ids.size()]));
      } else {
        output = KeshVector::makeDenseVector(randomActivations(rng, shape.buckets, levels));
      }
      std::uniform_int_distribution<uint32_t> evalOf(1, std::min<uint32_t>(shape.buckets, 30));
      const uint32_t toEval = evalOf(rng);
      const auto candidates = plainCandidates(index, output, toEval);
      const auto full = plainScores(index, output, candidates, std::nullopt);
      for (uint32_t topK : {1U, 2U, 5U, 40U, index.numEntities()}) {
        SCOPED_TRACE(::testing::Message()
                     << "buckets " << shape.buckets << " hashes " << shape.hashes << " trial "
                     << trial << " eval " << toEval << " top " << topK);
        const auto decoded = index.decode(output, topK, toEval);
        EXPECT_EQ(decoded, expectedRanking(full, topK));
        // The reference's own cut keeps the same scores, whichever of the
        // equal ones it picked.
        auto referenceCut = plainScores(index, output, candidates, topK);
        ASSERT_EQ(referenceCut.size(), decoded.size());
        for (size_t i = 0; i < decoded.size(); i++) {
          EXPECT_EQ(referenceCut[i].second, decoded[i].second);
        }
        EXPECT_EQ(index.scoreEntities(output, candidates, topK), expectedRanking(full, topK));
      }
      EXPECT_EQ(index.scoreEntities(output, candidates, std::nullopt),
                expectedRanking(full, std::nullopt));
    }
  }
}

TEST(MachDecodeTest, SavedAndReloadedIndexesDecodeAlike) {
  std::mt19937 rng(7);
  auto index = randomIndex(rng, 40, 3, 300);
  auto output = KeshVector::makeDenseVector(randomActivations(rng, 40, Levels::kFew));
  const auto expected = index.decode(output, 10, 6);

  velmora::testing::TempFile file;
  index.save(file.path());
  EXPECT_EQ(MachIndex::load(file.path())->decode(output, 10, 6), expected);
  EXPECT_EQ(MachIndex::fromArchive(*velmora::testing::roundTrip(index.toArchive()))
                ->decode(output, 10, 6),
            expected);

  // Erasing every entity but one, then clearing, leaves nothing to find.
  std::vector<uint32_t> ids;
  for (const auto& [id, hashes] : index.entityToHashes()) ids.push_back(id);
  for (size_t i = 1; i < ids.size(); i++) index.erase(ids[i]);
  auto last = index.decode(output, 5, 40);
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0].first, ids[0]);
  index.clear();
  EXPECT_TRUE(index.decode(output, 5, 40).empty());
}

TEST(MachDecodeTest, OddValuesAndSizes) {
  MachIndex index(4, 2, 0, 341);
  index.insert(1, {0, 1});
  index.insert(2, {1, 2});
  index.insert(3, {2, 3});
  index.insert(4, {3, 0});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  // A NaN score ranks last instead of upsetting the sort.
  auto withNan = KeshVector::makeDenseVector({nan, 0.5F, 0.25F, 0.75F});
  auto decoded = index.decode(withNan, 4, 4);
  ASSERT_EQ(decoded.size(), 4U);
  EXPECT_EQ(decoded[0].first, 3U);
  EXPECT_EQ(decoded[1].first, 2U);
  EXPECT_TRUE(std::isnan(decoded[2].second) && std::isnan(decoded[3].second));
  EXPECT_EQ(index.decode(withNan, 1, 4), (Ranked{{3, 0.5}}));

  // Infinite activations still rank.
  auto withInf = KeshVector::makeDenseVector({0, inf, 0, 1});
  EXPECT_EQ(index.decode(withInf, 2, 4), (Ranked{{1, inf}, {2, inf}}));

  // Equal scores by id, whatever the bucket order.
  auto flat = KeshVector::makeDenseVector({0.5F, 0.5F, 0.5F, 0.5F});
  // The two chosen buckets (3 and 2) hold entities 2, 3 and 4.
  EXPECT_EQ(index.decode(flat, 3, 2), (Ranked{{2, 0.5}, {3, 0.5}, {4, 0.5}}));
  EXPECT_TRUE(index.decode(flat, 0, 2).empty());

  // A sparse row's neurons past the index count for nothing when scoring a
  // given set, and are refused when choosing buckets.
  auto wide = KeshVector::makeSparseVector({3, 9}, {0.5F, 1.0F});
  EXPECT_EQ(index.scoreEntities(wide, {3}, std::nullopt), (Ranked{{3, 0.25}}));
  EXPECT_THROW(index.decode(wide, 1, 1), std::out_of_range);
  EXPECT_THROW(index.decode(KeshVector::makeDenseVector({1, 1}), 1, 1), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset::mach
