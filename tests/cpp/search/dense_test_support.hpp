#pragma once

// Helpers shared by the dense retrieval tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kesh/nn/kesh_vector.hpp"

namespace velmora::search::testing {

// Owning dense vectors, one per row.
inline kesh::KeshBatch denseBatch(const std::vector<std::vector<float>>& rows) {
  std::vector<kesh::KeshVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(kesh::KeshVector::makeDenseVector(row));
  }
  return kesh::KeshBatch(std::move(vectors));
}

// `count` rows of `dim` standard normal values (Box-Muller over mt19937, so
// the same on every platform).
inline std::vector<std::vector<float>> randomRows(uint32_t count, uint32_t dim,
                                                  std::mt19937& generator) {
  auto uniform = [&] { return (static_cast<float>(generator()) + 1.0F) / 4294967297.0F; };
  std::vector<std::vector<float>> rows(count, std::vector<float>(dim));
  for (auto& row : rows) {
    for (float& value : row) {
      value = std::sqrt(-2.0F * std::log(uniform())) * std::cos(6.2831853F * uniform());
    }
  }
  return rows;
}

}  // namespace velmora::search::testing
