#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/hash_function.hpp"
#include "hashing/legacy_serialization.hpp"

namespace velmora::hashing {

// Signed random projection: input positions are spread over bins of eight by
// random permutations; each bin gives one sign bit of its signed sum, and
// hashesPerTable bits make one table hash. Saved only in the legacy binary
// form (registered polymorphic name "velmora::hashing::FastSRP").
class FastSRP final : public HashFunction {
 public:
  // range = min(2^hashesPerTable, requestedRange); hashesPerTable must be
  // below 32.
  FastSRP(uint32_t inputDim, uint32_t hashesPerTable, uint32_t numTables, uint32_t requestedRange,
          uint32_t seed);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> cloneWithNewSeed() const final;
  std::string typeName() const final { return "FastSRP"; }

  uint32_t hashesPerTable() const { return _hashesPerTable; }
  uint32_t inputDim() const { return _inputDim; }
  uint32_t permutations() const { return _permutations; }
  const std::vector<uint32_t>& binMap() const { return _binMap; }
  const std::vector<int8_t>& randBits() const { return _randBits; }

  static constexpr uint32_t kBinsize = 8;

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  FastSRP() = default;

  void checkConsistency() const;
  void packSignBits(const uint32_t* bits, uint32_t* output) const;

  uint32_t _hashesPerTable = 0;
  uint32_t _numHashes = 0;
  uint32_t _logNumHashes = 0;
  uint32_t _inputDim = 0;
  uint32_t _binsize = kBinsize;
  uint32_t _permutations = 0;
  uint32_t _randDoubleHashSeed = 0;
  std::vector<uint32_t> _binMap;
  std::vector<uint32_t> _positions;
  std::vector<int8_t> _randBits;
};

}  // namespace velmora::hashing
