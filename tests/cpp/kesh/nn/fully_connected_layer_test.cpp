/*
 * Checks FullyConnectedLayer on small hand-set weights: the values of a dense and a sparse forward
 * pass, how the backward pass fills and adds gradients, and which weights an update changes after
 * sparse steps. It also covers the checks on sparsity, hash tables, shapes, config and activation
 * names. Weights are row-major, so neuron n's row starts at n × inputDim. makeLayer builds each
 * layer. Training tests call initOptimizer, then forward, then a backward call, then
 * updateParameters. The active-row and active-column flags that the backward call sets decide what
 * the update touches, and the update clears them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/dwta.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/seeding.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

// FullyConnectedLayerConfig refuses a null sampling config when sparsity is below 1, so a random
// sampler is filled in for those calls. A sparsity of 1 keeps the null, and the layer gets no
// index.
std::unique_ptr<FullyConnectedLayer> makeLayer(uint32_t dim, uint32_t inputDim, float sparsity,
                                               const std::string& activation,
                                               SamplingConfigPtr sampling = nullptr,
                                               bool useBias = true) {
  if (!sampling && sparsity < 1) {
    sampling = std::make_shared<RandomSamplingConfig>();
  }
  return std::make_unique<FullyConnectedLayer>(
      FullyConnectedLayerConfig(dim, sparsity, activation, sampling), inputDim, false, useBias);
}

// Compares one row of a row-major matrix byte for byte. For row 3 with 16 columns it compares
// floats 48 to 63. Because memcmp is used, 0 and -0 count as different, so even a change of sign
// only counts as a change.
bool rowsBitwiseEqual(const std::vector<float>& a, const std::vector<float>& b, uint64_t row,
                      uint64_t cols) {
  return std::memcmp(a.data() + row * cols, b.data() + row * cols, cols * sizeof(float)) == 0;
}

using velmora::testing::messageOf;

// Neuron 0 has row (1, -1) and bias 0, giving 1 - 1 + 0 = 0, which stays 0 after the ReLU. Neuron
// 1 has row (0, 2) and bias 1, giving 0 + 2 + 1 = 3.
TEST(FullyConnectedLayerTest, DenseReluLayerComputesWeightedSumsPlusBias) {
  auto layer = makeLayer(2, 2, 1.0F, "relu");
  const std::vector<float> weights = {1, -1, 0, 2};
  const std::vector<float> biases = {0, 1};
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
  KeshVector input = KeshVector::makeDenseVector({1, 1});
  KeshVector output(2, /*is_dense=*/true, /*has_gradients=*/true);
  layer->forward(input, output, nullptr);
  EXPECT_EQ(output.activations[0], 0.0F);
  EXPECT_EQ(output.activations[1], 3.0F);
}

// Both logits are 0.5 × (1 + 2 + 3) + 0.25 = 3.25, so plain softmax would give 1/2 each. The
// expected 1/(2 + 1e-7) shows that the layer adds 1e-7 to the sum of exponentials before dividing.
TEST(FullyConnectedLayerTest, SoftmaxOfEqualLogitsLeavesRoomForEpsilon) {
  auto layer = makeLayer(2, 3, 1.0F, "softmax");
  const std::vector<float> weights(6, 0.5F);
  const std::vector<float> biases = {0.25F, 0.25F};
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
  KeshVector input = KeshVector::makeDenseVector({1, 2, 3});
  KeshVector output(2, true, true);
  layer->forward(input, output, nullptr);
  EXPECT_FLOAT_EQ(output.activations[0], 1.0F / (2.0F + 1e-7F));
  EXPECT_FLOAT_EQ(output.activations[1], 1.0F / (2.0F + 1e-7F));
}

