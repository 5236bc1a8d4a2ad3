/*
 * Tests the Concatenate and LayerNorm ops. Concatenate lays its inputs side by side, each block
 * starting at the sum of the dims before it, and the tests follow values and gradients through
 * sparse and dense output rows. LayerNorm normalises a row over its stored values, then scales and
 * shifts each value by the gamma and beta at its own position. The tests check those numbers by
 * hand, compare gradients with the support check, size a default op on first apply, step it with
 * Adam and round-trip it through an archive with its optimizers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// --- Concatenate ------------------------------------------------------------------------

TEST(ConcatenateTest, SparseOutputShiftsIdsByBlockOffset) {
  auto op = Concatenate::make();
  auto dense = denseInput({0.5F, 1.5F, 2.5F});
  auto sparse = sparseInput({1, 4}, {7.0F, 8.0F}, 5);
  auto out = op->applyToInputs({dense, sparse});
  EXPECT_EQ(op->dim(), 8U);
  EXPECT_EQ(op->neuronOffsets(), (std::vector<uint32_t>{0, 3}));
  forwardRow(out, /*use_sparsity=*/true);
  // Dense ids 0, 1 and 2 stay put, while sparse ids 1 and 4 shift by the offset 3 to become 4 and
  // 7.
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{0, 1, 2, 4, 7}));
  EXPECT_EQ(activations(out), (std::vector<float>{0.5F, 1.5F, 2.5F, 7.0F, 8.0F}));
  checkGradients(out);
}

TEST(ConcatenateTest, DenseOutputPlacesSparseValuesAtTheirIds) {
  auto op = Concatenate::make();
  auto sparse = sparseInput({1, 4}, {7.0F, 8.0F}, 5);
  auto dense = denseInput({0.5F, 1.5F});
  auto out = op->applyToInputs({sparse, dense});
  forwardRow(out, /*use_sparsity=*/false);
  EXPECT_TRUE(ids(out).empty());
  // The sparse input covers positions 0 to 4, so its 7 and 8 land at 1 and 4, and the dense block
  // starts at 5.
  EXPECT_EQ(activations(out), (std::vector<float>{0, 7, 0, 0, 8, 0.5F, 1.5F}));
  backwardRow(out, {1, 2, 3, 4, 5, 6, 7});
  // Each input reads back the output gradient at its own positions: sparse ids 1 and 4 take 2 and
  // 5, dense positions 5 and 6 take 6 and 7.
  EXPECT_EQ(gradients(sparse), (std::vector<float>{2, 5}));
  EXPECT_EQ(gradients(dense), (std::vector<float>{6, 7}));
  checkGradients(out, /*use_sparsity=*/false);
}

TEST(ConcatenateTest, ApplyRecordsThenChecksTheInputs) {
  auto op = Concatenate::make();
  // The second argument is the nonzero count: with sparsity the total is 3 + 2 = 5, and an Input
  // made without one makes nonzeros refuse below.
  auto a = Input::make(3, 3);
  auto b = Input::make(5, 2);
  op->applyToInputs({a, b});
  // The first apply fixes both the input count and each position's dim, so fewer inputs or a
  // swapped order are rejected.
  EXPECT_EQ(messageOf([&] { op->applyToInputs({a}); }),
            "Cannot apply Concatenate op expecting 2 inputs to 1 inputs.");
  EXPECT_EQ(messageOf([&] { op->applyToInputs({b, a}); }),
            "Expected input at index 0 to Concatenate op to have dim 3 but received input with "
            "dim 5.");
  EXPECT_EQ(op->nonzeros({a, b}, true), std::optional<uint32_t>(5));
  EXPECT_EQ(messageOf([&] { op->nonzeros({a, Input::make(5)}, true); }),
            "Cannot concatenate input without specifying num_nonzeros.");

  auto loaded = Concatenate::fromArchive(*roundTrip(op->toArchive(false)));
  EXPECT_EQ(loaded->name(), op->name());
  // The archive holds no dims, so the loaded op starts at dim 0.
  EXPECT_EQ(loaded->dim(), 0U);

  a->setName("a");
  b->setName("b");
  auto out = op->applyToInputs({a, b});
  out->setName("c");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "Concatenate(" + op->name() + "): (a, b) -> c");
}

// --- LayerNorm ----------------------------------------------------------------------------

