/*
 * Checks that a classifier built over a pretrained base reuses the base's embedding op under a new
 * 3-way output layer, and how options decide what happens to the base's hidden layer. A helper
 * builds a small base with either a 40-way softmax head or a 32-unit sparse sigmoid layer after
 * the embedding. Building a classifier rewrites the shared hidden layer of its base, so each
 * classifier in the hidden-layer test gets a base of its own. The first test trains on three short
 * texts and checks both the predictions and that the base's own parameters changed. The last test
 * checks the messages for a wrong column set, a base whose first op is not an embedding, and a
 * non-classification target.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "automl/featurization/pretrained_base.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_classifier.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

// The classifier must expose this same single input dimension, checked against its model's input
// dims below.
constexpr uint32_t kInputDim = 500;

// Input -> embedding (tanh) -> 40 softmax outputs, or, with a hidden layer,
// input -> embedding -> 32 sparse sigmoid outputs (a base of exactly two ops
// offers its second as the hidden layer).
PretrainedBasePtr base(bool with_hidden) {
  auto input = kesh::Input::make(kInputDim);
  auto features = kesh::Embedding::make(16, kInputDim, "tanh", true)->apply({input});
  // The 0.5 sparsity given here is the value the sparse-hidden test later expects the classifier
  // to keep.
  auto output = with_hidden
                    ? kesh::FullyConnected::make(32, 16, 0.5F, "sigmoid", nullptr, true, 4, 100)
                          ->apply({features})
                    : kesh::FullyConnected::make(40, 16, 1.0F, "softmax", nullptr, true, 4, 100)
                          ->apply({features});
  // The label input only has to match the output width for the loss to be built; the classifier
  // puts its own output in place of this head.
  auto loss = kesh::CategoricalCrossEntropy::make(output, kesh::Input::make(output->dim()));
  auto model = kesh::Model::make({input}, {output}, {loss});
  // Text is split on spaces and lowercased, which is why "APPLE pie" is later predicted as the
  // class trained on "apple pie".
  return std::make_shared<PretrainedBase>(
      "query", std::vector<kesh::ModelPtr>{model},
      std::vector<dataset::mach::MachIndexPtr>{dataset::mach::MachIndex::make(40, 1, 0)},
      dataset::NaiveSplitTokenizer::make(' '), /*lowercase=*/true);
}

// One text column and one 3-class integer label, the only column set the pretrained classifier
// accepts (see Refusals).
ColumnDataTypes textAndLabel() {
  return {{"text", std::make_shared<TextDataType>()},
          {"label", std::make_shared<CategoricalDataType>(3, "int")}};
}

TEST(PretrainedClassifierTest, SharesTheBaseEmbeddingUnderANewOutput) {
  auto pretrained = base(/*with_hidden=*/true);
  // Kept to compare pointer identity with the classifier's first op.
  auto embedding = pretrained->model()->opExecutionOrder()[0];
  QVMClassifier classifier(textAndLabel(), 3, /*integer_target=*/true, pretrained, ',', {});
  auto ops = classifier.model()->opExecutionOrder();
  // "emb_only" is on by default: the hidden layer is left out.
  ASSERT_EQ(ops.size(), 2U);
  // The same object, not a copy, so training the classifier also trains the base.
  EXPECT_EQ(ops[0], embedding);
  EXPECT_EQ(ops[1]->name(), "output");
  EXPECT_EQ(classifier.model()->outputs()[0]->dim(), 3U);
  EXPECT_EQ(classifier.model()->inputDims(), std::vector<uint32_t>{kInputDim});
  EXPECT_EQ(classifier.featurizer()->textDataset()->textColumn(), "text");

  // Snapshot taken before training, compared afterwards.
  auto before = pretrained->model()->getFlattenedParameters();
  MapInputBatch batch;
  // 30 rows cycling through three texts, each text always paired with the same label 0, 1 or 2.
  for (int i = 0; i < 30; i++) {
    batch.push_back({{"text", i % 3 == 0 ? "apple pie" : i % 3 == 1 ? "brake pad" : "drum"},
                     {"label", std::to_string(i % 3)}});
  }
  for (int step = 0; step < 40; step++) {
    classifier.trainBatch(batch, 0.05F);
  }
  // Training moved the shared embedding inside the base as well.
  EXPECT_NE(pretrained->model()->getFlattenedParameters(), before);
  auto predicted = classifier.predictBatch({{{"text", "APPLE pie"}}, {{"text", "brake pad"}},
                                            {{"text", "drum"}}},
                                           false, true, std::nullopt);
  EXPECT_EQ(*predicted.classes, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(PretrainedClassifierTest, HiddenLayerOptions) {
  ParameterMap options;
  // With emb_only off, the base's hidden layer stays between the embedding and the new output.
  options.set("emb_only", false);
  auto pretrained = base(/*with_hidden=*/true);
  // Taken from the base before the classifier is built, to show the classifier reuses this very
  // op.
  auto hidden = std::dynamic_pointer_cast<kesh::FullyConnected>(
      pretrained->model()->opExecutionOrder()[1]);
  QVMClassifier dense(textAndLabel(), 3, true, pretrained, ',', options);
  ASSERT_EQ(dense.model()->opExecutionOrder().size(), 3U);
  EXPECT_EQ(dense.model()->opExecutionOrder()[1], hidden);
  // Building the classifier changed the shared layer itself: ReLU and sparsity 1.0 unless hidden
  // sparsity is enabled.
  EXPECT_EQ(hidden->kernel()->activation(), kesh::ActivationFunction::ReLU);
  EXPECT_EQ(hidden->kernel()->sparsity(), 1.0F);

  options.set("disable_hidden_sparsity", false);
  // A fresh base, since the hidden layer of `pretrained` was already rewritten above.
  auto other = base(/*with_hidden=*/true);
  QVMClassifier sparse(textAndLabel(), 3, true, other, ',', options);
  auto kept = std::dynamic_pointer_cast<kesh::FullyConnected>(
      sparse.model()->opExecutionOrder()[1]);
  EXPECT_EQ(kept->kernel()->sparsity(), 0.5F);
}

TEST(PretrainedClassifierTest, Refusals) {
  auto pretrained = base(false);
  ColumnDataTypes three = textAndLabel();
  // A third column breaks the one-text-one-label rule.
  three["other"] = std::make_shared<TextDataType>();
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVMClassifier(three, 3, true, pretrained, ',', {}); },
      "Expected only a text input and categorial output to use pretrained classifier.");

  // A base whose first op is not an embedding.
  auto input = kesh::Input::make(10);
  auto output = kesh::FullyConnected::make(4, 10, 1.0F, "softmax", nullptr, true, 4, 100)
                    ->apply({input});
  auto model = kesh::Model::make(
      {input}, {output}, {kesh::CategoricalCrossEntropy::make(output, kesh::Input::make(4))});
  // The first op is fully connected, so the base is refused.
  auto no_embedding = std::make_shared<PretrainedBase>(
      "query", std::vector<kesh::ModelPtr>{model}, std::vector<dataset::mach::MachIndexPtr>{},
      dataset::NaiveSplitTokenizer::make(), true);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVMClassifier(textAndLabel(), 3, true, no_embedding, ',', {}); },
      "Invalid base pretrained model.");

  ColumnDataTypes numeric{{"text", std::make_shared<TextDataType>()},
                          {"y", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))}};
  // A numerical target is refused by the QVM entry point before any classifier is built.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVM::overPretrainedBase(numeric, "y", ',', pretrained, {}); },
      "Pretrained models are only supported for classification or NER tasks.");
}

}  // namespace
}  // namespace velmora::automl::qvm
