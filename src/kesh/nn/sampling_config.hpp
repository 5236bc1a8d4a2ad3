#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "hashing/legacy_serialization.hpp"

namespace velmora::hashing {
class HashFunction;
}  // namespace velmora::hashing

namespace velmora::hashtable {
class SampledHashTable;
}  // namespace velmora::hashtable

namespace velmora::kesh {

class NeuronIndex;

// How a sparse layer chooses its active neurons: builds the layer's neuron
// index once the layer's dimensions are known. The index comes back empty;
// the layer builds it over its weights.
class SamplingConfig {
 public:
  virtual std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t inputDim) const = 0;

  virtual ~SamplingConfig() = default;
};

using SamplingConfigPtr = std::shared_ptr<SamplingConfig>;

// An LSH index over a DWTA hash function. Normally computed by `autotune`.
class DWTASamplingConfig final : public SamplingConfig {
 public:
  DWTASamplingConfig(uint32_t numTables, uint32_t hashesPerTable, uint32_t rangePow,
                     uint32_t binsize, uint32_t reservoirSize,
                     std::optional<uint32_t> permutations);

  // Draws three seeds from seeding::drawSeed: hash function, table, then the
  // index's shuffle. Throws std::invalid_argument for a configuration with no
  // tables (the experimental autotune can give one).
  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t inputDim) const final;

  // The DWTA function of this configuration over inputDim; draws one seed.
  std::shared_ptr<hashing::HashFunction> makeHashFunction(uint32_t inputDim) const;
  // The empty sampled table of this configuration; draws one seed.
  std::shared_ptr<hashtable::SampledHashTable> makeHashTable() const;

  // The configuration for a layer of `dim` neurons computing a fraction
  // `sparsity` of them; none for sparsity exactly 1. Throws
  // std::invalid_argument for a sparsity outside (0, 1].
  static std::shared_ptr<DWTASamplingConfig> autotune(uint32_t dim, float sparsity,
                                                      bool experimental);
  // The experimental rule alone.
  static std::shared_ptr<DWTASamplingConfig> experimentalAutotune(uint32_t dim, float sparsity);

  uint32_t numTables() const { return _numTables; }
  uint32_t hashesPerTable() const { return _hashesPerTable; }
  uint32_t rangePow() const { return _rangePow; }
  uint32_t binsize() const { return _binsize; }
  uint32_t reservoirSize() const { return _reservoirSize; }
  std::optional<uint32_t> permutations() const { return _permutations; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  DWTASamplingConfig() = default;

  uint32_t _numTables = 0;
  uint32_t _hashesPerTable = 0;
  uint32_t _rangePow = 0;
  uint32_t _binsize = 0;
  uint32_t _reservoirSize = 0;
  std::optional<uint32_t> _permutations;
};

// An LSH index over a signed-random-projection hash function.
class FastSRPSamplingConfig final : public SamplingConfig {
 public:
  FastSRPSamplingConfig(uint32_t numTables, uint32_t hashesPerTable, uint32_t reservoirSize);

  // Draws three seeds, as DWTASamplingConfig does.
  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t inputDim) const final;

  uint32_t numTables() const { return _numTables; }
  uint32_t hashesPerTable() const { return _hashesPerTable; }
  uint32_t reservoirSize() const { return _reservoirSize; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  FastSRPSamplingConfig() = default;

  uint32_t _numTables = 0;
  uint32_t _hashesPerTable = 0;
  uint32_t _reservoirSize = 0;
};

// Random neuron sampling: builds a RandomSampler over the layer's neurons.
class RandomSamplingConfig final : public SamplingConfig {
 public:
  RandomSamplingConfig() = default;

  std::shared_ptr<NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t inputDim) const final;

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
};

// Bytes of the reservoirs of the table that the standard autotune builds for
// (dim, sparsity): 4 * tables * reservoir size * 2^range exponent, in 64
// bits. 0 for sparsity 1, which builds no table.
uint64_t autotunedHashTableBytes(uint32_t dim, float sparsity);

}  // namespace velmora::kesh
