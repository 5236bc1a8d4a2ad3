#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace velmora::ar {
class Archive;
}  // namespace velmora::ar

namespace velmora::hashing {

// Seeded tabulation hash of 64-bit keys: eight tables of 256 random words,
// table k indexed by byte k of the key (byte 0 the least significant). A plain
// value type; copies are independent.
class TabulationHash {
 public:
  static constexpr uint32_t kNumTables = 8;
  static constexpr uint32_t kTableSize = 256;
  static constexpr uint32_t kNumWords = kNumTables * kTableSize;
  using Words = std::array<uint64_t, kNumWords>;

  // Draws the 2048 words from an mt19937_64 seeded with `seed`.
  explicit TabulationHash(uint32_t seed);

  // Rebuilds a hash from its saved seed and words (table 0 first).
  TabulationHash(uint32_t seed, const Words& words);

  // Reads the map written by toArchive; see toArchive for the keys.
  explicit TabulationHash(const ar::Archive& archive);

  uint64_t hash(uint64_t key) const {
    uint64_t result = 0;
    for (uint32_t k = 0; k < kNumTables; k++) {
      result ^= _table[k * kTableSize + ((key >> (8 * k)) & 0xFF)];
    }
    return result;
  }

  uint32_t seed() const { return _seed; }

  // The 2048 words, table 0 entries 0..255 first.
  const Words& words() const { return _table; }

  // Map with "seed" (u64) and "table" (the 2048 words as a vector of u64).
  std::shared_ptr<ar::Archive> toArchive() const;

  bool operator==(const TabulationHash& other) const = default;

 private:
  uint32_t _seed;
  Words _table;
};

}  // namespace velmora::hashing
