/*
 * Tests DWTAHashFunction's random layout: binMap assigns each slot of each permutation to a bin,
 * and positions gives the slot's place inside that bin. It checks how the layout is sized and
 * filled, that hashDense packs each table's bin winners into one value, and that hashSparse agrees
 * with it. Clones, bad configurations and failed saves are covered too. There are hashesPerTable ×
 * numTables bins of binsize slots each, and each hash packs log2(binsize) bits per bin, which must
 * add up to rangePow; expectedWinners recomputes the winners from the layout for comparison.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "hashing/dwta.hpp"
#include "support/test_support.hpp"

namespace velmora::hashing {
namespace {

TEST(DWTATest, SmallLayoutGivesEachBinTwoPositions) {
  // Ten seeds check that the layout property holds for each draw, not just one.
  for (uint32_t seed = 0; seed < 10; seed++) {
    // One hash in each of 2 tables gives 2 bins of 2 slots, 4 slots filled by one permutation of
    // the 4 inputs; the range is 2^1 = 2.
    DWTAHashFunction dwta(/*inputDim=*/4, /*hashesPerTable=*/1, /*numTables=*/2, /*rangePow=*/1,
                          /*binsize=*/2, std::nullopt, seed);
    EXPECT_EQ(dwta.permutations(), 1U);
    EXPECT_EQ(dwta.getRange(), 2U);
    std::map<uint32_t, std::multiset<uint32_t>> positionsByBin;
    for (uint32_t d = 0; d < 4; d++) {
      // Grouping each slot's in-bin position by its bin must give each bin positions 0 and 1 once.
      positionsByBin[dwta.binMap()[d]].insert(dwta.positions()[d]);
    }
    EXPECT_EQ(positionsByBin.size(), 2U);
    for (const auto& [bin, positions] : positionsByBin) {
      EXPECT_EQ(positions, (std::multiset<uint32_t>{0, 1})) << "bin " << bin;
    }
  }
}

TEST(DWTATest, PermutationCountCoversAllBins) {
  DWTAHashFunction dwta(10, 3, 5, 9, 8, std::nullopt, 1);
  // ceil(15 * 8 / 10) = 12 permutations of 10 positions fill all 120 slots.
  EXPECT_EQ(dwta.permutations(), 12U);
  EXPECT_EQ(dwta.binMap().size(), 120U);
  std::map<uint32_t, uint32_t> perBin;
  for (uint32_t bin : dwta.binMap()) {
    perBin[bin]++;
  }
  EXPECT_EQ(perBin.size(), 15U);
  for (const auto& [bin, count] : perBin) {
    EXPECT_EQ(count, 8U);
  }
  // An explicit permutation count replaces the computed one.
  EXPECT_EQ(DWTAHashFunction(10, 3, 5, 9, 8, 2, 1).permutations(), 2U);
}

// The winner of each bin for a dense input, straight from the definition.
std::vector<uint32_t> expectedWinners(const DWTAHashFunction& dwta, const std::vector<float>& v,
                                      uint32_t numBins) {
  // Starting below every input value and comparing with > means a tie keeps the first slot
  // visited, in permutation order and then input order.
  std::vector<float> best(numBins, -3.4028235e38F);
  std::vector<uint32_t> winner(numBins, EMPTY);
  for (uint32_t p = 0; p < dwta.permutations(); p++) {
    for (uint32_t d = 0; d < v.size(); d++) {
      uint32_t bin = dwta.binMap()[p * dwta.inputDim() + d];
      // Bins at or past numBins are skipped, because the last permutation can have slots beyond
      // the last bin.
      if (bin < numBins && v[d] > best[bin]) {
        best[bin] = v[d];
        winner[bin] = dwta.positions()[p * dwta.inputDim() + d];
      }
    }
  }
  return winner;
}

TEST(DWTATest, DenseHashPacksBinWinnersFirstMostSignificant) {
  const uint32_t dim = 40;
  // 2 hashes per table and 3 tables give 6 bins; binsize 8 gives 3 bits each, so rangePow 6 = 2 ×
  // 3.
  DWTAHashFunction dwta(dim, 2, 3, 6, 8, std::nullopt, 7);
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> value(-1, 1);
  for (int trial = 0; trial < 5; trial++) {
    std::vector<float> v(dim);
    for (float& x : v) {
      // All-zero input makes every bin a tie, checking that ties resolve the same way as in the
      // reference.
      x = trial == 0 ? 0.0F : value(generator);  // trial 0: ties everywhere
    }
    auto winners = expectedWinners(dwta, v, 6);
    std::vector<uint32_t> hashes(3);
    dwta.hashDense(v.data(), dim, hashes.data());
    for (uint32_t t = 0; t < 3; t++) {
      // The first bin's winner takes the high bits: winners 5 and 2 pack to (5 << 3) + 2 = 42.
      EXPECT_EQ(hashes[t], (winners[2 * t] << 3) + winners[2 * t + 1]);
      EXPECT_LT(hashes[t], dwta.getRange());
    }
  }
}

