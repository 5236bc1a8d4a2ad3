#pragma once

// What the MACH models share about their output layer (one fully connected
// op over the buckets of a MachIndex): the metric names they accept, the
// switch of the layer's neuron sampling between the index's non-empty
// buckets and LSH, and the best buckets of each output row.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kesh/train/metrics.hpp"

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::kesh {
class FullyConnected;
class Model;
class Tensor;
}  // namespace velmora::kesh

namespace velmora::automl::qvm::utils {

// Prefixed name -> metric for a model with one output, two labels (bucket
// labels, then ids) and one loss: "precision@k" and "recall@k" (ids decoded
// through the index, which `index` is asked for only then),
// "hash_precision@k" and "hash_recall@k" (buckets) and "loss"; k from 1 to
// 2^32 - 1 without leading zeros. Throws std::invalid_argument for a model
// of another shape and for any other name.
kesh::metrics::MetricMap machMetrics(
    const kesh::Model& model, const std::function<std::shared_ptr<dataset::mach::MachIndex>()>& index,
    uint32_t numBucketsToEval, const std::vector<std::string>& names, const std::string& prefix);

// While the share of non-empty buckets is positive and at most `threshold`,
// the layer samples exactly the index's non-empty buckets (at that
// sparsity); once it leaves that range, a layer that sampled through the
// index returns to autotuned LSH sampling. Other layers are left alone.
void updateMachSampling(kesh::FullyConnected& output,
                        const std::shared_ptr<dataset::mach::MachIndex>& index, float threshold);

// The k best buckets of every row, best first (equal scores: the larger
// bucket first); with forceNonEmpty only buckets that hold ids. Rows run in
// parallel.
std::vector<std::vector<uint32_t>> bestBuckets(const kesh::Tensor& output,
                                               const dataset::mach::MachIndex& index, uint32_t k,
                                               bool forceNonEmpty);

// Up to n buckets of `buckets` (all of them when fewer), by selection
// sampling: in list order, each is kept with probability still needed /
// still left, so the sample keeps the list's order.
std::vector<uint32_t> selectionSample(const std::vector<uint32_t>& buckets, size_t n,
                                      std::mt19937& generator);

}  // namespace velmora::automl::qvm::utils
