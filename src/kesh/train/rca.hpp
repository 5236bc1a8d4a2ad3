#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kesh/train/model.hpp"

namespace velmora::kesh {

// Explains one prediction of a model with one input and one output by the
// gradient of the loss with respect to each input feature, taking the
// explained neuron as the only label. The model's parameter gradients, its
// ops' update marks, its neuron indexes and its sample counter are left as
// they were, so an explanation never changes a later update. Runs on the caller's thread; not while the model trains.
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
