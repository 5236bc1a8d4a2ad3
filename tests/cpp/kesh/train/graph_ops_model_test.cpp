// Graph ops inside models: gradients through shared computations, and the
// old form of the contrastive loss.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/contrastive_loss.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

// One embedding feeds both a Tanh and a LayerNorm, which are concatenated
// into a softmax output: the embedding's gradients must be the whole
// derivative of the loss, so both branches' contributions must arrive.
TEST(GraphOpsModelTest, AComputationFeedingTwoOpsReceivesBothContributions) {
  // Ten possible tokens and three nonzeros per row. The embedding maps them to 6 values stored at
  // `token * 6 + j`, which is the index the finite-difference loop uses.
  auto tokens = Input::make(10, 3);
  auto embedding = Embedding::make(6, 10, "linear", true);
  auto hidden = embedding->applyToInput(tokens);
  auto squashed = Tanh::make()->applyToInput(hidden);
  auto normalised = LayerNorm::make()->applyToInput(hidden);
  // Tanh and LayerNorm each keep 6 values, so the concatenation is 12 wide, matching the input
  // dimension given to the softmax layer.
  auto joined = Concatenate::make()->applyToInputs({squashed, normalised});
  auto out = FullyConnected::make(4, 12, 1.0F, "softmax", nullptr, true, 4, 100)->apply({joined});
  auto labels = Input::make(4);
  auto loss = CategoricalCrossEntropy::make(out, labels);
  auto model = Model::make({tokens}, {out}, {loss});
  // Larger weights than the default make every branch matter.
  for (float& value : embedding->embeddings()) {
    value *= 50;
  }

  std::vector<uint32_t> ids = {1, 4, 8};
  std::vector<float> values = {1.0F, 0.5F, -1.0F};
  // One sparse row of tokens 1, 4 and 8 with unequal values, so each token's gradient differs. No
  // gradients are needed on the inputs.
  const TensorPtr input = Tensor::fromArray(ids.data(), values.data(), 1, 10, 3, false);
  std::vector<uint32_t> labelId = {2};
  std::vector<float> one = {1.0F};
  const TensorPtr label = Tensor::fromArray(labelId.data(), one.data(), 1, 4, 1, false);

  // The analytic gradients are copied right after the training step, before the loop below
  // perturbs any weight and reruns the forward pass.
  model->trainOnBatch({input}, {label});
  const std::vector<float> analytic = embedding->embeddingGradients();
  // A forward pass that is not training, reading row 0's loss for the weights as they stand.
  auto lossValue = [&] {
    model->forward({input}, {label}, false);
    return static_cast<double>(loss->loss(0));
  };
  constexpr float kEps = 1e-2F;
  // Only the three tokens in the row can get a nonzero gradient, so only their six weights each
  // are checked.
  for (uint32_t token : ids) {
    for (uint32_t j = 0; j < 6; j++) {
      float& weight = embedding->embeddings()[token * 6 + j];
      const float saved = weight;
      // A central difference: L(w + 0.01) and L(w − 0.01) are divided by 0.02. The weight is
      // restored before moving on, so each check sees all other weights unchanged.
      weight = saved + kEps;
      const double plus = lossValue();
      weight = saved - kEps;
      const double minus = lossValue();
      weight = saved;
      // The losses' gradients point downhill.
      const double expected = -(plus - minus) / (2 * kEps);
      EXPECT_NEAR(analytic[token * 6 + j], expected, 2e-3) << token << " " << j;
    }
  }
}

// Writes one Input computation in the legacy form. First comes the pointer record for `pointerId`,
// then the op node with id `pointerId + 1`; the type name is spelled out only when `firstInput` is
// set. Then come the op name, the dimension, a flag byte of 1 meaning no nonzero count, a count of
// zero inputs, and the computation's name.
Bytes& inputComputation(Bytes& bytes, uint32_t pointerId, bool firstInput, uint32_t dim,
                        const std::string& name) {
  bytes.u32(0x80000000U | pointerId);
  if (firstInput) {
    bytes.newTypeNewNode(2, "velmora::kesh::nn::ops::Input", pointerId + 1);
  } else {
    bytes.knownTypeNewNode(2, pointerId + 1);
  }
  bytes.str("op_" + name).u32(dim).u8(1);
  return bytes.u64(0).str(name);
}

TEST(GraphOpsModelTest, OldContrastiveLossLoadsAndIsChecked) {
  for (uint32_t labelDim : {1U, 2U}) {
    Bytes bytes;
    bytes.newTypeNewNode(1, "velmora::kesh::nn::loss::EuclideanContrastive", 1);
    // The three computations use records 2, 4 and 6, leaving 3, 5 and 7 for their op nodes, so no
    // ids collide.
    inputComputation(bytes, 2, true, 4, "tensor_1");
    inputComputation(bytes, 4, false, 4, "tensor_2");
    inputComputation(bytes, 6, false, labelDim, "tensor_3");
    // The cutoff is the last field of the loss body.
    bytes.f32(2.5F);
    if (labelDim != 1) {
      try {
        loadLegacy<LossPtr>(bytes);
        FAIL();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "The dimension of the labels for contrastive loss must equal 1, but found "
                     "labels with dimension 2");
      }
      continue;
    }
    auto loss = std::dynamic_pointer_cast<EuclideanContrastive>(loadLegacy<LossPtr>(bytes));
    ASSERT_NE(loss, nullptr);
    EXPECT_EQ(loss->cutoff(), 2.5F);
    EXPECT_EQ(loss->outputsUsed()[1]->name(), "tensor_2");
    EXPECT_EQ(loss->labels()[0]->name(), "tensor_3");

    // Saving the loaded loss again must give back exactly the bytes it was read from.
    EXPECT_EQ(legacyBytes(LossPtr(loss)), bytes.bytes());
  }
}

}  // namespace
}  // namespace velmora::kesh
