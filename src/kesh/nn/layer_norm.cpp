/*
 * Normalises one sample's row at a time: forward takes the mean and standard deviation of the
 * values the row stores, standardises them and applies the per-id gamma and beta, and
 * backpropagate recomputes the same statistics to send gradients to the input row and to the gamma
 * and beta gradient buffers. Gamma and beta come from the first apply, from fromParameters or from
 * an archive, and have one entry per neuron id. initOptimizer must run before backpropagate and
 * updateParameters, because it creates the gradient buffers and optimizers those two check for.
 * Gradient buffers accumulate over rows until updateParameters applies them.
 */
#include "kesh/nn/layer_norm.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

// Counter shared by every default-constructed LayerNorm to build distinct names; atomic so two
// constructions never read the same value.
std::atomic<uint32_t> layerNormCounter{0};

struct RowStatistics {
  float mean;
  float stddev;
};

// Population statistics over the stored entries only; the 1e-6 inside the square root keeps stddev
// above zero for a constant row, e.g. [5, 5] gives mean 5, variance 0, stddev about 0.001.
RowStatistics statistics(const KeshVector& row) {
  const auto n = static_cast<float>(row.len);
  float sum = 0;
  for (uint32_t k = 0; k < row.len; k++) {
    sum += row.activations[k];
  }
  const float mean = sum / n;
  float squares = 0;
  for (uint32_t k = 0; k < row.len; k++) {
    const float deviation = row.activations[k] - mean;
    squares += deviation * deviation;
  }
  // Divides by n, not n - 1: for [1, 3], mean 2, squares 2, variance 1, stddev sqrt(1.000001),
  // about 1.0000005.
  const float variance = squares / n;
  return {mean, std::sqrt(variance + 1e-6F)};
}

}  // namespace

LayerNorm::LayerNorm() : Op(nextDefaultName("layer_norm_", layerNormCounter)) {}

LayerNorm::LayerNorm(std::string name) : Op(std::move(name)) {}

std::shared_ptr<LayerNorm> LayerNorm::make() { return std::make_shared<LayerNorm>(); }

// No size check beyond dim; the op gets no optimizers or gradient buffers here, so initOptimizer
// is still needed before training.
std::shared_ptr<LayerNorm> LayerNorm::fromParameters(const float* gamma, const float* beta,
                                                     uint32_t dim) {
  auto op = make();
  op->_gamma.assign(gamma, gamma + dim);
  op->_beta.assign(beta, beta + dim);
  return op;
}

std::shared_ptr<LayerNorm> LayerNorm::fromArchive(const ar::Archive& archive) {
  // Uses the private constructor so loading does not advance the default-name counter.
  std::shared_ptr<LayerNorm> op(new LayerNorm(archive.getAs<std::string>("name")));
  op->_gamma = detail::loadedParameter(archive, "gamma");
  op->_beta = detail::loadedParameter(archive, "beta");
  assertOpType(archive, "layer_norm");
  detail::checkedU32(op->_gamma.size(), "LayerNorm dim");
  // Beta must have as many entries as gamma, since both are indexed by the same neuron ids.
  detail::checkParameterSize(op->_beta, op->_gamma.size(), "the LayerNorm beta");
  op->_gammaOptimizer =
      detail::optionalOptimizer(archive, "gamma_optimizer", 1, op->_gamma.size(), "gamma");
  op->_betaOptimizer =
      detail::optionalOptimizer(archive, "beta_optimizer", 1, op->_beta.size(), "beta");
  return op;
}

// Forward and backpropagate index gamma and beta by neuron id, so a sparse id at or above dim
// would read past them; a sparse input may go to a sparse output of its own length or to a dense
// output of length dim.
void LayerNorm::checkRows(const KeshVector& input, const KeshVector& output) const {
  if (input.isDense()) {
    detail::checkRowLength(input, _gamma.size(), "LayerNorm input");
    detail::checkRowLength(output, _gamma.size(), "LayerNorm output");
    return;
  }
  for (uint32_t k = 0; k < input.len; k++) {
    if (input.active_neurons[k] >= _gamma.size()) {
      throw std::invalid_argument("LayerNorm input id " + std::to_string(input.active_neurons[k]) +
                                  " is out of range for dim " + std::to_string(_gamma.size()) +
                                  ".");
    }
  }
  if (output.isDense()) {
    detail::checkRowLength(output, _gamma.size(), "LayerNorm output");
  } else {
    detail::checkRowLength(output, input.len, "LayerNorm output");
  }
}

void LayerNorm::forward(const ComputationList& inputs, TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  checkRows(input, out);
  const RowStatistics stats = statistics(input);
  // A sparse row into a dense output row (sparsity off): values at their
  // ids, the ids it lacks stay 0 as they are in the sparse row.
  const bool scatter = !input.isDense() && out.isDense();
  // Scatter writes only the ids the input holds, so the rest of the dense output must be zeroed
  // first.
  if (scatter) {
    std::fill(out.activations, out.activations + out.len, 0.0F);
  } else if (!input.isDense()) {
    // Sparse in, sparse out: the output keeps the input's ids at the same positions.
    std::copy(input.active_neurons, input.active_neurons + input.len, out.active_neurons);
  }
  for (uint32_t k = 0; k < input.len; k++) {
    const uint32_t id = input.neuronAt(k);
    // Example: row [1, 3], gamma [2, 1], beta [0, 0.5] gives xhat about -1 and 1, so outputs -2
    // and 1.5.
    const float value = ((input.activations[k] - stats.mean) / stats.stddev) * _gamma[id] + _beta[id];
    out.activations[scatter ? id : k] = value;
  }
}

