/*
 * Implements the two dense row kernels with vector extensions; target_clones builds an AVX2 body
 * and a baseline body of each function, and one of them is chosen for the processor at load time.
 */
#include "kesh/nn/impl/row_kernels.hpp"

#include <cstring>

namespace velmora::kesh::detail {

namespace {

using Lanes = float __attribute__((vector_size(8 * sizeof(float))));

}  // namespace

__attribute__((target_clones("avx2", "default"))) float rowDot(const float* a, const float* b,
                                                               uint64_t n) {
  Lanes sum{};
  uint64_t i = 0;
  // Full blocks of 8 fill the eight lanes; the memcpy loads make no assumption about the alignment
  // of a or b.
  for (; i + 8 <= n; i += 8) {
    Lanes x;
    Lanes y;
    std::memcpy(&x, a + i, sizeof(x));
    std::memcpy(&y, b + i, sizeof(y));
    sum += x * y;
  }
  // The tail of fewer than 8 elements starts again at lane 0, so lane l still holds i = l mod 8.
  // For example, n = 19 puts i = 16..18 into lanes 0..2.
  for (uint64_t lane = 0; i < n; i++, lane++) {
    sum[lane] += a[i] * b[i];
  }
  // The lanes are summed in a fixed pairwise order, so both clones return the same float.
  const float s01 = sum[0] + sum[1];
  const float s23 = sum[2] + sum[3];
  const float s45 = sum[4] + sum[5];
  const float s67 = sum[6] + sum[7];
  return (s01 + s23) + (s45 + s67);
}

__attribute__((target_clones("avx2", "default"))) void rowAxpy(float alpha, const float* x,
                                                               float* y, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    y[i] += alpha * x[i];
  }
}

}  // namespace velmora::kesh::detail
