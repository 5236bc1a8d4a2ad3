// Training throughput of the Trainer on a synthetic extreme-classification
// task: sparse input features -> 128 ReLU neurons -> 100,000-way softmax
// with a sparse output layer (sparsity 0.005: 500 neurons per sample chosen
// by the layer's LSH index). Each run trains one epoch over the same
// in-memory batches through Trainer::train, with a precision@1 train metric,
// and reports samples per second on 1 thread and on every thread, and the
// scaling between them. Speed is only reported here, never asserted.
//
//   cmake -S . -B build -DVELMORA_BUILD_BENCH=ON && cmake --build build --target trainer_bench
//   ./build/bench/trainer_bench [batches]

#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/trainer.hpp"
#include "module/seeding.hpp"

namespace {

using namespace velmora::kesh;

constexpr uint32_t kFeatures = 100000;
constexpr uint32_t kFeaturesPerSample = 16;
constexpr uint32_t kHidden = 128;
constexpr uint32_t kClasses = 100000;
constexpr float kOutputSparsity = 0.005F;
constexpr uint32_t kBatchSize = 512;
constexpr float kLearningRate = 0.001F;

// Batch b: the class decides most of a sample's features.
std::pair<TensorList, TensorList> makeBatch(uint32_t b) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<uint32_t> labels;
  std::vector<float> ones(kBatchSize, 1.0F);
  for (uint32_t r = 0; r < kBatchSize; r++) {
    const uint32_t label = static_cast<uint32_t>((uint64_t{b} * kBatchSize + r) * 7919 % kClasses);
    labels.push_back(label);
    for (uint32_t j = 0; j < kFeaturesPerSample; j++) {
      const uint32_t noise = (j % 4 == 3) ? (b * 31 + r * 17 + j) : 0;
      ids.push_back(static_cast<uint32_t>(
          (uint64_t{label} * (2 * j + 1) + j * 977 + noise) % kFeatures));
      values.push_back(1.0F);
    }
  }
  return {{Tensor::fromArray(ids.data(), values.data(), kBatchSize, kFeatures, kFeaturesPerSample,
                             false)},
          {Tensor::fromArray(labels.data(), ones.data(), kBatchSize, kClasses, 1, false)}};
}

ModelPtr makeModel() {
  velmora::seeding::setGlobalSeed(42);
  auto input = Input::make(kFeatures);
  auto hidden = FullyConnected::make(kHidden, kFeatures, 1.0F, "relu", nullptr, true, 4, 100)
                    ->applyToInput(input);
  // Hash tables rebuilt every 20 updates and hash functions remade every
  // 100, about what autotuning gives a run of a few hundred batches.
  auto output = FullyConnected::make(kClasses, kHidden, kOutputSparsity, "softmax", nullptr,
                                     true, 20, 100)
                    ->applyToInput(hidden);
  auto loss = CategoricalCrossEntropy::make(output, Input::make(kClasses));
  return Model::make({input}, {output}, {loss});
}

// Samples per second of one epoch over `data` on `threads` threads.
double samplesPerSecond(const LabeledDataset& data, int threads) {
  omp_set_num_threads(threads);
  ModelPtr model = makeModel();
  Trainer trainer(model, std::nullopt, 1);
  const auto metrics = metrics::fromMetricNames(model, {"precision@1"}, "train_");

  // Warm-up: optimizer state and tensors are allocated on the first batches.
  LabeledDataset warmUp{{data.first.front()}, {data.second.front()}};
  trainer.train(warmUp, kLearningRate, 1, metrics, std::nullopt, {}, std::nullopt, false, {},
                /*autotune_rehash_rebuild=*/false, /*verbose=*/false);

  const auto start = std::chrono::steady_clock::now();
  auto history = trainer.train(data, kLearningRate, 1, metrics, std::nullopt, {}, std::nullopt,
                               false, {}, /*autotune_rehash_rebuild=*/false, /*verbose=*/false);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %2d thread(s): %8.0f samples/s  (%.2f s, train precision@1 %.3f)\n", threads,
              static_cast<double>(data.first.size()) * kBatchSize / seconds, seconds,
              history["train_precision@1"].back());
  return static_cast<double>(data.first.size()) * kBatchSize / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t batches = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 40;
  if (batches == 0) {
    std::fprintf(stderr, "usage: trainer_bench [batches > 0]\n");
    return 1;
  }
  LabeledDataset data;
  for (uint32_t b = 0; b < batches; b++) {
    auto [inputs, labels] = makeBatch(b);
    data.first.push_back(std::move(inputs));
    data.second.push_back(std::move(labels));
  }

  const int allThreads = omp_get_num_procs();
  std::printf("Trainer throughput: %u classes (sparsity %.3f), %u features, batch %u, %u batches\n",
              kClasses, kOutputSparsity, kFeatures, kBatchSize, batches);
  const double single = samplesPerSecond(data, 1);
  const double all = samplesPerSecond(data, allThreads);
  std::printf("Scaling: %.2fx on %d threads (%.0f%% parallel efficiency)\n", all / single,
              allThreads, 100.0 * all / single / allThreads);
  return 0;
}
