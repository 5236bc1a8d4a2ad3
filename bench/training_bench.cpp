// Training throughput of the engine on a two-layer extreme-classification
// network: sparse input features -> 128 ReLU neurons -> 10,000-way softmax.
// The same network is trained twice, once with a sparse output layer
// (sparsity 0.01: 100 neurons per sample chosen by its LSH index, rebuilt on
// the engine's autotuned schedule) and once densely (every neuron, every
// sample), and the samples per second of both are compared. Speed is only
// reported here, never asserted.
//
//   cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target training_bench
//   ./build/bench/training_bench [sparse batches] [dense batches]

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/seeding.hpp"

namespace {

using namespace velmora::kesh;

constexpr uint32_t kFeatures = 100000;
constexpr uint32_t kFeaturesPerSample = 16;
constexpr uint32_t kHidden = 128;
constexpr uint32_t kClasses = 10000;
constexpr uint32_t kBatchSize = 256;
constexpr float kLearningRate = 0.001F;
// The run the rebuild schedule is tuned for: one epoch of a million samples.
constexpr uint32_t kBatchesPerEpoch = 1000000 / kBatchSize;

// Batch b of a synthetic task: the class decides most of the features.
std::pair<TensorPtr, TensorPtr> makeBatch(uint32_t b) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<uint32_t> labels;
  std::vector<float> ones(kBatchSize, 1.0F);
  for (uint32_t r = 0; r < kBatchSize; r++) {
    const uint32_t label = (b * kBatchSize + r) * 7919 % kClasses;
    labels.push_back(label);
    for (uint32_t j = 0; j < kFeaturesPerSample; j++) {
      const uint32_t noise = (j % 4 == 3) ? (b * 31 + r * 17 + j) : 0;
      ids.push_back((label * (2 * j + 1) + j * 977 + noise) % kFeatures);
      values.push_back(1.0F);
    }
  }
  return {Tensor::fromArray(ids.data(), values.data(), kBatchSize, kFeatures,
                            kFeaturesPerSample, false),
          Tensor::fromArray(labels.data(), ones.data(), kBatchSize, kClasses, 1, false)};
}

double samplesPerSecond(float outputSparsity, uint32_t batches) {
  velmora::seeding::setGlobalSeed(11);
  auto input = Input::make(kFeatures);
  auto hidden = FullyConnected::make(kHidden, kFeatures, 1.0F, "relu", nullptr, true, 1, 1)
                    ->apply({input});
  auto outputOp =
      FullyConnected::make(kClasses, kHidden, outputSparsity, "softmax", nullptr, true, 1, 1);
  outputOp->autotuneRehashRebuild(kBatchesPerEpoch, kBatchSize);
  auto output = outputOp->apply({hidden});
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, Input::make(kClasses))});

  std::vector<std::pair<TensorPtr, TensorPtr>> data;
  for (uint32_t b = 0; b < batches + 2; b++) {
    data.push_back(makeBatch(b));
  }
  // Two warm-up batches allocate the tensors and optimizer state.
  for (uint32_t b = 0; b < 2; b++) {
    model->trainOnBatch({data[b].first}, {data[b].second});
    model->updateParameters(kLearningRate);
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t b = 2; b < batches + 2; b++) {
    model->trainOnBatch({data[b].first}, {data[b].second});
    model->updateParameters(kLearningRate);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return batches * static_cast<double>(kBatchSize) / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t sparseBatches = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 200;
  const uint32_t denseBatches = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 20;
  std::printf("network: %u sparse features (%u per sample) -> %u ReLU -> %u softmax, batch %u, "
              "%d threads\n",
              kFeatures, kFeaturesPerSample, kHidden, kClasses, kBatchSize, omp_get_max_threads());
  const double sparse = samplesPerSecond(0.01F, sparseBatches);
  std::printf("sparse output (sparsity 0.01): %10.0f samples/s over %u batches\n", sparse,
              sparseBatches);
  const double dense = samplesPerSecond(1.0F, denseBatches);
  std::printf("dense output:                  %10.0f samples/s over %u batches\n", dense,
              denseBatches);
  std::printf("sparse / dense throughput:     %10.1fx\n", sparse / dense);
  return 0;
}