TEST(LayerNormTest, NormalisesOverTheStoredValues) {
  auto out = LayerNorm::make()->applyToInput(denseInput({1, 2, 3}));
  forwardRow(out);
  // Mean 2 and variance (1 + 0 + 1) / 3 = 2/3, with 1e-6 added under the root, give outputs (x -
  // 2) / s.
  const float s = std::sqrt(2.0F / 3 + 1e-6F);
  expectNear(activations(out), {-1 / s, 0, 1 / s}, 1e-5F);

  auto constant = LayerNorm::fromParameters(std::vector<float>{2, 2, 2}.data(),
                                            std::vector<float>{0.5F, -1, 3}.data(), 3);
  auto constantOut = constant->applyToInput(denseInput({4, 4, 4}));
  forwardRow(constantOut);
  // A constant row has zero deviation from its mean, so each output is exactly its beta.
  EXPECT_EQ(activations(constantOut), (std::vector<float>{0.5F, -1, 3}));

  // A sparse row uses its ids' gamma and beta, normalised over its values.
  std::vector<float> gamma(10, 1.0F);
  std::vector<float> beta(10, 0.0F);
  gamma[4] = 2;
  gamma[9] = 3;
  beta[9] = 1;
  auto sparseOp = LayerNorm::fromParameters(gamma.data(), beta.data(), 10);
  auto sparseOut = sparseOp->applyToInput(sparseInput({4, 9}, {1, 3}, 10));
  forwardRow(sparseOut, true);
  // The values 1 and 3 have mean 2 and variance 1, so they normalise to -1/t and 1/t before id 4's
  // gamma 2 and id 9's gamma 3 and beta 1 apply; the other eight positions take no part.
  const float t = std::sqrt(1.0F + 1e-6F);
  EXPECT_EQ(ids(sparseOut), (std::vector<uint32_t>{4, 9}));
  expectNear(activations(sparseOut), {-2 / t, 3 / t + 1}, 1e-5F);

  // Into a dense output row (sparsity off) the values land at their ids.
  auto denseOut = sparseOp->applyToInput(sparseInput({4, 9}, {1, 3}, 10));
  forwardRow(denseOut, false);
  std::vector<float> expected(10, 0.0F);
  expected[4] = -2 / t;
  expected[9] = 3 / t + 1;
  expectNear(activations(denseOut), expected, 1e-5F);
}

TEST(LayerNormTest, GradientsMatchFiniteDifferences) {
  std::vector<float> gamma = {0.5F, 2, -1, 1.5F, 1};
  std::vector<float> beta = {0.1F, 0, 0.3F, -0.2F, 1};
  auto op = LayerNorm::fromParameters(gamma.data(), beta.data(), 5);
  // The last argument is the tolerance; the same sparse input is then checked with sparsity on and
  // off.
  checkGradients(op->applyToInput(denseInput({1, -2, 0.5F, 3, 2})), true, 3e-2F);
  checkGradients(op->applyToInput(sparseInput({0, 3, 4}, {2, -1, 0.5F}, 5)), true, 3e-2F);
  checkGradients(op->applyToInput(sparseInput({0, 3, 4}, {2, -1, 0.5F}, 5)), false, 3e-2F);
}

TEST(LayerNormTest, ApplyArchiveAndOptimizers) {
  auto op = LayerNorm::fromParameters(std::vector<float>(8, 1).data(),
                                      std::vector<float>(8, 0).data(), 8);
  EXPECT_EQ(messageOf([&] { op->applyToInput(Input::make(10)); }),
            "Cannot apply LayerNorm op for input with dimension 8 to input with dimension 10.");
  EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected LayerNorm op to have one input.");

  auto fresh = LayerNorm::make();
  EXPECT_EQ(fresh->dim(), 0U);
  fresh->applyToInput(Input::make(4));
  // A default op takes its size from the first input, filling gamma with ones and beta with zeros.
  EXPECT_EQ(fresh->gamma(), std::vector<float>(4, 1.0F));
  EXPECT_EQ(fresh->beta(), std::vector<float>(4, 0.0F));

  // No optimizer keys are written before initOptimizer has been called.
  EXPECT_FALSE(fresh->toArchive(true)->contains("gamma_optimizer"));
  fresh->initOptimizer(AdamFactory::make(), false);
  auto out = fresh->applyToInput(denseInput({1, 5, 2, 3}));
  forwardRow(out);
  backwardRow(out, {1, -1, 0.5F, 2});
  // One Adam step at rate 0.1 after a backward pass must move gamma away from its ones.
  fresh->updateParameters(0.1F, 1);
  EXPECT_NE(fresh->gamma(), std::vector<float>(4, 1.0F));

  auto loaded = LayerNorm::fromArchive(*roundTrip(fresh->toArchive(true)));
  EXPECT_EQ(loaded->name(), fresh->name());
  EXPECT_EQ(loaded->gamma(), fresh->gamma());
  EXPECT_EQ(loaded->beta(), fresh->beta());
  EXPECT_NE(loaded->gammaOptimizer(), nullptr);
  EXPECT_NE(loaded->betaOptimizer(), nullptr);

  auto input = Input::make(4);
  input->setName("x");
  auto named = fresh->applyToInput(input);
  named->setName("y");
  std::ostringstream summary;
  fresh->summary(summary, named->inputs(), *named);
  EXPECT_EQ(summary.str(), "LayerNorm(" + fresh->name() + "): x -> y");
}

}  // namespace
}  // namespace velmora::kesh
