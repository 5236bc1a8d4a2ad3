/*
 * Builds a fully connected layer's configuration, turning the activation name into its enum in the
 * initialiser list, then rejecting a sparsity outside (0, 1] or a sparse layer that has no
 * sampling configuration.
 */
#include "kesh/nn/fully_connected_layer_config.hpp"

#include <stdexcept>
#include <utility>

namespace velmora::kesh {

FullyConnectedLayerConfig::FullyConnectedLayerConfig(uint64_t dim, float sparsity,
                                                     const std::string& activation,
                                                     SamplingConfigPtr sampling_config)
    : dim(dim),
      sparsity(sparsity),
      activation(activationFunctionFromStr(activation)),
      sampling_config(std::move(sampling_config)) {
  if (sparsity <= 0 || sparsity > 1) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  // Reads the member, not the parameter, because the parameter was moved from in the initialiser
  // list; only a sparsity of exactly 1 may go without a sampling configuration.
  if (sparsity < 1 && !this->sampling_config) {
    throw std::invalid_argument("SamplingConfig cannot be provided as null if sparsity < 1.0.");
  }
}

}  // namespace velmora::kesh