void LayerNorm::backpropagate(ComputationList& inputs, TensorPtr& output,
                              uint32_t index_in_batch) {
  detail::requireGradients(_gammaGradients, _gamma, name());
  detail::requireGradients(_betaGradients, _beta, name());
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  checkRows(input, out);
  // Must match forward's choice so each gradient is read from where forward wrote the value: by id
  // when scattering, by position otherwise.
  const bool scatter = !input.isDense() && out.isDense();
  const RowStatistics stats = statistics(input);
  const auto n = static_cast<float>(input.len);

  // a sums gamma*g and b sums gamma*g*xhat over the stored entries; both are needed before any
  // input gradient can be formed.
  float a = 0;
  float b = 0;
  for (uint32_t k = 0; k < input.len; k++) {
    const uint32_t id = input.neuronAt(k);
    const float g = out.gradients[scatter ? id : k];
    const float xhat = (input.activations[k] - stats.mean) / stats.stddev;
    a += _gamma[id] * g;
    b += _gamma[id] * g * xhat;
  }
  for (uint32_t k = 0; k < input.len; k++) {
    const uint32_t id = input.neuronAt(k);
    const float g = out.gradients[scatter ? id : k];
    const float xhat = (input.activations[k] - stats.mean) / stats.stddev;
    if (input.hasGradients()) {
      // Input gradient of layer norm: (n*g*gamma - a - xhat*b) / (n*stddev), added to what the row
      // already holds and skipped when the input carries no gradients.
      input.gradients[k] += (n * g * _gamma[id] - a - xhat * b) / (n * stats.stddev);
    }
    // Atomic adds, as the buffers are shared by all rows of the batch rather than owned by this
    // row.
    detail::atomicAdd(_gammaGradients[id], xhat * g);
    detail::atomicAdd(_betaGradients[id], g);
  }
}

void LayerNorm::updateParameters(float learning_rate, uint32_t train_steps) {
  detail::requireOptimizer(_gammaOptimizer, name());
  detail::requireOptimizer(_betaOptimizer, name());
  _gammaOptimizer->updateDense(_gamma, _gammaGradients, learning_rate, train_steps);
  _betaOptimizer->updateDense(_beta, _betaGradients, learning_rate, train_steps);
}

// Existing optimizers are kept unless either is missing or replacement is asked for; the gradient
// buffers are reset to zeros each call.
void LayerNorm::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                              bool replace_existing) {
  if (!_gammaOptimizer || !_betaOptimizer || replace_existing) {
    _gammaOptimizer = optimizer_factory->makeOptimizer(1, _gamma.size());
    _betaOptimizer = optimizer_factory->makeOptimizer(1, _beta.size());
  }
  _gammaGradients.assign(_gamma.size(), 0.0F);
  _betaGradients.assign(_beta.size(), 0.0F);
}

std::optional<uint32_t> LayerNorm::nonzeros(const ComputationList& inputs,
                                            bool use_sparsity) const {
  // Reports the input's count unchanged.
  return inputs.at(0)->nonzeros(use_sparsity);
}

ComputationPtr LayerNorm::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected LayerNorm op to have one input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr LayerNorm::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply LayerNorm op to a null input.");
  }
  const uint32_t inputDim = input->dim();
  if (!_gamma.empty() && _gamma.size() != inputDim) {
    throw std::invalid_argument("Cannot apply LayerNorm op for input with dimension " +
                                std::to_string(_gamma.size()) + " to input with dimension " +
                                std::to_string(inputDim) + ".");
  }
  // Taken before the parameters are sized, so an op no shared pointer owns
  // stays unchanged.
  OpPtr self = shared_from_this();
  // Gamma 1 and beta 0 make a fresh op output the plain standardised row.
  if (_gamma.empty()) {
    _gamma.assign(inputDim, 1.0F);
    _beta.assign(inputDim, 0.0F);
  }
  return Computation::make(std::move(self), {input});
}

ar::ArchivePtr LayerNorm::toArchive(bool with_optimizer) const {
  // Passed as owner to the parameter references so they are tied to this op's lifetime.
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("layer_norm"));
  map->set("gamma", ar::ParameterReference::make(_gamma, owner));
  map->set("beta", ar::ParameterReference::make(_beta, owner));
  // Optimizers are written only when asked for and both exist.
  if (with_optimizer && _gammaOptimizer && _betaOptimizer) {
    map->set("gamma_optimizer", _gammaOptimizer->toArchive(owner));
    map->set("beta_optimizer", _betaOptimizer->toArchive(owner));
  }
  return map;
}

void LayerNorm::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  // One line: op name, input name, output name.
  summary << "LayerNorm(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name();
}

}  // namespace velmora::kesh