TEST(DWTATest, SparseHashMatchesDenseWhenEveryPositionIsListedAndEmptyGivesZero) {
  const uint32_t dim = 30;
  // 32 bins of 8 slots need ceil(256 / 30) = 9 permutations, and 4 × 3 bits give rangePow 12.
  DWTAHashFunction dwta(dim, 4, 8, 12, 8, std::nullopt, 9);
  std::mt19937 generator(2);
  std::uniform_real_distribution<float> value(0, 1);
  std::vector<float> v(dim);
  std::vector<uint32_t> indices(dim);
  for (uint32_t d = 0; d < dim; d++) {
    v[d] = value(generator);
    indices[d] = d;
  }
  std::vector<uint32_t> dense(8);
  std::vector<uint32_t> sparse(8);
  dwta.hashDense(v.data(), dim, dense.data());
  // Listing every index once, in order, must reproduce the dense hashes exactly.
  dwta.hashSparse(indices.data(), v.data(), dim, sparse.data());
  EXPECT_EQ(dense, sparse);

  // Empty input hashes to zero in every table.
  dwta.hashSparse(nullptr, nullptr, 0, sparse.data());
  EXPECT_EQ(sparse, std::vector<uint32_t>(8, 0));

  // A single nonzero reaches few bins; densification fills the rest.
  uint32_t index = 3;
  float one = 1;
  dwta.hashSparse(&index, &one, 1, sparse.data());
  for (uint32_t hash : sparse) {
    EXPECT_LT(hash, dwta.getRange());
  }
}

TEST(DWTATest, CloneKeepsShapeAndDrawsNewLayout) {
  // The explicit permutation count 3 must be carried into the clone.
  DWTAHashFunction dwta(50, 2, 10, 6, 8, 3, 4);
  auto clone = dwta.cloneWithNewSeed();
  auto* typed = dynamic_cast<DWTAHashFunction*>(clone.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->inputDim(), 50U);
  EXPECT_EQ(typed->hashesPerTable(), 2U);
  EXPECT_EQ(typed->getNumTables(), 10U);
  EXPECT_EQ(typed->binsize(), 8U);
  EXPECT_EQ(typed->permutations(), 3U);
  EXPECT_EQ(typed->getRange(), 64U);
  // Same shape with a fresh seed: the layout must differ.
  EXPECT_NE(typed->binMap(), dwta.binMap());
}

TEST(DWTATest, RefusesInconsistentConfigurations) {
  struct Case {
    uint32_t inputDim, hashesPerTable, numTables, rangePow, binsize;
  };
  const std::vector<Case> cases = {
      {10, 2, 4, 5, 8},   // range exponent below the 6 hash bits: hashes would overrun
      {10, 2, 4, 7, 8},   // above: does not match either
      {10, 2, 4, 6, 6},   // bin size not a power of two
      {10, 2, 4, 0, 0},   // bin size 0
      {0, 2, 4, 6, 8},    // no input
      {10, 0, 4, 0, 8},   // no hashes
      {10, 2, 0, 6, 8},   // no tables
      {10, 8, 4, 32, 16}, // 32 hash bits do not fit
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DWTAHashFunction(c.inputDim, c.hashesPerTable, c.numTables, c.rangePow,
                                  c.binsize, std::nullopt, 1),
                 std::invalid_argument)
        << c.inputDim << " " << c.hashesPerTable << " " << c.numTables << " " << c.rangePow
        << " " << c.binsize;
  }
  // An explicit permutation count of zero is refused as well.
  EXPECT_THROW(DWTAHashFunction(10, 2, 4, 6, 8, 0, 1), std::invalid_argument);
}

TEST(DWTATest, FailedSaveKeepsTheEarlierFile) {
  DWTAHashFunction dwta(10, 3, 5, 9, 8, std::nullopt, 1);
  // The shared helper checks that a save which fails leaves the earlier file at that path intact.
  velmora::testing::expectFailedSaveKeepsTheFile(
      [&](const std::string& path) { dwta.save(path); });
}

}  // namespace
}  // namespace velmora::hashing
