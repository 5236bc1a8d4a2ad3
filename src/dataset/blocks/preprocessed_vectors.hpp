#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::dataset {

// The featurised metadata of one categorical column: a vector per key value,
// all of dimension `dim`. Shared read-only by the blocks that use it.
struct PreprocessedVectors {
  PreprocessedVectors() = default;
  PreprocessedVectors(std::unordered_map<std::string, KeshVector> vectors, uint32_t dim)
      : vectors(std::move(vectors)), dim(dim) {}

  std::unordered_map<std::string, KeshVector> vectors;
  uint32_t dim = 0;

  // Legacy binary form: the vectors (count, then key and vector per entry),
  // then dim. Loading refuses vectors that do not fit dim.
 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
};

using PreprocessedVectorsPtr = std::shared_ptr<PreprocessedVectors>;

}  // namespace velmora::dataset
