/*
 * Tests SeismicClassifier, which builds a classification head on top of the patch ops of an
 * existing seismic model. The helpers name the three shared patch ops, make cyclic labels, and
 * snapshot the parameters of those ops. With them the tests check that the classifier reuses the
 * source's op objects, and that training moves or keeps their weights depending on freezing. They
 * also check label batches and head sparsity, and that a failed construction leaves the source's
 * ops trainable.
 */
#include "kesh/seismic/seismic_classifier.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/train/computation.hpp"
#include "seismic_test_support.hpp"

namespace velmora::kesh::seismic {
namespace {

using testing::denseValues;
using testing::messageOf;
using testing::metadataFor;
using testing::narrowEmbedding;
using testing::narrowPatchNetwork;
using testing::parametersOf;
using testing::subcubes;

const std::vector<std::string> kPatchOps = {"patch_emb", "patch_sum", "emb"};

// Subcube i gets the single class i % classes, so 8 subcubes over 4 classes cycle 0, 1, 2, 3, 0,
// 1, 2, 3.
std::vector<std::vector<uint32_t>> labelsFor(size_t n, uint32_t classes) {
  std::vector<std::vector<uint32_t>> labels;
  for (size_t i = 0; i < n; i++) {
    labels.push_back({static_cast<uint32_t>(i % classes)});
  }
  return labels;
}

// Returns the parameters of each patch op in kPatchOps order, so index 0 is patch_emb.
std::vector<std::vector<std::vector<float>>> patchParameters(const ModelPtr& model) {
  std::vector<std::vector<std::vector<float>>> all;
  for (const auto& name : kPatchOps) {
    all.push_back(parametersOf(model->getOp(name)));
  }
  return all;
}

bool anyPatchOpTrainable(const ModelPtr& model) {
  for (const auto& name : kPatchOps) {
    if (model->getOp(name)->isTrainable()) {
      return true;
    }
  }
  return false;
}

TEST(SeismicClassifierTest, HeadSparsityFollowsTheClassCount) {
  // Sparsity is 1 below 500 classes, 0.2 from 500 through at least 10000, and 0.05 by 40000.
  const std::vector<std::pair<uint64_t, float>> cases = {
      {1, 1.0F}, {499, 1.0F}, {500, 0.2F}, {9999, 0.2F}, {10000, 0.2F}, {40000, 0.05F}};
  for (const auto& [classes, sparsity] : cases) {
    EXPECT_FLOAT_EQ(SeismicClassifier::headSparsity(classes), sparsity) << classes;
  }
}

TEST(SeismicClassifierTest, ClassifierSharesTheSourceOpsAndGeometry) {
  auto source = narrowEmbedding(6);
  // The classifier builds a new model over the same op objects, so anything it trains also changes
  // the source's weights.
  auto classifier = std::make_shared<SeismicClassifier>(source, 7, false);
  EXPECT_EQ(classifier->geometry().subcubeShape(), source->subcubeShape());
  EXPECT_EQ(classifier->patchShape(), source->patchShape());
  EXPECT_EQ(classifier->maxPool(), source->maxPool());
  EXPECT_NE(classifier->model(), source->model());
  for (const auto& name : kPatchOps) {
    EXPECT_EQ(classifier->model()->getOp(name), source->model()->getOp(name));
  }
  EXPECT_EQ(classifier->embeddingComputation()->op()->name(), "emb");
  EXPECT_EQ(classifier->outputDim(), 7U);

  auto array = subcubes(source->geometry(), 3);
  TensorPtr scores = classifier->predictionsForPatches(array.view(), false);
  EXPECT_EQ(scores->batchSize(), 3U);
  EXPECT_EQ(scores->dim(), 7U);
  // The first row's seven scores must sum to 1 within 1e-5.
  std::vector<float> values = denseValues(scores);
  float rowSum = 0;
  for (size_t i = 0; i < 7; i++) {
    rowSum += values[i];
  }
  EXPECT_NEAR(rowSum, 1.0F, 1e-5);
  // Both see the same embeddings through the shared ops.
  EXPECT_EQ(denseValues(classifier->embeddingsForPatches(array.view(), false)),
            denseValues(source->embeddingsForPatches(array.view(), false)));

  // A classifier of a classifier finds the ops by the same names.
  SeismicClassifier second(classifier, 3, false);
  // The second classifier reaches the source's own emb op, so the ops are shared through every
  // level.
  EXPECT_EQ(second.model()->getOp("emb"), source->model()->getOp("emb"));
}

TEST(SeismicClassifierTest, LabelBatchesSplitEachRowEvenlyAndCheckIds) {
  SeismicClassifier classifier(narrowEmbedding(), 5, false);
  // Rows {1,3}, {2} and {4} in batches of two give two batches. Each row's ids share a weight of 1
  // evenly: 0.5 each for two ids, 1.0 for one.
  BatchList batches = classifier.labelBatches({{1, 3}, {2}, {4}}, 2);
  ASSERT_EQ(batches.size(), 2U);
  const TensorPtr& first = batches[0].at(0);
  EXPECT_EQ(first->dim(), 5U);
  const KeshVector& row0 = first->getVector(0);
  ASSERT_EQ(row0.len, 2U);
  EXPECT_EQ(row0.active_neurons[0], 1U);
  EXPECT_EQ(row0.active_neurons[1], 3U);
  EXPECT_FLOAT_EQ(row0.activations[0], 0.5F);
  EXPECT_FLOAT_EQ(row0.activations[1], 0.5F);
  const KeshVector& row1 = first->getVector(1);
  ASSERT_EQ(row1.len, 1U);
  EXPECT_EQ(row1.active_neurons[0], 2U);
  EXPECT_FLOAT_EQ(row1.activations[0], 1.0F);
  EXPECT_EQ(batches[1].at(0)->batchSize(), 1U);

  // Ids must be below the class count, so with 5 classes id 5 is refused.
  EXPECT_EQ(messageOf([&] { classifier.labelBatches({{1}, {5}}, 2); }),
            "Invalid index 5 for TokenArrayColumn with dimension 5.");
  EXPECT_THROW(classifier.labelBatches({{1}}, 0), std::invalid_argument);

  auto array = subcubes(classifier.geometry(), 10);
  EXPECT_EQ(messageOf([&] {
              // Nine label lists for ten subcubes are refused, and no training step happens.
              classifier.trainOnPatches(array.view(), labelsFor(9, 5), 0.01F, 4, {},
                                        std::nullopt, nullptr);
            }),
            "Expected one list of labels per subcube, but got 9 lists for 10 subcubes.");
  EXPECT_EQ(classifier.model()->trainSteps(), 0U);
}

TEST(SeismicClassifierTest, FrozenPatchNetworkLeavesOnlyTheHeadLearning) {
  auto source = narrowEmbedding(6);
  // Passing true freezes the source's patch ops during construction, before any training.
  auto classifier = std::make_shared<SeismicClassifier>(source, 4, true);
  EXPECT_FALSE(anyPatchOpTrainable(source->model()));
  auto patchBefore = patchParameters(source->model());
  // The head is the op of the last non-input computation.
  OpPtr head = classifier->model()->computationOrderWithoutInputs().back()->op();
  auto headBefore = parametersOf(head);

  auto array = subcubes(source->geometry(), 8);
  classifier->trainOnPatches(array.view(), labelsFor(8, 4), 0.05F, 4, {}, std::nullopt, nullptr);
  // Only the head learns: the frozen patch parameters stay equal while the head's parameters
  // change.
  EXPECT_EQ(patchParameters(source->model()), patchBefore);
  EXPECT_NE(parametersOf(head), headBefore);

  // The source's own pretraining no longer moves them either.
  source->trainOnPatches(array.view(), metadataFor(8), 0.05F, 4, {}, std::nullopt, nullptr);
  EXPECT_EQ(patchParameters(source->model()), patchBefore);

  // Freezing is never undone by a later classifier.
  SeismicClassifier unfrozen(source, 4, false);
  EXPECT_FALSE(anyPatchOpTrainable(unfrozen.model()));
}

TEST(SeismicClassifierTest, UnfrozenTrainingChangesTheSourceEmbeddings) {
  auto source = narrowEmbedding(6);
  SeismicClassifier classifier(source, 4, false);
  auto array = subcubes(source->geometry(), 8);
  const auto before = denseValues(source->embeddingsForPatches(array.view(), false));
  auto patchBefore = patchParameters(source->model());
  classifier.trainOnPatches(array.view(), labelsFor(8, 4), 0.05F, 4, {}, std::nullopt, nullptr);
  // Without freezing, the classifier's update writes into the shared patch_emb, so the source's
  // own embeddings move.
  EXPECT_NE(patchParameters(source->model())[0], patchBefore[0]);
  EXPECT_NE(denseValues(source->embeddingsForPatches(array.view(), false)), before);
}

TEST(SeismicClassifierTest, FailedConstructionLeavesTheSourceOpsAsTheyWere) {
  auto source = narrowEmbedding(6);
  // The head cannot be built: nothing is frozen.
  EXPECT_EQ(messageOf([&] { SeismicClassifier(source, 0, true); }),
            "Expected n_classes to be between 1 and 4294967295, but it is 0.");
  // The bad class count fails before anything is frozen, so both ops stay trainable.
  EXPECT_TRUE(source->model()->getOp("patch_emb")->isTrainable());
  EXPECT_TRUE(source->model()->getOp("emb")->isTrainable());

  // A missing or mistyped op is found before anything changes.
  ModelPtr missing = narrowPatchNetwork(source->geometry(), 6);
  // Renaming emb makes the lookup fail. patch_emb staying trainable shows that the lookups run
  // before freezing.
  missing->getOp("emb")->setName("embedding");
  source->setModel(missing);
  EXPECT_EQ(messageOf([&] { SeismicClassifier(source, 3, true); }),
            "Could not find op with name 'emb'.");
  EXPECT_TRUE(missing->getOp("patch_emb")->isTrainable());

  ModelPtr swapped = narrowPatchNetwork(source->geometry(), 6);
  OpPtr patchSum = swapped->getOp("patch_sum");
  // The names of patch_sum and emb are exchanged, so the op found under patch_sum has the wrong
  // type and is refused.
  swapped->getOp("emb")->setName("patch_sum");
  patchSum->setName("emb");
  source->setModel(swapped);
  EXPECT_EQ(messageOf([&] { SeismicClassifier(source, 3, true); }),
            "Expected the op named 'patch_sum' to be a PatchSum.");
  EXPECT_TRUE(swapped->getOp("patch_emb")->isTrainable());

  EXPECT_THROW(SeismicClassifier(nullptr, 3, false), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::kesh::seismic
