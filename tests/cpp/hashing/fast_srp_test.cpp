/*
 * Tests FastSRP: the bounds its constructor enforces, the range being the smaller of
 * 2^hashesPerTable and the given range, and how permutations number the bins. It also checks that
 * dense and sparse hashing set one bit per bin from the sign of that bin's sum weighted by the
 * stored ±1 randBits. The first four arguments are input size, bits per table, table count and
 * range.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "hashing/fast_srp.hpp"

namespace velmora::hashing {
namespace {

TEST(FastSRPTest, RefusesThirtyTwoBitsPerTable) {
  try {
    // 32 bits per table is refused, with this exact message.
    FastSRP(10, 32, 1, 4294967295U, 1);
    FAIL() << "expected the bit-count error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "For now, we require <31 SRP per hash");
  }
  // 31 bits are allowed: 2^31 = 2147483648 is below the given range, so it becomes the range.
  EXPECT_EQ(FastSRP(10, 31, 1, 4294967295U, 1).getRange(), 2147483648U);
  EXPECT_THROW(FastSRP(0, 4, 1, 16, 1), std::invalid_argument);
  EXPECT_THROW(FastSRP(10, 4, 0, 16, 1), std::invalid_argument);
  EXPECT_THROW(FastSRP(10, 4, 1, 0, 1), std::invalid_argument);
}

TEST(FastSRPTest, LayoutNumbersBinsAcrossPermutations) {
  // 2 bits in each of 2 tables give 4 bins; 16 inputs over 4 bins of 8 need two permutations.
  FastSRP srp(16, 2, 2, 4294967295U, 3);
  EXPECT_EQ(srp.permutations(), 2U);
  EXPECT_EQ(srp.getRange(), 4U);
  // Here 2^2 = 4 exceeds the given range 3, so the range is 3.
  EXPECT_EQ(FastSRP(16, 2, 2, 3, 3).getRange(), 3U);
  std::map<uint32_t, uint32_t> perBin;
  for (uint32_t d = 0; d < 16; d++) {
    // Bins are numbered across permutations: the second permutation's slots start at index 16 and
    // fill bins 2 and 3.
    EXPECT_LT(srp.binMap()[d], 2U) << "first permutation fills bins 0 and 1";
    EXPECT_GE(srp.binMap()[16 + d], 2U) << "second permutation fills bins 2 and 3";
    perBin[srp.binMap()[d]]++;
    perBin[srp.binMap()[16 + d]]++;
  }
  for (const auto& [bin, count] : perBin) {
    EXPECT_EQ(count, 8U);
  }

  FastSRP wide(100, 3, 1, 4294967295U, 3);
  EXPECT_EQ(wide.permutations(), 1U);
  // Every stored random bit is +1 or -1, never 0.
  for (int8_t bit : wide.randBits()) {
    EXPECT_TRUE(bit == 1 || bit == -1);
  }
}

TEST(FastSRPTest, DenseSignsFollowTheBinsRandomBits) {
  const uint32_t dim = 24;
  FastSRP srp(dim, 3, 2, 4294967295U, 5);
  std::vector<uint32_t> hashes(2);

  std::vector<float> zeros(dim, 0.0F);
  srp.hashDense(zeros.data(), dim, hashes.data());
  // A zero sum sets no bit, so all-zero input hashes to 0.
  EXPECT_EQ(hashes, std::vector<uint32_t>({0, 0}));

  std::vector<float> positive(dim, 0.5F);
  srp.hashDense(positive.data(), dim, hashes.data());
  for (uint32_t t = 0; t < 2; t++) {
    uint32_t expected = 0;
    for (uint32_t j = 0; j < 3; j++) {
      // For positive input, a bin's bit is 1 exactly when its random sign is -1, with the first
      // bin in the highest bit: signs -1, 1, -1 give binary 101 = 5.
      expected = (expected << 1) | (srp.randBits()[t * 3 + j] == -1 ? 1 : 0);
    }
    EXPECT_EQ(hashes[t], expected);
  }
}

TEST(FastSRPTest, SparseHashing) {
  const uint32_t dim = 40;
  FastSRP srp(dim, 4, 6, 4294967295U, 8);
  std::vector<uint32_t> sparse(6);
  srp.hashSparse(nullptr, nullptr, 0, sparse.data());
  EXPECT_EQ(sparse, std::vector<uint32_t>(6, 0));

  std::mt19937 generator(4);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> v(dim);
  std::vector<uint32_t> indices(dim);
  for (uint32_t d = 0; d < dim; d++) {
    v[d] = value(generator);
    indices[d] = d;
  }
  std::vector<uint32_t> dense(6);
  srp.hashDense(v.data(), dim, dense.data());
  srp.hashSparse(indices.data(), v.data(), dim, sparse.data());
  EXPECT_EQ(dense, sparse);

  // 2 bits per table could reach 3, so range 3 must keep every hash below 3 across all 50 tables.
  FastSRP folded(dim, 2, 50, 3, 8);
  std::vector<uint32_t> foldedHashes(50);
  folded.hashDense(v.data(), dim, foldedHashes.data());
  for (uint32_t hash : foldedHashes) {
    EXPECT_LT(hash, 3U);
  }
}

TEST(FastSRPTest, CloneKeepsShape) {
  FastSRP srp(30, 5, 3, 20, 1);
  auto clone = srp.cloneWithNewSeed();
  auto* typed = dynamic_cast<FastSRP*>(clone.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->inputDim(), 30U);
  EXPECT_EQ(typed->hashesPerTable(), 5U);
  EXPECT_EQ(typed->getNumTables(), 3U);
  // The clone keeps the given range 20, which is below 2^5 = 32.
  EXPECT_EQ(typed->getRange(), 20U);
  // A new seed gives a different layout.
  EXPECT_NE(typed->binMap(), srp.binMap());
}

}  // namespace
}  // namespace velmora::hashing
