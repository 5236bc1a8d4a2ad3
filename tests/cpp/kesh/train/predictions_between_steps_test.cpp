// Predictions, explanations and validation passes made between training
// steps must leave training exactly as it would be without them: only a
// training step's backward pass marks the rows a sparse update touches, so
// no other pass may add rows to it (with Adam, a marked row with an earlier
// momentum moves even with a zero gradient), and only a training step's
// forward pass may store labels in a frozen neuron index (stored labels
// change the candidates of later steps).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/rca.hpp"
#include "kesh/train/trainer.hpp"
#include "module/seeding.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::labelRows;
using testing::sparseRows;

constexpr uint32_t kVocab = 300;
constexpr uint32_t kEmbeddingDim = 16;
constexpr uint32_t kClasses = 1000;
constexpr uint32_t kBatch = 16;
constexpr uint32_t kTokens = 4;
constexpr uint32_t kSteps = 8;

// How the output layer's LSH index is kept during the run.
enum class IndexUpkeep {
  Rebuilt,                // rebuilt and re-hashed on its schedule
  FrozenInsertingLabels,  // frozen; training queries store the labels missed
};

// Tokens -> embedding -> sparse softmax output over an LSH index, the same
// weights on every call.
ModelPtr makeModel(IndexUpkeep upkeep = IndexUpkeep::Rebuilt) {
  seeding::setGlobalSeed(29);
  auto input = Input::make(kVocab);
  auto embedding = Embedding::make(kEmbeddingDim, kVocab, "relu", true)->applyToInput(input);
  auto output = FullyConnected::make(kClasses, kEmbeddingDim, 0.05F, "softmax", nullptr, true,
                                     /*rebuild_hash_tables=*/3,
                                     /*reconstruct_hash_functions=*/7)
                    ->applyToInput(embedding);
  auto loss = CategoricalCrossEntropy::make(output, Input::make(kClasses));
  auto model = Model::make({input}, {output}, {loss});
  if (upkeep == IndexUpkeep::FrozenInsertingLabels) {
    model->freezeHashTables(/*insert_labels_if_not_found=*/true);
  }
  return model;
}

const hashtable::SampledHashTable& outputTable(const ModelPtr& model) {
  auto output = std::dynamic_pointer_cast<FullyConnected>(model->ops().at(1));
  return *output->getHashTable().second;
}

LabeledDataset batches(uint32_t count, uint32_t salt) {
  LabeledDataset data;
  for (uint32_t b = 0; b < count; b++) {
    data.first.push_back({sparseRows(kBatch, kVocab, kTokens, b * 11 + salt)});
    std::vector<uint32_t> labels;
    for (uint32_t r = 0; r < kBatch; r++) {
      labels.push_back((b * 131 + r * 61 + salt) % kClasses);
    }
    data.second.push_back({labelRows(labels, kClasses)});
  }
  return data;
}

// One row of tokens the training batches use too, so the rows it reaches
// carry Adam moments from earlier steps.
TensorPtr oneRow(uint32_t salt) { return sparseRows(1, kVocab, kTokens, salt); }

struct Interruption {
  const char* name;
  std::function<void(const ModelPtr&, uint32_t step)> run;
};

const std::vector<Interruption>& interruptions() {
  static const std::vector<Interruption> cases = {
      {"sparse prediction",
       [](const ModelPtr& model, uint32_t step) {
         model->forward(batches(1, step * 5 + 3).first[0], /*use_sparsity=*/true);
       }},
      {"dense prediction",
       [](const ModelPtr& model, uint32_t step) {
         model->forward(batches(1, step * 5 + 4).first[0], /*use_sparsity=*/false);
       }},
      {"explanation",
       [](const ModelPtr& model, uint32_t step) {
         RCA::explainPrediction(model, {oneRow(step * 7 + 1)});
         RCA::explainNeuron(model, {oneRow(step * 7 + 2)}, (step * 389 + 5) % kClasses);
       }},
      {"validation",
       [](const ModelPtr& model, uint32_t step) {
         Trainer trainer(model, std::nullopt, 1);
         const metrics::MetricMap metrics = {
             {"acc", std::make_shared<metrics::CategoricalAccuracy>(model->outputs()[0],
                                                                    model->labels()[0])}};
         trainer.validate(batches(2, step * 5 + 2), metrics, /*use_sparsity=*/true,
                          /*verbose=*/false);
         trainer.validate(batches(1, step * 5 + 6), metrics, /*use_sparsity=*/false,
                          /*verbose=*/false);
       }},
  };
  return cases;
}

// Where in a step the interruption comes: after the update (between two
// steps) or between a batch's backward pass and its update.
enum class Placement { BetweenSteps, BeforeUpdate };

// What a run leaves: the parameters and the output index's buckets.
struct Trained {
  std::vector<float> parameters;
  std::vector<uint32_t> bucketLabels;
  std::vector<uint32_t> bucketCounters;
};

Trained train(IndexUpkeep upkeep, const Interruption* interruption, Placement placement) {
  auto model = makeModel(upkeep);
  const LabeledDataset data = batches(kSteps, 0);
  for (uint32_t step = 0; step < kSteps; step++) {
    model->trainOnBatch(data.first[step], data.second[step]);
    if (interruption != nullptr && placement == Placement::BeforeUpdate) {
      interruption->run(model, step);
    }
    model->updateParameters(0.01F);
    if (interruption != nullptr && placement == Placement::BetweenSteps) {
      interruption->run(model, step);
    }
  }
  const hashtable::SampledHashTable& table = outputTable(model);
  return {model->getFlattenedParameters(), table.data(), table.counters()};
}

