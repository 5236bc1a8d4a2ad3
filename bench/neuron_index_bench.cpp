// Active-neuron queries of the LSH neuron index of a sparse output layer of
// 100,000 neurons at sparsity 0.01 (1,000 active neurons per sample), with
// the autotuned DWTA configuration, over two kinds of input: a dense hidden
// layer of 512 activations and sparse inputs of 300 nonzeros out of 1,024.
// Reports the index build and the time per sample, with and without a label,
// on one thread and on all threads.

#include <omp.h>

#include <cstdio>
#include <random>
#include <unordered_set>
#include <vector>

#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "module/parallel.hpp"
#include "timing.hpp"

using namespace velmora;

namespace {

constexpr uint32_t kDim = 100000;
constexpr float kSparsity = 0.01F;
constexpr uint32_t kNumSamples = 4096;

using bench::seconds;

std::vector<kesh::KeshVector> makeInputs(uint32_t inputDim, uint32_t nonzeros, uint32_t seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> value(0, 1);
  std::vector<kesh::KeshVector> inputs;
  for (uint32_t i = 0; i < kNumSamples; i++) {
    if (nonzeros == inputDim) {
      // A ReLU hidden layer: about half the activations are 0.
      std::vector<float> values(inputDim);
      for (float& v : values) {
        v = std::max(0.0F, value(generator));
      }
      inputs.push_back(kesh::KeshVector::makeDenseVector(values));
    } else {
      std::vector<uint32_t> ids(inputDim);
      for (uint32_t j = 0; j < inputDim; j++) {
        ids[j] = j;
      }
      std::shuffle(ids.begin(), ids.end(), generator);
      ids.resize(nonzeros);
      std::vector<float> values(nonzeros);
      for (float& v : values) {
        v = std::abs(value(generator));
      }
      inputs.push_back(kesh::KeshVector::makeSparseVector(ids, values));
    }
  }
  return inputs;
}

void benchmark(const char* name, uint32_t inputDim, uint32_t nonzeros) {
  std::printf("== %s (input dim %u, %u nonzeros)\n", name, inputDim, nonzeros);
  auto config = kesh::DWTASamplingConfig::autotune(kDim, kSparsity, /*experimental=*/false);
  auto index = std::dynamic_pointer_cast<kesh::LshIndex>(config->getNeuronIndex(kDim, inputDim));

  std::mt19937 generator(7);
  std::normal_distribution<float> weight(0, 0.01F);
  std::vector<float> weights(static_cast<size_t>(kDim) * inputDim);
  for (float& w : weights) {
    w = weight(generator);
  }
  const double build = seconds([&] { index->buildIndex(weights, kDim, false); });
  std::printf("build: %.3fs (%u tables, range %llu, reservoir %llu)\n", build,
              index->hashTable()->getNumTables(),
              static_cast<unsigned long long>(index->hashTable()->getTableRange()),
              static_cast<unsigned long long>(index->hashTable()->reservoirSize()));
  weights = {};

  const auto inputs = makeInputs(inputDim, nonzeros, 11);
  const uint32_t k = static_cast<uint32_t>(static_cast<float>(kDim) * kSparsity);

  // How many neurons the buckets offer before the fill.
  double candidates = 0;
  std::vector<uint32_t> hashes(index->hashFn()->getNumTables());
  for (uint32_t i = 0; i < 256; i++) {
    const auto& input = inputs[i];
    if (input.isDense()) {
      index->hashFn()->hashDense(input.activations, input.len, hashes.data());
    } else {
      index->hashFn()->hashSparse(input.active_neurons, input.activations, input.len,
                                  hashes.data());
    }
    std::unordered_set<uint32_t> found;
    index->hashTable()->queryIntoSet(hashes.data(), found);
    candidates += static_cast<double>(found.size());
  }
  std::printf("bucket candidates per sample: %.0f (k = %u)\n", candidates / 256, k);

  std::vector<kesh::KeshVector> outputs;
  for (uint32_t i = 0; i < kNumSamples; i++) {
    outputs.emplace_back(k, /*is_dense=*/false, /*has_gradients=*/false);
  }
  std::vector<kesh::KeshVector> labels;
  for (uint32_t i = 0; i < kNumSamples; i++) {
    labels.push_back(kesh::KeshVector::singleElementSparseVector(i * 24 % kDim, 1.0F));
  }

  for (bool withLabels : {false, true}) {
    auto work = [&] {
      parallelFor<int64_t>(0, kNumSamples, [&](int64_t i) {
        index->query(inputs[i], outputs[i], withLabels ? &labels[i] : nullptr);
      });
    };
    const int cores = omp_get_num_procs();
    omp_set_num_threads(1);
    work();  // warm-up
    const double single = seconds(work);
    omp_set_num_threads(cores);
    const double all = seconds(work);
    std::printf("query %-12s 1 thread %8.1f us/sample | %d threads %8.1f us/sample\n",
                withLabels ? "with label" : "no labels", single * 1e6 / kNumSamples, cores,
                all * 1e6 / kNumSamples);
  }
}

}  // namespace

int main() {
  benchmark("dense hidden layer", 512, 512);
  benchmark("sparse input", 1024, 300);
  return 0;
}
