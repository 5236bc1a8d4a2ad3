/*
 * Tests the model-building helpers, the Classifier wrapper and the QVM facade. buildModel reads
 * its options from a ParameterMap and refuses deprecated or mistyped keys, and modelFromJsonConfig
 * reports a missing file and bad JSON with the same message. The Classifier refuses replacement
 * models whose dims differ and survives an archive round trip. When a batch is larger than one
 * slice, it runs it in pieces, so each row gets the same activations, top-k, class and embedding
 * as when it runs alone. Gradient ranking, temporal-tracking configs, graph input checks, refusal
 * messages, and the facade's save, load and old-version refusal are also covered.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/serialize.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/classifier.hpp"
#include "automl/qvm/qvm.hpp"
#include "automl/qvm/qvm_classifier.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "module/row_slices.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;

// Pairs bracket each step of the table: 449 gives 1.0 and 450 gives 0.2, 3999 gives 0.05 and 4000
// gives 0.02, and every dimension from 20000 up, even 5000000, gives 0.005.
TEST(QVMModelTest, AutotunedSparsityFollowsTheTable) {
  const std::vector<std::pair<uint32_t, float>> cases{
      {1, 1.0F},     {449, 1.0F},    {450, 0.2F},      {899, 0.2F},    {900, 0.1F},
      {3999, 0.05F}, {4000, 0.02F},  {19999, 0.01F},   {20000, 0.005F}, {5000000, 0.005F}};
  for (const auto& [dim, sparsity] : cases) {
    EXPECT_EQ(utils::autotuneSparsity(dim), sparsity) << dim;
  }
}

TEST(QVMModelTest, DefaultModelReadsItsOptions) {
  ParameterMap options;
  auto model = utils::buildModel(1000, 3, options, std::nullopt, false, false);
  auto dims = model->computationOrder();
  ASSERT_EQ(dims.size(), 3U);
  // With no embedding_dimension option, the middle node is 512 wide.
  EXPECT_EQ(dims[1]->dim(), 512U);
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{3});

  options.set("embedding_dimension", uint32_t{8});
  options.set("normalize_embeddings", true);
  // normalize_embeddings inserts a LayerNorm as the third of four nodes, and a true last argument
  // adds a second label dim.
  auto normalised = utils::buildModel(1000, 3, options, std::nullopt, false, true);
  auto order = normalised->computationOrder();
  ASSERT_EQ(order.size(), 4U);
  EXPECT_TRUE(std::dynamic_pointer_cast<kesh::LayerNorm>(order[2]->op()));
  // The extra label input of a MACH model.
  EXPECT_EQ(normalised->labelDims(), (std::vector<uint32_t>{3, 4294967295U}));

  // use_bias is refused whichever value it has, here always set alongside hidden_bias.
  for (bool value : {true, false}) {
    ParameterMap refused;
    refused.set("use_bias", value);
    refused.set("hidden_bias", true);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { utils::buildModel(10, 3, refused, std::nullopt, false, false); },
        "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.");
  }
  ParameterMap wrongKind;
  // A bool option given an integer is refused by its type, not its value.
  wrongKind.set("use_tanh", uint32_t{1});
  expectThrowWithMessage<std::invalid_argument>(
      [&] { utils::buildModel(10, 3, wrongKind, std::nullopt, false, false); },
      "Expected parameter 'use_tanh' to have type bool.");
}

TEST(QVMModelTest, ConfiguredModelFailuresHaveOneMessage) {
  // A path that does not exist and a file holding bad JSON must both give the same message, ending
  // in a newline.
  std::string missing = "/no/such/model_config.json";
  expectThrowWithMessage<std::invalid_argument>(
      [&] { utils::modelFromJsonConfig({10}, 3, missing, false); },
      "Invalid model config found at the path: " + missing + "\n");
  auto path = std::filesystem::temp_directory_path() / "qvm_test_not_json.config";
  std::ofstream(path) << "{not json";
  expectThrowWithMessage<std::invalid_argument>(
      [&] { utils::modelFromJsonConfig({10}, 3, path.string(), false); },
      "Invalid model config found at the path: " + path.string() + "\n");
  std::filesystem::remove(path);
}

TEST(QVMModelTest, ClassifierChecksReplacementsAndKeepsItsArchive) {
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{4});
  // Each replacement below changes one thing against this 20-input, 3-output model: the output
  // dim, the input dim, or the label dims. Each must be refused with its own message.
  auto classifier =
      utils::Classifier::make(utils::buildModel(20, 3, options, std::nullopt, false, false), true);
  EXPECT_TRUE(classifier->hasSoftmaxOutput());
  expectThrowWithMessage<std::invalid_argument>(
      [&] { classifier->setModel(utils::buildModel(20, 4, options, std::nullopt, false, false)); },
      "Output dim mismatch in set_model.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { classifier->setModel(utils::buildModel(21, 3, options, std::nullopt, false, false)); },
      "Input dim mismatch in set_model.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { classifier->setModel(utils::buildModel(20, 3, options, std::nullopt, false, true)); },
      "Label dim mismatch in set_model.");

  std::stringstream bytes;
  ar::serialize(classifier->toArchive(false), bytes);
  // The restored classifier reports no binary threshold and frozen hash tables, and keeps the same
  // embedding computation.
  auto restored = utils::Classifier::fromArchive(*ar::deserialize(bytes));
  EXPECT_FALSE(restored->binaryPredictionThreshold().has_value());
  EXPECT_TRUE(restored->freezeHashTables());
  EXPECT_EQ(restored->embeddingComputation()->name(),
            classifier->embeddingComputation()->name());
  // A true fifth argument to buildModel gives a model without softmax output.
  EXPECT_FALSE(
      utils::Classifier::make(utils::buildModel(20, 3, options, std::nullopt, true, false), true)
          ->hasSoftmaxOutput());
}

// Over more rows than a slice of the output holds, the classifier's model
// holds one slice's outputs, and predictions and embeddings are those of the
// rows alone.
TEST(QVMModelTest, ClassifierRunsLargeBatchesInSlices) {
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{8});
  // 100000 outputs make sliceRows small enough that 200 rows span more than two slices, which the
  // ASSERT below requires.
  auto classifier = utils::Classifier::make(
      utils::buildModel(50, 100000, options, std::nullopt, false, false), true);
  const auto& model = *classifier->model();
  const size_t perSlice = sliceRows(100000);
  std::vector<kesh::KeshVector> rows;
  for (uint32_t row = 0; row < 200; row++) {
    // Row r sets input r % 50 to 1 + r / 50 with integer division, so row 120 sets input 20 to 3.
    // Each row is distinct, so a misplaced row changes the output.
    rows.push_back(kesh::KeshVector::singleElementSparseVector(row % 50, 1.0F + row / 50));
  }
  ASSERT_GT(rows.size(), 2 * perSlice);
  const kesh::TensorList inputs{kesh::Tensor::convertCopy(kesh::KeshBatch(std::vector(rows)), 50)};
  // Builds a one-row tensor, used to get the reference output for each row.
  auto alone = [&](size_t row) {
    return kesh::TensorList{kesh::Tensor::convertVector(rows[row], 50)};
  };
  // Batch size of the model's first output tensor: how many rows the model still holds after a
  // call.
  auto heldRows = [&] { return model.outputs().at(0)->tensor()->batchSize(); };

  for (bool sparse : {false, true}) {
    auto predicted = classifier->predict(inputs, sparse, false, false, std::nullopt);
    EXPECT_LE(heldRows(), perSlice);
    ASSERT_EQ(predicted.activations->batchSize(), rows.size());
    for (size_t row = 0; row < rows.size(); row++) {
      auto one = classifier->predict(alone(row), sparse, false, true, std::nullopt);
      const auto& a = predicted.activations->getVector(row);
      const auto& b = one.activations->getVector(0);
      // Lengths, values and, for sparse output, the neuron ids must all match the row run alone.
      ASSERT_EQ(a.len, b.len);
      EXPECT_TRUE(std::equal(a.activations, a.activations + a.len, b.activations)) << row;
      if (!a.isDense()) {
        EXPECT_TRUE(std::equal(a.active_neurons, a.active_neurons + a.len, b.active_neurons))
            << row;
      }
    }
  }
  // With top_k the answer holds each row's top_k alone, best first, as the
  // top_k of the row's whole output.
  for (bool sparse : {false, true}) {
    auto best = classifier->predict(inputs, sparse, false, false, 3);
    EXPECT_LE(heldRows(), perSlice);
    ASSERT_EQ(best.top_k, std::optional<uint32_t>(3));
    ASSERT_EQ(best.activations->batchSize(), rows.size());
    // Every row keeps exactly three nonzeros.
    EXPECT_EQ(best.activations->nonzeros(), std::optional<size_t>(3));
    auto [ids, values] = best.activations->topKIndexValuePairs(3);
    for (size_t row = 0; row < rows.size(); row++) {
      auto one = classifier->predict(alone(row), sparse, false, true, 3);
      auto [oneIds, oneValues] = one.activations->topKIndexValuePairs(3);
      // The batched pairs are flat, so row r's three start at 3 * r; row 10 occupies 30 to 32.
      const auto at = static_cast<std::ptrdiff_t>(3 * row);
      EXPECT_TRUE(std::equal(oneIds.begin(), oneIds.end(), ids.begin() + at)) << row;
      EXPECT_TRUE(std::equal(oneValues.begin(), oneValues.end(), values.begin() + at)) << row;
    }
  }
  auto classes = classifier->predict(inputs, false, true, false, std::nullopt).classes;
  EXPECT_LE(heldRows(), perSlice);
  auto embedded = classifier->embedding(inputs);
  EXPECT_LE(heldRows(), perSlice);
  ASSERT_EQ(classes->size(), rows.size());
  ASSERT_EQ(embedded.rows, rows.size());
  for (size_t row = 0; row < rows.size(); row++) {
    // The batched class of each row must equal its class when run alone.
    EXPECT_EQ((*classes)[row], classifier->predict(alone(row), false, true, true, std::nullopt)
                                   .classes->at(0));
    auto one = classifier->embedding(alone(row));
    // Embeddings are flat, row-major; row r starts at r * dim.
    EXPECT_TRUE(std::equal(one.values.begin(), one.values.end(),
                           embedded.values.begin() + static_cast<std::ptrdiff_t>(row * one.dim)));
  }
}

TEST(QVMHelpersTest, GradientsRankByMagnitude) {
  using Pairs = std::vector<std::pair<float, uint32_t>>;
  // Ranking is by absolute value, largest first, so -3 leads 2 and 1. Indices come from the given
  // list, or are the positions when none is given; empty input gives an empty result.
  EXPECT_EQ(sortGradientsWithIndices({-3, 1, 2}, std::vector<uint32_t>{7, 8, 9}),
            (Pairs{{-3, 7}, {2, 9}, {1, 8}}));
  EXPECT_EQ(sortGradientsWithIndices({-3, 1, 2}, std::nullopt), (Pairs{{-3, 0}, {2, 2}, {1, 1}}));
  EXPECT_TRUE(sortGradientsWithIndices({}, std::nullopt).empty());
}

TEST(QVMHelpersTest, TemporalRelationshipsBecomeConfigs) {
  ColumnDataTypes types{{"user", std::make_shared<CategoricalDataType>()},
                        {"item", std::make_shared<CategoricalDataType>()},
                        {"amount", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))},
                        {"note", std::make_shared<TextDataType>()}};
  auto ready = TemporalConfig::numerical("amount", 9);
  // "user" tracks a categorical column, a numerical one and a ready config, giving seven configs
  // in that order.
  auto configs = toTemporalConfigs(types, {{"user", {"item", "amount", ready}}}, 0);
  const auto& list = configs.at("user");
  ASSERT_EQ(list.size(), 7U);
  const std::vector<uint32_t> lastN{1, 2, 5, 10, 25};
  // The categorical column yields five configs tracking the last 1, 2, 5, 10 and 25 values, with
  // metadata only on the third.
  for (size_t i = 0; i < 5; i++) {
    EXPECT_TRUE(list[i].isCategorical());
    EXPECT_EQ(list[i].track_last_n, lastN[i]);
    EXPECT_EQ(list[i].use_metadata, i == 2);
    EXPECT_EQ(list[i].history_length, 0U);
  }
  // The numerical column gets history length 4, and the ready config keeps its own 9.
  EXPECT_EQ(list[5].history_length, 4U);
  EXPECT_EQ(list[6].history_length, 9U);
  // With the last argument 3, the numerical history length becomes 12 instead of 4.
  EXPECT_EQ(toTemporalConfigs(types, {{"user", {"amount"}}}, 3).at("user")[0].history_length, 12U);

  // A text column cannot be tracked, and a column missing from the types is named in the error.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { toTemporalConfigs(types, {{"user", {"note"}}}, 0); },
      "note is neither numerical nor categorical. Only numerical and categorical columns can be "
      "tracked temporally.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { toTemporalConfigs(types, {{"user", {"absent"}}}, 0); },
      "The tracked column 'absent' is not found in data_types.");
}

TEST(QVMFacadeTest, GraphChecksAndUnsupportedTargets) {
  auto neighbours = std::make_shared<NeighborsDataType>();
  auto node = std::make_shared<NodeIDDataType>();
  EXPECT_FALSE(hasGraphInputs({{"a", std::make_shared<TextDataType>()}}));
  // One neighbours column with one node id column counts as graph input, while text alone does
  // not.
  EXPECT_TRUE(hasGraphInputs({{"a", neighbours}, {"b", node}}));
  try {
    // Two neighbours columns with one node id throw, and the message reports both counts.
    hasGraphInputs({{"a", neighbours}, {"b", neighbours}, {"c", node}});
    FAIL();
  } catch (const std::invalid_argument& error) {
    std::string text = error.what();
    EXPECT_NE(
        text.find("Instead, found 2 neighbor data types and 1 node id data types.\nRefer to "),
        std::string::npos);
  }
  try {
    // The graph flag selects the graph classification wording; the message lists the supported
    // targets and ends with a newline.
    throwUnsupportedTarget(std::make_shared<DateDataType>(), true);
    FAIL();
  } catch (const std::invalid_argument& error) {
    std::string text = error.what();
    EXPECT_EQ(text.rfind("Target data type date is not valid for a QuorumVectorModel model with "
                         "graph classification.\nThe following target types are supported to "
                         "initialize a QuorumVectorModel:\n\n* Graph Classification -> ",
                         0),
              0U);
    EXPECT_NE(text.find("* Query Reformulation -> kesh.types.text()\n\n\nRefer to "),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(QVMFacadeTest, ArchivesOfUnknownBackendsAreRefused) {
  // An empty type and an unrecognised tag are both refused, and the type is quoted in the message.
  for (const std::string type : {"", "qvm_mach_v1"}) {
    auto map = ar::Map::make();
    map->set("type", ar::Value<std::string>::make(type));
    expectThrowWithMessage<std::invalid_argument>([&] { QVMBackend::fromArchive(*map); },
                                                  "Invalid backend type '" + type + "'.");
  }
  expectThrowWithMessage<std::runtime_error>(
      [] { throw notSupported("forget"); },
      "Method 'forget' is not supported for this type of model.");
}

TEST(QVMFacadeTest, SaveReplacesOnlyWhenComplete) {
  ColumnDataTypes types{{"text", std::make_shared<TextDataType>()},
                        {"label", std::make_shared<CategoricalDataType>(3, "int")}};
  ParameterMap options;
  options.set("embedding_dimension", uint32_t{4});
  options.set("input_dim", uint32_t{50});
  QVM qvm(types, {}, "label", ',', std::nullopt, options);
  // The dims come from input_dim 50, embedding_dimension 4 and the 3 label classes.
  EXPECT_EQ(qvm.modelDims(), (std::vector<uint32_t>{50, 4, 3}));
  // The message carries the path and the system's error text for the missing directory.
  expectThrowWithMessage<std::runtime_error>([&] { qvm.saveFile("/no/dir/x"); },
                                             "Unable to open output file '/no/dir/x': No such file or directory");

  std::stringstream bytes;
  qvm.save(bytes);
  // A freshly saved model loads with the same dims and is not reported as v1.
  auto loaded = QVM::load(bytes);
  EXPECT_EQ(loaded->modelDims(), qvm.modelDims());
  EXPECT_FALSE(loaded->isV1());

  // Class version 1 is refused with the compatibility message.
  std::string version = "0.1.0";
  // A stream whose leading class version is 1, followed by the length and text of a version
  // string.
  std::string header(12, '\0');
  header[0] = 1;
  header[4] = static_cast<char>(version.size());
  std::stringstream old(header + version);
  EXPECT_THROW(QVM::load(old), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::automl::qvm
