/*
 * Tests RCA::explainNeuron and RCA::explainPrediction, which return gradients with respect to each
 * input entry for one output neuron. Only models with a single input and output, explained on a
 * batch of one row, are accepted. The tests check how sparse and dense inputs are reported, which
 * inputs and models are refused and with what message, that the explained prediction is the first
 * highest output, and that explaining changes neither parameters nor pending gradients.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/train/rca.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::dataset;
using testing::messageOf;
using testing::smallModel;

TensorPtr sparseInput(const std::vector<uint32_t>& ids, const std::vector<float>& values,
                      uint32_t dim) {
  // Copies are made because Tensor::sparse takes its vectors by move, which keeps the caller's
  // vectors intact.
  auto indices = ids;
  auto vals = values;
  return Tensor::sparse(std::move(indices), std::move(vals), {ids.size()}, dim);
}

// A tanh hidden layer: random ReLU units can all be off for a two-entry input, and then every
// input gradient is zero whatever the explanation does.
ModelPtr smallTanhModel() {
  auto input = Input::make(20);
  auto h = FullyConnected::make(8, 20, 1.0F, "tanh", nullptr, true, 4, 100)->applyToInput(input);
  auto out = FullyConnected::make(6, 8, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(h);
  return Model::make({input}, {out}, {CategoricalCrossEntropy::make(out, Input::make(6))});
}

TEST(RcaTest, SparseAndDenseInputsAreExplainedPerEntry) {
  auto model = smallTanhModel();
  auto result = RCA::explainNeuron(model, {sparseInput({4, 9}, {1.0F, 2.0F}, 20)}, 3);
  ASSERT_TRUE(result.indices.has_value());
  // Sparse input reports one gradient per nonzero entry, keyed by the entry's own index.
  EXPECT_EQ(*result.indices, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(result.gradients.size(), 2U);
  EXPECT_TRUE(result.gradients[0] != 0 || result.gradients[1] != 0);

  std::vector<float> denseValues(20, 0.5F);
  // Dense input has no index list and one gradient per input dimension, here 20.
  auto denseResult = RCA::explainPrediction(
      model, {Tensor::fromArray(nullptr, denseValues.data(), 1, 20, 20, false)});
  EXPECT_FALSE(denseResult.indices.has_value());
  EXPECT_EQ(denseResult.gradients.size(), 20U);
}

TEST(RcaTest, InputsAndModelsThatCannotBeExplained) {
  auto model = smallModel(20, 8, 6);
  // The tensor is built with dimension 21, so index 20 fits the tensor but not the model's 20-wide
  // input, and the model refuses it.
  EXPECT_EQ(messageOf([&] { RCA::explainNeuron(model, {sparseInput({4, 20}, {1, 2}, 21)}, 0); }),
            "Recieved input index 20 for input with dimension 20.");
  auto one = sparseInput({1}, {1}, 20);
  EXPECT_EQ(messageOf([&] { RCA::explainNeuron(model, {one, one}, 0); }),
            "RCA is only supported for single inputs and batch size 1.");
  // Two rows in one tensor are refused with the same message as two input tensors.
  EXPECT_EQ(messageOf([&] { RCA::explainNeuron(model, {testing::sparseRows(2, 20, 2)}, 0); }),
            "RCA is only supported for single inputs and batch size 1.");

  // The model check comes before the inputs are looked at.
  auto a = Input::make(4);
  auto b = Input::make(4);
  auto out = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(a);
  auto out2 = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(b);
  auto twoInputs = Model::make({a, b}, {out},
                               {CategoricalCrossEntropy::make(out, Input::make(3)),
                                CategoricalCrossEntropy::make(out2, Input::make(3))});
  // The model has two inputs, so it is refused even though the input list is empty.
  EXPECT_EQ(messageOf([&] { RCA::explainNeuron(twoInputs, {}, 0); }),
            "RCA is only supported for models with a single input and output.");
}

TEST(RcaTest, PredictionIsTheFirstHighestActivation) {
  // Weights chosen so that the softmax output ties neurons 1 and 2 above 0.
  auto input = Input::make(1);
  auto fc = FullyConnected::make(3, 1, 1.0F, "linear", nullptr, true, 4, 100);
  auto out = fc->applyToInput(input);
  auto model = Model::make({input}, {out}, {CategoricalCrossEntropy::make(out, Input::make(3))});
  // With x = 1 and zero biases the outputs are 0.2, 0.7 and 0.7, so neurons 1 and 2 tie.
  const float weights[] = {0.2F, 0.7F, 0.7F};
  const float biases[] = {0, 0, 0};
  fc->setWeights(weights);
  fc->setBiases(biases);
  const float x = 1.0F;
  auto result = RCA::explainPrediction(model, {Tensor::fromArray(nullptr, &x, 1, 1, 1, false)});
  auto explicitNeuron = RCA::explainNeuron(model, {Tensor::fromArray(nullptr, &x, 1, 1, 1, false)}, 1);
  // The tie goes to the lower index: explaining the prediction equals explaining neuron 1.
  EXPECT_EQ(result.gradients, explicitNeuron.gradients);
  auto otherNeuron = RCA::explainNeuron(model, {Tensor::fromArray(nullptr, &x, 1, 1, 1, false)}, 0);
  EXPECT_NE(result.gradients, otherNeuron.gradients);
}

TEST(RcaTest, ExplainingLeavesNoTraceInLaterTraining) {
  testing::SingleThread deterministicSums;
  auto explained = smallModel(20, 8, 6);
  std::stringstream bytes;
  // Saving and loading makes an identical twin, so any difference later can only come from the
  // explanations.
  explained->save(bytes);
  auto plain = Model::load(bytes);
  auto data = dataset(2, 4);

  // Explaining twice, then training once, equals training once.
  RCA::explainNeuron(explained, {sparseInput({4, 9}, {1, 2}, 20)}, 2);
  RCA::explainPrediction(explained, {sparseInput({1, 3, 5}, {1, 1, 1}, 20)});
  // Explaining counts no training samples.
  EXPECT_EQ(explained->totalTrainingSamples(), 0U);
  for (const auto& model : {explained, plain}) {
    model->trainOnBatch(data.first[0], data.second[0]);
    model->updateParameters(0.01F);
  }
  EXPECT_EQ(explained->getFlattenedParameters(), plain->getFlattenedParameters());

  // In the middle of a gradient accumulation the gradients gathered so far
  // stay exactly as they were.
  for (const auto& model : {explained, plain}) {
    // Gradients are accumulated but not applied, so the explanation below runs in the middle of an
    // accumulation.
    model->trainOnBatch(data.first[1], data.second[1]);
  }
  const uint64_t samples = explained->totalTrainingSamples();
  RCA::explainNeuron(explained, {sparseInput({4, 9}, {1, 2}, 20)}, 2);
  EXPECT_EQ(explained->totalTrainingSamples(), samples);
  EXPECT_EQ(explained->getFlattenedGradients(), plain->getFlattenedGradients());
}

}  // namespace
}  // namespace velmora::kesh
