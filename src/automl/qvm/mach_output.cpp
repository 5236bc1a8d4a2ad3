/*
 * Helpers the MACH models use around their output layer; the only state shared between calls is
 * the four compiled regexes. machMetrics turns metric names into metric objects bound to the
 * model's single output, its two label tensors and its loss, and asks for the index only for
 * id-level metrics. updateMachSampling switches the output layer's neuron index between the
 * MachIndex and autotuned LSH as the index's sparsity moves. bestBuckets ranks the buckets of each
 * output row, and selectionSample draws an order-keeping subset of such a bucket list.
 */
#include "automl/qvm/mach_output.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "automl/qvm/classifier.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/model.hpp"
#include "module/parallel.hpp"

namespace velmora::automl::qvm::utils {

kesh::metrics::MetricMap machMetrics(
    const kesh::Model& model,
    const std::function<std::shared_ptr<dataset::mach::MachIndex>()>& index,
    uint32_t numBucketsToEval, const std::vector<std::string>& names, const std::string& prefix) {
  // These checks guarantee what the indexing below relies on: labels[0] holds bucket labels,
  // labels[1] holds ids, and front() of outputs and losses is their only entry.
  if (model.outputs().size() != 1 || model.labels().size() != 2 || model.losses().size() != 1) {
    throw std::invalid_argument("Expected model to have single input, two labels, and one loss.");
  }
  const auto& output = model.outputs().front();
  const auto& bucketLabels = model.labels()[0];
  const auto& idLabels = model.labels()[1];
  // Function-local statics are compiled once, on the first call. The anchored pattern [1-9]\d*
  // refuses a k of 0 and leading zeros, so "precision@0" and "precision@05" fall through to the
  // invalid-name error.
  static const std::regex precision(R"(precision@([1-9]\d*))");
  static const std::regex recall(R"(recall@([1-9]\d*))");
  static const std::regex hashPrecision(R"(hash_precision@([1-9]\d*))");
  static const std::regex hashRecall(R"(hash_recall@([1-9]\d*))");

  kesh::metrics::MetricMap metrics;
  for (const auto& name : names) {
    auto invalid = [&] {
      return std::invalid_argument("Invalid metric '" + name +
                                   "'. Please use precision@k, recall@k, or loss.");
    };
    std::smatch match;
    // This is called only after a pattern has matched, so match[1] holds the digits of k.
    auto k = [&] {
      // A k past 32 bits cannot be a count of results: it is no valid name.
      const std::string digits = match[1].str();
      // The length test runs first so that stoull never sees a number past 64 bits. For example,
      // "recall@4294967296" has 10 digits but exceeds 0xFFFFFFFF, so it is refused like an unknown
      // name.
      if (digits.size() > 10 || std::stoull(digits) > 0xFFFFFFFFULL) {
        throw invalid();
      }
      return static_cast<uint32_t>(std::stoull(digits));
    };
    kesh::metrics::MetricPtr metric;
    if (std::regex_match(name, match, precision)) {
      metric = std::make_shared<kesh::metrics::MachPrecision>(index(), numBucketsToEval, output,
                                                              idLabels, k());
    } else if (std::regex_match(name, match, recall)) {
      metric = std::make_shared<kesh::metrics::MachRecall>(index(), numBucketsToEval, output,
                                                           idLabels, k());
    } else if (std::regex_match(name, match, hashPrecision)) {
      metric = std::make_shared<kesh::metrics::PrecisionAtK>(output, bucketLabels, k());
    } else if (std::regex_match(name, match, hashRecall)) {
      metric = std::make_shared<kesh::metrics::RecallAtK>(output, bucketLabels, k());
    } else if (name == "loss") {
      metric = std::make_shared<kesh::metrics::LossMetric>(model.losses().front());
    } else {
      throw invalid();
    }
    // A name given twice maps to one key, and the later metric replaces the earlier one.
    metrics[prefix + name] = std::move(metric);
  }
  return metrics;
}

void updateMachSampling(kesh::FullyConnected& output,
                        const std::shared_ptr<dataset::mach::MachIndex>& index, float threshold) {
  const auto& layer = output.kernel();
  const float sparsity = index->sparsity();
  // Example: with threshold 0.01, a sparsity of 0.005 makes the layer sample exactly the index's
  // non-empty buckets. An index with sparsity 0 never takes this branch.
  if (sparsity > 0 && sparsity <= threshold) {
    output.setSparsity(sparsity, /*rebuild_hash_tables=*/false, /*experimental_autotune=*/false);
    layer->setNeuronIndex(std::make_shared<kesh::MachNeuronIndex>(index));
    return;
  }
  // Only a layer that currently samples through a MachNeuronIndex is switched back. When autotune
  // gives no config, the sparsity still changes but the neuron index is left as it is.
  if (std::dynamic_pointer_cast<kesh::MachNeuronIndex>(layer->neuronIndex())) {
    const float tuned = autotuneSparsity(index->numBuckets());
    auto config = kesh::DWTASamplingConfig::autotune(index->numBuckets(), tuned,
                                                     /*experimental=*/false);
    output.setSparsity(tuned, /*rebuild_hash_tables=*/false, /*experimental_autotune=*/false);
    if (config) {
      layer->setNeuronIndex(config->getNeuronIndex(index->numBuckets(), output.inputDim()));
    }
  }
}

std::vector<std::vector<uint32_t>> bestBuckets(const kesh::Tensor& output,
                                               const dataset::mach::MachIndex& index, uint32_t k,
                                               bool forceNonEmpty) {
  std::vector<std::vector<uint32_t>> results(output.batchSize());
  // Each task writes only its own slot of results, so the rows need no locking.
  parallelFor<size_t>(0, results.size(), [&](size_t row) {
    const auto& vector = output.getVector(row);
    auto heap = forceNonEmpty ? index.topKNonEmptyBuckets(vector, k) : vector.topKNeurons(k);
    std::vector<uint32_t>& buckets = results[row];
    buckets.reserve(heap.size());
    while (!heap.empty()) {
      buckets.push_back(heap.top().second);
      heap.pop();
    }
    // The pops come out in the heap's order, and this reversal gives the best-first order that
    // callers receive.
    std::reverse(buckets.begin(), buckets.end());
  });
  return results;
}

std::vector<uint32_t> selectionSample(const std::vector<uint32_t>& buckets, size_t n,
                                      std::mt19937& generator) {
  // needed counts the picks still owed. Capping it at the list size makes any n past the list
  // return the whole list.
  size_t needed = std::min(n, buckets.size());
  std::vector<uint32_t> chosen;
  chosen.reserve(needed);
  for (size_t at = 0; at < buckets.size() && needed > 0; at++) {
    const auto left = static_cast<uint32_t>(buckets.size() - at);
    // The draw is kept with probability needed/left. Once needed equals left, every remaining
    // bucket is kept, so exactly min(n, size) come out. For example, with 4 buckets and n 2, the
    // first is kept with chance 2/4.
    if (dataset::uniformIndex(generator, left) < needed) {
      chosen.push_back(buckets[at]);
      needed--;
    }
  }
  return chosen;
}

}  // namespace velmora::automl::qvm::utils
