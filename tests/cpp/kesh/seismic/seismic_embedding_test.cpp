/*
 * Tests how SeismicEmbedding labels subcubes for pretraining and how it switches to finetuning.
 * subcubePatchHashes turns a subcube's volume name and origin into ids of the fixed-size cells it
 * covers, and pretrainingLabels spreads each subcube's ids over one label row. make builds a named
 * network from sizes, and trainOnPatches pretrains it with those labels. forwardFinetuning builds
 * a model without the decoder over the same ops, then backpropagateFinetuning and updateParameters
 * train it from gradients the caller supplies, after which pretraining is refused. Each failing
 * call is expected to leave the mode and the model as they were.
 */
#include "kesh/seismic/seismic_embedding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/murmur_hash.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/train/computation.hpp"
#include "seismic_test_support.hpp"
#include "support/bytes.hpp"

namespace velmora::kesh::seismic {
namespace {

using testing::denseValues;
using testing::Floats;
using testing::messageOf;
using testing::metadataFor;
using testing::narrowEmbedding;
using testing::narrowPatchNetwork;
using testing::subcubes;

// With 2^31 ids, the modulo is unlikely to merge the few cell hashes these checks compare.
constexpr uint32_t kWideLabels = 1U << 31;

std::set<uint32_t> idSet(const std::vector<uint32_t>& ids) { return {ids.begin(), ids.end()}; }

TEST(SubcubePatchHashesTest, HashesTheCellsTheSubcubeCoversInLoopOrder) {
  // With cells of 32, origin (70, 0, 33) starts in cell (2, 0, 1), and a side of 64 spans two
  // cells per axis. That covers cells 2..3, 0..1 and 1..2, so 8 ids.
  const SubcubeMetadata metadata{"volume_a", 70, 0, 33};
  std::vector<uint32_t> ids = subcubePatchHashes(metadata, {64, 64, 64}, 32, 1000);
  ASSERT_EQ(ids.size(), 8U);

  const std::string name = "volume_a";
  // Each cell is hashed as its three indices in 24 bytes, seeded by a hash of the volume name,
  // then reduced modulo the label count 1000. The index k varies fastest.
  const uint32_t seed = hashing::murmurHash3(name.data(), name.size(), 32);
  size_t position = 0;
  for (uint64_t i = 0; i < 2; i++) {
    for (uint64_t j = 0; j < 2; j++) {
      for (uint64_t k = 0; k < 2; k++) {
        velmora::testing::Bytes key;
        key.u64(2 + i).u64(0 + j).u64(1 + k);
        const std::string& bytes = key.bytes();
        EXPECT_EQ(ids[position++], hashing::murmurHash3(bytes.data(), 24, seed) % 1000);
      }
    }
  }
  // A side below the cell size still covers one cell.
  EXPECT_EQ(subcubePatchHashes(metadata, {16, 16, 16}, 32, 1000).size(), 1U);
  // A side of 64 counts two cells and a side below 32 counts one, so (16, 64, 16) gives 1*2*2/2 =
  // 2 ids.
  EXPECT_EQ(subcubePatchHashes(metadata, {16, 64, 16}, 32, 1000).size(), 2U);
}

TEST(SubcubePatchHashesTest, OverlapAndVolumesDecideSharedIds) {
  const Shape3D shape{64, 64, 64};
  auto a0 = subcubePatchHashes({"a", 0, 0, 0}, shape, 32, kWideLabels);
  auto a32 = subcubePatchHashes({"a", 32, 0, 0}, shape, 32, kWideLabels);
  auto a31 = subcubePatchHashes({"a", 31, 31, 31}, shape, 32, kWideLabels);
  auto b0 = subcubePatchHashes({"b", 0, 0, 0}, shape, 32, kWideLabels);

  std::vector<uint32_t> shared;
  auto s0 = idSet(a0);
  auto s32 = idSet(a32);
  std::set_intersection(s0.begin(), s0.end(), s32.begin(), s32.end(), std::back_inserter(shared));
  // An x origin of 32 covers x cells 1..2, against 0..1 for origin 0, so the two share the cells
  // at x 1: 1*2*2 = 4 ids.
  EXPECT_EQ(shared.size(), 4U);
  EXPECT_EQ(a31, a0);  // same origin cell
  // A different volume name changes the seed, so volume b shares no id with volume a here.
  EXPECT_TRUE(std::none_of(b0.begin(), b0.end(), [&](uint32_t id) { return s0.count(id) > 0; }));
}

TEST(SeismicEmbeddingTest, PretrainingLabelsSplitEachRowEvenly) {
  // (64, 64, 64) subcubes cover 8 cells of 32; pooled patches keep the
  // network small.
  SubcubeGeometry geometry({64, 64, 64}, {32, 32, 32}, Shape3D{8, 8, 8});
  // Patches of 32 pooled by 8 give 8 patches of 64 values each, and the tensor checks below show
  // the labels are 50 wide.
  SeismicEmbedding model(geometry, narrowPatchNetwork(geometry, 4, 50));
  EXPECT_EQ(model.labelCubeSize(), 32U);
  EXPECT_EQ(model.mode(), SeismicEmbedding::Mode::Pretraining);

  auto metadata = metadataFor(10);
  BatchList labels = model.pretrainingLabels(metadata, 4);
  ASSERT_EQ(labels.size(), 3U);
  const std::vector<size_t> rows = {4, 4, 2};
  for (size_t b = 0; b < 3; b++) {
    const TensorPtr& tensor = labels[b].at(0);
    EXPECT_EQ(tensor->dim(), 50U);
    ASSERT_EQ(tensor->batchSize(), rows[b]);
    for (size_t r = 0; r < rows[b]; r++) {
      const KeshVector& row = tensor->getVector(r);
      ASSERT_EQ(row.len, 8U);
      // Row r of batch b is subcube 4b + r. Its 8 cell ids appear in hash order, each weighted 1/8
      // = 0.125.
      auto expected = subcubePatchHashes(metadata[4 * b + r], geometry.subcubeShape(), 32, 50);
      EXPECT_EQ(std::vector<uint32_t>(row.active_neurons, row.active_neurons + 8), expected);
      for (uint32_t i = 0; i < row.len; i++) {
        EXPECT_FLOAT_EQ(row.activations[i], 0.125F);
      }
    }
  }
  // A zero batch size is refused.
  EXPECT_THROW(model.pretrainingLabels(metadata, 0), std::invalid_argument);

  // (4, 4, 4) subcubes lie in one cell.
  BatchList single = narrowEmbedding()->pretrainingLabels(metadataFor(1), 4);
  ASSERT_EQ(single.at(0).at(0)->getVector(0).len, 1U);
  EXPECT_FLOAT_EQ(single[0][0]->getVector(0).activations[0], 1.0F);
}

TEST(SeismicEmbeddingTest, MakeRefusesBadArgumentsBeforeBuildingAnything) {
  const std::string size = "Invalid model size. Please use 'small', 'medium', or 'large.";
  // Sizes must match exactly, so 'Large' and the empty string are both refused.
  EXPECT_EQ(messageOf([] { SeismicEmbedding::make(64, 16, 256, "Large", std::nullopt); }), size);
  EXPECT_EQ(messageOf([] { SeismicEmbedding::make(64, 16, 256, "", std::nullopt); }), size);
  // The geometry is checked before the size.
  EXPECT_EQ(messageOf([] { SeismicEmbedding::make(64, 48, 256, "Large", std::nullopt); }),
            "Subcube shape must be a multiple of the patch shape.");
  // A pool side of 0 fails the geometry's zero check.
  EXPECT_EQ(messageOf([] { SeismicEmbedding::make(64, 16, 256, "small", 0); }),
            "Expected all dimensions of shape to be nonzero.");
  EXPECT_EQ(messageOf([] { SeismicEmbedding::make(8, 4, 0, "small", std::nullopt); }),
            "Expected embedding_dim to be between 1 and 4294967295, but it is 0.");
  // Embedding widths outside 1..2^32-1 are refused, so 0 and 2^32 both fail.
  EXPECT_THROW(SeismicEmbedding::make(8, 4, 1ULL << 32, "small", std::nullopt),
               std::invalid_argument);
}

TEST(SeismicEmbeddingTest, MadeModelHasTheNamedNetworkAndPretrains) {
  // Subcube 8, patch 4 and pool 2 give 8 patches of (4/2)^3 = 8 values, so 64 inputs.
  auto model = SeismicEmbedding::make(8, 4, 12, "small", 2);
  EXPECT_EQ(model->maxPool(), (Shape3D{2, 2, 2}));
  EXPECT_EQ(model->geometry().inputDim(), 64U);

  ComputationList order = model->model()->computationOrderWithoutInputs();
  ASSERT_EQ(order.size(), 4U);
  auto patchEmbedding = std::dynamic_pointer_cast<PatchEmbedding>(order[0]->op());
  ASSERT_NE(patchEmbedding, nullptr);
  EXPECT_EQ(patchEmbedding->name(), "patch_emb");
  EXPECT_EQ(patchEmbedding->nPatches(), 8U);
  EXPECT_EQ(patchEmbedding->patchDim(), 8U);
  // For 'small' the patch embedding is 100000 wide and the output 20000. The third computation,
  // emb, is the one embeddings are read from.
  EXPECT_EQ(patchEmbedding->kernel()->dim(), 100000U);
  EXPECT_EQ(order[1]->op()->name(), "patch_sum");
  EXPECT_EQ(order[1]->dim(), 100000U);
  EXPECT_EQ(order[2]->op()->name(), "emb");
  EXPECT_EQ(order[2], model->embeddingComputation());
  EXPECT_EQ(order[3]->dim(), 20000U);
  EXPECT_EQ(model->outputDim(), 20000U);

  auto array = subcubes(model->geometry(), 6);
  const std::vector<float> before = denseValues(model->embeddingsForPatches(array.view(), false));
  EXPECT_EQ(before.size(), 6U * 12U);
  // Six subcubes in batches of three make two updates, and this call records one train_loss entry.
  History history = model->trainOnPatches(array.view(), metadataFor(6), 0.01F, 3, {},
                                          std::nullopt, nullptr);
  EXPECT_EQ(history.at("train_loss").size(), 1U);
  EXPECT_EQ(model->model()->trainSteps(), 2U);
  EXPECT_NE(denseValues(model->embeddingsForPatches(array.view(), false)), before);
}

TEST(SeismicEmbeddingTest, TrainingChecksMetadataAndBatchSizeFirst) {
  auto model = narrowEmbedding();
  auto array = subcubes(model->geometry(), 9);
  EXPECT_EQ(messageOf([&] {
              // Ten metadata entries for nine subcubes are refused, and so is a zero batch size
              // after that. Neither call takes a training step.
              model->trainOnPatches(array.view(), metadataFor(10), 0.01F, 4, {}, std::nullopt,
                                    nullptr);
            }),
            "Expected number of subcubes to match the number of subcube metadatas.");
  EXPECT_EQ(messageOf([&] {
              model->trainOnPatches(array.view(), metadataFor(9), 0.01F, 0, {}, std::nullopt,
                                    nullptr);
            }),
            "Expected batch_size to be at least 1, but it is 0.");
  EXPECT_EQ(model->model()->trainSteps(), 0U);
}

TEST(SeismicEmbeddingTest, FinetuningDropsTheDecoderAndLearnsFromOutsideGradients) {
  auto model = narrowEmbedding(6);
  auto array = subcubes(model->geometry(), 5);
  const std::vector<float> before = denseValues(model->embeddingsForPatches(array.view(), false));
  ModelPtr pretraining = model->model();

  // The first call switches to finetuning. It builds a model of the three patch computations,
  // ending at the embedding, over the same op objects.
  TensorPtr embeddings = model->forwardFinetuning(array.view());
  EXPECT_EQ(model->mode(), SeismicEmbedding::Mode::Finetuning);
  EXPECT_EQ(embeddings->batchSize(), 5U);
  EXPECT_EQ(embeddings->dim(), 6U);
  ModelPtr finetuning = model->model();
  EXPECT_NE(finetuning, pretraining);
  EXPECT_EQ(finetuning->computationOrderWithoutInputs().size(), 3U);
  EXPECT_EQ(model->embeddingComputation(), finetuning->outputs().at(0));
  // The ops are the pretraining model's own.
  EXPECT_EQ(finetuning->getOp("emb"), pretraining->getOp("emb"));

  // A second forward pass reuses the finetuning model instead of building a new one.
  model->forwardFinetuning(array.view());
  EXPECT_EQ(model->model(), finetuning);

  // The gradients have one row per subcube and one column per embedding value, matching the 5 rows
  // of the last forward pass.
  Floats gradients({5, 6}, 3);
  model->backpropagateFinetuning(gradients.view());
  // One update from outside gradients counts as one step of the finetuning model, and it changes
  // the embeddings.
  model->updateParameters(0.05F);
  EXPECT_EQ(finetuning->trainSteps(), 1U);
  const std::vector<float> after = denseValues(model->embeddingsForPatches(array.view(), false));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);

