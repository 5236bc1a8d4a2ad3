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
#include "support/legacy_model_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::LegacyGraph;
using velmora::testing::OldLayer;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

// Type names written into the first record of each op type; later records of that type refer to it
// by id.
constexpr const char* kFullyConnectedName = "velmora::kesh::nn::ops::FullyConnected";
constexpr const char* kInputName = "velmora::kesh::nn::ops::Input";

// Reads one shared pointer of type `T` from legacy bytes.
template <class T>
std::shared_ptr<T> load(const std::string& bytes) {
  return loadLegacy<std::shared_ptr<T>>(bytes);
}

// An old FullyConnected op saved with Adam state: softmax, shape (2, 3).
OldLayer withAdam() {
  OldLayer layer;
  layer.withOptimizer = true;
  // Six momentum and six velocity values, matching the 2 × 3 weight matrix; the damage cases below
  // shorten or lengthen these.
  layer.weightMomentum = {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F};
  layer.weightVelocity = {1, 1, 1, 2, 2, 2};
  return layer;
}

// The op as pointer record 1 (its layer is record 2).
std::string fullyConnected(const OldLayer& layer) {
  LegacyGraph graph;
  // `oldFullyConnected` returns a writer, which writes the op into the graph only when it is
  // called.
  velmora::testing::oldFullyConnected("old_fc", layer)(graph);
  return graph.str();
}

TEST(LegacyFormsTest, FullyConnectedOpWithAdamStateLoads) {
  auto op = std::dynamic_pointer_cast<FullyConnected>(load<Op>(fullyConnected(withAdam())));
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
  // When optimizer state is present, the gradients are created zeroed, one per weight and bias.
  EXPECT_EQ(layer.weightGradients(), std::vector<float>(6, 0.0F));
  EXPECT_EQ(layer.biasGradients(), std::vector<float>(2, 0.0F));

  // The loaded op computes with its stored parameters.
  KeshVector input = KeshVector::makeDenseVector({1, 0, 0});
  KeshVector output(2, true, true);
  op->kernel()->forward(input, output, nullptr);
  // For input (1, 0, 0), each logit is its row's first weight plus its bias: z0 = 1 + 0.5 = 1.5
  // and z1 = 4 − 0.5 = 3.5. Dividing the two softmax outputs cancels the normaliser and leaves
  // exp(z1 − z0) = exp(2).
  EXPECT_NEAR(output.activations[1] / output.activations[0], std::exp(4.0F - 0.5F - 1.5F), 1e-4);
}

TEST(LegacyFormsTest, FullyConnectedOpWithoutOptimizerState) {
  auto op = std::dynamic_pointer_cast<FullyConnected>(load<Op>(fullyConnected(OldLayer{})));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->kernel()->weightOptimizer(), nullptr);
  // Without optimizer state, no gradient storage is created.
  EXPECT_TRUE(op->kernel()->weightGradients().empty());
}

