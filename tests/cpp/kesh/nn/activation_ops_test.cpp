/*
 * Checks the ReLU and Tanh activation ops end to end: their shared naming counter, forward values
 * on dense and sparse rows, how gradients add into inputs, dimension checks on apply, archive
 * round trips and the summary line. Each test builds a computation with applyToInput on a dense or
 * sparse input from the support header. It then runs forwardRow or backwardRow and reads
 * activations, ids or gradients back through the same helpers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/op_test_support.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// Parses the digits after the first underscore, so "ReLU_12" gives 12; without an underscore find
// returns npos, npos + 1 wraps to 0 and stoul sees the whole name.
uint32_t counterOf(const std::string& name) {
  return static_cast<uint32_t>(std::stoul(name.substr(name.find('_') + 1)));
}

// The three ops are made back to back, so a counter shared across op types gives them consecutive
// numbers n, n + 1 and n + 2 whatever their prefix.
TEST(ActivationOpsTest, ReluAndTanhShareOneNameCounter) {
  auto first = Relu::make();
  auto second = Tanh::make();
  auto third = Relu::make();
  EXPECT_EQ(first->name().rfind("ReLU_", 0), 0U);
  EXPECT_EQ(second->name().rfind("Tanh_", 0), 0U);
  EXPECT_EQ(counterOf(second->name()), counterOf(first->name()) + 1);
  EXPECT_EQ(counterOf(third->name()), counterOf(first->name()) + 2);
}

TEST(ActivationOpsTest, ReluPassesNanAndNegativeZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto out = Relu::make()->applyToInput(denseInput({-2.5F, 0.0F, 3.0F, nan, -0.0F}));
  forwardRow(out);
  const std::vector<float> values = activations(out);
  EXPECT_EQ(values[0], 0.0F);
  EXPECT_EQ(values[1], 0.0F);
  EXPECT_EQ(values[2], 3.0F);
  EXPECT_TRUE(std::isnan(values[3]));
  // -0.0F compares equal to 0.0F, so only the signbit check below shows that negative zero comes
  // through with its sign.
  EXPECT_EQ(values[4], 0.0F);
  EXPECT_TRUE(std::signbit(values[4]));
}

TEST(ActivationOpsTest, BackwardAddsTheGatedGradient) {
  // ReLU: an output of exactly 0 passes nothing.
  auto relu = Relu::make()->applyToInput(denseInput({-1.0F, 0.0F, 2.0F}));
  forwardRow(relu);
  // Prefilling the input gradients with 1 shows that backward adds rather than overwrites: the
  // expected {1, 1, 6} is 1 + 0, 1 + 0 and 1 + 5.
  std::fill(row(relu->inputs()[0]).gradients, row(relu->inputs()[0]).gradients + 3, 1.0F);
  backwardRow(relu, {5.0F, 5.0F, 5.0F});
  EXPECT_EQ(gradients(relu->inputs()[0]), (std::vector<float>{1.0F, 1.0F, 6.0F}));

  // Tanh: output 0 passes the whole gradient; a large input almost nothing.
  auto tanh = Tanh::make()->applyToInput(denseInput({0.0F, 20.0F}));
  forwardRow(tanh);
  // Tanh scales the gradient by 1 - tanh(x)^2: at 0 that factor is 1, giving 2; tanh(20) rounds to
  // 1 in float, giving 0.
  backwardRow(tanh, {2.0F, 2.0F});
  expectNear(gradients(tanh->inputs()[0]), {2.0F, 0.0F}, 1e-6F);

  checkGradients(Tanh::make()->applyToInput(denseInput({0.3F, -1.2F, 0.8F})));
  checkGradients(Relu::make()->applyToInput(denseInput({0.3F, -1.2F, 0.8F})));
}

TEST(ActivationOpsTest, SparseRowsKeepTheirIds) {
  auto out = Tanh::make()->applyToInput(sparseInput({7, 42}, {0.5F, -1.0F}, 64));
  forwardRow(out, /*use_sparsity=*/true);
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{7, 42}));
  expectNear(activations(out), {std::tanh(0.5F), std::tanh(-1.0F)}, 1e-6F);
  checkGradients(out);

  // With sparsity off the output row is dense: the values land at their ids.
  auto dense = Relu::make()->applyToInput(sparseInput({1, 3}, {2.0F, -1.0F}, 4));
  forwardRow(dense, /*use_sparsity=*/false);
  EXPECT_EQ(activations(dense), (std::vector<float>{0.0F, 2.0F, 0.0F, 0.0F}));
  // Only ids 1 and 3 receive gradients: id 1 had output 2 and passes its 1, while id 3 had input
  // -1, was clamped to 0 and passes nothing of its 9.
  backwardRow(dense, {9.0F, 1.0F, 9.0F, 9.0F});
  EXPECT_EQ(gradients(dense->inputs()[0]), (std::vector<float>{1.0F, 0.0F}));
}

TEST(ActivationOpsTest, ApplyRecordsTheFirstDim) {
  for (OpPtr op : std::vector<OpPtr>{Relu::make(), Tanh::make()}) {
    EXPECT_EQ(op->dim(), 0U);
    op->apply({Input::make(128)});
    EXPECT_EQ(op->dim(), 128U);
    // Both ops are expected to give this exact message, and a failed apply leaves the recorded dim
    // at 128.
    EXPECT_EQ(messageOf([&] { op->apply({Input::make(64)}); }), "Dim mismatch in tanh.");
    EXPECT_EQ(op->dim(), 128U);
    EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected activation op to have single input.");
  }
}

TEST(ActivationOpsTest, ArchiveAndSummary) {
  auto op = Relu::make();
  op->setName("act");
  op->apply({Input::make(16)});
  auto archive = op->toArchive(true);
  EXPECT_EQ(archive->getAs<std::string>("name"), "act");
  EXPECT_EQ(archive->getAs<std::string>("type"), "activation");
  EXPECT_EQ(archive->getAs<std::string>("activation"), "ReLU");
  // Only name, type and activation are stored, which is why the loaded op below comes back with
  // dim 0.
  EXPECT_EQ(archive->map().size(), 3U);

  auto loaded = Op::fromArchive(*roundTrip(archive));
  ASSERT_NE(std::dynamic_pointer_cast<Relu>(loaded), nullptr);
  EXPECT_EQ(loaded->name(), "act");
  EXPECT_EQ(loaded->dim(), 0U);

  auto tanhArchive = Tanh::make()->toArchive(false);
  EXPECT_NE(std::dynamic_pointer_cast<Tanh>(Op::fromArchive(*roundTrip(tanhArchive))), nullptr);

  auto bad = ar::Map::make();
  bad->set("name", ar::Value<std::string>::make("x"));
  bad->set("type", ar::Value<std::string>::make("activation"));
  // The activation name is matched case-sensitively, so lower-case "relu" is refused.
  bad->set("activation", ar::Value<std::string>::make("relu"));
  EXPECT_EQ(messageOf([&] { Op::fromArchive(*bad); }),
            "Invalid activation 'relu' for an activation op; expected 'ReLU' or 'Tanh'.");

  auto input = Input::make(16);
  input->setName("tensor_1");
  auto out = op->apply({input});
  out->setName("tensor_2");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "ReLU(act): tensor_1 -> tensor_2");
}

}  // namespace
}  // namespace velmora::kesh
