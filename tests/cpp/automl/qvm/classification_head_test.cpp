/*
 * Checks that a ClassificationHead built from a model's embedding and output layers gives the same
 * scores as the model's own dense forward pass, and that it refuses layer pairs it cannot handle.
 * The layers helper builds a seeded default model and takes its second and third operations from
 * the computation order. The head and the model share those layer objects. rows supplies a small
 * sparse batch, and expectSameScores compares the two outputs element by element.
 */
#include "automl/qvm/classification_head.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "automl/qvm/classifier.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/train/computation.hpp"
#include "module/seeding.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

// The head is built from these same layer objects, so weights later set through output reach both
// the head and the model, as the first test relies on.
struct Layers {
  kesh::ModelPtr model;
  std::shared_ptr<kesh::Embedding> embedding;
  std::shared_ptr<kesh::FullyConnected> output;
};

// Input (60) -> Embedding (16, relu, bias) -> FullyConnected (dense), as the
// default QVM model builds it.
Layers layers(bool sigmoid, uint32_t outputs = 12) {
  // Fixing the global seed before the build means each call's random draws start from the same
  // state.
  seeding::setGlobalSeed(3);
  auto model = utils::buildDefaultModel(60, 16, outputs, /*use_sigmoid_bce=*/sigmoid,
                                        /*use_tanh=*/false, /*hidden_bias=*/true,
                                        /*output_bias=*/true, /*mach=*/false,
                                        /*normalize_embeddings=*/false);
  // Position 0 is the input, so 1 and 2 are the embedding and the dense output;
  // dynamic_pointer_cast yields null if an op is not of the expected type.
  auto order = model->computationOrder();
  return {model, std::dynamic_pointer_cast<kesh::Embedding>(order.at(1)->op()),
          std::dynamic_pointer_cast<kesh::FullyConnected>(order.at(2)->op())};
}

kesh::TensorPtr rows() {
  // Row lengths {3, 2, 3} split the eight entries into rows (1, 7, 59), (3, 3) and (40, 41, 42).
  // This covers the last valid index 59 of 60, a repeated index and a negative value.
  return kesh::Tensor::sparse({1, 7, 59, 3, 3, 40, 41, 42}, {1.0F, 0.5F, 2.0F, 1.0F, 1.0F, 0.25F, -1.0F, 3.0F},
                              {3, 2, 3}, 60);
}

// Batch size and width are asserted first, so a shape mismatch stops the check before any element
// is read; values must agree within 1e-5.
void expectSameScores(const kesh::Tensor& head, const kesh::Tensor& forward) {
  ASSERT_EQ(head.batchSize(), forward.batchSize());
  ASSERT_EQ(head.dim(), forward.dim());
  for (size_t row = 0; row < head.batchSize(); row++) {
    const KeshVector& a = head.getVector(row);
    const KeshVector& b = forward.getVector(row);
    ASSERT_EQ(a.len, head.dim());
    ASSERT_EQ(b.len, head.dim());
    for (uint32_t i = 0; i < a.len; i++) {
      EXPECT_NEAR(a.activations[i], b.activations[i], 1e-5) << "row " << row << " output " << i;
    }
  }
}

TEST(ClassificationHeadTest, EqualsTheModelsDenseForwardPass) {
  auto [model, embedding, output] = layers(/*sigmoid=*/true);
  ClassificationHead head(embedding, output);
  auto inputs = rows();
  auto scores = head.predict(*inputs);
  expectSameScores(*scores, *model->forward({inputs}, /*use_sparsity=*/false).at(0));

  // A batch of one row, and the layer's current parameters after a change.
  std::vector<float> weights(output->dim() * output->inputDim());
  for (size_t i = 0; i < weights.size(); i++) {
    weights[i] = std::sin(static_cast<float>(i)) * 0.3F;
  }
  output->setWeights(weights.data());
  auto one = kesh::Tensor::sparse({5, 6}, {1.0F, 2.0F}, {2}, 60);
  auto changed = head.predict(*one);
  EXPECT_EQ(changed->batchSize(), 1U);
  expectSameScores(*changed, *model->forward({one}, false).at(0));
}

TEST(ClassificationHeadTest, RefusesOtherLayers) {
  // A model built without sigmoid has a softmax output, which the constructor must reject.
  auto softmax = layers(/*sigmoid=*/false);
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { ClassificationHead(softmax.embedding, softmax.output); },
      "Unsupported output activation function.");
  auto sigmoid = layers(true);
  // This embedding is built with 8 in place of the 16 that the output layer takes as input.
  auto narrow = kesh::Embedding::make(8, 60, "relu", true);
  testing::expectThrowWithMessage<std::invalid_argument>(
      [&] { ClassificationHead(narrow, sigmoid.output); },
      "Embedding dim must match input dim to classification head.");
}

}  // namespace
}  // namespace velmora::automl::qvm
