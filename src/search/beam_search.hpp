#pragma once

// Keeps the k most likely label sequences, step by step: a sequence's cost
// is the sum of -log of each step's probability and of the transition
// probability from the previous label; lower cost wins.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmora::search {

// A row-major float32 array: its values and its shape.
struct FloatArrayView {
  const float* data = nullptr;
  std::vector<size_t> shape;
};

// A label sequence and its cost (lower is better).
using BeamCandidate = std::pair<std::vector<uint32_t>, float>;

// For each of the N samples of `probabilities` (N, S, C), at most beamSize
// candidates of S labels each, lowest cost first. `transitionMatrix` is
// (C, C), row = previous class. Samples are decoded in parallel. Wrong ranks
// or shapes and a beam size of 0 throw std::invalid_argument.
std::vector<std::vector<BeamCandidate>> beamSearch(const FloatArrayView& probabilities,
                                                   const FloatArrayView& transitionMatrix,
                                                   uint32_t beamSize);

// One sample: `probabilities` holds S * C values, `transitionMatrix` C * C;
// beamSize >= 1.
std::vector<BeamCandidate> beamSearchSample(const float* probabilities, size_t steps,
                                            size_t classes, const float* transitionMatrix,
                                            uint32_t beamSize);

}  // namespace velmora::search