  // Once finetuning has replaced the model, pretraining is refused.
  EXPECT_EQ(messageOf([&] {
              model->trainOnPatches(array.view(), metadataFor(5), 0.01F, 2, {}, std::nullopt,
                                    nullptr);
            }),
            "Can not use unsupervised pretraining on a model after using finetuning since the "
            "decoder has been invalidated.");

  Floats flat({30});
  Floats cube({5, 6, 1});
  // Gradients must be 2D, so both the 1D and the 3D arrays are refused.
  EXPECT_EQ(messageOf([&] { model->backpropagateFinetuning(flat.view()); }),
            "Expected values to be 2D.");
  EXPECT_EQ(messageOf([&] { model->backpropagateFinetuning(cube.view()); }),
            "Expected values to be 2D.");
  model->forwardFinetuning(array.view());
  Floats fewerRows({4, 6});
  // Four gradient rows against a forward pass of five rows are refused.
  EXPECT_ANY_THROW(model->backpropagateFinetuning(fewerRows.view()));
}

TEST(SeismicEmbeddingTest, AFailedFirstFinetuningCallKeepsThePretrainingModel) {
  auto model = narrowEmbedding(6);
  ModelPtr pretraining = model->model();
  ComputationPtr embedding = model->embeddingComputation();
  Floats flat({30});
  Floats wrongShape({2, 7, 64});
  Floats gradients({2, 6});

  EXPECT_EQ(messageOf([&] { model->backpropagateFinetuning(flat.view()); }),
            "Expected values to be 2D.");
  EXPECT_EQ(messageOf([&] { model->forwardFinetuning(wrongShape.view()); }),
            "Expected 3D numpy array of shape (n_subcubes, n_patches, patch_size).");
  // No forward pass of the fine-tuning model came before.
  EXPECT_ANY_THROW(model->backpropagateFinetuning(gradients.view()));

  // None of the three failures switched the mode or replaced the model. Pretraining therefore
  // still trains the original model: 4 subcubes in batches of 2 give 2 steps.
  EXPECT_EQ(model->mode(), SeismicEmbedding::Mode::Pretraining);
  EXPECT_EQ(model->model(), pretraining);
  EXPECT_EQ(model->embeddingComputation(), embedding);
  auto array = subcubes(model->geometry(), 4);
  model->trainOnPatches(array.view(), metadataFor(4), 0.01F, 2, {}, std::nullopt, nullptr);
  EXPECT_EQ(pretraining->trainSteps(), 2U);
}

TEST(SeismicEmbeddingTest, FinetuningRefusesOpsOfOtherTypesBeforeChangingAnything) {
  auto model = narrowEmbedding(6);
  // "patch_emb" and "patch_sum" swapped: both present, neither of its type.
  ModelPtr swapped = narrowPatchNetwork(model->geometry(), 6);
  OpPtr patchEmbedding = swapped->getOp("patch_emb");
  OpPtr patchSum = swapped->getOp("patch_sum");
  patchEmbedding->setName("patch_sum");
  patchSum->setName("patch_emb");
  model->setModel(swapped);

  auto array = subcubes(model->geometry(), 2);
  // The type check runs before the mode or the model changes.
  EXPECT_EQ(messageOf([&] { model->forwardFinetuning(array.view()); }),
            "Expected the op named 'patch_emb' to be a PatchEmbedding.");
  EXPECT_EQ(model->mode(), SeismicEmbedding::Mode::Pretraining);
  EXPECT_EQ(model->model(), swapped);

  ModelPtr missing = narrowPatchNetwork(model->geometry(), 6);
  missing->getOp("emb")->setName("embedding");
  model->setModel(missing);
  // prepareFinetuning fails the same way on the missing emb and also keeps pretraining mode.
  EXPECT_EQ(messageOf([&] { model->prepareFinetuning(); }),
            "Could not find op with name 'emb'.");
  EXPECT_EQ(model->mode(), SeismicEmbedding::Mode::Pretraining);
}

}  // namespace
}  // namespace velmora::kesh::seismic