TEST(PredictionsBetweenStepsTest, TrainingDoesNotDependOnOtherPasses) {
  testing::SingleThread deterministicSums;
  for (const IndexUpkeep upkeep : {IndexUpkeep::Rebuilt, IndexUpkeep::FrozenInsertingLabels}) {
    const char* upkeepName = upkeep == IndexUpkeep::Rebuilt ? "rebuilt index, "
                                                            : "frozen index inserting labels, ";
    const std::vector<float> initial = makeModel(upkeep)->getFlattenedParameters();
    const Trained plain = train(upkeep, nullptr, Placement::BetweenSteps);
    ASSERT_NE(plain.parameters, initial);
    for (const Interruption& interruption : interruptions()) {
      for (const Placement placement : {Placement::BetweenSteps, Placement::BeforeUpdate}) {
        const Trained interrupted = train(upkeep, &interruption, placement);
        const std::string where = upkeepName + std::string(interruption.name) +
                                  (placement == Placement::BetweenSteps ? ", between steps"
                                                                        : ", before the update");
        ASSERT_EQ(interrupted.parameters.size(), plain.parameters.size());
        uint64_t differing = 0;
        for (size_t i = 0; i < plain.parameters.size(); i++) {
          // Bitwise: not one parameter may move differently.
          differing += interrupted.parameters[i] != plain.parameters[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0U) << where;
        EXPECT_EQ(interrupted.bucketCounters, plain.bucketCounters) << where;
        EXPECT_EQ(interrupted.bucketLabels, plain.bucketLabels) << where;
      }
    }
  }
}

// The explained neuron of a frozen index set to insert missing labels is
// still computed (first among the active neurons), but it is not stored in
// the sample's buckets: the next step finds the candidates it would have
// found without the explanation.
TEST(PredictionsBetweenStepsTest, ExplainingOnAFrozenIndexStoresNoLabel) {
  testing::SingleThread deterministicSums;
  const LabeledDataset data = batches(2, 0);
  auto runTwoSteps = [&](bool explain) {
    auto model = makeModel(IndexUpkeep::FrozenInsertingLabels);
    model->trainOnBatch(data.first[0], data.second[0]);
    model->updateParameters(0.01F);
    const TensorPtr row = oneRow(3);
    if (explain) {
      // A neuron the row's buckets do not offer: it is not among the active
      // neurons of a sparse prediction, which reads the buckets first.
      const KeshVector& predicted = model->forward({row}, /*use_sparsity=*/true)[0]->getVector(0);
      const std::unordered_set<uint32_t> offered(predicted.active_neurons,
                                                 predicted.active_neurons + predicted.len);
      uint32_t neuron = kClasses - 1;
      while (offered.count(neuron) != 0) {
        neuron--;
      }
      const std::vector<uint32_t> counters = outputTable(model).counters();
      const std::vector<uint32_t> labels = outputTable(model).data();
      const RCA::InputGradients gradients = RCA::explainNeuron(model, {row}, neuron);
      EXPECT_TRUE(std::any_of(gradients.gradients.begin(), gradients.gradients.end(),
                              [](float g) { return g != 0; }));
      EXPECT_EQ(outputTable(model).counters(), counters);
      EXPECT_EQ(outputTable(model).data(), labels);
    }
    model->trainOnBatch(data.first[1], data.second[1]);
    model->updateParameters(0.01F);
    return model->getFlattenedParameters();
  };
  const std::vector<float> plain = runTwoSteps(false);
  const std::vector<float> explained = runTwoSteps(true);
  ASSERT_EQ(explained.size(), plain.size());
  uint64_t differing = 0;
  for (size_t i = 0; i < plain.size(); i++) {
    differing += explained[i] != plain[i] ? 1 : 0;  // bitwise
  }
  EXPECT_EQ(differing, 0U);
}

// The marks themselves: a forward pass sets none, a training step's
// backward pass sets them, an explanation's sets none (and leaves those
// of a pending step as they were).
TEST(PredictionsBetweenStepsTest, OnlyTrainingBackwardPassesMark) {
  testing::SingleThread deterministicSums;
  auto model = makeModel();
  auto embedding = std::dynamic_pointer_cast<Embedding>(model->ops()[0]);
  auto output = std::dynamic_pointer_cast<FullyConnected>(model->ops()[1]);
  ASSERT_TRUE(embedding && output);
  const auto& layer = *output->kernel();
  const LabeledDataset data = batches(1, 0);

  model->forward(data.first[0], /*use_sparsity=*/true);
  model->forward(data.first[0], /*use_sparsity=*/false);
  RCA::explainPrediction(model, {oneRow(3)});
  EXPECT_FALSE(layer.isActive().any());
  EXPECT_FALSE(embedding->rowsUsed().any());

  model->trainOnBatch(data.first[0], data.second[0]);
  const std::vector<uint32_t> rows = layer.isActive().words();
  const std::vector<uint32_t> tokens = embedding->rowsUsed().words();
  ASSERT_TRUE(layer.isActive().any());
  ASSERT_TRUE(embedding->rowsUsed().any());
  RCA::explainNeuron(model, {oneRow(5)}, kClasses - 1);
  model->forward(batches(1, 9).first[0], /*use_sparsity=*/true);
  EXPECT_EQ(layer.isActive().words(), rows);
  EXPECT_EQ(embedding->rowsUsed().words(), tokens);

  // The two-call training road (forward, then backpropagate) still marks.
  model->updateParameters(0.01F);
  EXPECT_FALSE(layer.isActive().any());
  model->forward(data.first[0], /*use_sparsity=*/true);
  model->backpropagate(data.second[0]);
  EXPECT_TRUE(layer.isActive().any());
  EXPECT_TRUE(embedding->rowsUsed().any());
}

}  // namespace
}  // namespace velmora::kesh
