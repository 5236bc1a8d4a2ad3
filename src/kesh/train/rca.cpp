#include "kesh/train/rca.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

// The model's parameter gradients before an explanation: arrays that were
// all zero (the usual case, right after an update) are only remembered as
// such, so no copy of a large layer's gradients is made.
class GradientSnapshot {
 public:
  explicit GradientSnapshot(Model& model) : _arrays(model.gradients()) {
    _saved.resize(_arrays.size());
    for (size_t i = 0; i < _arrays.size(); i++) {
      const std::vector<float>& array = *_arrays[i];
      if (std::any_of(array.begin(), array.end(), [](float g) { return g != 0; })) {
        _saved[i] = array;
      }
    }
  }

  void restore() {
    for (size_t i = 0; i < _arrays.size(); i++) {
      if (_saved[i]) {
        std::copy(_saved[i]->begin(), _saved[i]->end(), _arrays[i]->begin());
      } else {
        std::fill(_arrays[i]->begin(), _arrays[i]->end(), 0.0F);
      }
    }
  }

 private:
  std::vector<std::vector<float>*> _arrays;
  std::vector<std::optional<std::vector<float>>> _saved;
};

TensorPtr labelTensor(uint32_t label_dim, uint32_t neuron) {
  const float one = 1.0F;
  if (label_dim == 1) {
    // A one-neuron label is a dense row.
    if (neuron != 0) {
      throw std::invalid_argument("Cannot explain neuron " + std::to_string(neuron) +
                                  " of an output with dimension 1.");
    }
    return Tensor::fromArray(nullptr, &one, 1, 1, 1, /*withGradients=*/false);
  }
  if (neuron >= label_dim) {
    throw std::invalid_argument("Cannot explain neuron " + std::to_string(neuron) +
                                " of an output with dimension " + std::to_string(label_dim) +
                                ".");
  }
  return Tensor::fromArray(&neuron, &one, 1, label_dim, 1, /*withGradients=*/false);
}

}  // namespace

void RCA::checkModel(const ModelPtr& model) {
  if (!model) {
    throw std::invalid_argument("RCA needs a model.");
  }
  if (model->inputDims().size() != 1 || model->outputs().size() != 1) {
    throw std::invalid_argument("RCA is only supported for models with a single input and output.");
  }
}

TensorPtr RCA::copyInput(const TensorList& inputs, uint32_t input_dim) {
  if (inputs.size() != 1 || !inputs[0] || inputs[0]->batchSize() != 1) {
    throw std::invalid_argument("RCA is only supported for single inputs and batch size 1.");
  }
  const KeshVector& row = inputs[0]->getVector(0);

  TensorPtr copy;
  if (row.isDense()) {
    if (row.len != input_dim) {
      throw std::invalid_argument("RCA received a dense input of length " +
                                  std::to_string(row.len) + " for input with dimension " +
                                  std::to_string(input_dim) + ".");
    }
    copy = Tensor::dense(1, input_dim);
  } else {
    if (row.len >= input_dim) {
      // Such a row would be allocated dense, without room for its ids.
      throw std::invalid_argument("RCA received a sparse input of " + std::to_string(row.len) +
                                  " entries for input with dimension " +
                                  std::to_string(input_dim) + ".");
    }
    copy = Tensor::make(1, input_dim, row.len);
    KeshVector& target = copy->getVector(0);
    for (uint32_t i = 0; i < row.len; i++) {
      if (row.active_neurons[i] >= input_dim) {
        throw std::invalid_argument("Recieved input index " + std::to_string(row.active_neurons[i]) +
                                    " for input with dimension " + std::to_string(input_dim) +
                                    ".");
      }
      target.active_neurons[i] = row.active_neurons[i];
    }
  }
  std::copy(row.activations, row.activations + row.len, copy->getVector(0).activations);
  return copy;
}

RCA::InputGradients RCA::explainWithLabel(const ModelPtr& model, const TensorPtr& input_copy,
                                          uint32_t neuron) {
  const std::vector<uint32_t> labelDims = model->labelDims();
  if (labelDims.empty()) {
    throw std::invalid_argument("RCA needs a model with a label input.");
  }
  TensorPtr labels = labelTensor(labelDims[0], neuron);

  // The training step below is only a way to get the input gradients: it
  // marks nothing for the next update and stores nothing in a neuron index,
  // and its parameter gradients and sample count are taken back, so they
  // never reach a later update.
  GradientSnapshot gradients(*model);
  const uint64_t samples = model->_totalTrainingSamples;
  try {
    model->forwardBackward({input_copy}, {labels}, BackwardPass::Explanation);
  } catch (...) {
    gradients.restore();
    model->_totalTrainingSamples = samples;
    throw;
  }
  gradients.restore();
  model->_totalTrainingSamples = samples;

  const KeshVector& row = input_copy->getVector(0);
  InputGradients result;
  if (!row.isDense()) {
    result.indices.emplace(row.active_neurons, row.active_neurons + row.len);
  }
  result.gradients.assign(row.gradients, row.gradients + row.len);
  return result;
}

RCA::InputGradients RCA::explainNeuron(const ModelPtr& model, const TensorList& inputs,
                                       uint32_t neuron) {
  checkModel(model);
  TensorPtr copy = copyInput(inputs, model->inputDims()[0]);
  return explainWithLabel(model, copy, neuron);
}

RCA::InputGradients RCA::explainPrediction(const ModelPtr& model, const TensorList& inputs) {
  checkModel(model);
  TensorPtr copy = copyInput(inputs, model->inputDims()[0]);
  const TensorList outputs = model->forward({copy}, /*use_sparsity=*/false);
  const uint32_t neuron = outputs.at(0)->getVector(0).getHighestActivationId();
  return explainWithLabel(model, copy, neuron);
}

}  // namespace velmora::kesh
