// Old serialised forms of ops, computations and losses, read from byte
// fixtures built by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

constexpr const char* kFullyConnectedName = "velmora::kesh::nn::ops::FullyConnected";
constexpr const char* kInputName = "velmora::kesh::nn::ops::Input";

template <class T>
std::shared_ptr<T> load(const std::string& bytes) {
  return loadLegacy<std::shared_ptr<T>>(bytes);
}

Bytes& floats(Bytes& bytes, const std::vector<float>& values) {
  bytes.u64(values.size());
  for (float value : values) {
    bytes.f32(value);
  }
  return bytes;
}

// The parts of an old FullyConnected op body (after its pointer record) that
// tests vary.
struct LayerFields {
  uint64_t dim = 2;
  uint64_t inputDim = 3;
  uint64_t sparseDim = 2;
  float sparsity = 1.0F;
  uint32_t activation = 1;
  std::vector<float> weights = {1, 2, 3, 4, 5, 6};
  std::vector<float> biases = {0.5F, -0.5F};
  uint8_t shouldSerializeOptimizer = 1;
  std::vector<float> weightMomentum = {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F};
  std::vector<float> weightVelocity = {1, 1, 1, 2, 2, 2};
  uint8_t biasStateAbsent = 0;
};

// An old FullyConnected op as pointer record `objectId` (the layer takes the
// next id), introducing its type as `typeId`.
Bytes& fullyConnected(Bytes& bytes, const LayerFields& f, uint32_t typeId = 1,
                      uint32_t objectId = 1) {
  bytes.newTypeNewNode(typeId, kFullyConnectedName, objectId);
  bytes.str("old_fc");
  bytes.u32(0x80000000U | (objectId + 1));  // the layer's shared-pointer record
  bytes.u64(f.dim).u64(f.inputDim).u64(f.sparseDim).f32(f.sparsity).u32(f.activation);
  floats(bytes, f.weights);
  floats(bytes, f.biases);
  bytes.u32(0);  // no neuron index
  bytes.u8(0).u8(0).u8(f.shouldSerializeOptimizer).u8(1);
  if (f.shouldSerializeOptimizer) {
    bytes.u8(0);
    floats(bytes, f.weightMomentum);
    floats(bytes, {9.0F});  // read and dropped
    floats(bytes, f.weightVelocity);
    bytes.u8(f.biasStateAbsent);
    if (!f.biasStateAbsent) {
      floats(bytes, {0.25F, 0.75F});
      floats(bytes, {});
      floats(bytes, {3.0F, 4.0F});
    }
  }
  bytes.u32(7).u32(11).u32(1).u32(2);
  return bytes;
}

