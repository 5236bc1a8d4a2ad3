// Pins the DWTA hashes and the bucket contents of a built LSH index to values
// recorded from an earlier build, so faster hashing or building can never
// change which neurons a query finds. The rebuild is checked on one thread
// and on several: its result must not depend on the thread count.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "hashing/dwta.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {
namespace {

constexpr uint32_t kInputDim = 96;
constexpr uint32_t kRows = 3000;
constexpr uint32_t kTables = 24;

uint64_t fnv1a(uint64_t digest, uint32_t value) {
  for (int byte = 0; byte < 4; byte++) {
    digest ^= (value >> (8 * byte)) & 0xFFU;
    digest *= 1099511628211ULL;
  }
  return digest;
}

constexpr uint64_t kFnvStart = 14695981039346656037ULL;

// Recorded on one thread before the hashing and the rebuild were vectorised.
constexpr uint32_t kFirstHash = 437;
constexpr uint32_t kLastHash = 429;
constexpr uint64_t kDenseDigest = 371343564610058942ULL;
constexpr uint64_t kSparseDigest = 2606946337755730267ULL;
constexpr uint64_t kCounterDigest = 7908542130636717205ULL;
constexpr uint64_t kSlotDigest = 3597392565211166292ULL;

// Rows with repeated values (ties inside bins), zeros, negatives and a NaN.
std::vector<float> fixtureRows() {
  std::mt19937 generator(2024);
  std::vector<float> rows(static_cast<size_t>(kRows) * kInputDim);
  for (size_t i = 0; i < rows.size(); i++) {
    const uint32_t draw = generator();
    if (i % 7 == 0) {
      rows[i] = static_cast<float>(static_cast<int>(draw % 5) - 2);
    } else {
      rows[i] = static_cast<float>(static_cast<int32_t>(draw)) * 1e-9F;
    }
  }
  rows[5 * kInputDim + 3] = std::numeric_limits<float>::quiet_NaN();
  return rows;
}

std::shared_ptr<hashing::DWTAHashFunction> fixtureFunction() {
  // 24 tables of 3 winners of 3 bits: range 512; 6 permutations of 96 inputs.
  return std::make_shared<hashing::DWTAHashFunction>(kInputDim, 3, kTables, 9, 8, std::nullopt,
                                                     77);
}

struct ThreadCount {
  explicit ThreadCount(int threads) : saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(saved); }
  int saved;
};

TEST(LshFixtureTest, DwtaHashesMatchTheRecordedOnes) {
  const auto dwta = fixtureFunction();
  const std::vector<float> rows = fixtureRows();
  uint64_t dense = kFnvStart;
  std::vector<uint32_t> hashes(kTables);
  for (uint32_t r = 0; r < kRows; r++) {
    dwta->hashDense(rows.data() + static_cast<size_t>(r) * kInputDim, kInputDim, hashes.data());
    for (uint32_t h : hashes) {
      dense = fnv1a(dense, h);
    }
  }
  // Sparse inputs of 0 to 11 nonzeros (densification fills the empty bins).
  uint64_t sparse = kFnvStart;
  std::mt19937 generator(9);
  for (uint32_t s = 0; s < 400; s++) {
    std::vector<uint32_t> indices;
    std::vector<float> values;
    for (uint32_t j = 0; j < s % 12; j++) {
      indices.push_back(generator() % kInputDim);
      values.push_back(static_cast<float>(generator() % 9) * 0.5F);
    }
    dwta->hashSparse(indices.data(), values.data(), static_cast<uint32_t>(indices.size()),
                     hashes.data());
    for (uint32_t h : hashes) {
      sparse = fnv1a(sparse, h);
    }
  }
  dwta->hashDense(rows.data(), kInputDim, hashes.data());
  EXPECT_EQ(hashes[0], kFirstHash);
  EXPECT_EQ(hashes[kTables - 1], kLastHash);
  EXPECT_EQ(dense, kDenseDigest);
  EXPECT_EQ(sparse, kSparseDigest);
}

TEST(LshFixtureTest, BuiltBucketsMatchTheRecordedOnesOnAnyThreadCount) {
  const std::vector<float> rows = fixtureRows();
  for (int threads : {1, 3, 8}) {
    ThreadCount guard(threads);
    seeding::setGlobalSeed(5);
    // Reservoirs of 4 slots: many of the 12,288 buckets overflow.
    auto table = std::make_shared<hashtable::SampledHashTable>(kTables, 4, 512, 31);
    LshIndex index(kRows, fixtureFunction(), table);
    index.buildIndex(rows, kRows, false);
    uint64_t counters = kFnvStart;
    uint64_t slots = kFnvStart;
    for (uint64_t bucket = 0; bucket < table->counters().size(); bucket++) {
      const uint32_t count = table->counters()[bucket];
      counters = fnv1a(counters, count);
      for (uint64_t i = 0; i < std::min<uint64_t>(count, 4); i++) {
        slots = fnv1a(slots, table->data()[bucket * 4 + i]);
      }
    }
    EXPECT_EQ(counters, kCounterDigest) << threads << " threads";
    EXPECT_EQ(slots, kSlotDigest) << threads << " threads";
  }
}

}  // namespace
}  // namespace velmora::kesh