// Very negative logits: subtracting anything but the true maximum (for
// instance a running maximum floored at 0) makes every exponential underflow
// and the sparse kernel disagree with the dense one.
TEST(FullyConnectedLayerTest, SparseSoftmaxAgreesWithDenseForVeryNegativeLogits) {
  // With input (0.5, 2) the logits are -999.5, -999, -1000.5 and -1002.5. Each exp(logit)
  // underflows to 0 in float, so only subtracting the true maximum of -999 gives finite ratios.
  auto layer = makeLayer(4, 2, 0.5F, "softmax");
  const std::vector<float> weights = {1, 0, 0, 1, 1, 1, -1, 0};
  const std::vector<float> biases = {-1000, -1001, -1003, -1002};
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());

  // The same values run once as a dense input and once as a sparse input, so both input paths of
  // the sparse softmax are checked.
  for (bool sparseInput : {false, true}) {
    KeshVector input = sparseInput ? KeshVector::makeSparseVector({0, 1}, {0.5F, 2.0F})
                                   : KeshVector::makeDenseVector({0.5F, 2.0F});
    KeshVector dense(4, true, true);
    layer->forward(input, dense, nullptr);

    // A sparse output over every neuron, labels first in a scrambled order.
    KeshVector labels = KeshVector::makeSparseVector({2, 0, 3, 1}, {1, 1, 1, 1});
    KeshVector sparse(4, false, true);
    layer->forward(input, sparse, &labels);

    float sum = 0;
    for (uint32_t i = 0; i < 4; i++) {
      // Sparse slot i holds the neuron active_neurons[i], so it is compared with that neuron's
      // entry in the dense output and not with dense slot i.
      EXPECT_NEAR(sparse.activations[i], dense.activations[sparse.active_neurons[i]], 1e-6F)
          << sparseInput << " " << i;
      sum += sparse.activations[i];
    }
    EXPECT_NEAR(sum, 1.0F, 1e-5F);
  }
}

TEST(FullyConnectedLayerTest, BackwardSkipsNeuronsWithoutGradient) {
  auto layer = makeLayer(2, 2, 1.0F, "relu");
  const std::vector<float> weights = {1, -1, 0, 2};
  const std::vector<float> biases = {0, 1};
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
  // The optimizer must exist before backpropagation: RefusesInputsOutsideItsShape shows the
  // backward and update calls throwing logic_error without one.
  layer->initOptimizer(AdamFactory::make(), false);

  KeshVector input(2, true, true);
  input.activations[0] = 1;
  input.activations[1] = 1;
  input.gradients[0] = 0;
  input.gradients[1] = 0;
  KeshVector output(2, true, true);
  // Neuron 1's weight gradient is its output gradient 2 times the input (1, 1), giving (2, 2). Its
  // bias gradient is 2. Neuron 0 contributes nothing once its gradient is zeroed.
  layer->forward(input, output, nullptr);  // [0, 3]: neuron 0 is cut by the ReLU
  output.gradients[0] = 5;                 // dropped by the ReLU derivative
  output.gradients[1] = 2;
  layer->backpropagate(input, output);

  EXPECT_EQ(output.gradients[0], 0.0F);
  const std::vector<float> expectedWeightGradients = {0, 0, 2, 2};
  EXPECT_EQ(layer->weightGradients(), expectedWeightGradients);
  EXPECT_EQ(layer->biasGradients(), (std::vector<float>{0, 2}));
  EXPECT_EQ(input.gradients[0], 0.0F);  // 0 * 2 from weight (1, 0)
  EXPECT_EQ(input.gradients[1], 4.0F);  // 2 * 2 from weight (1, 1)
}

// The output gradient 1 times the weights (3, 4) is added to the preset 10 and 20, giving 13 and
// 24. The pass accumulates into the input gradients and does not overwrite them.
TEST(FullyConnectedLayerTest, BackwardAddsIntoInputGradients) {
  auto layer = makeLayer(1, 2, 1.0F, "linear");
  const std::vector<float> weights = {3, 4};
  layer->setWeights(weights.data());
  layer->initOptimizer(AdamFactory::make(), false);
  KeshVector input(2, true, true);
  input.activations[0] = 1;
  input.activations[1] = 1;
  input.gradients[0] = 10;  // what another consumer of the input already sent back
  input.gradients[1] = 20;
  KeshVector output(1, true, true);
  layer->forward(input, output, nullptr);
  output.gradients[0] = 1;
  layer->backpropagate(input, output);
  EXPECT_EQ(input.gradients[0], 13.0F);
  EXPECT_EQ(input.gradients[1], 24.0F);
}

