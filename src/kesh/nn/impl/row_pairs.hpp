#pragma once

// Private to kesh/nn: walks the entries that two rows of one sample share, as
// the pairwise ops (dot product, cosine similarity) match them.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kesh/nn/kesh_vector.hpp"

namespace velmora::kesh::detail {

// Calls visit(i, j) for every pair of positions i of `a` and j of `b` that
// hold the same neuron: every position of two dense rows (below a's length);
// every entry of a sparse row with the dense row's position at its id; for
// two sparse rows every entry of `a` whose id `b` holds, paired with b's last
// entry of that id.
template <typename Visitor>
void visitMatchedEntries(const KeshVector& a, const KeshVector& b, Visitor&& visit) {
  const bool aDense = a.isDense();
  const bool bDense = b.isDense();
  if (aDense && bDense) {
    if (b.len < a.len) {
      throw std::invalid_argument("Cannot pair dense rows of lengths " + std::to_string(a.len) +
                                  " and " + std::to_string(b.len) + ".");
    }
    for (uint32_t i = 0; i < a.len; i++) {
      visit(i, i);
    }
    return;
  }
  if (aDense != bDense) {
    const KeshVector& dense = aDense ? a : b;
    const KeshVector& sparse = aDense ? b : a;
    for (uint32_t k = 0; k < sparse.len; k++) {
      const uint32_t id = sparse.active_neurons[k];
      if (id >= dense.len) {
        throw std::invalid_argument("Sparse id " + std::to_string(id) +
                                    " is out of range for a dense row of length " +
                                    std::to_string(dense.len) + ".");
      }
      if (aDense) {
        visit(id, k);
      } else {
        visit(k, id);
      }
    }
    return;
  }
  std::unordered_map<uint32_t, uint32_t> positions;
  positions.reserve(b.len);
  for (uint32_t j = 0; j < b.len; j++) {
    positions[b.active_neurons[j]] = j;
  }
  for (uint32_t i = 0; i < a.len; i++) {
    const auto found = positions.find(a.active_neurons[i]);
    if (found != positions.end()) {
      visit(i, found->second);
    }
  }
}

}  // namespace velmora::kesh::detail
