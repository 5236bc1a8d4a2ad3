/*
 * Decodes the most likely label sequences of each sample by beam search. beamSearch checks the
 * ranks and shapes of the (N, S, C) probabilities and the (C, C) transition matrix, and the beam
 * size, then runs beamSearchSample on each sample in parallel. At each step, every kept sequence
 * is extended by every class and charged the step and transition costs, and a heap ordered by
 * MoreExpensive keeps the beamSize cheapest.
 */
#include "search/beam_search.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <stdexcept>

#include "module/parallel.hpp"

namespace velmora::search {

namespace {

// priority_queue keeps the greatest element by this comparison on top, so the costliest candidate
// is the one popped when the heap overflows.
struct MoreExpensive {
  bool operator()(const BeamCandidate& a, const BeamCandidate& b) const {
    return a.second < b.second;
  }
};

}  // namespace

std::vector<BeamCandidate> beamSearchSample(const float* probabilities, size_t steps,
                                            size_t classes, const float* transitionMatrix,
                                            uint32_t beamSize) {
  // One empty sequence at cost 0, so step 0 adds no transition term; with steps 0 this lone empty
  // candidate is returned.
  std::vector<BeamCandidate> beam{{{}, 0.0F}};
  for (size_t s = 0; s < steps; s++) {
    // Max-heap on cost: the top is the most expensive candidate kept.
    std::priority_queue<BeamCandidate, std::vector<BeamCandidate>, MoreExpensive> heap;
    const float* stepProbabilities = probabilities + s * classes;
    for (size_t c = 0; c < classes; c++) {
      for (const auto& [sequence, previousCost] : beam) {
        float cost = previousCost - std::log(stepProbabilities[c]);
        if (!sequence.empty()) {
          // Row is the previous label and column the new one: with 4 classes, previous label 2
          // followed by class 1 reads index 9.
          cost -= std::log(transitionMatrix[sequence.back() * classes + c]);
        }
        // A candidate is built only if it can stay; a cost equal to the top is turned away, so on
        // ties the candidate met first is kept.
        if (heap.size() < beamSize || cost < heap.top().second) {
          std::vector<uint32_t> extended;
          extended.reserve(sequence.size() + 1);
          extended = sequence;
          extended.push_back(static_cast<uint32_t>(c));
          heap.emplace(std::move(extended), cost);
          if (heap.size() > beamSize) {
            heap.pop();
          }
        }
      }
    }
    // Highest cost first: the next step visits the beam in this order.
    beam.clear();
    while (!heap.empty()) {
      beam.push_back(heap.top());
      heap.pop();
    }
  }
  // The drain left the cheapest candidate last, and reversing puts it first.
  std::reverse(beam.begin(), beam.end());
  return beam;
}

std::vector<std::vector<BeamCandidate>> beamSearch(const FloatArrayView& probabilities,
                                                   const FloatArrayView& transitionMatrix,
                                                   uint32_t beamSize) {
  if (probabilities.shape.size() != 3) {
    throw std::invalid_argument("probabilities should be 3D array.");
  }
  if (transitionMatrix.shape.size() != 2) {
    throw std::invalid_argument("Transition matrix should be 2D array.");
  }
  const size_t samples = probabilities.shape[0];
  const size_t steps = probabilities.shape[1];
  const size_t classes = probabilities.shape[2];
  if (transitionMatrix.shape[0] != classes || transitionMatrix.shape[1] != classes) {
    throw std::invalid_argument(
        "transition matrix shape does not match output dimension of probabilities.");
  }
  if (beamSize == 0) {
    throw std::invalid_argument("The beam size must be at least 1, was 0.");
  }
  std::vector<std::vector<BeamCandidate>> results(samples);
  // Each iteration writes only its own presized slot of results, so the threads share no mutable
  // state.
  parallelFor<int64_t>(0, static_cast<int64_t>(samples), [&](int64_t n) {
    results[n] = beamSearchSample(probabilities.data + static_cast<size_t>(n) * steps * classes,
                                  steps, classes, transitionMatrix.data, beamSize);
  });
  return results;
}

}  // namespace velmora::search