// One training step of a wide sparse softmax layer: the label is computed
// first, and the update touches only the computed rows.
TEST(FullyConnectedLayerTest, SparseStepUpdatesOnlyActiveRowsUnlessSparseUpdatesAreDisabled) {
  // Sparsity 0.05 of 1000 neurons gives the 50 active neurons checked below.
  constexpr uint32_t kDim = 1000;
  constexpr uint32_t kInputDim = 16;
  std::vector<float> inputValues(kInputDim);
  for (uint32_t i = 0; i < kInputDim; i++) {
    inputValues[i] = std::sin(static_cast<float>(i));
  }

  for (bool disableSparseUpdates : {false, true}) {
    // The seed is reset for each pass so that both settings start from the same weights and build
    // the same DWTA index. The only difference between the passes is then the flag.
    seeding::setGlobalSeed(42);
    auto layer = makeLayer(kDim, kInputDim, 0.05F, "softmax",
                           DWTASamplingConfig::autotune(kDim, 0.05F, false));
    layer->initOptimizer(AdamFactory::make(), false);
    KeshVector input = KeshVector::makeDenseVector(inputValues);

    // A dense step first, so that every row has momentum.
    KeshVector dense(kDim, true, true);
    layer->forward(input, dense, nullptr);
    for (uint32_t i = 0; i < kDim; i++) {
      // The gradient is the one-hot target at neuron 917 minus the softmax output. A nonzero
      // gradient reaches every row, so after this step every row holds Adam momentum.
      dense.gradients[i] = (i == 917 ? 1.0F : 0.0F) - dense.activations[i];
    }
    layer->backpropagateInputLayer(input, dense);
    layer->updateParameters(0.01F, 1);

    layer->setDisableSparseParameterUpdates(disableSparseUpdates);
    KeshVector labels = KeshVector::makeSparseVector({917}, {1.0F});
    KeshVector sparse(layer->sparseDim(), false, true);
    ASSERT_EQ(sparse.len, 50U);
    layer->forward(input, sparse, &labels);
    // The label is placed in slot 0 of the sparse output, so the target of 1 below is written at i
    // == 0.
    EXPECT_EQ(sparse.active_neurons[0], 917U);
    std::vector<bool> active(kDim, false);
    for (uint32_t i = 0; i < sparse.len; i++) {
      active[sparse.active_neurons[i]] = true;
      sparse.gradients[i] = (i == 0 ? 1.0F : 0.0F) - sparse.activations[i];
    }
    layer->backpropagateInputLayer(input, sparse);
    const std::vector<float> before = layer->weights();
    layer->updateParameters(0.01F, 2);

    // The update clears both sets of active flags, so one step's marks do not carry over into the
    // next.
    EXPECT_FALSE(layer->isActive().any());
    EXPECT_FALSE(layer->prevIsActive().any());
    for (uint32_t row = 0; row < kDim; row++) {
      const bool unchanged = rowsBitwiseEqual(before, layer->weights(), row, kInputDim);
      // With sparse updates disabled, every row moves, driven at least by its momentum from the
      // dense step. Otherwise only the rows computed in this sparse step move, and all other rows
      // stay bitwise the same.
      if (disableSparseUpdates || active[row]) {
        EXPECT_FALSE(unchanged) << "row " << row << " disabled " << disableSparseUpdates;
      } else {
        EXPECT_TRUE(unchanged) << "row " << row;
      }
    }
  }
}

// The input has only columns 1 and 4 set. A dense output with gradient 1 on every neuron makes
// every row's gradient nonzero only in those two columns, and the update is expected to touch only
// those columns.
TEST(FullyConnectedLayerTest, SparseInputMarksColumnsAndDenseOutputUpdatesOnlyThem) {
  auto layer = makeLayer(3, 6, 1.0F, "linear");
  layer->initOptimizer(AdamFactory::make(), false);
  KeshVector input = KeshVector::makeSparseVector({1, 4}, {1.0F, -2.0F});
  KeshVector output(3, true, true);
  layer->forward(input, output, nullptr);
  // Only the backward pass marks: a forward pass alone leaves the update as
  // it was.
  EXPECT_FALSE(layer->prevIsActive().any());
  for (uint32_t i = 0; i < 3; i++) {
    output.gradients[i] = 1.0F;
  }
  layer->backpropagateInputLayer(input, output);
  EXPECT_TRUE(layer->prevIsActive().test(1));
  EXPECT_TRUE(layer->prevIsActive().test(4));
  EXPECT_FALSE(layer->prevIsActive().test(0));
  const std::vector<float> before = layer->weights();
  layer->updateParameters(0.1F, 1);
  for (uint32_t row = 0; row < 3; row++) {
    for (uint32_t col = 0; col < 6; col++) {
      const uint32_t k = row * 6 + col;
      if (col == 1 || col == 4) {
        EXPECT_NE(layer->weights()[k], before[k]);
      } else {
        EXPECT_EQ(layer->weights()[k], before[k]);
      }
    }
  }
  // The update clears the column marks as well as the row marks.
  EXPECT_FALSE(layer->prevIsActive().any());
}

