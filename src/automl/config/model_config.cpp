/*
 * Turns a JSON model configuration into a trainable model. modelFromConfig first creates one Input
 * per given dimension under the names in "inputs". It then walks "nodes" in array order, letting
 * buildNode create each layer from its type and attach it to the node named by "predecessor".
 * Every built node enters the same name map, so a node can read only the inputs and nodes listed
 * before it, and a repeated name replaces the earlier entry for later lookups. The node named by
 * "output" gets a label input of its own dimension and the chosen loss; readModelConfig only loads
 * the file text for a caller to parse.
 */
#include "automl/config/model_config.hpp"

#include <nlohmann/json.hpp>

#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "automl/config/config.hpp"
#include "dataset/text/text.hpp"
#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/files.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace cfg = automl::config;
using json = nlohmann::json;

// Reads the whole stream through istreambuf_iterator, so the text comes back byte for byte, with
// no parsing or validation.
std::string readModelConfig(const std::string& path) {
  std::ifstream file = velmora::openInputFile(path, std::ios_base::in);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

namespace {

using NodeMap = std::unordered_map<std::string, ComputationPtr>;

// Every lookup of a node name goes through here, so an unknown name in "predecessor" or "output"
// throws std::invalid_argument instead of inserting an empty entry as operator[] would.
const ComputationPtr& findNode(const NodeMap& nodes, const std::string& name) {
  auto it = nodes.find(name);
  if (it == nodes.end()) {
    throw std::invalid_argument("Could not find node '" + name + "'.");
  }
  return it->second;
}

// The predecessor name is read as a literal string; it cannot refer to a user parameter.
const ComputationPtr& predecessor(const json& node, const NodeMap& nodes) {
  return findNode(nodes, cfg::stringLiteral(node, "predecessor"));
}

// A missing "use_bias" means the layer gets a bias; a present one may be a literal or a reference.
bool useBias(const json& node, const automl::ParameterMap& parameters) {
  return node.contains("use_bias") ? cfg::boolean(node, "use_bias", parameters) : true;
}

// An absent setting gives null, which is passed on to FullyConnected::make as is. Only the two
// exact strings below are accepted; any other string, a number or an array reaches the throw at
// the end.
std::shared_ptr<SamplingConfig> samplingConfig(const json& node,
                                               const automl::ParameterMap& parameters) {
  if (!node.contains("sampling_config")) {
    return nullptr;
  }
  const json& sampling = node.at("sampling_config");
  if (sampling.is_string() && sampling.get<std::string>() == "random") {
    return std::make_shared<RandomSamplingConfig>();
  }
  if (sampling.is_string() && sampling.get<std::string>() == "experimental_autotune") {
    // The autotuner reads "dim" and "sparsity" from the node itself, not from the sampling value,
    // so buildNode's two earlier reads of these fields are repeated here.
    return DWTASamplingConfig::experimentalAutotune(cfg::integer(node, "dim", parameters),
                                                    cfg::floating(node, "sparsity", parameters));
  }
  if (sampling.is_object()) {
    // An object must hold all six integers, each a literal or a reference; the first one missing
    // throws.
    const uint32_t numTables = cfg::integer(sampling, "num_tables", parameters);
    const uint32_t hashesPerTable = cfg::integer(sampling, "hashes_per_table", parameters);
    const uint32_t rangePow = cfg::integer(sampling, "range_pow", parameters);
    const uint32_t binsize = cfg::integer(sampling, "binsize", parameters);
    const uint32_t reservoirSize = cfg::integer(sampling, "reservoir_size", parameters);
    const uint32_t permutations = cfg::integer(sampling, "permutations", parameters);
    return std::make_shared<DWTASamplingConfig>(numTables, hashesPerTable, rangePow, binsize,
                                                reservoirSize, permutations);
  }
  throw std::invalid_argument(
      "Parameter 'sampling_config' must be a string 'random' indicating random sampling is "
      "used, or a string 'experimental_autotune' indicating experimental DWTA autotuner is "
      "used, or an object providing sampling parameters.");
}

ComputationPtr buildNode(const json& node, const std::string& type, const NodeMap& nodes,
                         const automl::ParameterMap& parameters) {
  // Each branch reads its fields before making the layer, and the predecessor's dim() becomes the
  // layer's input dimension.
  if (type == "fully_connected") {
    const uint32_t dim = cfg::integer(node, "dim", parameters);
    const float sparsity = cfg::floating(node, "sparsity", parameters);
    const std::string activation = cfg::string(node, "activation", parameters);
    auto sampling = samplingConfig(node, parameters);
    const ComputationPtr& input = predecessor(node, nodes);
    const bool bias = useBias(node, parameters);
    auto layer = FullyConnected::make(dim, input->dim(), sparsity, activation, std::move(sampling),
                                      bias, /*rebuild_hash_tables=*/4,
                                      /*reconstruct_hash_functions=*/100);
    return layer->applyToInput(input);
  }
  if (type == "embedding") {
    const uint32_t dim = cfg::integer(node, "dim", parameters);
    const std::string activation = cfg::string(node, "activation", parameters);
    const ComputationPtr& input = predecessor(node, nodes);
    const bool bias = useBias(node, parameters);
    return Embedding::make(dim, input->dim(), activation, bias)->applyToInput(input);
  }
  if (type == "robez") {
    const uint32_t lookups = cfg::integer(node, "num_embedding_lookups", parameters);
    const uint32_t lookupSize = cfg::integer(node, "lookup_size", parameters);
    const uint32_t logBlockSize = cfg::integer(node, "log_embedding_block_size", parameters);
    const std::string reduction = cfg::string(node, "reduction", parameters);
    // num_tokens_per_input is optional; when present, its 32-bit value is widened into the
    // uint64_t optional.
    std::optional<uint64_t> tokensPerInput;
    if (node.contains("num_tokens_per_input")) {
      tokensPerInput = cfg::integer(node, "num_tokens_per_input", parameters);
    }
    // Each robez node takes the next seed from seeding::drawSeed, so its seed depends on how many
    // seeds were drawn before it.
    const uint32_t seed = seeding::drawSeed();
    auto op = RobeZ::make(lookups, lookupSize, logBlockSize, reduction, tokensPerInput,
                          /*update_chunk_size=*/4, seed);
    return op->applyToInput(predecessor(node, nodes));
  }
  if (type == "layernorm") {
    const ComputationPtr& input = predecessor(node, nodes);
    return LayerNorm::make()->applyToInput(input);
  }
  if (type == "activation") {
    const ComputationPtr& input = predecessor(node, nodes);
    // Unlike the layer activations, this one must be a literal string. It is lowercased first, so
    // "ReLU" is accepted, and the error shows the lowercased text.
    const std::string activation = text::lower(cfg::stringLiteral(node, "activation"));
    if (activation == "relu") {
      return Relu::make()->applyToInput(input);
    }
    if (activation == "tanh") {
      return Tanh::make()->applyToInput(input);
    }
    throw std::invalid_argument("Invalid activation type '" + activation +
                                "'. Please use 'relu' or 'tanh'.");
  }
  throw std::invalid_argument("Found unsupported node type '" + type + "'.");
}

}  // namespace

ModelPtr modelFromConfig(const json& config, const automl::ParameterMap& user_parameters,
                         const std::vector<uint32_t>& input_dims, bool extra_label_input) {
  NodeMap nodes;

  // cfg::array returns the array by value, so the names are read from a local copy.
  const json inputNames = cfg::array(config, "inputs");
  if (inputNames.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Expected inputs to be an array of input names of equal size to the number of input "
        "dims provided to the model.");
  }
  ComputationList inputs;
  // Inputs keep the order of input_dims, and the i-th name labels the i-th dim. With duplicate
  // names both inputs stay in the model, but only the last one is reachable by name.
  for (size_t i = 0; i < input_dims.size(); i++) {
    ComputationPtr input = Input::make(input_dims[i]);
    inputs.push_back(input);
    if (!inputNames[i].is_string()) {
      throw std::invalid_argument("Expect inputs to be an array of strings.");
    }
    nodes[inputNames[i].get<std::string>()] = input;
  }

  // Node names share the map with input names, so a node may replace an input's entry for the
  // nodes after it.
  for (const json& node : cfg::array(config, "nodes")) {
    if (!node.is_object()) {
      throw std::invalid_argument("Node config must be an json object.");
    }
    const std::string name = cfg::stringLiteral(node, "name");
    const std::string type = cfg::stringLiteral(node, "type");
    nodes[name] = buildNode(node, type, nodes, user_parameters);
  }

  // The output may name an input as well as a built node.
  ComputationPtr output = findNode(nodes, cfg::stringLiteral(config, "output"));
  // The label input takes the output's dimension, so the loss compares vectors of equal size.
  ComputationPtr labels = Input::make(output->dim());

  const std::string lossName = cfg::stringLiteral(config, "loss");
  LossPtr loss;
  // Loss names are compared lowercased, so "CategoricalCrossEntropyLoss" and
  // "categoricalcrossentropyloss" both match; the error message keeps the original spelling.
  if (text::lower(lossName) == "categoricalcrossentropyloss") {
    loss = CategoricalCrossEntropy::make(output, labels);
  } else if (text::lower(lossName) == "binarycrossentropyloss") {
    loss = BinaryCrossEntropy::make(output, labels);
  } else {
    throw std::invalid_argument("Invalid loss function '" + lossName +
                                "' provided in model config.");
  }

  ComputationList additionalLabels;
  if (extra_label_input) {
    // The extra label input gets dimension UINT32_MAX and is not used by the loss built above.
    additionalLabels.push_back(Input::make(UINT32_MAX));
  }

  // The model always has exactly one output and one loss.
  return Model::make(std::move(inputs), {output}, {loss}, additionalLabels,
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

}  // namespace velmora::kesh
