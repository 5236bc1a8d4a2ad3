#pragma once

// A text-expansion model whose scores are known, for the tests of the
// expansion augmentation and its callers: the C++ tests and the test-only
// Python module build it here.

#include <cstdint>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"

namespace velmora::testing {

// A dense linear layer over `dim` ids: each input id scores 10 per
// occurrence, and output id o adds o / 10. With two outputs the same layer
// is applied twice.
inline kesh::ModelPtr expansionModel(uint32_t dim, uint32_t numOutputs = 1) {
  auto input = kesh::Input::make(dim);
  kesh::ComputationList outputs;
  std::vector<kesh::LossPtr> losses;
  for (uint32_t i = 0; i < numOutputs; i++) {
    auto layer = kesh::FullyConnected::make(dim, dim, 1.0F, "linear", nullptr, true, 4, 100);
    std::vector<float> weights(static_cast<size_t>(dim) * dim, 0.0F);
    std::vector<float> biases(dim);
    for (uint32_t o = 0; o < dim; o++) {
      weights[static_cast<size_t>(o) * dim + o] = 10.0F;
      biases[o] = static_cast<float>(o) / 10;
    }
    layer->setWeights(weights.data());
    layer->setBiases(biases.data());
    outputs.push_back(layer->applyToInput(input));
    losses.push_back(kesh::CategoricalCrossEntropy::make(outputs.back(), kesh::Input::make(dim)));
  }
  return kesh::Model::make({input}, outputs, losses);
}

}  // namespace velmora::testing