TEST(LegacyFormsTest, FullyConnectedOpWithAdamStateLoads) {
  Bytes bytes;
  auto op = std::dynamic_pointer_cast<FullyConnected>(load<Op>(fullyConnected(bytes, {})));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->name(), "old_fc");
  const auto& layer = *op->kernel();
  EXPECT_EQ(layer.dim(), 2U);
  EXPECT_EQ(layer.inputDim(), 3U);
  EXPECT_EQ(layer.activation(), ActivationFunction::Softmax);
  EXPECT_EQ(layer.weights(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(layer.biases(), (std::vector<float>{0.5F, -0.5F}));
  EXPECT_TRUE(layer.useBias());
  EXPECT_EQ(layer.neuronIndex(), nullptr);
  EXPECT_EQ(op->rebuildHashTables(), 7U);
  EXPECT_EQ(op->reconstructHashFunctionsInterval(), 11U);
  EXPECT_EQ(op->updatesSinceRebuild(), 1U);
  EXPECT_EQ(op->updatesSinceReconstruct(), 2U);

  const auto* weightAdam = dynamic_cast<const Adam*>(layer.weightOptimizer());
  const auto* biasAdam = dynamic_cast<const Adam*>(layer.biasOptimizer());
  ASSERT_NE(weightAdam, nullptr);
  ASSERT_NE(biasAdam, nullptr);
  EXPECT_EQ(weightAdam->momentum(), (std::vector<float>{0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}));
  EXPECT_EQ(weightAdam->velocity(), (std::vector<float>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(biasAdam->momentum(), (std::vector<float>{0.25F, 0.75F}));
  EXPECT_EQ(biasAdam->velocity(), (std::vector<float>{3.0F, 4.0F}));
  EXPECT_EQ(weightAdam->beta1(), 0.9F);
  EXPECT_EQ(weightAdam->eps(), 1e-7F);
  EXPECT_EQ(layer.weightGradients(), std::vector<float>(6, 0.0F));
  EXPECT_EQ(layer.biasGradients(), std::vector<float>(2, 0.0F));

  // The loaded op computes with its stored parameters.
  KeshVector input = KeshVector::makeDenseVector({1, 0, 0});
  KeshVector output(2, true, true);
  op->kernel()->forward(input, output, nullptr);
  EXPECT_NEAR(output.activations[1] / output.activations[0], std::exp(4.0F - 0.5F - 1.5F), 1e-4);
}

TEST(LegacyFormsTest, FullyConnectedOpWithoutOptimizerState) {
  LayerFields fields;
  fields.shouldSerializeOptimizer = 0;
  Bytes bytes;
  auto op = std::dynamic_pointer_cast<FullyConnected>(load<Op>(fullyConnected(bytes, fields)));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->kernel()->weightOptimizer(), nullptr);
  EXPECT_TRUE(op->kernel()->weightGradients().empty());
}

TEST(LegacyFormsTest, DamagedFullyConnectedBodiesAreRefused) {
  struct Case {
    std::string what;
    std::function<void(LayerFields&)> damage;
    std::string message;  // empty: any std::exception
  };
  const std::vector<Case> cases = {
      {"weights of another shape", [](LayerFields& f) { f.weights.pop_back(); },
       "Loaded 5 weights for a fully connected layer of shape (2, 3), expected 6."},
      {"biases of another shape", [](LayerFields& f) { f.biases.push_back(1); },
       "Loaded 3 biases for a fully connected layer of dim 2."},
      {"shape whose weights overflow",
       [](LayerFields& f) { f.dim = uint64_t{1} << 40; },
       "Fully connected layer of shape (1099511627776, 3) is too large."},
      {"momentum of another shape", [](LayerFields& f) { f.weightMomentum.pop_back(); },
       "Size of momentum doesn't match rows and cols."},
      {"velocity of another length", [](LayerFields& f) { f.weightVelocity.push_back(1); },
       "Size of momentum and velocity don't match in adam."},
      {"unknown activation", [](LayerFields& f) { f.activation = 9; },
       "Invalid activation function code 9 in saved layer; expected a value from 0 to 4."},
      {"sparsity out of range", [](LayerFields& f) { f.sparsity = 0; },
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"sparse dim beyond dim", [](LayerFields& f) { f.sparseDim = 3; },
       "Sparse dim 3 of a fully connected layer cannot exceed its dim 2."},
      {"presence byte other than 0 or 1", [](LayerFields& f) { f.biasStateAbsent = 2; },
       "Invalid optimizer state absent flag 2 in saved model; expected 0 or 1."},
  };
  for (const Case& c : cases) {
    LayerFields fields;
    c.damage(fields);
    Bytes bytes;
    try {
      load<Op>(fullyConnected(bytes, fields));
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }

  // A count far beyond the bytes present fails before anything is allocated.
  Bytes huge;
  huge.newTypeNewNode(1, kFullyConnectedName, 1).str("old_fc").u32(0x80000002U);
  huge.u64(2).u64(3).u64(2).f32(1.0F).u32(0).u64(uint64_t{1} << 60);
  EXPECT_THROW(load<Op>(huge), std::runtime_error);

  // Every truncation of a valid body fails cleanly.
  Bytes valid;
  const std::string& all = fullyConnected(valid, {});
  for (size_t cut = 0; cut < all.size(); cut += 3) {
    EXPECT_ANY_THROW(load<Op>(all.substr(0, cut))) << cut;
  }
}

TEST(LegacyFormsTest, SavingAnOpWithParametersInTheOldFormIsRefused) {
  std::shared_ptr<Op> op = FullyConnected::make(3, 2, 1.0F, "relu", nullptr, true, 1, 1);
  try {
    legacyBytes(op);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "This serialize method should only be used for loading old models, not saving "
                 "new ones.");
  }
}

TEST(LegacyFormsTest, InputOpSavesAndLoadsItsOldForm) {
  for (std::optional<uint32_t> nonzeros : {std::optional<uint32_t>(5), std::optional<uint32_t>()}) {
    auto computation = Input::make(784, nonzeros);
    std::shared_ptr<Op> op = computation->op();
    const std::string saved = legacyBytes(op);
    Bytes expected;
    expected.newTypeNewNode(1, kInputName, 1).str(op->name()).u32(784);
    if (nonzeros) {
      expected.u8(0).u32(*nonzeros);
    } else {
      expected.u8(1);
    }
    EXPECT_EQ(saved, expected.bytes());

    auto loaded = load<Op>(saved);
    EXPECT_EQ(loaded->name(), op->name());
    EXPECT_EQ(loaded->dim(), 784U);
    EXPECT_EQ(loaded->nonzeros({}, true), nonzeros);
  }
}

// An FC computation over an Input computation, as a graph is written: depth
// first, each body after its first pointer record.
Bytes computationGraph(uint32_t inputDim) {
  Bytes bytes;
  bytes.u32(0x80000001U);  // the output computation
  fullyConnected(bytes, {}, /*typeId=*/1, /*objectId=*/2);
  bytes.u64(1);            // one input
  bytes.u32(0x80000004U);  // the input computation
  bytes.newTypeNewNode(2, kInputName, 5).str("old_input").u32(inputDim).u8(1);
  bytes.u64(0).str("tensor_1");
  bytes.str("tensor_2");
  return bytes;
}

TEST(LegacyFormsTest, ComputationGraphLoads) {
  auto output = load<Computation>(computationGraph(3));
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->name(), "tensor_2");
  EXPECT_EQ(output->op()->name(), "old_fc");
  ASSERT_EQ(output->inputs().size(), 1U);
  const auto& input = output->inputs()[0];
  EXPECT_EQ(input->name(), "tensor_1");
  EXPECT_EQ(input->dim(), 3U);
  EXPECT_EQ(output->inputNames(), (std::vector<std::string>{"tensor_1"}));
}

TEST(LegacyFormsTest, ComputationReferringToItselfIsRefused) {
  Bytes bytes;
  bytes.u32(0x80000001U);
  bytes.newTypeNewNode(1, kInputName, 2).str("old_input").u32(3).u8(1);
  bytes.u64(1).u32(1);  // its own record as input, while it is still being read
  bytes.str("tensor_1");
  EXPECT_ANY_THROW(load<Computation>(bytes));
}

TEST(LegacyFormsTest, LossesLoadAndCheckTheirComputations) {
  for (const std::string name : {"velmora::kesh::nn::loss::CategoricalCrossEntropy",
                                 "velmora::kesh::nn::loss::BinaryCrossEntropy"}) {
    for (uint32_t labelDim : {4U, 5U}) {
      Bytes bytes;
      bytes.newTypeNewNode(1, name, 1);
      bytes.u32(0x80000002U).newTypeNewNode(2, kInputName, 3).str("a").u32(4).u8(1);
      bytes.u64(0).str("tensor_1");
      bytes.u32(0x80000004U).knownTypeNewNode(2, 5).str("b").u32(labelDim).u8(1);
      bytes.u64(0).str("tensor_2");
      if (labelDim != 4) {
        EXPECT_THROW(load<Loss>(bytes), std::invalid_argument);
        continue;
      }
      auto loss = load<Loss>(bytes);
      ASSERT_NE(loss, nullptr);
      const bool categorical = name.find("Categorical") != std::string::npos;
      EXPECT_EQ(dynamic_cast<CategoricalCrossEntropy*>(loss.get()) != nullptr, categorical);
      EXPECT_EQ(loss->outputsUsed()[0]->name(), "tensor_1");
      EXPECT_EQ(loss->labels()[0]->name(), "tensor_2");
    }
  }
}

}  // namespace
}  // namespace velmora::kesh
