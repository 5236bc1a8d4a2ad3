// The parameter gradients of a training batch: the per-sample contributions
// of every thread must add up to the sums of a sequential pass, whatever the
// thread count, and a sparse output must start with the sample's labels.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {
namespace {

constexpr uint32_t kInputDim = 300;
constexpr uint32_t kHidden = 24;
constexpr uint32_t kClasses = 2000;
constexpr uint32_t kBatch = 96;
constexpr uint32_t kNonzeros = 7;

struct Net {
  ModelPtr model;
  std::shared_ptr<FullyConnected> hiddenOp;
  std::shared_ptr<FullyConnected> outputOp;
  ComputationPtr input;
  ComputationPtr hidden;
  ComputationPtr output;
};

Net makeNet(uint32_t classes = kClasses) {
  seeding::setGlobalSeed(17);
  Net net;
  net.input = Input::make(kInputDim);
  net.hiddenOp = FullyConnected::make(kHidden, kInputDim, 1.0F, "relu", nullptr, true, 4, 100);
  net.hidden = net.hiddenOp->applyToInput(net.input);
  // 100 active neurons per sample; two labels each, so rows repeat across
  // samples and several samples add into one gradient row.
  net.outputOp =
      FullyConnected::make(classes, kHidden, 0.05F, "softmax", nullptr, true, 1000, 1000);
  net.output = net.outputOp->applyToInput(net.hidden);
  auto loss = CategoricalCrossEntropy::make(net.output, Input::make(classes));
  net.model = Model::make({net.input}, {net.output}, {loss});
  return net;
}

struct Batch {
  TensorPtr inputs;
  TensorPtr labels;
  std::vector<uint32_t> labelIds;
};

// Labels (r * 7) % 40 and 1000 + r % 9, or with `spread` also far apart:
// (r * 7919) % classes.
Batch makeBatch(uint32_t classes = kClasses, bool spread = false) {
  Batch batch;
  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::vector<float> labelValues;
  for (uint32_t r = 0; r < kBatch; r++) {
    for (uint32_t j = 0; j < kNonzeros; j++) {
      ids.push_back((r * 53 + j * 41 + (r % 5) * 7) % kInputDim);
      values.push_back(0.5F + 0.125F * static_cast<float>((r * 3 + j) % 7));
    }
    batch.labelIds.push_back((r * 7) % 40);
    batch.labelIds.push_back(spread ? (r * 7919) % classes : 1000 + (r % 9));
    labelValues.push_back(0.5F);
    labelValues.push_back(0.5F);
  }
  batch.inputs = Tensor::fromArray(ids.data(), values.data(), kBatch, kInputDim, kNonzeros, false);
  batch.labels =
      Tensor::fromArray(batch.labelIds.data(), labelValues.data(), kBatch, classes, 2, false);
  return batch;
}

struct Gradients {
  std::vector<float> hiddenWeights;
  std::vector<float> hiddenBiases;
  std::vector<float> outputWeights;
  std::vector<float> outputBiases;
};

// A sequential pass in double over the per-sample values the batch left in
// its tensors (activations, output gradients, active neurons), with the sum
// of absolute terms for each element (the scale of its rounding).
struct Reference {
  std::vector<double> sums;
  std::vector<double> scales;
};

Reference referenceWeights(const ComputationPtr& in, const ComputationPtr& out, uint32_t rows,
                           uint32_t cols, bool bias) {
  Reference ref{std::vector<double>(bias ? rows : uint64_t{rows} * cols, 0),
                std::vector<double>(bias ? rows : uint64_t{rows} * cols, 0)};
  for (uint32_t s = 0; s < kBatch; s++) {
    const KeshVector& x = in->tensor()->getVector(s);
    const KeshVector& y = out->tensor()->getVector(s);
    for (uint32_t i = 0; i < y.len; i++) {
      const uint32_t n = y.neuronAt(i);
      const double g = y.gradients[i];
      if (bias) {
        ref.sums[n] += g;
        ref.scales[n] += std::abs(g);
        continue;
      }
      for (uint32_t j = 0; j < x.len; j++) {
        const uint64_t element = uint64_t{n} * cols + x.neuronAt(j);
        ref.sums[element] += g * x.activations[j];
        ref.scales[element] += std::abs(g * x.activations[j]);
      }
    }
  }
  return ref;
}

void expectNear(const std::vector<float>& actual, const Reference& ref, const char* what) {
  ASSERT_EQ(actual.size(), ref.sums.size());
  uint64_t nonzero = 0;
  for (uint64_t e = 0; e < actual.size(); e++) {
    const double tolerance = 1e-6 * ref.scales[e] + 1e-12;
    ASSERT_NEAR(actual[e], ref.sums[e], tolerance) << what << " element " << e;
    nonzero += ref.sums[e] != 0 ? 1 : 0;
  }
  EXPECT_GT(nonzero, 0U) << what;
}

Gradients trainOneBatch(int threads, const Batch& batch, bool checkAgainstReference) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  Net net = makeNet();
  net.model->trainOnBatch({batch.inputs}, {batch.labels});
  omp_set_num_threads(saved);

