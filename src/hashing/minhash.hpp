#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/hash_function.hpp"
#include "hashing/legacy_serialization.hpp"
#include "hashing/tabulation_hash.hpp"

namespace velmora::hashing {

// MinHash by one MurmurHash3 per index: the 32-bit hash space is cut into
// numHashes equal bins, each keeps its minimum, empty bins are densified.
// Looks at indices only; refuses dense input.
class DensifiedMinHash final : public HashFunction {
 public:
  DensifiedMinHash(uint32_t hashesPerTable, uint32_t numTables, uint32_t range, uint32_t seed);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> cloneWithNewSeed() const final;
  std::string typeName() const final { return "DensifiedMinhash"; }

  uint32_t hashesPerTable() const { return _hashesPerTable; }
  uint32_t seed() const { return _seed; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  DensifiedMinHash() = default;

  void checkConsistency() const;

  uint32_t _hashesPerTable = 0;
  uint32_t _numHashes = 0;
  uint32_t _binsize = 0;
  uint32_t _seed = 0;
};

// MinHash with one tabulation hash per elementary hash and a true minimum
// over the indices for each. Looks at indices only; refuses dense input.
class MinHash final : public HashFunction {
 public:
  MinHash(uint32_t hashesPerTable, uint32_t numTables, uint32_t range, uint32_t seed);

  // Reads the map written by toArchive; checks that its sizes agree.
  explicit MinHash(const ar::Archive& archive);
  static std::shared_ptr<MinHash> fromArchive(const ar::Archive& archive);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> cloneWithNewSeed() const final;
  ar::ArchivePtr toArchive() const final;
  std::string typeName() const final { return "Minhash"; }

  uint32_t hashesPerTable() const { return _hashesPerTable; }
  const std::vector<TabulationHash>& hashFunctions() const { return _hashFunctions; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  MinHash() = default;

  void checkConsistency() const;

  uint32_t _hashesPerTable = 0;
  uint32_t _numHashes = 0;
  std::vector<TabulationHash> _hashFunctions;
};

// Combines each table's hashesPerTable minima into one hash modulo range.
void combineMinima(const uint32_t* mins, uint32_t numTables, uint32_t hashesPerTable,
                   uint32_t range, uint32_t* output);

}  // namespace velmora::hashing
