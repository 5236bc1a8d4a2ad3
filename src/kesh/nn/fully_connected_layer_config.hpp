#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kesh/nn/activation.hpp"

namespace velmora::kesh {

class SamplingConfig;
using SamplingConfigPtr = std::shared_ptr<SamplingConfig>;

// What a fully connected layer is built from: its number of neurons, the
// fraction of them active per sample, the activation and, for a sparse layer,
// the sampling configuration that builds its neuron index.
struct FullyConnectedLayerConfig {
  // Parses the activation first, then checks 0 < sparsity <= 1 and that a
  // sparse layer has a sampling configuration (std::invalid_argument).
  FullyConnectedLayerConfig(uint64_t dim, float sparsity, const std::string& activation,
                            SamplingConfigPtr sampling_config);

  uint64_t dim;
  float sparsity;
  ActivationFunction activation;
  SamplingConfigPtr sampling_config;
};

}  // namespace velmora::kesh
