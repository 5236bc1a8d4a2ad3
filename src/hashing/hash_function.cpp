/*
 * Holds shared hashing helpers: a default toArchive that refuses, a parallel batch driver that
 * sends each vector to hashDense or hashSparse, and the densification that fills EMPTY slots from
 * filled ones. densifyArray covers any length with two overlapping power-of-two windows of
 * densifyHashes. shuffleEntries gives the seeded permutation used for layouts, and
 * makeHashFunction builds the MinHash variants by name.
 */
#include "hashing/hash_function.hpp"

#include <bit>
#include <stdexcept>

#include "hashing/minhash.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/exceptions.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::hashing {

std::shared_ptr<ar::Archive> HashFunction::toArchive() const {
  throw std::runtime_error("Cannot convert hash function to Archive.");
}

void HashFunction::hashBatchParallel(const kesh::KeshBatch& batch, uint32_t* output) const {
  // Each vector writes only its own numTables outputs at i * numTables, so iterations never write
  // the same memory.
  parallelFor<int64_t>(0, static_cast<int64_t>(batch.size()), [&](int64_t i) {
    const kesh::KeshVector& vector = batch[i];
    uint32_t* out = output + static_cast<uint64_t>(i) * _numTables;
    if (vector.isDense()) {
      hashDense(vector.activations, vector.len, out);
    } else {
      hashSparse(vector.active_neurons, vector.activations, vector.len, out);
    }
  });
}

// Fills each EMPTY slot in [start, 2^k) by probing up to maxAttempts slots of the whole 2^k range,
// at the top k bits of a multiplicative mix. The first filled slot found is copied; if none is
// found, the slot gets defaultValue. Slots are filled in order, so a later slot can copy one
// filled earlier in the same pass. Example: k 4, slot 3, attempt 1 mixes to 77503168, whose top
// four bits give probe 0.
void densifyHashes(uint32_t* hashes, uint32_t k, uint32_t start, uint32_t maxAttempts,
                   uint32_t defaultValue) {
  const uint64_t numSlots = uint64_t{1} << k;
  for (uint64_t b = start; b < numSlots; b++) {
    if (hashes[b] != EMPTY) {
      continue;
    }
    uint32_t value = defaultValue;
    for (uint32_t attempt = 1; attempt <= maxAttempts; attempt++) {
      const uint32_t mixed = attempt * 92821U + static_cast<uint32_t>(b) * 25803449U;
      // k 0 is handled apart because a shift by 32 is undefined.
      const uint32_t probe = (k == 0) ? 0 : (mixed >> (32 - k));
      if (hashes[probe] != EMPTY) {
        value = hashes[probe];
        break;
      }
    }
    hashes[b] = value;
  }
}

void densifyArray(uint32_t* hashes, uint32_t n) {
  if (n == 0) {
    return;
  }
  // Example: n 12 gives k 3 and power 8. The first pass fills 0..7; the second, over the window
  // starting at 4 with start 4, fills 8..11 while probing 4..11.
  const uint32_t k = std::bit_width(n) - 1;
  const uint32_t power = uint32_t{1} << k;
  densifyHashes(hashes, k, 0, /*maxAttempts=*/100, /*defaultValue=*/0);
  densifyHashes(hashes + (n - power), k, 2 * power - n, /*maxAttempts=*/100, /*defaultValue=*/0);
}

void shuffleEntries(uint32_t* entries, uint64_t n, std::mt19937& generator) {
  // Swaps entry i with a uniform j in [0, i], for each i from 1. A draw in the incomplete top
  // block of 0..4294967295 is redrawn; the second test accepts every draw when bound divides 2^32.
  // Example: bound 3 rejects only 4294967295, and bound 2 rejects nothing.
  for (uint64_t i = 1; i < n; i++) {
    // The engine's saved layouts depend on this exact draw sequence.
    const uint32_t bound = static_cast<uint32_t>(i + 1);
    uint32_t r = 0;
    while (true) {
      r = static_cast<uint32_t>(generator());
      if (r / bound < 4294967295U / bound || 4294967295U % bound == i) {
        break;
      }
    }
    const uint64_t j = r % bound;
    if (j != i) {
      std::swap(entries[i], entries[j]);
    }
  }
}

HashFunctionPtr makeHashFunction(const std::string& name, uint32_t numTables,
                                 uint32_t hashesPerTable, uint32_t range) {
  // ASCII-only lowering makes the match case-insensitive; each built function gets a freshly drawn
  // seed.
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (lower == "minhash") {
    return std::make_shared<MinHash>(hashesPerTable, numTables, range, seeding::drawSeed());
  }
  if (lower == "densifiedminhash") {
    return std::make_shared<DensifiedMinHash>(hashesPerTable, numTables, range,
                                              seeding::drawSeed());
  }
  throw exceptions::NotImplemented(
      "Unsupported Hash Function. Supported Hash Functions: DensifiedMinHash, MinHash.");
}

}  // namespace velmora::hashing