TEST(FullyConnectedLayerTest, SetSparsityValidatesAndWarnsAboutLargeValues) {
  struct Case {
    float sparsity;
    bool warns;
  };
  // 0.5 and 0.2 print the warning, while 0.1 and 1.0 stay silent. Each case gets a fresh layer so
  // that an earlier setSparsity call cannot affect the next.
  for (const Case& c : {Case{0.5F, true}, Case{0.2F, true}, Case{0.1F, false}, Case{1.0F, false}}) {
    auto layer = makeLayer(100, 8, 1.0F, "relu");
    ::testing::internal::CaptureStdout();
    layer->setSparsity(c.sparsity, true, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.warns) {
      std::ostringstream expected;
      expected << "WARNING: Using large sparsity value " << c.sparsity
               << " in Layer, consider decreasing sparsity\n";
      EXPECT_EQ(out, expected.str());
    } else {
      EXPECT_EQ(out, "");
    }
  }
  auto layer = makeLayer(100, 8, 1.0F, "relu");
  // Zero, values above 1, negatives and NaN all get the same message. The NaN case needs the range
  // check to reject a value for which every comparison is false.
  for (float bad : {0.0F, 1.5F, -0.1F, std::nanf("")}) {
    EXPECT_EQ(messageOf([&] { layer->setSparsity(bad, true, false); }),
              "sparsity must be between 0 exclusive and 1 inclusive.");
  }
}

// Adds up the hash table's counters. A nonzero total means that some labels were inserted when the
// index was built.
size_t storedLabels(const FullyConnectedLayer& layer) {
  auto table = layer.getHashTable().second;
  size_t stored = 0;
  for (uint32_t counter : table->counters()) {
    stored += counter;
  }
  return stored;
}

// With 200 neurons, sparsity 0.1 gives 20 active neurons and 0.05 gives 10. A return to 1.0 drops
// the index and uses the full dimension of 200.
TEST(FullyConnectedLayerTest, SparsityChangesBuildTheNewIndexAtOnce) {
  auto layer = makeLayer(200, 8, 1.0F, "relu");
  EXPECT_EQ(layer->neuronIndex(), nullptr);
  layer->setSparsity(0.1F, true, false);
  EXPECT_EQ(layer->sparseDim(), 20U);
  ASSERT_NE(layer->getHashTable().second, nullptr);
  EXPECT_GT(storedLabels(*layer), 0U);

  layer->setSparsity(0.05F, true, false);
  EXPECT_EQ(layer->sparseDim(), 10U);
  EXPECT_GT(storedLabels(*layer), 0U);

  layer->setSparsity(1.0F, true, false);
  EXPECT_EQ(layer->neuronIndex(), nullptr);
  EXPECT_EQ(layer->sparseDim(), 200U);
}

