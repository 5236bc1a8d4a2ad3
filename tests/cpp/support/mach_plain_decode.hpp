#pragma once

// The straightforward MACH decoder that MachIndex::decode replaced, written
// on the index's public surface: a hash set of the candidates of the best
// buckets, every candidate's mean activation, one sort. Equal scores stay in
// the hash set's order. The decoding tests compare against it and the
// decoding benchmark times it.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataset/mach/mach_index.hpp"

namespace velmora::testing {

using RankedEntities = std::vector<std::pair<uint32_t, double>>;

inline std::unordered_set<uint32_t> plainCandidates(const dataset::mach::MachIndex& index,
                                                    const KeshVector& output,
                                                    uint32_t numBucketsToEval) {
  auto heap = index.topKNonEmptyBuckets(output, numBucketsToEval);
  std::unordered_set<uint32_t> candidates;
  while (!heap.empty()) {
    for (uint32_t entity : index.buckets()[heap.top().second]) {
      candidates.insert(entity);
    }
    heap.pop();
  }
  return candidates;
}

inline RankedEntities plainScores(const dataset::mach::MachIndex& index, const KeshVector& output,
                                  const std::unordered_set<uint32_t>& entities,
                                  std::optional<uint32_t> topK) {
  const bool dense = output.isDense();
  std::unordered_map<uint32_t, float> sparseActivations;
  if (!dense) {
    for (uint32_t i = 0; i < output.len; i++) {
      sparseActivations.emplace(output.active_neurons[i], output.activations[i]);
    }
  }
  RankedEntities scores;
  for (uint32_t entity : entities) {
    double sum = 0;
    for (uint32_t bucket : index.getHashes(entity)) {
      if (dense) {
        sum += output.activations[bucket];
      } else if (auto found = sparseActivations.find(bucket); found != sparseActivations.end()) {
        sum += found->second;
      }
    }
    scores.emplace_back(entity, sum / index.numHashes());
  }
  std::sort(scores.begin(), scores.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (topK && *topK < scores.size()) {
    scores.resize(*topK);
  }
  return scores;
}

}  // namespace velmora::testing
