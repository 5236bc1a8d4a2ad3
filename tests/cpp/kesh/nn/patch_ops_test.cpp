/*
 * Tests PatchSum and PatchEmbedding. PatchSum adds the equal-length patches of one input row
 * position by position. PatchEmbedding sends each patch through one shared kernel and lays the
 * results side by side. Each op is applied to hand-made rows and run for one row. Its output is
 * compared with hand-worked sums or with the kernel's own output for each patch, and then checked
 * against finite differences. CountingIndex is set as the kernel's neuron index so that parameter
 * updates can be counted as rebuilds and reconstructions. Archive round trips, refused inputs and
 * summary text are also checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// --- PatchSum ------------------------------------------------------------------------------

TEST(PatchSumTest, AddsThePatches) {
  // 3 patches of 4 over a row of 12: (1+5+9, 2+6+10, 3+7+11, 4+8+12) = (15,18,21,24).
  auto op = PatchSum::make(3, 4);
  auto out = op->applyToInput(denseInput({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(op->dim(), 4U);
  forwardRow(out);
  EXPECT_EQ(activations(out), (std::vector<float>{15, 18, 21, 24}));
  checkGradients(out);

  // A sparse row (kernel ids of several patches) adds equal ids together.
  auto sparse = op->applyToInput(sparseInput({2, 2}, {1, 5}, 12));
  forwardRow(sparse);
  EXPECT_EQ(activations(sparse), (std::vector<float>{0, 0, 6, 0}));
  checkGradients(sparse);

  // Id 4 is within the input dim 12 but not below patch_dim 4, and it is refused when the row is
  // run, not when the op is applied.
  auto beyond = op->applyToInput(sparseInput({4}, {1}, 12));
  EXPECT_EQ(messageOf([&] { forwardRow(beyond); }),
            "Cannot sum sparse index 4 in PatchSum for patch_dim=4.");
  EXPECT_EQ(messageOf([&] { op->applyToInput(Input::make(10)); }),
            "Cannot apply PatchSum expecting 3 patches of dim 4 to input with dim 10.");
  EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected PatchSum op to have one input.");
}

TEST(PatchSumTest, ArchiveAndSummary) {
  auto op = PatchSum::make(3, 4);
  auto loaded = PatchSum::fromArchive(*roundTrip(op->toArchive(false)));
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->nPatches(), 3U);
  EXPECT_EQ(loaded->patchDim(), 4U);

  // Built by hand because make does not produce a zero patch_dim, and fromArchive must check it
  // itself.
  auto zero = ar::Map::make();
  zero->set("name", ar::Value<std::string>::make("p"));
  zero->set("type", ar::Value<std::string>::make("patch_sum"));
  zero->set("n_patches", ar::Value<uint64_t>::make(3));
  zero->set("patch_dim", ar::Value<uint64_t>::make(0));
  EXPECT_EQ(messageOf([&] { PatchSum::fromArchive(*zero); }),
            "Saved PatchSum has patch_dim 0; it must be at least 1.");

  auto input = Input::make(12);
  input->setName("patches");
  auto out = op->applyToInput(input);
  out->setName("sum");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "PatchSum(" + op->name() + "): patches -> sum[n_patches=3, patch_dim=4]");
}

// --- PatchEmbedding ---------------------------------------------------------------------------

// Counts the rebuilds the op asks of its kernel's index.
class CountingIndex final : public NeuronIndex {
 public:
  // Queries go to a RandomSampler of the same dim, so the op still gets neuron ids. Only
  // buildIndex is instrumented.
  explicit CountingIndex(uint32_t dim) : _sampler(dim) {}
  void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) final {
    _sampler.query(input, output, labels);
  }
  // Each call is tallied by kind: 'R' and reconstructs when new hash functions are forced, 'b' and
  // rebuilds otherwise. The weights are ignored.
  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool force_new_hash_functions) final {
    (force_new_hash_functions ? reconstructs : rebuilds)++;
    history.push_back(force_new_hash_functions ? 'R' : 'b');
  }
  // The remaining hooks do nothing, so they cannot affect the counts.
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void setInsertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final { summary << "counting"; }
  ar::ArchivePtr toArchive() const final { return _sampler.toArchive(); }

  int rebuilds = 0;
  int reconstructs = 0;
  std::string history;

 private:
  RandomSampler _sampler;
};

TEST(PatchEmbeddingTest, EachPatchThroughTheSameKernel) {
  // Kernel of 3 neurons over patches of 2, 4 patches, so an 8-wide input gives 3*4=12 outputs.
  // Rebuild every 4 updates and reconstruct every 100.
  auto op = PatchEmbedding::make(3, 2, 4, 1.0F, "linear", nullptr, true, 4, 100);
  EXPECT_EQ(op->dim(), 12U);
  const std::vector<float> input = {1, 2, -1, 0.5F, 3, 0, 0.25F, -2};
  auto out = op->applyToInput(denseInput(input));
  forwardRow(out);
  const std::vector<float> all = activations(out);
  // Patch p is input[2p..2p+1], and its 3 kernel outputs must land at 3p..3p+2.
  for (uint32_t p = 0; p < 4; p++) {
    KeshVector patch = KeshVector::makeDenseVector({input[2 * p], input[2 * p + 1]});
    KeshVector expected(3, true, true);
    op->kernel()->forward(patch, expected, nullptr);
    for (uint32_t j = 0; j < 3; j++) {
      EXPECT_FLOAT_EQ(all[3 * p + j], expected.activations[j]) << p;
    }
  }
  checkGradients(out);
  // The test expects no norms from this op.
  EXPECT_TRUE(op->parameterAndGradNorms().empty());

  auto sparseRow = op->applyToInput(sparseInput({1}, {1.0F}, 8));
  // A sparse row passes apply but is refused when the row is run.
  EXPECT_EQ(messageOf([&] { forwardRow(sparseRow); }), "Expected dense patches.");
  EXPECT_EQ(messageOf([&] { op->applyToInput(Input::make(9)); }),
            "Cannot apply PatchEmbedding op with weight matrix of shape (3, 2) and n_patches=4 "
            "to input tensor with dim 9.");
  EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected PatchEmbedding op to have one input.");
}

// 20 neurons over patches of 3, 2 patches, sparsity 0.25, giving 5 neurons per patch.
TEST(PatchEmbeddingTest, SparseOutputUsesTheKernelsSparseDimPerPatch) {
  // tanh: a ReLU over random weights can leave every active neuron at zero
  // and so no weight gradient at all.
  auto op = PatchEmbedding::make(20, 3, 2, 0.25F, "tanh",
                                 std::make_shared<RandomSamplingConfig>(), true, 4, 100);
  // Nonzeros with sparsity on are 5 per patch * 2 = 10. With it off, they are 20 * 2 = 40.
  EXPECT_EQ(op->nonzeros({}, true), std::optional<uint32_t>(10));
  EXPECT_EQ(op->nonzeros({}, false), std::optional<uint32_t>(40));
  auto out = op->applyToInput(denseInput({1, 2, 3, 4, 5, 6}));
  forwardRow(out, true);
  const std::vector<uint32_t> neuronIds = ids(out);
  ASSERT_EQ(neuronIds.size(), 10U);
  // The ids are the kernel's own neuron ids for each patch, not offset by the patch number, so
  // each stays below 20.
  for (uint32_t id : neuronIds) {
    EXPECT_LT(id, 20U);
  }
  op->initOptimizer(AdamFactory::make(), false);
  backwardRow(out, std::vector<float>(10, 1.0F));
  // 60 = 20 neurons * 3 inputs. The all-ones output gradient must reach the kernel's weights
  // through the sampled neurons.
  EXPECT_NE(op->kernel()->weightGradients(), std::vector<float>(60, 0.0F));
}

TEST(PatchEmbeddingTest, RebuildScheduleRestartsAfterAReconstruction) {
  auto op = PatchEmbedding::make(20, 3, 2, 0.25F, "relu",
                                 std::make_shared<RandomSamplingConfig>(), true, 4, 100);
  auto index = std::make_shared<CountingIndex>(20);
  op->kernel()->setNeuronIndex(index);
  // The counters are cleared here so that only the update loop below is measured. reconstructs is
  // left as it is and must end at exactly 1.
  index->rebuilds = 0;
  index->history.clear();
  op->initOptimizer(AdamFactory::make(), false);
  for (uint32_t update = 1; update <= 104; update++) {
    op->updateTrainableParameters(0.01F, update);
  }
  // Update 100 is a reconstruction rather than a rebuild, so rebuilds at 4..96 give 24. The
  // schedule then restarts from 100, adding 104 for 25.
  EXPECT_EQ(index->rebuilds, 25);  // 4, 8, ..., 96, then 104
  EXPECT_EQ(index->reconstructs, 1);
  // The 24th rebuild at 96 sits at index 23, followed by the reconstruction at 100 and the rebuild
  // at 104.
  EXPECT_EQ(index->history.substr(23), "bRb");
}

TEST(PatchEmbeddingTest, ArchiveRoundTripAndSummary) {
  auto op = PatchEmbedding::make(3, 2, 4, 1.0F, "tanh", nullptr, false, 4, 100);
  // The loaded op must keep the patch count, both rebuild intervals and the kernel weights.
  auto loaded = PatchEmbedding::fromArchive(*roundTrip(op->toArchive(false)));
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->nPatches(), 4U);
  EXPECT_EQ(loaded->rebuildHashTables(), 4U);
  EXPECT_EQ(loaded->reconstructHashFunctions(), 100U);
  EXPECT_EQ(loaded->kernel()->weights(), op->kernel()->weights());

  const std::vector<float> input = {1, 2, -1, 0.5F, 3, 0, 0.25F, -2};
  auto a = op->applyToInput(denseInput(input));
  auto b = loaded->applyToInput(denseInput(input));
  forwardRow(a);
  forwardRow(b);
  // Identical weights must give bit-identical outputs on the same row.
  EXPECT_EQ(activations(a), activations(b));

  auto in = Input::make(8);
  in->setName("x");
  auto out = op->applyToInput(in);
  out->setName("y");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "PatchEmbedding(" + op->name() +
                               "): x -> y [dim=3, sparsity=1, activation=Tanh, n_patches=4, "
                               "bias=false]");
}

}  // namespace
}  // namespace velmora::kesh
