#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kesh/train/model.hpp"

namespace velmora::kesh {

// Root-cause view of a single prediction, for a model with exactly one input
// and one output. The neuron being explained is used as the sole label, and
// the result is d(loss)/d(feature) for every input feature. Nothing the next
// update depends on is disturbed: parameter gradients, update marks, neuron
// indexes and the sample counter all end as they started. Runs on the
// calling thread and must not overlap with training.
class RCA {
 public:
  struct InputGradients {
    // The input row's active neuron ids in stored order; absent for a dense
    // row.
    std::optional<std::vector<uint32_t>> indices;
    // One gradient per stored entry of the input row.
    std::vector<float> gradients;
  };

  static InputGradients explainNeuron(const ModelPtr& model, const TensorList& inputs,
                                      uint32_t neuron);
  // Explains the neuron of highest activation of a dense forward pass.
  static InputGradients explainPrediction(const ModelPtr& model, const TensorList& inputs);

  // A one-row copy of the only input row, with gradient buffers; ids are
  // checked against input_dim.
  static TensorPtr copyInput(const TensorList& inputs, uint32_t input_dim);
  static InputGradients explainWithLabel(const ModelPtr& model, const TensorPtr& input_copy,
                                         uint32_t neuron);

 private:
  static void checkModel(const ModelPtr& model);
};

}  // namespace velmora::kesh
