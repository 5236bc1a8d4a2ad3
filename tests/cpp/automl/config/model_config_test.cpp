/*
 * Checks modelFromConfig, which builds a model from a JSON graph. The graph holds named inputs,
 * nodes that each name an earlier node or input as predecessor, an output node and a loss name.
 * Node fields are resolved through a parameter map in the same way as in the config readers. The
 * caller supplies the input dims, which must match the inputs list in count, and a final flag that
 * adds a second label dimension. The tests check the built shapes, loss and optimizer, then the
 * exact message for each broken document, and last reading a config file back as text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "automl/config/model_config.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using json = nlohmann::json;
using testing::expectThrowWithMessage;

// The output dim is a reference resolved from 'output_dim'. Sparsity is written as 1.0 because an
// integer sparsity is refused, as one of the error cases shows.
const char* kExample = R"({
  "inputs": ["x"],
  "nodes": [
    {"name": "h", "type": "fully_connected", "dim": 100, "sparsity": 1.0,
     "activation": "relu", "predecessor": "x"},
    {"name": "out", "type": "fully_connected", "dim": {"param_name": "output_dim"},
     "sparsity": 0.1, "activation": "softmax", "predecessor": "h"}
  ],
  "output": "out",
  "loss": "CategoricalCrossEntropyLoss"
})";

automl::ParameterMap outputDim(uint32_t dim) {
  automl::ParameterMap parameters;
  parameters.set("output_dim", dim);
  return parameters;
}

TEST(ModelFromConfigTest, ExampleDocumentBuildsTheModel) {
  // The input dim 50 comes only from this argument; the graph gives no dim for 'x'.
  ModelPtr model = modelFromConfig(json::parse(kExample), outputDim(10), {50}, false);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{50});
  ASSERT_EQ(model->outputs().size(), 1U);
  EXPECT_EQ(model->outputs()[0]->dim(), 10U);
  ASSERT_EQ(model->losses().size(), 1U);
  EXPECT_NE(std::dynamic_pointer_cast<CategoricalCrossEntropy>(model->losses()[0]), nullptr);
  // Without the extra label flag there is a single label dim, equal to the output's 10.
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{10});
  // An Adam factory with these betas and epsilon is set even though the document names no
  // optimizer.
  auto adam = std::dynamic_pointer_cast<AdamFactory>(model->optimizerFactory());
  ASSERT_NE(adam, nullptr);
  EXPECT_EQ(adam->beta1(), 0.9F);
  EXPECT_EQ(adam->beta2(), 0.999F);
  EXPECT_EQ(adam->eps(), 1e-7F);
}

TEST(ModelFromConfigTest, ExtraLabelInputAndBinaryLoss) {
  json config = json::parse(kExample);
  // Loss names are accepted in differing letter cases: this spelling, the capitalized one in
  // kExample and the all-lowercase one below all build.
  config["loss"] = "binaryCrossEntropyLoss";
  ModelPtr model = modelFromConfig(config, outputDim(10), {50}, true);
  EXPECT_NE(std::dynamic_pointer_cast<BinaryCrossEntropy>(model->losses()[0]), nullptr);
  // The flag appends a second label dim of 4294967295, the largest uint32_t value.
  EXPECT_EQ(model->labelDims(), (std::vector<uint32_t>{10, 4294967295U}));
}

// Node types must match exactly, but activation names ignore case: 'TANH' works here, while
// 'Fully_Connected' fails among the error cases.
TEST(ModelFromConfigTest, OtherNodeKinds) {
  json config = json::parse(R"({
    "inputs": ["x", "x"],
    "nodes": [
      {"name": "e", "type": "embedding", "dim": 16, "activation": "linear", "predecessor": "x",
       "use_bias": false},
      {"name": "n", "type": "layernorm", "predecessor": "e"},
      {"name": "a", "type": "activation", "activation": "TANH", "predecessor": "n"},
      {"name": "out", "type": "fully_connected", "dim": 4, "sparsity": 1.0,
       "activation": "sigmoid", "predecessor": "a", "sampling_config": "random"}
    ],
    "output": "out", "loss": "binarycrossentropyloss"})");
  // Two inputs named alike: nodes reach only the later one, both stay inputs,
  // so the model's own check refuses the unused first one.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { modelFromConfig(config, {}, {30, 40}, false); },
      "The input passed at index 0 was not used by any computation in the model.");
  // With a single 'x' the input count matches the one dim and every node is reached from it.
  config["inputs"] = {"x"};
  // This graph has no references, so an empty parameter map is enough.
  ModelPtr model = modelFromConfig(config, {}, {40}, false);
  EXPECT_EQ(model->inputDims(), (std::vector<uint32_t>{40}));
  EXPECT_EQ(model->outputs()[0]->dim(), 4U);
}

TEST(ModelFromConfigTest, ErrorsOfTheDocument) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string message;
  };
  // Predecessors are looked up as each node is built, so after the swap 'out' fails to find 'h'.
  // The sampling name 'Random' is refused because the match is case sensitive.
  const std::vector<Case> cases = {
      {"forward reference",
       [](json& c) { std::swap(c["nodes"][0], c["nodes"][1]); }, "Could not find node 'h'."},
      {"integer sparsity", [](json& c) { c["nodes"][0]["sparsity"] = 1; },
       "Expected an object containing the user input parameter name if parameter 'sparsity' is "
       "not specified as a literal."},
      {"unknown type", [](json& c) { c["nodes"][0]["type"] = "Fully_Connected"; },
       "Found unsupported node type 'Fully_Connected'."},
      {"bad sampling", [](json& c) { c["nodes"][0]["sampling_config"] = "Random"; },
       "Parameter 'sampling_config' must be a string 'random' indicating random sampling is "
       "used, or a string 'experimental_autotune' indicating experimental DWTA autotuner is "
       "used, or an object providing sampling parameters."},
      {"node not object", [](json& c) { c["nodes"][0] = "h"; },
       "Node config must be an json object."},
      {"input count", [](json& c) { c["inputs"].push_back("y"); },
       "Expected inputs to be an array of input names of equal size to the number of input "
       "dims provided to the model."},
      {"input kind", [](json& c) { c["inputs"][0] = 1; },
       "Expect inputs to be an array of strings."},
      {"loss", [](json& c) { c["loss"] = "Hinge"; },
       "Invalid loss function 'Hinge' provided in model config."},
      {"output", [](json& c) { c["output"] = "nowhere"; }, "Could not find node 'nowhere'."},
      {"nodes kind", [](json& c) { c["nodes"] = json::object(); },
       "Expected 'nodes' to be an array."},
      {"missing loss", [](json& c) { c.erase("loss"); }, "Expect object to contain key 'loss'."},
      {"activation node",
       [](json& c) {
         // The activation name is lowercased before the check, which is why the message shows
         // 'gelu'; an activation node takes only relu or tanh.
         c["nodes"].push_back(
             {{"name", "z"}, {"type", "activation"}, {"activation", "GELU"}, {"predecessor", "h"}});
       },
       "Invalid activation type 'gelu'. Please use 'relu' or 'tanh'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh parse of kExample, so edits never carry over from one case to the
    // next.
    json config = json::parse(kExample);
    c.edit(config);
    expectThrowWithMessage<std::invalid_argument>(
        [&] { modelFromConfig(config, outputDim(10), {50}, false); }, c.message);
  }
}

TEST(ModelFromConfigTest, SamplingObjectAndReadingFiles) {
  json config = json::parse(kExample);
  // A sampling object is accepted only when it holds all six keys; with them the output keeps its
  // dim of 10.
  config["nodes"][1]["sampling_config"] = {{"num_tables", 2},     {"hashes_per_table", 3},
                                           {"range_pow", 9},      {"binsize", 8},
                                           {"reservoir_size", 4}, {"permutations", 2}};
  EXPECT_EQ(modelFromConfig(config, outputDim(10), {50}, false)->outputs()[0]->dim(), 10U);
  // Dropping one key fails through the same missing-key check the config readers use.
  config["nodes"][1]["sampling_config"].erase("permutations");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { modelFromConfig(config, outputDim(10), {50}, false); },
      "Expect object to contain key 'permutations'.");

  testing::TempFile file(kExample);
  // readModelConfig returns the file's text; the comparison parses both sides, so whitespace does
  // not matter.
  EXPECT_EQ(json::parse(readModelConfig(file.path())), json::parse(kExample));
  testing::TempFile missing;
  // For a TempFile made without content, readModelConfig throws runtime_error rather than
  // invalid_argument.
  EXPECT_THROW(readModelConfig(missing.path()), std::runtime_error);
}

}  // namespace
}  // namespace velmora::kesh
