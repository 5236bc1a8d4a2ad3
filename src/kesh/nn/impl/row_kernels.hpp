#pragma once

// Private to kesh/nn: the dense row loops of the fully connected layer, in
// vector lanes. Each has an AVX2 form, picked at load time where the
// processor has it, and a baseline form; both add in the same order, so they
// give the same results.

#include <cstdint>

namespace velmora::kesh::detail {

// The sum of a[i] * b[i] over i < n, accumulated in 8 interleaved partial
// sums (lane l takes i = l mod 8) that are added pairwise at the end.
float rowDot(const float* a, const float* b, uint64_t n);

// y[i] += alpha * x[i] for i < n.
void rowAxpy(float alpha, const float* x, float* y, uint64_t n);

}  // namespace velmora::kesh::detail