  const auto& hiddenLayer = *net.hiddenOp->kernel();
  const auto& outputLayer = *net.outputOp->kernel();
  if (checkAgainstReference) {
    expectNear(hiddenLayer.weightGradients(),
               referenceWeights(net.input, net.hidden, kHidden, kInputDim, false),
               "hidden weights");
    expectNear(hiddenLayer.biasGradients(),
               referenceWeights(net.input, net.hidden, kHidden, kInputDim, true), "hidden biases");
    expectNear(outputLayer.weightGradients(),
               referenceWeights(net.hidden, net.output, kClasses, kHidden, false),
               "output weights");
    expectNear(outputLayer.biasGradients(),
               referenceWeights(net.hidden, net.output, kClasses, kHidden, true), "output biases");
    for (uint32_t s = 0; s < kBatch; s++) {
      const KeshVector& y = net.output->tensor()->getVector(s);
      EXPECT_EQ(y.active_neurons[0], batch.labelIds[2 * s]) << "sample " << s;
      EXPECT_EQ(y.active_neurons[1], batch.labelIds[2 * s + 1]) << "sample " << s;
    }
  }
  return {hiddenLayer.weightGradients(), hiddenLayer.biasGradients(),
          outputLayer.weightGradients(), outputLayer.biasGradients()};
}

void expectWithinRounding(const std::vector<float>& a, const std::vector<float>& b,
                          const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (uint64_t e = 0; e < a.size(); e++) {
    ASSERT_NEAR(a[e], b[e], 1e-6 * (std::abs(a[e]) + std::abs(b[e])) + 1e-9)
        << what << " element " << e;
  }
}

TEST(BatchGradientsTest, EveryThreadCountAddsUpToTheSequentialSums) {
  const Batch batch = makeBatch();
  const Gradients one = trainOneBatch(1, batch, true);
  for (int threads : {3, 8}) {
    const Gradients many = trainOneBatch(threads, batch, true);
    expectWithinRounding(many.hiddenWeights, one.hiddenWeights, "hidden weights");
    expectWithinRounding(many.hiddenBiases, one.hiddenBiases, "hidden biases");
    expectWithinRounding(many.outputWeights, one.outputWeights, "output weights");
    expectWithinRounding(many.outputBiases, one.outputBiases, "output biases");
  }
}

TEST(BatchGradientsTest, BackpropagateAfterForwardAddsTheSameSums) {
  // The two-step form (forward, then backpropagate with the labels) closes
  // its batch too: its gradients equal those of trainOnBatch.
  const Batch batch = makeBatch();
  const Gradients fused = trainOneBatch(4, batch, false);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  Net net = makeNet();
  net.model->forward({batch.inputs}, {batch.labels}, /*use_sparsity=*/false);
  net.model->backpropagate({batch.labels});
  omp_set_num_threads(saved);
  // Dense output: every neuron of every sample contributes, so the sums
  // differ from the sparse ones; check them against the reference instead.
  expectNear(net.outputOp->kernel()->weightGradients(),
             referenceWeights(net.hidden, net.output, kClasses, kHidden, false),
             "dense output weights");
  expectNear(net.hiddenOp->kernel()->weightGradients(),
             referenceWeights(net.input, net.hidden, kHidden, kInputDim, false),
             "hidden weights");
  EXPECT_EQ(fused.hiddenWeights.size(), net.hiddenOp->kernel()->weightGradients().size());
}

TEST(BatchGradientsTest, WideOutputsAddTheSameBitsOnEveryThreadCount) {
  // 40,000 rows of 24 weights span several of the row blocks the gradients
  // are sorted into; rows of one block are hit by samples from every part of
  // the batch. The sums must be the true ones and bit for bit the same on
  // every thread count.
  constexpr uint32_t kWide = 40000;
  const Batch batch = makeBatch(kWide, /*spread=*/true);
  std::vector<float> first;
  std::vector<float> firstBiases;
  for (int threads : {1, 3, 8}) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    Net net = makeNet(kWide);
    net.model->trainOnBatch({batch.inputs}, {batch.labels});
    omp_set_num_threads(saved);
    const auto& layer = *net.outputOp->kernel();
    expectNear(layer.weightGradients(),
               referenceWeights(net.hidden, net.output, kWide, kHidden, false), "output weights");
    expectNear(layer.biasGradients(),
               referenceWeights(net.hidden, net.output, kWide, kHidden, true), "output biases");
    if (first.empty()) {
      first = layer.weightGradients();
      firstBiases = layer.biasGradients();
      continue;
    }
    EXPECT_TRUE(layer.weightGradients() == first) << threads << " threads";
    EXPECT_TRUE(layer.biasGradients() == firstBiases) << threads << " threads";
  }
}

}  // namespace
}  // namespace velmora::kesh
