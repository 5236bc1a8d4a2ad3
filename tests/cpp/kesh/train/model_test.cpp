/*
 * Tests for Model: rejection of malformed graphs with exact messages, naming of computations,
 * counting of shared ops, batch-size checks and output-tensor reuse, gradient flow into a layer
 * with two consumers, equal gradients on one and eight threads, flat parameter and gradient
 * access, archive round trips that keep outputs bitwise equal, and a sparse softmax that must
 * memorise 1000 classes. The helpers fc, cce, sparseRows and labelRows build the layers, losses
 * and batches these tests share. Tests that depend on random initialisation set the global seed
 * first, and trainOneBatch restores the OpenMP thread count it changes.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/seeding.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::messageOf;
using velmora::testing::roundTrip;

// Every test that uses fc passes the same trailing arguments (nullptr, true, 4, 100), so only
// size, sparsity and activation vary; the last two fill the slots that
// SparseSoftmaxOutputLearnsManyClasses labels rebuild_hash_tables and reconstruct_hash_functions.
std::shared_ptr<FullyConnected> fc(uint32_t dim, uint32_t inputDim, float sparsity = 1.0F,
                                   const std::string& activation = "relu") {
  return FullyConnected::make(dim, inputDim, sparsity, activation, nullptr, true, 4, 100);
}

LossPtr cce(const ComputationPtr& output) {
  // Each call makes a new label Input sized like the output, so no two losses built here share a
  // label computation.
  return CategoricalCrossEntropy::make(output, Input::make(output->dim()));
}

// Rows of `nonzeros` ids each; row r's ids and values are picked from r.
TensorPtr sparseRows(uint32_t batch, uint32_t dim, uint32_t nonzeros, uint32_t salt = 0) {
  std::vector<uint32_t> ids;
  std::vector<float> values;
  for (uint32_t r = 0; r < batch; r++) {
    for (uint32_t j = 0; j < nonzeros; j++) {
      // Example: with r = 1, j = 2, salt 0 and dim 30, the id is (37 + 202) % 30 = 29; values
      // cycle through 1.0, 1.25 and 1.5 by (r + j) % 3.
      ids.push_back((r * 37 + j * 101 + salt) % dim);
      values.push_back(1.0F + 0.25F * static_cast<float>((r + j) % 3));
    }
  }
  return Tensor::fromArray(ids.data(), values.data(), batch, dim, nonzeros, false);
}

TensorPtr labelRows(const std::vector<uint32_t>& labels, uint32_t dim) {
  std::vector<float> ones(labels.size(), 1.0F);
  // One active id per row with value 1.0, so each row names a single class; the row count is
  // labels.size().
  return Tensor::fromArray(labels.data(), ones.data(), labels.size(), dim, 1, false);
}

// Each case builds a broken graph and the message Model::make must fail with, and the loop
// compares that message with the one messageOf reports.
TEST(ModelTest, ConstructionFailuresNameTheFault) {
  struct Graph {
    ComputationList inputs;
    ComputationList outputs;
    std::vector<LossPtr> losses;
  };
  struct Case {
    std::string what;
    std::function<Graph()> build;
    std::function<std::string(const Graph&)> message;
  };
  // Wraps a constant message in the signature the table needs; only the name-clash case reads the
  // graph, because its message contains the op name fc generated.
  auto fixed = [](std::string text) { return [text](const Graph&) { return text; }; };
  const std::vector<Case> cases = {
      {"two ops share a name",
       [] {
         auto in = Input::make(8);
         auto first = fc(8, 8);
         auto second = fc(4, 8);
         // Copying first's name onto second gives the two chained ops one name; the expected
         // message reads that name back through the output's op.
         second->setName(first->name());
         auto out = second->apply({first->apply({in})});
         return Graph{{in}, {out}, {cce(out)}};
       },
       [](const Graph& g) {
         return "Found multiple Ops in model with the name '" + g.outputs[0]->op()->name() +
                "'. All ops in a model must have unique names. The name of the op can be "
                "updated with `op.name = 'new_name'`.";
       }},
      {"loss output feeds another op",
       [] {
         auto in = Input::make(8);
         auto hidden = fc(8, 8)->apply({in});
         auto out = fc(4, 8)->apply({hidden});
         // hidden is both the target of a loss and the input of the second fc.
         return Graph{{in}, {out}, {cce(hidden), cce(out)}};
       },
       fixed("Computations used in loss functions must not be inputs to any further ops. Found "
             "computation that is used in a loss function and as an input to another "
             "computation.")},
      {"two losses on one computation",
       [] {
         auto in = Input::make(8);
         auto out = fc(4, 8)->apply({in});
         // The same computation gets both a categorical and a binary cross entropy.
         return Graph{{in}, {out}, {cce(out), BinaryCrossEntropy::make(out, Input::make(4))}};
       },
       fixed("Two loss functions cannot be applied to the same computation.")},
      {"graph source missing from the inputs",
       [] {
         auto in = Input::make(8);
         auto out = fc(4, 8)->apply({in});
         // out depends on in, but the input list is empty.
         return Graph{{}, {out}, {cce(out)}};
       },
       fixed("Model computation depends on an input that is not present in the list of inputs "
             "to the model.")},
      {"input nothing depends on",
       [] {
         auto in = Input::make(8);
         auto out = fc(4, 8)->apply({in});
         // The extra Input at index 1 feeds nothing.
         return Graph{{in, Input::make(3)}, {out}, {cce(out)}};
       },
       fixed("The input passed at index 1 was not used by any computation in the model.")},
      {"inner computation passed as an input",
       [] {
         auto in = Input::make(8);
         auto hidden = fc(8, 8)->apply({in});
         auto out = fc(4, 8)->apply({hidden});
         // hidden is computed from in, yet it is listed first among the inputs, and the expected
         // message reports index 0 as unused.
         return Graph{{hidden, in}, {out}, {cce(out)}};
       },
       fixed("The input passed at index 0 was not used by any computation in the model.")},
      {"output that is an input",
       [] {
         auto in = Input::make(8);
         auto out = fc(4, 8)->apply({in});
         // The only output is the Input itself, not a computation reached from the loss.
         return Graph{{in}, {in}, {cce(out)}};
       },
       fixed("Model contains an output that is not found in the computation graph created from "
             "traversing backward from the specified loss functions.")},
      {"output off every path to a loss",
       [] {
         auto in = Input::make(8);
         auto out = fc(4, 8)->apply({in});
         auto stray = fc(4, 8)->apply({in});
         // stray reads in but no loss reaches it, so it lies off every path traced back from the
         // losses.
         return Graph{{in}, {out, stray}, {cce(out)}};
       },
       fixed("Model contains an output that is not found in the computation graph created from "
             "traversing backward from the specified loss functions.")},
  };
  for (const Case& c : cases) {
    // The graph is built before the expected message is made, because the message may read names
    // from that graph.
    Graph graph = c.build();
    const std::string expected = c.message(graph);
    EXPECT_EQ(messageOf([&] { Model::make(graph.inputs, graph.outputs, graph.losses); }),
              expected)
        << c.what;
  }
}

// Checks that Model::make names computations tensor_1, tensor_2 and so on: inputs first, then the
// graph in execution order, then labels, including extra labels given in the fourth argument that
// no loss uses.
TEST(ModelTest, ComputationsAreNamedInputsGraphThenLabels) {
  auto in = Input::make(8);
  auto hidden = fc(16, 8)->apply({in});
  auto out = fc(4, 16, 1.0F, "softmax")->apply({hidden});
  auto labels = Input::make(4);
  auto extra = Input::make(2);
  // in appears twice in the input list but is named once, as tensor_1, while inputDims still lists
  // both entries as 8 and 8.
  auto model = Model::make({in, in}, {out}, {CategoricalCrossEntropy::make(out, labels)},
                           {labels, extra});
  EXPECT_EQ(in->name(), "tensor_1");
  EXPECT_EQ(hidden->name(), "tensor_2");
  EXPECT_EQ(out->name(), "tensor_3");
  EXPECT_EQ(labels->name(), "tensor_4");
  EXPECT_EQ(extra->name(), "tensor_5");
  EXPECT_EQ(model->labels(), (ComputationList{labels, extra}));
  // Inputs and labels are left out, so only the two fc outputs remain.
  EXPECT_EQ(model->computationOrderWithoutInputs(), (ComputationList{hidden, out}));
  EXPECT_EQ(model->ops().size(), 2U);
  EXPECT_EQ(model->getComputation("tensor_3"), out);
  EXPECT_EQ(model->getOp(out->op()->name()), out->op());
  EXPECT_EQ(messageOf([&] { model->getComputation("tensor_1"); }),
            "Could not find computation with name 'tensor_1'.");
  EXPECT_EQ(messageOf([&] { model->getOp("nope"); }), "Could not find op with name 'nope'.");
  EXPECT_EQ(model->inputDims(), (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(model->modelId().size(), 32U);

  // The FullyConnected output reads its labels as a second input.
  EXPECT_EQ(out->inputs(), (ComputationList{hidden, labels}));

  // A graph belongs to one model.
  EXPECT_EQ(messageOf([&] {
              // in and labels already carry names from the first model, so a second model over
              // them must refuse.
              Model::make({in, labels}, {out}, {CategoricalCrossEntropy::make(out, labels)});
            }),
            "Computations should only be named by the model, and computations should not be "
            "reused between models.");
}

TEST(ModelTest, OneOpAppliedTwiceIsOneOp) {
  auto first = Input::make(8);
  auto second = Input::make(8);
  auto shared = fc(8, 8);
  auto a = fc(3, 8)->apply({shared->apply({first})});
  auto b = fc(3, 8)->apply({shared->apply({second})});
  auto model = Model::make({first, second}, {a, b}, {cce(a), cce(b)});
  // ops() counts shared once plus the two heads, 3 in all, while opExecutionOrder holds one entry
  // per application: shared twice and each head once, 4 in all.
  EXPECT_EQ(model->ops().size(), 3U);
  EXPECT_EQ(model->opExecutionOrder().size(), 4U);
}

// The output has 200 neurons at sparsity 0.1, so a training step keeps 200 × 0.1 = 20 active per
// row; a forward call with sparsity off gives dense rows.
TEST(ModelTest, BatchChecksAndReallocation) {
  auto in = Input::make(30);
  auto out = fc(200, 30, 0.1F, "softmax")->apply({in});
  auto labels = Input::make(200);
  auto model = Model::make({in}, {out}, {CategoricalCrossEntropy::make(out, labels)});

  EXPECT_EQ(messageOf([&] { model->forward({}, true); }),
            "When preparing the model for the next batch, expected 1 input batches but received "
            "0.");
  EXPECT_EQ(messageOf([&] {
              model->trainOnBatch({sparseRows(4, 30, 3)}, {labelRows({1, 2, 3}, 200)});
            }),
            "Input batch size and label batch size do not match.");
  // This expects 4 after the call above threw, so the samples of that batch were counted before
  // the mismatch was reported.
  EXPECT_EQ(model->totalTrainingSamples(), 4U);

  model->trainOnBatch({sparseRows(4, 30, 3)}, {labelRows({1, 2, 3, 4}, 200)});
  const TensorPtr trained = out->tensor();
  EXPECT_FALSE(trained->getVector(0).isDense());
  // 20 = 200 neurons × 0.1 sparsity.
  EXPECT_EQ(trained->getVector(0).len, 20U);

  auto dense = model->forward({sparseRows(4, 30, 3)}, false);
  EXPECT_TRUE(dense[0]->getVector(0).isDense());
  EXPECT_NE(dense[0], trained);
  auto again = model->forward({sparseRows(4, 30, 3)}, false);
  EXPECT_EQ(again[0], dense[0]);  // same batch size and mode: no reallocation
  auto single = model->forward({sparseRows(1, 30, 3)}, false);
  // A batch of one row needs a new output tensor.
  EXPECT_NE(single[0], dense[0]);

  EXPECT_EQ(messageOf([&] { model->backpropagate({labelRows({1, 2}, 200)}); }),
            "Labels provided to backpropagate do not match batch size of last batch.");
  // The last batch was the one-row forward call, so exactly one label row matches it.
  model->backpropagate({labelRows({7}, 200)});

  // A sparsity change reallocates the tensors of every model of the op.
  auto op = std::dynamic_pointer_cast<FullyConnected>(out->op());
  model->trainOnBatch({sparseRows(4, 30, 3)}, {labelRows({1, 2, 3, 4}, 200)});
  op->setSparsity(0.05F, true, false);
  // After sparsity drops to 0.05, the output tensor read again has 200 × 0.05 = 10 active neurons
  // per row.
  EXPECT_EQ(out->tensor()->getVector(0).len, 10U);
}

// The outputs' gradients after training, read back to check what the hidden
// layer received.
TEST(ModelTest, InputGradientsAddUpOverEveryConsumer) {
  auto in = Input::make(6);
  auto hidden = fc(5, 6, 1.0F, "linear")->apply({in});
  auto a = fc(3, 5, 1.0F, "softmax")->apply({hidden});
  auto b = fc(4, 5, 1.0F, "softmax")->apply({hidden});
  auto model = Model::make({in}, {a, b}, {cce(a), cce(b)});
  model->trainOnBatch({sparseRows(1, 6, 2)}, {labelRows({1}, 3), labelRows({2}, 4)});

  // expected[k] sums weight × gradient over every neuron of both heads; weights are read as rows
  // of 5 per output neuron. Since hidden is linear, its gradient should equal this sum, and the
  // check depends on trainOnBatch leaving the weights unchanged until updateParameters.
  std::vector<float> expected(5, 0.0F);
  for (const auto& output : {a, b}) {
    const auto& weights = std::dynamic_pointer_cast<FullyConnected>(output->op())->kernel()->weights();
    const KeshVector& row = output->tensor()->getVector(0);
    for (uint32_t n = 0; n < row.len; n++) {
      for (uint32_t k = 0; k < 5; k++) {
        expected[k] += weights[n * 5 + k] * row.gradients[n];
      }
    }
  }
  const KeshVector& hiddenRow = hidden->tensor()->getVector(0);
  for (uint32_t k = 0; k < 5; k++) {
    EXPECT_NEAR(hiddenRow.gradients[k], expected[k], 1e-6) << k;
    // Rules out a pass where both sides are zero.
    EXPECT_NE(hiddenRow.gradients[k], 0.0F);
  }
}

// The flattened gradients together with the raw words of the output layer's active-neuron set.
struct TrainedGradients {
  std::vector<float> gradients;
  std::vector<uint32_t> activeWords;
};

// Builds the same seeded model each time and fills its tables on one thread; only trainOnBatch
// runs on `threads`, and the previous thread count is restored before returning.
TrainedGradients trainOneBatch(int threads) {
  // The hash tables are filled on one thread in both runs: parallel
  // insertion may keep different neurons in full buckets.
  const int previous = omp_get_max_threads();
  omp_set_num_threads(1);
  seeding::setGlobalSeed(1234);
  auto in = Input::make(200);
  auto hidden = fc(32, 200, 1.0F, "relu")->apply({in});
  auto out = fc(1000, 32, 0.05F, "softmax")->apply({hidden});
  auto model = Model::make({in}, {out}, {cce(out)});
  std::vector<uint32_t> labels;
  for (uint32_t r = 0; r < 64; r++) {
    // Labels cycle through 0, 250, 500, 750, so 16 of the 64 rows share each label neuron.
    labels.push_back((r % 4) * 250);
  }
  omp_set_num_threads(threads);
  model->trainOnBatch({sparseRows(64, 200, 5)}, {labelRows(labels, 1000)});
  omp_set_num_threads(previous);
  auto layer = std::dynamic_pointer_cast<FullyConnected>(out->op())->kernel();
  return {model->getFlattenedGradients(), layer->isActive().words()};
}

// 64 samples on 8 threads add into the same rows (shared labels, shared
// hidden neurons): the result must be the sum, as on one thread.
TEST(ModelTest, ParallelGradientSumEqualsSequentialSum) {
  const TrainedGradients sequential = trainOneBatch(1);
  const TrainedGradients parallel = trainOneBatch(8);
  ASSERT_EQ(parallel.gradients.size(), sequential.gradients.size());
  // Both runs must also pick the same active neurons, or their gradients would be taken over
  // different rows.
  EXPECT_EQ(parallel.activeWords, sequential.activeWords);
  double largest = 0;
  for (size_t i = 0; i < sequential.gradients.size(); i++) {
    largest = std::max(largest, std::abs(static_cast<double>(sequential.gradients[i])));
    // The tolerance grows with the magnitude: for a gradient of 2 it is 1e-5 × 3 = 3e-5.
    ASSERT_NEAR(parallel.gradients[i], sequential.gradients[i],
                1e-5 * (1 + std::abs(sequential.gradients[i])))
        << i;
  }
  // Guards against a vacuous pass where every gradient is close to zero.
  EXPECT_GT(largest, 1e-3);
}

TEST(ModelTest, FlatParametersAndGradients) {
  auto in = Input::make(6);
  auto out = fc(3, 6, 1.0F, "softmax")->apply({in});
  auto model = Model::make({in}, {out}, {cce(out)}, {}, SGDFactory::make());
  // 6 × 3 weights plus 3 biases give 21.
  EXPECT_EQ(model->numParams(), 21U);

  auto gradients = model->getFlattenedGradients();  // makes the optimizers
  EXPECT_EQ(gradients, std::vector<float>(21, 0.0F));

  const auto before = model->getFlattenedParameters();
  std::vector<float> tooShort(20, 1.0F);
  EXPECT_EQ(messageOf([&] { model->setParameters(tooShort.data(), tooShort.size()); }),
            "Expected 21 parameters in setValues, but received 20 parameters.");
  // The rejected call must leave the parameters untouched.
  EXPECT_EQ(model->getFlattenedParameters(), before);

  std::vector<float> given(21);
  for (size_t i = 0; i < given.size(); i++) {
    // given[i] = i / 8, so given[20] = 2.5.
    given[i] = static_cast<float>(i) / 8;
  }
  model->setFlattenedGradients(given.data(), given.size());
  model->updateParameters(2.0F);
  const auto after = model->getFlattenedParameters();
  for (size_t i = 0; i < after.size(); i++) {
    // Example: for i = 8, given is 1.0, so the parameter must rise by exactly 2.0, the learning
    // rate times the gradient.
    EXPECT_FLOAT_EQ(after[i], before[i] + 2.0F * given[i]);
  }
  EXPECT_EQ(model->trainSteps(), 1U);
  // After the update the gradients read back as all zeros.
  EXPECT_EQ(model->getFlattenedGradients(), std::vector<float>(21, 0.0F));

  model->setParameters(given.data(), given.size());
  EXPECT_EQ(model->getFlattenedParameters(), given);
}

// Saving every op, reading it back and rebuilding the graph gives a model
// that computes exactly the same outputs.
TEST(ModelTest, OpArchiveRoundTripGivesBitwiseEqualOutputs) {
  auto in = Input::make(50);
  auto hidden = fc(24, 50, 1.0F, "tanh")->apply({in});
  auto out = fc(300, 24, 0.1F, "softmax")->apply({hidden});
  // The hidden layer is dense and the 300-neuron output runs at sparsity 0.1; three trained and
  // updated steps keep the weights from matching their initial values.
  auto model = Model::make({in}, {out}, {cce(out)});
  for (uint32_t step = 0; step < 3; step++) {
    // Passing step as the salt shifts the ids, so each of the three batches differs.
    model->trainOnBatch({sparseRows(8, 50, 4, step)}, {labelRows({1, 2, 3, 4, 5, 6, 7, 8}, 300)});
    model->updateParameters(0.01F);
  }

  std::vector<OpPtr> loadedOps;
  for (const auto& op : model->opExecutionOrder()) {
    // opExecutionOrder yields the hidden fc and then the output fc, which the rebuild below relies
    // on for loadedOps[0] and loadedOps[1].
    loadedOps.push_back(Op::fromArchive(*roundTrip(op->toArchive(true))));
  }
  auto newIn = Input::make(50);
  auto newOut = loadedOps[1]->apply({loadedOps[0]->apply({newIn})});
  auto loaded = Model::make({newIn}, {newOut}, {cce(newOut)});

  for (bool useSparsity : {false, true}) {
    const auto batch = sparseRows(5, 50, 4, 99);
    const TensorPtr expected = model->forward({batch}, useSparsity)[0];
    const TensorPtr actual = loaded->forward({batch}, useSparsity)[0];
    for (uint32_t r = 0; r < 5; r++) {
      const KeshVector& e = expected->getVector(r);
      const KeshVector& a = actual->getVector(r);
      ASSERT_EQ(a.len, e.len);
      EXPECT_EQ(std::memcmp(a.activations, e.activations, e.len * sizeof(float)), 0);
      if (useSparsity) {
        // In sparse mode the selected neuron ids must match too, not only the activation values.
        EXPECT_EQ(std::memcmp(a.active_neurons, e.active_neurons, e.len * sizeof(uint32_t)), 0);
      }
    }
  }
}

// Memorising 1000 of 10000 classes through a sparse softmax output.
TEST(ModelTest, SparseSoftmaxOutputLearnsManyClasses) {
  // Training sample c uses 4 feature ids, (c·(2j+1) + 977j) % 10000 for j = 0..3, and label 7c %
  // 10000; for c = 3 the label is 21.
  seeding::setGlobalSeed(7);
  constexpr uint32_t kFeatures = 10000;
  constexpr uint32_t kClasses = 10000;
  constexpr uint32_t kTrained = 1000;
  constexpr uint32_t kBatch = 100;
  auto in = Input::make(kFeatures);
  auto hidden = fc(64, kFeatures, 1.0F, "relu")->apply({in});
  // Rebuilding the tables of 10000 neurons is the costly part of a step here.
  auto out = FullyConnected::make(kClasses, 64, 0.01F, "softmax", nullptr, true,
                                  /*rebuild_hash_tables=*/25, /*reconstruct_hash_functions=*/100)
                 ->apply({hidden});
  auto model = Model::make({in}, {out}, {cce(out)});

  auto features = [](uint32_t first, uint32_t count) {
    std::vector<uint32_t> ids;
    std::vector<float> values;
    for (uint32_t c = first; c < first + count; c++) {
      for (uint32_t j = 0; j < 4; j++) {
        ids.push_back((c * (2 * j + 1) + j * 977) % kFeatures);
        values.push_back(1.0F);
      }
    }
    return Tensor::fromArray(ids.data(), values.data(), count, kFeatures, 4, false);
  };
  // 20 epochs of 10 batches of 100 rows give 200 training steps, each followed by an update.
  for (uint32_t epoch = 0; epoch < 20; epoch++) {
    for (uint32_t first = 0; first < kTrained; first += kBatch) {
      std::vector<uint32_t> labels;
      for (uint32_t c = first; c < first + kBatch; c++) {
        labels.push_back(c * 7 % kClasses);
      }
      model->trainOnBatch({features(first, kBatch)}, {labelRows(labels, kClasses)});
      model->updateParameters(0.01F);
    }
  }

  uint32_t correct = 0;
  for (uint32_t first = 0; first < kTrained; first += kBatch) {
    // Prediction runs with sparsity off, so the highest activation is taken over all 10000
    // classes.
    const TensorPtr predictions = model->forward({features(first, kBatch)}, false)[0];
    for (uint32_t r = 0; r < kBatch; r++) {
      correct += predictions->getVector(r).getHighestActivationId() == (first + r) * 7 % kClasses;
    }
  }
  // More than 900 of the 1000 trained samples must predict their label.
  EXPECT_GT(correct, kTrained * 9 / 10) << correct << " of " << kTrained;
}

}  // namespace
}  // namespace velmora::kesh