// The layer has 10 neurons over 8 inputs. Each case breaks exactly one of four fits: the number of
// hashes against the number of tables, the hash range, the largest stored neuron id, and the input
// dimension.
TEST(FullyConnectedLayerTest, SetHashTableRefusesPairsThatDoNotFit) {
  auto layer = makeLayer(10, 8, 0.5F, "relu", DWTASamplingConfig::autotune(10, 0.5F, false));
  const auto original = layer->getHashTable();
  auto dwta = [](uint32_t inputDim, uint32_t tables) {
    // One bin winner of 3 bits per table: range 8.
    return std::make_shared<hashing::DWTAHashFunction>(inputDim, 1, tables, 3, 8, std::nullopt, 7);
  };
  // Builds a table with the given number of tables and range, and inserts one label into bucket 1
  // of every table.
  auto withLabel = [](uint64_t tables, uint64_t range, uint32_t label) {
    auto table = std::make_shared<hashtable::SampledHashTable>(tables, 4, range, 3);
    std::vector<uint32_t> hashes(tables, 1);
    table->insert(1, &label, hashes.data());
    return table;
  };

  struct Case {
    std::shared_ptr<hashing::HashFunction> function;
    std::shared_ptr<hashtable::SampledHashTable> table;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dwta(8, 3), withLabel(4, 8, 1),
       "Hash function returning 3hashes cannot be used used with a hash table with 4 tables."},
      {dwta(8, 4), withLabel(4, 16, 1),
       "Hash function with range 8 cannot be used with hash table with range 16."},
      {dwta(8, 4), withLabel(4, 8, 10),
       "Hash table containing neuron index 10 cannot be used in fully connected layer with "
       "dimension 10."},
      {dwta(9, 4), withLabel(4, 8, 9),
       "Hash function with input dimension 9 cannot be used in fully connected layer with input "
       "dimension 8."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { layer->setHashTable(c.function, c.table); }), c.message);
    // A refused pair must leave the layer's existing function and table in place.
    EXPECT_EQ(layer->getHashTable(), original);
  }

  // Label 9 is the largest valid id for a 10-neuron layer, so this matching pair is accepted and
  // stored as given.
  auto function = dwta(8, 4);
  auto table = withLabel(4, 8, 9);
  layer->setHashTable(function, table);
  EXPECT_EQ(layer->getHashTable().first, function);
  EXPECT_EQ(layer->getHashTable().second, table);
}

TEST(FullyConnectedLayerTest, ShapeEdgeCases) {
  // 10 × 0.05 = 0.5 active neurons, which becomes a sparse dimension of 0.
  auto layer = makeLayer(10, 4, 0.05F, "relu");
  EXPECT_EQ(layer->sparseDim(), 0U);
  // Valid ids run from 0 to 9, so an id equal to the dimension is refused.
  EXPECT_EQ(messageOf([&] { layer->getWeightsByNeuron(10); }),
            "Passed in neuron_id too large for this layer. Should be less than the output dim "
            "of 10.");
  const auto row = layer->getWeightsByNeuron(3);
  // With 4 inputs per row, neuron 3's row is weights 12 to 15.
  EXPECT_EQ(row, std::vector<float>(layer->weights().begin() + 12, layer->weights().begin() + 16));

  auto noBias = makeLayer(5, 4, 1.0F, "relu", nullptr, /*useBias=*/false);
  // Without a bias, biases() still returns one zero for each of the 5 neurons.
  EXPECT_EQ(noBias->biases(), std::vector<float>(5, 0.0F));
}

TEST(FullyConnectedLayerTest, RefusesInputsOutsideItsShape) {
  auto layer = makeLayer(3, 4, 1.0F, "relu");
  KeshVector output(3, true, true);
  KeshVector shortInput = KeshVector::makeDenseVector({1, 2});
  // A dense input of length 2 does not match input dimension 4. Sparse id 4 falls outside 0 to 3.
  EXPECT_THROW(layer->forward(shortInput, output, nullptr), std::invalid_argument);
  KeshVector badId = KeshVector::makeSparseVector({4}, {1});
  EXPECT_THROW(layer->forward(badId, output, nullptr), std::invalid_argument);
  KeshVector input = KeshVector::makeDenseVector({1, 2, 3, 4});
  layer->forward(input, output, nullptr);
  // Gradients exist only once an optimizer has been made.
  EXPECT_THROW(layer->backpropagateInputLayer(input, output), std::logic_error);
  EXPECT_THROW(layer->updateParameters(0.1F, 1), std::logic_error);
}