TEST(LegacyFormsTest, DamagedFullyConnectedBodiesAreRefused) {
  struct Case {
    std::string what;
    std::function<void(OldLayer&)> damage;
    std::string message;  // empty: any std::exception
  };
  const std::vector<Case> cases = {
      {"weights of another shape", [](OldLayer& f) { f.weights.pop_back(); },
       "Loaded 5 weights for a fully connected layer of shape (2, 3), expected 6."},
      {"biases of another shape", [](OldLayer& f) { f.biases.push_back(1); },
       "Loaded 3 biases for a fully connected layer of dim 2."},
      {"shape whose weights overflow",
       [](OldLayer& f) { f.dim = uint64_t{1} << 40; },
       "Fully connected layer of shape (1099511627776, 3) is too large."},
      {"momentum of another shape", [](OldLayer& f) { f.weightMomentum.pop_back(); },
       "Size of momentum doesn't match rows and cols."},
      {"velocity of another length", [](OldLayer& f) { f.weightVelocity.push_back(1); },
       "Size of momentum and velocity don't match in adam."},
      {"unknown activation", [](OldLayer& f) { f.activation = 9; },
       "Invalid activation function code 9 in saved layer; expected a value from 0 to 4."},
      {"sparsity out of range", [](OldLayer& f) { f.sparsity = 0; },
       "Layer sparsity must be in the range (0.0, 1.0]."},
      {"sparse dim beyond dim", [](OldLayer& f) { f.sparseDim = 3; },
       "Sparse dim 3 of a fully connected layer cannot exceed its dim 2."},
      {"presence byte other than 0 or 1", [](OldLayer& f) { f.biasStateAbsent = 2; },
       "Invalid optimizer state absent flag 2 in saved model; expected 0 or 1."},
  };
  // Each case starts again from the valid Adam layer and changes one field, so only the check for
  // that field can fail.
  for (const Case& c : cases) {
    OldLayer fields = withAdam();
    c.damage(fields);
    try {
      load<Op>(fullyConnected(fields));
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }

  // A count far beyond the bytes present fails before anything is allocated.
  Bytes huge;
  huge.newTypeNewNode(1, kFullyConnectedName, 1).str("old_fc").u32(0x80000002U);
  huge.u64(2).u64(3).u64(2).f32(1.0F).u32(0).u64(uint64_t{1} << 60);
  // The oversized count must be refused as a runtime error, not a failed allocation.
  EXPECT_THROW(load<Op>(huge), std::runtime_error);

  // Every truncation of a valid body fails cleanly.
  const std::string all = fullyConnected(withAdam());
  // Prefixes are taken every third byte, starting with the empty one; the full body itself is
  // never included.
  for (size_t cut = 0; cut < all.size(); cut += 3) {
    EXPECT_ANY_THROW(load<Op>(all.substr(0, cut))) << cut;
  }
}

TEST(LegacyFormsTest, SavingAnOpWithParametersInTheOldFormIsRefused) {
  std::shared_ptr<Op> op = FullyConnected::make(3, 2, 1.0F, "relu", nullptr, true, 1, 1);
  try {
    // Any legacy save of a fully connected op throws, whatever its parameters.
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
    // The expected layout is the type record, the op name and the dimension, followed by either a
    // 0 byte and the nonzero count, or a 1 byte alone.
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
    // The loaded op gives back the stored nonzero count, or none when it was absent.
    EXPECT_EQ(loaded->nonzeros({}, true), nonzeros);
  }
}

// An FC computation over an Input computation, as a graph is written: depth
// first, each body after its first pointer record.
std::string computationGraph(uint32_t inputDim) {
  using velmora::testing::oldComputation;
  LegacyGraph graph;
  // The Input's writer is not called here; it is written inside the FC computation's record as
  // that computation's input, depth first.
  auto input = oldComputation(velmora::testing::oldInput("old_input", inputDim), {}, "tensor_1");
  oldComputation(velmora::testing::oldFullyConnected("old_fc", withAdam()), {input},
                 "tensor_2")(graph);
  return graph.str();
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
  // The input names are rebuilt from the loaded input computations.
  EXPECT_EQ(output->inputNames(), (std::vector<std::string>{"tensor_1"}));
}

TEST(LegacyFormsTest, ComputationReferringToItselfIsRefused) {
  Bytes bytes;
  bytes.u32(0x80000001U);
  // The computation takes pointer record 1 and its op takes record 2.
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
      // Records 2 and 3 are the output computation and its Input op. The second op refers to the
      // Input type by id, because the type was already written.
      bytes.u32(0x80000002U).newTypeNewNode(2, kInputName, 3).str("a").u32(4).u8(1);
      bytes.u64(0).str("tensor_1");
      bytes.u32(0x80000004U).knownTypeNewNode(2, 5).str("b").u32(labelDim).u8(1);
      bytes.u64(0).str("tensor_2");
      if (labelDim != 4) {
        // A label dimension of 5 against an output of 4 is refused when the loss is loaded.
        EXPECT_THROW(load<Loss>(bytes), std::invalid_argument);
        continue;
      }
      auto loss = load<Loss>(bytes);
      ASSERT_NE(loss, nullptr);
      const bool categorical = name.find("Categorical") != std::string::npos;
      // The type name written in the first record decides which loss class is built.
      EXPECT_EQ(dynamic_cast<CategoricalCrossEntropy*>(loss.get()) != nullptr, categorical);
      EXPECT_EQ(loss->outputsUsed()[0]->name(), "tensor_1");
      EXPECT_EQ(loss->labels()[0]->name(), "tensor_2");
    }
  }
}

}  // namespace
}  // namespace velmora::kesh
