/*
 * Exercises the shared hashing helpers, the name-based HashFunction factory and the batch path. It
 * covers densification of empty slots, in-place shuffling driven by an mt19937, factory
 * construction that draws seeds from the global seeding generator, and hashBatchParallel checked
 * against per-vector hashDense and hashSparse calls. Several tests replay a second mt19937 with
 * the same seed, which pins down exactly how many draws a call consumes. Tests that call
 * setGlobalSeed reset shared global state, so their expectations hold only for the draws made
 * after that reset.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/hash_function.hpp"
#include "hashing/minhash.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/exceptions.hpp"
#include "module/seeding.hpp"

namespace velmora::hashing {
namespace {

using kesh::KeshBatch;
using kesh::KeshVector;

TEST(DensifyTest, FillsEmptySlotsByProbing) {
  struct Case {
    std::vector<uint32_t> slots;
    std::vector<uint32_t> expected;
  };
  // Each case runs densifyArray on a copy of its slots, and an all-empty array is expected to
  // become all 0 rather than stay EMPTY.
  const std::vector<Case> cases = {
      {{EMPTY}, {0}},
      {{9}, {9}},
      {{EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY}, {0, 0, 0, 0, 0, 0, 0, 0}},
      // Probes from slot 0 with small multipliers stay in slot 0 itself, so it
      // falls back to the default; slot 1 probes slot 0.
      {{EMPTY, 7}, {0, 7}},
      {{7, EMPTY}, {7, 7}},
      // Six slots: 0..3 are densified among themselves, then slots 4 and 5
      // probe only the window 2..5 (slot 2 here), never slots 0 or 1.
      {{100, 101, 102, 103, EMPTY, EMPTY}, {100, 101, 102, 103, 102, 102}},
  };
  for (const auto& c : cases) {
    // A copy is needed because densifyArray rewrites the slots in place and the cases are const.
    std::vector<uint32_t> slots = c.slots;
    densifyArray(slots.data(), static_cast<uint32_t>(slots.size()));
    EXPECT_EQ(slots, c.expected);
  }
}

TEST(DensifyTest, LaterSlotsMayCopyFilledOnes) {
  // With k = 5 only slots 1 to 5 reach slot 0 within 100 probes; slots 6 and
  // up probe slot 1 and later ones, which are filled during the same pass.
  std::vector<uint32_t> slots(32, EMPTY);
  // Only slot 0 is filled, so each later slot can get the value only through chains of copies.
  slots[0] = 5;
  densifyHashes(slots.data(), 5, 0, 100, 0);
  // All 32 slots reading 5 shows that a slot filled earlier in the pass is visible to later
  // probes.
  for (uint32_t value : slots) {
    EXPECT_EQ(value, 5U);
  }
}

TEST(ShuffleTest, TwoEntriesTakeOneDrawAndSwapOnEvenDraws) {
  // Each seed is replayed on a reference generator to learn the one draw shuffleEntries should
  // consume; an even draw such as 6 swaps the pair to {2, 1}, and an odd one such as 7 leaves {1,
  // 2}.
  for (uint32_t seed = 0; seed < 20; seed++) {
    std::mt19937 generator(seed);
    std::mt19937 reference(seed);
    const uint32_t draw = reference();
    std::vector<uint32_t> entries = {1, 2};
    shuffleEntries(entries.data(), 2, generator);
    EXPECT_EQ(entries, draw % 2 == 0 ? std::vector<uint32_t>({2, 1}) : std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(generator(), reference()) << "exactly one draw";
  }
  // One entry needs no shuffling, so the next outputs of both generators must still agree.
  std::mt19937 generator(1);
  std::mt19937 reference(1);
  uint32_t single = 4;
  shuffleEntries(&single, 1, generator);
  EXPECT_EQ(generator(), reference()) << "no draw for one entry";
}

TEST(ShuffleTest, IsAPermutation) {
  std::mt19937 generator(3);
  std::vector<uint32_t> entries(1000);
  for (uint32_t i = 0; i < entries.size(); i++) {
    entries[i] = i;
  }
  shuffleEntries(entries.data(), entries.size(), generator);
  // Sorting back to exactly 0 to 999 shows that no value was lost or duplicated.
  std::vector<uint32_t> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < sorted.size(); i++) {
    ASSERT_EQ(sorted[i], i);
  }
  // With 1000 entries and seed 3, the test treats a result that is still in identity order as a
  // failure.
  EXPECT_NE(entries, sorted);
}

TEST(MakeHashFunctionTest, BuildsByCaseInsensitiveName) {
  // The casing differs from the registered name; 8 tables of 2 hashes each gives the 16 hash
  // functions checked below, and 1000 is the output range.
  auto minhash = makeHashFunction("MinHash", 8, 2, 1000);
  auto* typed = dynamic_cast<MinHash*>(minhash.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->getNumTables(), 8U);
  EXPECT_EQ(typed->hashFunctions().size(), 16U);
  EXPECT_EQ(typed->getRange(), 1000U);
  std::vector<uint32_t> indices = {1, 5, 99, 1234};
  std::vector<float> values(4, 1.0);
  // There is one output slot per table, and each hash must fall below the range of 1000.
  std::vector<uint32_t> hashes(8);
  minhash->hashSparse(indices.data(), values.data(), 4, hashes.data());
  for (uint32_t hash : hashes) {
    EXPECT_LT(hash, 1000U);
  }

  // A mixed-case spelling still resolves, and typeName reports its own fixed casing, not the
  // string that was passed in.
  auto densified = makeHashFunction("DensifiedMINHASH", 3, 2, 50);
  EXPECT_NE(dynamic_cast<DensifiedMinHash*>(densified.get()), nullptr);
  EXPECT_EQ(densified->typeName(), "DensifiedMinhash");
}

TEST(MakeHashFunctionTest, RefusesOtherNamesWithoutDrawingASeed) {
  // Seeding first lets the test check afterwards that the refused call drew nothing from the
  // global generator.
  seeding::setGlobalSeed(5);
  try {
    makeHashFunction("dwta", 1, 1, 10);
    FAIL() << "expected NotImplemented";
  } catch (const exceptions::NotImplemented& e) {
    EXPECT_STREQ(e.what(),
                 "Function not yet implemented: Unsupported Hash Function. Supported Hash "
                 "Functions: DensifiedMinHash, MinHash.");
  }
  // After setGlobalSeed(5), the next draw must equal the first output of an mt19937 seeded with 5.
  std::mt19937 reference(5);
  EXPECT_EQ(seeding::drawSeed(), reference());
}

TEST(MakeHashFunctionTest, SeedsComeFromTheGlobalGenerator) {
  // Builds two functions back to back and returns their seeds; each construction takes its seed
  // from the global generator.
  auto seedsOfTwo = [] {
    auto a = makeHashFunction("densifiedminhash", 2, 2, 100);
    auto b = makeHashFunction("densifiedminhash", 2, 2, 100);
    return std::make_pair(dynamic_cast<DensifiedMinHash&>(*a).seed(),
                          dynamic_cast<DensifiedMinHash&>(*b).seed());
  };
  seeding::setGlobalSeed(7);
  auto first = seedsOfTwo();
  // Two successive draws differ, so each function gets its own seed.
  EXPECT_NE(first.first, first.second);
  // Resetting to the same seed must replay the same pair, which makes factory builds reproducible.
  seeding::setGlobalSeed(7);
  EXPECT_EQ(seedsOfTwo(), first);
}

// Every third vector (i = 0, 3, 6, ...) is dense with dim values in [-1, 1); the rest are sparse
// with i % 7 entries, so i = 7, 14, 28, ... are empty sparse vectors, and sparse indices are drawn
// with replacement and may repeat.
KeshBatch mixedBatch(uint32_t dim, uint32_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  KeshBatch batch;
  for (uint32_t i = 0; i < count; i++) {
    if (i % 3 == 0) {
      std::vector<float> dense(dim);
      for (float& v : dense) {
        v = value(generator);
      }
      batch.push_back(KeshVector::makeDenseVector(dense));
    } else {
      std::vector<uint32_t> indices;
      std::vector<float> values;
      for (uint32_t j = 0; j < i % 7; j++) {
        indices.push_back(generator() % dim);
        values.push_back(value(generator));
      }
      batch.push_back(KeshVector::makeSparseVector(indices, values));
    }
  }
  return batch;
}

TEST(HashBatchParallelTest, MixedBatchEqualsPerVectorCalls) {
  const uint32_t dim = 50;
  // Both functions accept dense and sparse input, so every vector in the mixed batch can be
  // hashed.
  std::vector<std::shared_ptr<HashFunction>> functions = {
      std::make_shared<DWTAHashFunction>(dim, 3, 6, 9, 8, std::nullopt, 11),
      std::make_shared<FastSRP>(dim, 4, 5, 4294967295U, 12),
  };
  KeshBatch batch = mixedBatch(dim, 40, 13);
  for (const auto& function : functions) {
    const uint32_t tables = function->getNumTables();
    // One extra slot holding 777 catches any write beyond batch.size() * tables entries.
    std::vector<uint32_t> batched(batch.size() * tables + 1, 777);
    function->hashBatchParallel(batch, batched.data());
    EXPECT_EQ(batched.back(), 777U) << "wrote past the batch";
    // Vector i's hashes must sit in the block [i * tables, (i + 1) * tables), so with 4 tables
    // vector 2 fills entries 8 to 11.
    for (size_t i = 0; i < batch.size(); i++) {
      std::vector<uint32_t> single(tables);
      const KeshVector& v = batch[i];
      if (v.isDense()) {
        function->hashDense(v.activations, v.len, single.data());
      } else {
        function->hashSparse(v.active_neurons, v.activations, v.len, single.data());
      }
      EXPECT_EQ(std::vector<uint32_t>(batched.begin() + i * tables,
                                      batched.begin() + (i + 1) * tables),
                single)
          << function->typeName() << " vector " << i;
    }
  }
}

TEST(HashBatchParallelTest, EmptyBatchWritesNothingAndErrorsAreRethrown) {
  MinHash minhash(1, 2, 100, 3);
  uint32_t sentinel = 5;
  // An empty batch must leave the single output word untouched.
  minhash.hashBatchParallel(KeshBatch(), &sentinel);
  EXPECT_EQ(sentinel, 5U);

  // Vector 0 of mixedBatch is dense, which MinHash refuses, so hashBatchParallel must surface
  // NotImplemented to the caller.
  KeshBatch batch = mixedBatch(10, 12, 1);
  std::vector<uint32_t> output(batch.size() * 2);
  EXPECT_THROW(minhash.hashBatchParallel(batch, output.data()), exceptions::NotImplemented);
}

}  // namespace
}  // namespace velmora::hashing