TEST(FullyConnectedLayerConfigTest, ValidatesActivationThenSparsity) {
  // "ReLU" is accepted, so activation names are matched without regard to case.
  EXPECT_NO_THROW(FullyConnectedLayerConfig(10, 1.0F, "ReLU", nullptr));
  for (float bad : {0.0F, 1.5F}) {
    EXPECT_EQ(messageOf([&] { FullyConnectedLayerConfig(10, bad, "relu", nullptr); }),
              "Layer sparsity must be in the range (0.0, 1.0].");
  }
  EXPECT_EQ(messageOf([&] { FullyConnectedLayerConfig(10, 0.5F, "relu", nullptr); }),
            "SamplingConfig cannot be provided as null if sparsity < 1.0.");
  // Sparsity 0.0 is invalid too, yet the activation message comes back, so the activation is
  // checked before the sparsity.
  EXPECT_EQ(messageOf([&] { FullyConnectedLayerConfig(10, 0.0F, "Gelu", nullptr); }),
            "'Gelu' is not a valid activation function. Supported activation functions: 'relu', "
            "'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

TEST(ActivationFunctionTest, ParsesNamesInAnyCaseAndPrintsDisplayNames) {
  struct Case {
    std::string name;
    ActivationFunction activation;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"relu", ActivationFunction::ReLU, "ReLU"},       {"RELU", ActivationFunction::ReLU, "ReLU"},
      {"ReLu", ActivationFunction::ReLU, "ReLU"},       {"Softmax", ActivationFunction::Softmax, "Softmax"},
      {"linear", ActivationFunction::Linear, "Linear"}, {"TANH", ActivationFunction::Tanh, "Tanh"},
      {"sigmoid", ActivationFunction::Sigmoid, "Sigmoid"},
  };
  // Each name must parse case-insensitively, print as its display name, and parse back from that
  // display name.
  for (const Case& c : cases) {
    EXPECT_EQ(activationFunctionFromStr(c.name), c.activation) << c.name;
    EXPECT_EQ(activationFunctionToStr(c.activation), c.display);
    EXPECT_EQ(activationFunctionFromStr(c.display), c.activation);
  }
  EXPECT_THROW(activationFunctionFromStr("re lu"), std::invalid_argument);
  // Names with inner spaces are refused, and so is an enum value outside the defined activations.
  EXPECT_THROW(activationFunctionToStr(static_cast<ActivationFunction>(7)), std::logic_error);
}

}  // namespace
}  // namespace velmora::kesh

namespace velmora::kesh {
namespace {

// Sparse inference over an index whose buckets hold far more neurons than
// the output has room for: the neuron whose weight row equals the input
// shares the input's bucket in every table, so it is kept before the
// neurons found by fewer tables, and (its score being the highest) it is
// the prediction.
TEST(FullyConnectedLayerTest, SparseInferenceKeepsTheNeuronFoundByMostTables) {
  // Sparsity 0.03 of 400 neurons gives 12 active neurons, far fewer than one bucket's worth of
  // about 25.
  constexpr uint32_t kDim = 400;
  constexpr uint32_t kInputDim = 32;
  seeding::setGlobalSeed(3);
  // 6 tables of 16 buckets (2 winners of 2 bits): about 25 neurons a bucket,
  // 12 active neurons per sample.
  auto sampling = std::make_shared<DWTASamplingConfig>(6, 2, 4, 4, 64, std::nullopt);
  auto layer = makeLayer(kDim, kInputDim, 0.03F, "softmax", sampling);
  ASSERT_EQ(layer->sparseDim(), 12U);

  // The background rows are kept small, within ±0.1, so that the planted neuron's score (the input
  // dotted with itself) stands clear of the rest.
  std::mt19937 generator(8);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> weights(static_cast<size_t>(kDim) * kInputDim);
  for (float& w : weights) {
    w = 0.1F * value(generator);
  }
  struct Case {
    uint32_t neuron;
    uint32_t seed;
  };
  const std::vector<Case> cases = {{7, 1}, {123, 2}, {250, 3}, {399, 4}, {0, 5}, {318, 6}};
  std::vector<std::vector<float>> inputs;
  for (const Case& c : cases) {
    std::mt19937 rows(c.seed);
    std::vector<float> input(kInputDim);
    for (float& x : input) {
      x = value(rows);
    }
    // Neuron c.neuron's row is set equal to its case input, so a DWTA hash of that row matches the
    // input's hash in every table.
    std::copy(input.begin(), input.end(), weights.begin() + c.neuron * kInputDim);
    inputs.push_back(input);
  }
  layer->setWeights(weights.data());
  std::vector<float> zeros(kDim, 0.0F);
  // With zero biases, each score is just the dot product of the input with a weight row.
  layer->setBiases(zeros.data());

  for (size_t i = 0; i < cases.size(); i++) {
    KeshVector input = KeshVector::makeDenseVector(inputs[i]);
    // The output has no gradients and passes no labels, so the chosen neurons come only from the
    // index query.
    KeshVector output(layer->sparseDim(), false, false);
    layer->forward(input, output, nullptr);
    EXPECT_EQ(output.active_neurons[0], cases[i].neuron) << "case " << i;
    EXPECT_EQ(output.getHighestActivationId(), cases[i].neuron) << "case " << i;
  }
}

}  // namespace
}  // namespace velmora::kesh
