#pragma once

// Builds engine models described in JSON: the inputs get names, each layer
// names the nodes it reads, and the configuration says which node is the
// output and which loss trains it. Numeric and string
// settings may refer to user parameters (automl/config/config.hpp). These
// are engine functions; they live here because they read the configuration
// through the automl parameter readers.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "kesh/train/model.hpp"

namespace velmora::kesh {

// The JSON text of the configuration file at path (stored as plain JSON).
std::string readModelConfig(const std::string& path);

// A new model with one input per input dim, in order; with
// extra_label_input, one additional label input of dim 4294967295. The
// optimizer is Adam (0.9, 0.999, 1e-7). Throws std::invalid_argument for an
// invalid configuration.
ModelPtr modelFromConfig(const nlohmann::json& config,
                         const automl::ParameterMap& user_parameters,
                         const std::vector<uint32_t>& input_dims, bool extra_label_input);

}  // namespace velmora::kesh
