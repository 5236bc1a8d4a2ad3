/*
 * Checks DensifiedMinHash and MinHash through hashSparse: results must depend only on the set of
 * indices, stay below the range, match minima recomputed from murmurHash3 or from the per-table
 * hash functions, and be reproducible from the seed. It also pins the outputs for empty input, the
 * NotImplemented error for dense input and the invalid_argument errors for zero-sized shapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hashing/minhash.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/exceptions.hpp"

namespace velmora::hashing {
namespace {

// Runs hashSparse with one output per table; values default to all 1.0 because only the indices
// are expected to affect the hashes.
std::vector<uint32_t> hashIndices(const HashFunction& function, std::vector<uint32_t> indices,
                                  std::vector<float> values = {}) {
  if (values.empty()) {
    values.assign(indices.size(), 1.0F);
  }
  std::vector<uint32_t> output(function.getNumTables());
  function.hashSparse(indices.data(), values.data(), static_cast<uint32_t>(indices.size()),
                      output.data());
  return output;
}

TEST(MinHashTest, ValuesOrderAndRepeatsDoNotMatter) {
  // The arguments are hashes per table, tables, range and seed, as the accessors in later tests
  // confirm.
  DensifiedMinHash densified(3, 4, 1000, 17);
  MinHash minhash(3, 4, 1000, 17);
  for (const HashFunction* function : {static_cast<const HashFunction*>(&densified),
                                       static_cast<const HashFunction*>(&minhash)}) {
    auto base = hashIndices(*function, {4, 8, 15, 16, 23, 42});
    EXPECT_EQ(hashIndices(*function, {4, 8, 15, 16, 23, 42}, {9, 8, 7, 6, 5, 4}), base);
    // The indices are reversed with 4 and 8 repeated, and the result must not change, so
    // duplicates count once.
    EXPECT_EQ(hashIndices(*function, {42, 23, 16, 15, 8, 4, 4, 8}), base);
    for (uint32_t hash : base) {
      EXPECT_LT(hash, 1000U);
    }
  }
}

TEST(MinHashTest, DensifiedSingleBinKeepsTheSmallestMurmurHash) {
  // One hash in one table gives a single bin, so its value is the smallest seed-5 murmurHash3 of
  // the 4-byte indices, reduced modulo 977.
  DensifiedMinHash densified(1, 1, 977, 5);
  std::vector<uint32_t> indices = {3, 100, 7000};
  uint32_t smallest = 4294967295U;
  for (uint32_t index : indices) {
    smallest = std::min(smallest, murmurHash3(&index, 4, 5));
  }
  EXPECT_EQ(hashIndices(densified, indices), std::vector<uint32_t>({smallest % 977}));
}

TEST(MinHashTest, EmptyInputs) {
  // Densified: every bin becomes 0, so a two-hash table combines two zeros.
  DensifiedMinHash densified(2, 3, 1000, 5);
  EXPECT_EQ(hashIndices(densified, {}), std::vector<uint32_t>(3, 2654435769U % 1000));
  // MinHash: every minimum stays at 2^32 - 1.
  MinHash minhash(1, 2, 1000, 5);
  EXPECT_EQ(hashIndices(minhash, {}), std::vector<uint32_t>(2, 4294967295U % 1000));
}

TEST(MinHashTest, OneHashPerTableIsItsMinimumAndSeedsRepeat) {
  // With one hash per table, each table's output is the minimum of that table's own hash function
  // over the indices, modulo 4096.
  MinHash minhash(1, 3, 4096, 21);
  std::vector<uint32_t> indices = {11, 12, 900};
  auto hashes = hashIndices(minhash, indices);
  for (uint32_t t = 0; t < 3; t++) {
    uint32_t minimum = 4294967295U;
    for (uint32_t index : indices) {
      // hash() is narrowed to 32 bits before taking the minimum, to match the width of the table
      // outputs.
      minimum = std::min(minimum, static_cast<uint32_t>(minhash.hashFunctions()[t].hash(index)));
    }
    EXPECT_EQ(hashes[t], minimum % 4096);
  }
  // Rebuilding with the same seed must give identical hash functions.
  EXPECT_EQ(MinHash(1, 3, 4096, 21).hashFunctions(), minhash.hashFunctions());

  // The clone must keep the shape and range but get different hash functions.
  auto clone = minhash.cloneWithNewSeed();
  auto* typed = dynamic_cast<MinHash*>(clone.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getNumTables(), 3U);
  EXPECT_EQ(typed->hashesPerTable(), 1U);
  EXPECT_EQ(typed->getRange(), 4096U);
  EXPECT_NE(typed->hashFunctions(), minhash.hashFunctions());
}

TEST(MinHashTest, RefusesDenseInputAndDegenerateShapes) {
  DensifiedMinHash densified(1, 1, 10, 1);
  MinHash minhash(1, 1, 10, 1);
  float values[2] = {1, 2};
  uint32_t output = 0;
  for (const HashFunction* function : {static_cast<const HashFunction*>(&densified),
                                       static_cast<const HashFunction*>(&minhash)}) {
    // Both classes must throw NotImplemented with the same message for dense input.
    try {
      function->hashDense(values, 2, &output);
      FAIL() << "expected NotImplemented";
    } catch (const exceptions::NotImplemented& e) {
      EXPECT_STREQ(e.what(),
                   "Function not yet implemented: DensifiedMinHash cannot hash dense arrays.");
    }
  }
  // Zero hashes per table, a zero range and zero tables are each rejected at construction.
  EXPECT_THROW(DensifiedMinHash(0, 1, 10, 1), std::invalid_argument);
  EXPECT_THROW(MinHash(1, 1, 0, 1), std::invalid_argument);
  EXPECT_THROW(MinHash(1, 0, 10, 1), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::hashing
