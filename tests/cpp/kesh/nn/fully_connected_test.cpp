/*
 * Checks the FullyConnected op around the layer kernel. It covers when the neuron index is rebuilt
 * or rebuilt with new hash functions, how freezing stops training or index building, how apply
 * checks its inputs, and default names and summary lines. It also checks that archives round-trip
 * and that broken archives are refused, along with the op type check, norm lists and the Input
 * op's refusals. alteredArchive edits an archive by key and reloads it. CountingIndex counts the
 * index builds that updates trigger. sparseOp gives a 20-neuron layer at sparsity 0.5 with chosen
 * rebuild and reconstruct intervals.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::messageOf;
using velmora::testing::roundTrip;

// A copy of `map` with some keys replaced or dropped, read back from bytes so
// that its parameter references are in the loaded state.
ar::ArchivePtr alteredArchive(const ar::ArchivePtr& map,
                              const std::vector<std::pair<std::string, ar::ArchivePtr>>& replace,
                              const std::vector<std::string>& drop = {}) {
  // Keys listed in drop or in replace are left out of the copy. The replacements are then added,
  // so each replaced key appears once, with its new value.
  auto altered = ar::Map::make();
  for (const auto& [key, child] : map->map()) {
    bool skip = std::find(drop.begin(), drop.end(), key) != drop.end();
    for (const auto& [replaced, _] : replace) {
      skip = skip || replaced == key;
    }
    if (!skip) {
      altered->set(key, child);
    }
  }
  for (const auto& [key, child] : replace) {
    altered->set(key, child);
  }
  return roundTrip(altered);
}

// Records the calls the layer makes on its index.
class CountingIndex final : public NeuronIndex {
 public:
  // Queries go to a real RandomSampler so that forward passes still produce neurons. Builds only
  // count: a call that forces new hash functions counts as a reconstruct, and any other call
  // counts as a rebuild.
  explicit CountingIndex(uint32_t dim) : _sampler(dim) {}
  void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) final {
    _sampler.query(input, output, labels);
  }
  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool force_new_hash_functions) final {
    (force_new_hash_functions ? reconstructs : rebuilds)++;
  }
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void setInsertLabelsIfNotFound() final { insertLabels = true; }
  void summarize(std::ostream& summary) const final { summary << "counting"; }
  // The archive comes from the sampler, so an op that holds this index can still be saved.
  ar::ArchivePtr toArchive() const final { return _sampler.toArchive(); }

  int rebuilds = 0;
  int reconstructs = 0;
  bool insertLabels = false;

 private:
  RandomSampler _sampler;
};

// The last two arguments are the rebuild interval and the reconstruct interval, in parameter
// updates.
std::shared_ptr<FullyConnected> sparseOp(uint32_t rebuild, uint32_t reconstruct) {
  return FullyConnected::make(20, 8, 0.5F, "relu", std::make_shared<RandomSamplingConfig>(), true,
                              rebuild, reconstruct);
}

TEST(FullyConnectedTest, AutotunedIntervalsFollowTheSizeOfTheRun) {
  struct Case {
    uint32_t batches;
    uint32_t batchSize;
    uint32_t reconstruct;
    uint32_t rebuild;
  };
  // In these cases the reconstruct interval is the batch count divided by 4, rounded down, with a
  // floor of 1. The rebuild interval falls from 20 to 4 when the batch size rises from 249 to 250
  // at 400 batches.
  for (const Case& c : {Case{1000, 1000, 250, 10}, Case{10, 100, 2, 1}, Case{3, 5, 1, 1},
                        Case{400, 200, 100, 20}, Case{400, 249, 100, 20}, Case{400, 250, 100, 4}}) {
    auto op = sparseOp(1, 1);
    op->autotuneRehashRebuild(c.batches, c.batchSize);
    EXPECT_EQ(op->reconstructHashFunctionsInterval(), c.reconstruct) << c.batches;
    EXPECT_EQ(op->rebuildHashTables(), c.rebuild) << c.batches << " x " << c.batchSize;
  }
}

TEST(FullyConnectedTest, RebuildScheduleAndFrozenOps) {
  auto op = sparseOp(2, 5);
  auto index = std::make_shared<CountingIndex>(20);
  op->kernel()->setNeuronIndex(index);
  // Installing an index triggers one build at once.
  ASSERT_EQ(index->rebuilds, 1);  // installing builds at once
  op->initOptimizer(AdamFactory::make(), false);

  std::vector<int> rebuildsAfter;
  std::vector<int> reconstructsAt;
  for (int update = 1; update <= 10; update++) {
    const int rebuilds = index->rebuilds;
    const int reconstructs = index->reconstructs;
    op->updateTrainableParameters(0.01F, update);
    if (index->rebuilds != rebuilds) {
      rebuildsAfter.push_back(update);
    }
    if (index->reconstructs != reconstructs) {
      reconstructsAt.push_back(update);
    }
  }
  // The rebuild interval is 2 and the reconstruct interval is 5. A reconstruct replaces the
  // rebuild due at update 5 and restarts the rebuild count, so rebuilds follow at 7 and 9, and
  // update 10 reconstructs.
  EXPECT_EQ(rebuildsAfter, (std::vector<int>{2, 4, 7, 9}));
  EXPECT_EQ(reconstructsAt, (std::vector<int>{5, 10}));

  // A frozen op is not updated: its schedule stands still.
  op->updateTrainableParameters(0.01F, 11);
  EXPECT_EQ(op->updatesSinceReconstruct(), 1U);
  op->setTrainable(false);
  const std::vector<float> weights = op->kernel()->weights();
  for (int update = 12; update < 20; update++) {
    op->updateTrainableParameters(0.01F, update);
  }
  EXPECT_EQ(op->updatesSinceReconstruct(), 1U);
  EXPECT_EQ(op->updatesSinceRebuild(), 1U);
  // While the op is not trainable, neither counter moves and the weights stay the same.
  EXPECT_EQ(op->kernel()->weights(), weights);

  // A frozen index is never rebuilt; freezing with the flag asks the index to
  // insert missing labels.
  op->setTrainable(true);
  // Freezing with true asks the index to insert labels it cannot find. No build of either kind
  // follows in the next ten updates.
  op->freezeHashTables(true);
  EXPECT_TRUE(index->insertLabels);
  const int rebuilds = index->rebuilds + index->reconstructs;
  for (int update = 20; update < 30; update++) {
    op->updateTrainableParameters(0.01F, update);
  }
  EXPECT_EQ(index->rebuilds + index->reconstructs, rebuilds);
}

TEST(FullyConnectedTest, ApplyChecksInputCountAndDim) {
  // The op maps 100 inputs to 10 neurons.
  auto op = FullyConnected::make(10, 100, 1.0F, "relu", nullptr, true, 4, 100);
  auto input = Input::make(100);
  auto labels = Input::make(10);
  EXPECT_EQ(messageOf([&] { op->apply({input, labels, input}); }),
            "Expected FullyConnected op to have one or input.");
  EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected FullyConnected op to have one or input.");
  // Two inputs are accepted, but only the first becomes the computation's input.
  auto computation = op->apply({input, labels});
  ASSERT_EQ(computation->inputs().size(), 1U);
  EXPECT_EQ(computation->inputs()[0], input);
  EXPECT_EQ(computation->op(), op);
  // The message names the weight shape as (dim, inputDim) and the input's dim.
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(50)}); }),
            "Cannot apply FullyConnected op with weight matrix of shape (10, 100) to input tensor "
            "with dim 50.");
}

TEST(FullyConnectedTest, MakeReportsActivationBeforeSparsity) {
  // Unlike FullyConnectedLayerConfig, make reports the sparsity first here, and with sparsity 1.5
  // it reports the bad activation name instead.
  EXPECT_EQ(messageOf([] { FullyConnected::make(10, 4, 0.0F, "relu", nullptr, true, 1, 1); }),
            "Layer sparsity must be in the range (0.0, 1.0].");
  EXPECT_EQ(messageOf([] { FullyConnected::make(10, 4, 1.5F, "gelu", nullptr, true, 1, 1); }),
            "'gelu' is not a valid activation function. Supported activation functions: 'relu', "
            "'softmax', 'sigmoid', 'linear', and 'tanh'.");
  // A null sampling config with sparsity below 1 is not refused here; make gives the op a DWTA
  // hash function.
  auto sparse = FullyConnected::make(1000, 4, 0.05F, "relu", nullptr, true, 1, 1);
  EXPECT_EQ(sparse->getHashTable().first->typeName(), "DWTA");
}

TEST(FullyConnectedTest, DefaultNamesCountUp) {
  auto first = FullyConnected::make(4, 4, 1.0F, "relu", nullptr, true, 1, 1);
  auto second = FullyConnected::make(4, 4, 1.0F, "relu", nullptr, true, 1, 1);
  ASSERT_EQ(first->name().rfind("fc_", 0), 0U);
  // Default names are "fc_" followed by a counter that goes up by one for each new op.
  EXPECT_EQ(std::stoul(second->name().substr(3)), std::stoul(first->name().substr(3)) + 1);
}

TEST(FullyConnectedTest, SummaryLine) {
  auto input = Input::make(8);
  input->setName("tensor_1");
  struct Case {
    std::shared_ptr<FullyConnected> op;
    std::string settings;
  };
  // bias=false appears only when the op has no bias, and the sampling section with both intervals
  // only when sparsity is below 1.
  const std::vector<Case> cases = {
      {FullyConnected::make(20, 8, 1.0F, "relu", nullptr, true, 2, 5),
       "[dim=20, sparsity=1, activation=ReLU]"},
      {FullyConnected::make(20, 8, 1.0F, "softmax", nullptr, false, 2, 5),
       "[dim=20, sparsity=1, activation=Softmax, bias=false]"},
      {sparseOp(2, 5),
       "[dim=20, sparsity=0.5, activation=ReLU, sampling=(random, rebuild_hash_tables=2, "
       "reconstruct_hash_functions=5)]"},
  };
  for (const Case& c : cases) {
    auto output = c.op->apply({input});
    output->setName("tensor_2");
    std::ostringstream summary;
    c.op->summary(summary, output->inputs(), *output);
    EXPECT_EQ(summary.str(),
              "FullyConnected(" + c.op->name() + "): tensor_1 -> tensor_2 " + c.settings);
  }
}

TEST(FullyConnectedTest, ArchiveHoldsOptimizersOnlyWhenAskedAndPresent) {
  auto op = sparseOp(3, 9);
  // Optimizer state is archived only when the flag is true and an optimizer has been made. The
  // tests cover no optimizer with true, and an optimizer with false.
  auto withoutInit = op->toArchive(true);
  EXPECT_FALSE(withoutInit->contains("weight_optimizer"));
  EXPECT_FALSE(withoutInit->contains("bias_optimizer"));
  op->initOptimizer(AdamFactory::make(), false);
  EXPECT_FALSE(op->toArchive(false)->contains("weight_optimizer"));
  auto archive = op->toArchive(true);
  EXPECT_TRUE(archive->contains("weight_optimizer"));
  EXPECT_TRUE(archive->contains("bias_optimizer"));
  EXPECT_EQ(archive->getAs<std::string>("type"), "fc");
  EXPECT_EQ(archive->getAs<std::string>("name"), op->name());
  EXPECT_EQ(archive->getAs<std::string>("activation"), "ReLU");
  EXPECT_EQ(archive->u64("rebuild_hash_tables"), 3U);
  EXPECT_EQ(archive->u64("reconstruct_hash_functions"), 9U);
  EXPECT_EQ(archive->get("neuron_index")->getAs<std::string>("type"), "random_sampler");
}

TEST(FullyConnectedTest, ArchiveRoundTripRestoresParametersIndexAndOptimizers) {
  auto op = sparseOp(3, 9);
  op->initOptimizer(AdamFactory::make(0.8F, 0.9F, 1e-6F), false);
  auto& gradients = op->kernel()->weightGradients();
  for (size_t i = 0; i < gradients.size(); i++) {
    // The gradient values cycle through -3 to 3, so every weight gets a nonzero gradient.
    // Disabling sparse updates makes the update apply to every row, not just active ones.
    gradients[i] = static_cast<float>(i % 7) - 3.0F;
  }
  op->kernel()->setDisableSparseParameterUpdates(true);
  op->updateParameters(0.01F, 1);

  auto loaded = std::dynamic_pointer_cast<FullyConnected>(Op::fromArchive(*roundTrip(op->toArchive(true))));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  const auto& a = *op->kernel();
  const auto& b = *loaded->kernel();
  // Weights are compared byte for byte, so any float change made by saving and loading would fail
  // the test.
  EXPECT_EQ(std::memcmp(a.weights().data(), b.weights().data(), a.weights().size() * 4), 0);
  EXPECT_EQ(a.biases(), b.biases());
  EXPECT_EQ(b.sparsity(), 0.5F);
  EXPECT_EQ(b.sparseDim(), 10U);
  EXPECT_TRUE(b.disableSparseParameterUpdates());
  EXPECT_EQ(loaded->rebuildHashTables(), 3U);
  EXPECT_EQ(loaded->reconstructHashFunctionsInterval(), 9U);
  // The count of updates since the last rebuild is back at 0 after loading.
  EXPECT_EQ(loaded->updatesSinceRebuild(), 0U);
  const auto* samplerA = dynamic_cast<const RandomSampler*>(a.neuronIndex().get());
  const auto* samplerB = dynamic_cast<const RandomSampler*>(b.neuronIndex().get());
  ASSERT_NE(samplerB, nullptr);
  EXPECT_EQ(samplerA->randNeurons(), samplerB->randNeurons());
  const auto* adamA = dynamic_cast<const Adam*>(a.weightOptimizer());
  const auto* adamB = dynamic_cast<const Adam*>(b.weightOptimizer());
  ASSERT_NE(adamB, nullptr);
  EXPECT_EQ(adamA->momentum(), adamB->momentum());
  EXPECT_EQ(adamA->velocity(), adamB->velocity());
  EXPECT_EQ(adamB->beta1(), 0.8F);
  // Gradients are not restored from the archive: the loaded kernel's weight gradients are empty.
  EXPECT_TRUE(b.weightGradients().empty());
}

TEST(FullyConnectedTest, ArchiveWithoutUsableIndexFallsBackToAnEmptyAutotunedIndex) {
  // A null sampling config with sparsity 0.1 gives a DWTA index, as in
  // MakeReportsActivationBeforeSparsity.
  auto op = FullyConnected::make(200, 8, 0.1F, "relu", nullptr, true, 3, 9);
  auto archive = op->toArchive(false);
  auto noneIndex = ar::Map::make();
  noneIndex->set("type", ar::Value<std::string>::make("none"));

  // Whether the index entry is missing or has type "none", loading creates a new DWTA index whose
  // table is empty: every counter is 0.
  for (const auto& altered : {alteredArchive(archive, {}, {"neuron_index"}),
                              alteredArchive(archive, {{"neuron_index", noneIndex}})}) {
    auto loaded = FullyConnected::fromArchive(*altered);
    auto [function, table] = loaded->getHashTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(function->typeName(), "DWTA");
    for (uint32_t counter : table->counters()) {
      ASSERT_EQ(counter, 0U);
    }
  }

  // At sparsity 1.0 with no index entry, the loaded kernel has no index.
  auto dense = alteredArchive(archive, {{"sparsity", ar::Value<float>::make(1.0F)}},
                              {"neuron_index"});
  EXPECT_EQ(FullyConnected::fromArchive(*dense)->kernel()->neuronIndex(), nullptr);
}

TEST(FullyConnectedTest, ArchiveArraysMustMatchTheLayerShape) {
  auto op = FullyConnected::make(4, 3, 1.0F, "relu", nullptr, true, 3, 9);
  op->initOptimizer(SGDFactory::make(), false);
  auto archive = op->toArchive(true);
  // A 4 × 3 layer needs 12 weights and 4 biases, so 11 weights and 3 biases both mismatch.
  std::vector<float> eleven(11, 0.5F);
  std::vector<float> three(3, 0.5F);
  auto otherSgd = SGD(4, 4, std::nullopt).toArchive(nullptr);
  auto fiveRows = FullyConnected::make(5, 3, 1.0F, "relu", nullptr, true, 3, 9);

  struct Case {
    ar::ArchivePtr altered;
    std::string message;
  };
  const std::vector<Case> cases = {
      {alteredArchive(archive, {{"weights", ar::ParameterReference::make(eleven, nullptr)}}),
       "Loaded 11 weights for a fully connected layer of shape (4, 3), expected 12."},
      {alteredArchive(archive, {{"biases", ar::ParameterReference::make(three, nullptr)}}),
       "Loaded 3 biases for a fully connected layer of dim 4."},
      {alteredArchive(archive, {{"weight_optimizer", otherSgd}}),
       "Loaded weight optimizer of shape (4, 4) does not match the layer's weight of shape (4, "
       "3)."},
      {alteredArchive(archive, {{"type", ar::Value<std::string>::make("FC")}}),
       "Expected op type 'fc' but received type 'FC'."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { FullyConnected::fromArchive(*c.altered); }), c.message);
  }

  // A sparse index over another number of neurons would hand out ids of
  // rows the layer does not have.
  auto sparse = FullyConnected::make(6, 3, 0.5F, "relu", std::make_shared<RandomSamplingConfig>(),
                                     true, 3, 9);
  auto wrongIndex = alteredArchive(sparse->toArchive(false),
                                   {{"neuron_index", RandomSampler(7).toArchive()}});
  EXPECT_THROW(FullyConnected::fromArchive(*wrongIndex), std::invalid_argument);
}

TEST(OpTest, FactoryAndTypeChecks) {
  auto map = ar::Map::make();
  // The trailing space makes the type unknown, both to the factory and to assertOpType.
  map->set("type", ar::Value<std::string>::make("fc "));
  EXPECT_EQ(messageOf([&] { Op::fromArchive(*map); }), "Invalid op type 'fc '.");
  EXPECT_EQ(messageOf([&] { assertOpType(*map, "fc"); }),
            "Expected op type 'fc' but received type 'fc '.");
  // A map with no "type" key throws out_of_range.
  EXPECT_THROW(assertOpType(*ar::Map::make(), "fc"), std::out_of_range);
}

TEST(OpTest, NormTriples) {
  NormList norms;
  appendNorms(norms, "w", {3.0F, -4.0F});
  appendNorms(norms, "e", {});
  // For (3, -4): the L1 norm is 3 + 4 = 7, the L2 norm is sqrt(9 + 16) = 5, and the L-infinity
  // norm is 4. An empty list gives 0 for all three.
  const NormList expected = {{"w_l1_norm", 7.0}, {"w_l2_norm", 5.0}, {"w_l_inf_norm", 4.0},
                             {"e_l1_norm", 0.0}, {"e_l2_norm", 0.0}, {"e_l_inf_norm", 0.0}};
  EXPECT_EQ(norms, expected);

  auto op = FullyConnected::make(2, 2, 1.0F, "relu", nullptr, false, 1, 1);
  auto names = [&] {
    std::vector<std::string> result;
    for (const auto& [name, value] : op->parameterAndGradNorms()) {
      result.push_back(name);
    }
    return result;
  };
  // Without a bias or an optimizer, only the three weight norms are listed. Making an optimizer
  // adds three gradient norms.
  EXPECT_EQ(names(), (std::vector<std::string>{"weight_l1_norm", "weight_l2_norm",
                                               "weight_l_inf_norm"}));
  op->initOptimizer(AdamFactory::make(), false);
  EXPECT_EQ(names().size(), 6U);
  auto withBias = FullyConnected::make(2, 2, 1.0F, "relu", nullptr, true, 1, 1);
  withBias->initOptimizer(AdamFactory::make(), false);
  // With a bias and an optimizer there are 12 entries. Entry 6 is the first bias entry, so all six
  // weight entries come first.
  EXPECT_EQ(withBias->parameterAndGradNorms().size(), 12U);
  EXPECT_EQ(withBias->parameterAndGradNorms()[6].first, "bias_l1_norm");
}

TEST(InputTest, SlotsAndSummary) {
  auto computation = Input::make(784);
  EXPECT_EQ(computation->dim(), 784U);
  // Input::make(784) reports no nonzero count, while a second argument, as in make(5, 3), sets it
  // to 3.
  EXPECT_EQ(computation->nonzeros(true), std::nullopt);
  EXPECT_TRUE(computation->inputs().empty());
  computation->setName("tensor_3");
  auto op = computation->op();
  std::ostringstream summary;
  op->summary(summary, {}, *computation);
  EXPECT_EQ(summary.str(), "Input -> tensor_3 [dim=784]");

  auto other = Input::make(784)->op();
  ASSERT_EQ(op->name().rfind("input_", 0), 0U);
  // Input names use the prefix "input_" and a counter that goes up by one for each new input.
  EXPECT_EQ(std::stoul(other->name().substr(6)), std::stoul(op->name().substr(6)) + 1);
  EXPECT_EQ(Input::make(5, 3)->nonzeros(false), 3U);

  TensorPtr tensor;
  ComputationList none;
  // The Input op refuses every training, apply and archive call, each with its own message, and it
  // has no parameters or norms.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { op->forward({}, tensor, 0, true); }, "Forward should not be called on input op."},
      {[&] { op->backpropagate(none, tensor, 0); },
       "Backpropagate should not be called on input op."},
      {[&] { op->updateTrainableParameters(0.1F, 1); },
       "UpdateParameters should not be called on input op."},
      {[&] { op->initOptimizer(AdamFactory::make(), false); },
       "InitOptimizer should not be called on input op."},
      {[&] { op->apply({}); }, "apply should not be called on Input."},
      {[&] { op->toArchive(false); }, "toArchive should not be called on Input."},
  };
  for (const auto& [call, message] : refusals) {
    EXPECT_EQ(messageOf(call), message);
  }
  EXPECT_TRUE(op->parameters().empty());
  EXPECT_TRUE(op->parameterAndGradNorms().empty());
}

}  // namespace
}  // namespace velmora::kesh
