/*
 * Tests Switch, an op that holds a list of same-shaped fully connected ops. For each row, it runs
 * the op picked by a single-entry sparse selector on the second input. Every Switch here is made
 * by writing the branch archives into a map with name, type and fc_ops, round-tripping the map
 * through bytes, and reading it with Switch::fromArchive. The tests cover forward results and
 * gradients, input-dimension checks, branch and parameter order, frozen branches, label handling
 * inside a Model, and the summary text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// A saved Switch over `ops`, read back from bytes.
ar::ArchivePtr switchArchive(const std::vector<std::shared_ptr<FullyConnected>>& ops) {
  // These keys are what fromArchive reads back: name, type, and the fc_ops list in branch order.
  auto map = ar::Map::make();
  map->set("name", ar::Value<std::string>::make("router"));
  map->set("type", ar::Value<std::string>::make("switch"));
  auto list = ar::List::make({});
  for (const auto& op : ops) {
    // Each branch is archived with the same false flag that is later used to re-archive the whole
    // Switch.
    list->append(op->toArchive(false));
  }
  map->set("fc_ops", list);
  return roundTrip(map);
}

std::vector<std::shared_ptr<FullyConnected>> branches(uint32_t count, uint32_t input_dim = 3) {
  std::vector<std::shared_ptr<FullyConnected>> ops;
  for (uint32_t i = 0; i < count; i++) {
    // Every branch has dimension 4 and input dimension input_dim, so all branches share one shape
    // and can sit in one Switch.
    ops.push_back(FullyConnected::make(4, input_dim, 1.0F, "linear", nullptr, true, 1, 1));
  }
  return ops;
}

// A one-entry sparse row with value 1: id picks the branch, and dim must equal the branch count.
ComputationPtr selector(uint32_t id, uint32_t dim) { return sparseInput({id}, {1.0F}, dim); }

TEST(SwitchTest, TheSelectorPicksTheBranch) {
  auto op = Switch::fromArchive(*switchArchive(branches(3)));
  EXPECT_EQ(op->name(), "router");
  ASSERT_EQ(op->fcOps().size(), 3U);
  EXPECT_EQ(op->dim(), 4U);

  const std::vector<float> x = {1, -2, 0.5F};
  // A selector dim of 3 matches the three branches, and x has dim 3, the branch input dimension.
  auto out = op->apply({selector(2, 3), denseInput(x)});
  forwardRow(out, true, true);
  KeshVector expected(4, true, true);
  // The expected result is branch 2's kernel run directly on x, so the Switch must add nothing of
  // its own.
  op->fcOps()[2]->kernel()->forward(KeshVector::makeDenseVector(x), expected, nullptr);
  expectNear(activations(out), {expected.activations, expected.activations + 4}, 1e-6F);
  checkGradients(out);

  // Tensors refuse such ids; write one into the buffer as a faulty op could.
  auto badSelector = selector(0, 3);
  // Id 3 equals the branch count, one past the last valid branch.
  row(badSelector).active_neurons[0] = 3;
  auto outOfRange = op->apply({badSelector, denseInput(x)});
  // The range check happens per row during the forward pass, not at apply.
  EXPECT_EQ(messageOf([&] { forwardRow(outOfRange); }), "Switch: FCID out of range 3; size = 3");
}

TEST(SwitchTest, ApplyChecksSelectorAndInputDims) {
  auto op = Switch::fromArchive(*switchArchive(branches(3)));
  // A selector dim of 4 does not match the three branches.
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(4), Input::make(3)}); }),
            "Cannot apply Switch op with n_layers = 3 to input tensor with dim 4.");
  // A data dim of 5 does not match the branch input dim of 3.
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(3), Input::make(5)}); }),
            "Cannot apply Switch op with weight matrix of shape (4, 3) to input tensor with dim "
            "5.");
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(3)}); }),
            "Expected Switch op to have two inputs.");
}

TEST(SwitchTest, ArchiveKeepsTheOrderOfTheBranches) {
  auto original = branches(3);
  auto op = Switch::fromArchive(*switchArchive(original));
  auto again = Switch::fromArchive(*roundTrip(op->toArchive(false)));
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(again->fcOps()[i]->kernel()->weights(), original[i]->kernel()->weights()) << i;
  }
  // Parameters are listed per branch, weights then biases, so three branches give six and branch 0
  // comes first.
  const auto parameters = op->parameters();
  ASSERT_EQ(parameters.size(), 6U);
  EXPECT_EQ(parameters[0], &op->fcOps()[0]->kernel()->weights());
  EXPECT_EQ(parameters[1], &op->fcOps()[0]->kernel()->biases());

  // An empty fc_ops list is refused when the archive is read.
  EXPECT_EQ(messageOf([] { Switch::fromArchive(*switchArchive({})); }),
            "Switch op 'router' must hold at least one op.");
  auto mixed = branches(1);
  // A branch of dimension 5 beside one of dimension 4 breaks the shared shape.
  mixed.push_back(FullyConnected::make(5, 3, 1.0F, "linear", nullptr, true, 1, 1));
  EXPECT_NE(messageOf([&] { Switch::fromArchive(*switchArchive(mixed)); })
                .find("holds ops of differing shapes"),
            std::string::npos);
}

TEST(SwitchTest, AFrozenBranchIsNotUpdated) {
  auto op = Switch::fromArchive(*switchArchive(branches(2)));
  // The optimizer is set up before the freeze, so only the trainable flag keeps branch 1 still.
  op->initOptimizer(AdamFactory::make(), false);
  op->fcOps()[1]->setTrainable(false);
  // Each branch gets a forward and backward pass so both hold gradients; a selector dim of 2
  // matches the two branches.
  for (uint32_t branch : {0U, 1U}) {
    auto out = op->apply({selector(branch, 2), denseInput({1, 2, 3})});
    forwardRow(out, true, true);
    backwardRow(out, {1, 1, 1, 1});
  }
  const std::vector<float> first = op->fcOps()[0]->kernel()->weights();
  const std::vector<float> second = op->fcOps()[1]->kernel()->weights();
  // With learning rate 0.1 and one step, the trainable branch moves, while the frozen one keeps
  // its weights despite having gradients.
  op->updateTrainableParameters(0.1F, 1);
  EXPECT_NE(op->fcOps()[0]->kernel()->weights(), first);
  EXPECT_EQ(op->fcOps()[1]->kernel()->weights(), second);
}

TEST(SwitchTest, InAModelTheBranchSeesTheLabels) {
  std::vector<std::shared_ptr<FullyConnected>> sparse;
  for (int i = 0; i < 2; i++) {
    // Dimension 100 at sparsity 0.05 gives 5 active neurons per row, picked by random sampling.
    sparse.push_back(FullyConnected::make(100, 3, 0.05F, "softmax",
                                          std::make_shared<RandomSamplingConfig>(), true, 4,
                                          100));
  }
  auto op = Switch::fromArchive(*switchArchive(sparse));
  auto s = Input::make(2, 1);
  auto x = Input::make(3, 3);
  auto out = op->apply({s, x});
  auto labels = Input::make(100);
  auto model = Model::make({s, x}, {out}, {CategoricalCrossEntropy::make(out, labels)});
  // With the loss attached, the Switch output gains the labels as a third input.
  ASSERT_EQ(out->inputs().size(), 3U);

  std::vector<uint32_t> selectors = {0, 1, 1, 0};
  std::vector<float> ones(4, 1.0F);
  std::vector<float> values(12, 0.5F);
  std::vector<uint32_t> labelIds = {17, 42, 99, 3};
  // Four rows. The selectors pick branches 0, 1, 1 and 0, each with one nonzero in dim 2. The x
  // rows are dense, holding three values of 0.5.
  model->trainOnBatch(
      {Tensor::fromArray(selectors.data(), ones.data(), 4, 2, 1, false),
       Tensor::fromArray(nullptr, values.data(), 4, 3, 3, false)},
      {Tensor::fromArray(labelIds.data(), ones.data(), 4, 100, 1, false)});
  for (uint32_t r = 0; r < 4; r++) {
    const KeshVector& row = out->tensor()->getVector(r);
    ASSERT_EQ(row.len, 5U);
    // During training each row's label is placed first among its 5 active neurons, whichever
    // branch ran.
    EXPECT_EQ(row.active_neurons[0], labelIds[r]) << r;
  }
}

TEST(SwitchTest, Summary) {
  auto op = Switch::fromArchive(*switchArchive(branches(2)));
  auto s = Input::make(2);
  s->setName("sel");
  auto x = Input::make(3);
  x->setName("x");
  auto out = op->apply({s, x});
  out->setName("y");
  std::ostringstream summary;
  // The summary names the selector input, then gives the contained line of the first branch, with
  // x as its input and y as its output.
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "Switch(router): switch on sel\nContains: FullyConnected(" +
                               op->fcOps()[0]->name() +
                               "): x -> y [dim=4, sparsity=1, activation=Linear]\n");
}

}  // namespace
}  // namespace velmora::kesh
