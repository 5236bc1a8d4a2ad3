/*
 * Implements an embedding lookup with an optional bias and an activation. forward adds each
 * token's table row, scaled by the token's value, onto the bias and then applies the activation in
 * place. backpropagate applies the activation's derivative to the output gradient in place and
 * gives each token its input gradient. It adds into the table gradient either at once with atomic
 * adds, or, between beginBatchBackpropagate and finishBatchBackpropagate, later in a pass sorted
 * by token. initOptimizer creates the optimizers and sizes the gradient arrays that backpropagate
 * and updateParameters check for. updateParameters then updates either the whole table or only the
 * rows marked in _rowsUsed.
 */
#include "kesh/nn/embedding.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ostream>
#include <random>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {
// Shared by every Embedding for its default name. It is atomic so that ops built on several
// threads do not race on it.
std::atomic<uint32_t> embeddingCounter{0};
}  // namespace

// Works in place on count values, and Linear leaves them unchanged.
void applyActivation(ActivationFunction activation, float* values, uint64_t count) {
  switch (activation) {
    case ActivationFunction::ReLU:
      for (uint64_t j = 0; j < count; j++) {
        if (values[j] < 0) {
          values[j] = 0;
        }
      }
      break;
    case ActivationFunction::Softmax: {
      // Shifting by at least 0 keeps an all-negative row as it always was.
      float shift = 0;
      // The shift is the largest value, but never below 0. Subtracting it keeps exp from
      // overflowing: (1000, 1000) becomes (1, 1) and then 0.5 each.
      for (uint64_t j = 0; j < count; j++) {
        shift = std::max(shift, values[j]);
      }
      float sum = 0;
      for (uint64_t j = 0; j < count; j++) {
        values[j] = std::exp(values[j] - shift);
        sum += values[j];
      }
      for (uint64_t j = 0; j < count; j++) {
        // When every value is far below 0, the shift stays 0 and every exp can underflow to 0. The
        // small term then keeps 0/0 from becoming NaN.
        values[j] /= sum + 1e-7F;
      }
      break;
    }
    case ActivationFunction::Linear:
      break;
    case ActivationFunction::Tanh:
      for (uint64_t j = 0; j < count; j++) {
        values[j] = std::tanh(values[j]);
      }
      break;
    case ActivationFunction::Sigmoid:
      for (uint64_t j = 0; j < count; j++) {
        values[j] = 1 / (1 + std::exp(-values[j]));
      }
      break;
  }
}

// Works from the activated outputs, not from the pre-activation values. Tanh uses 1 - y², and ReLU
// zeros the gradient wherever the output is not positive, which also covers NaN.
void applyActivationGradient(ActivationFunction activation, const float* activations,
                             float* gradients, uint64_t count) {
  switch (activation) {
    case ActivationFunction::ReLU:
      for (uint64_t j = 0; j < count; j++) {
        if (!(activations[j] > 0)) {
          gradients[j] = 0;
        }
      }
      break;
    case ActivationFunction::Tanh:
      for (uint64_t j = 0; j < count; j++) {
        gradients[j] *= 1 - activations[j] * activations[j];
      }
      break;
    case ActivationFunction::Softmax:
    case ActivationFunction::Linear:
    case ActivationFunction::Sigmoid:
      // The losses' gradients already hold these derivatives.
      break;
  }
}

Embedding::Embedding(uint64_t dim, uint64_t input_dim, const std::string& activation,
                     bool use_bias)
    : Op(nextDefaultName("emb_", embeddingCounter)),
      _dim(dim),
      _inputDim(input_dim),
      _useBias(use_bias),
      _activation(activationFunctionFromStr(activation)) {
  detail::checkedU32(dim, "Embedding dim");
  detail::checkedU32(input_dim, "Embedding input_dim");
  _embeddings.assign(detail::checkedProduct(input_dim, dim, "Embedding table"), 0.0F);
  _biases.assign(dim, 0.0F);

  std::mt19937 rng(seeding::drawSeed());
  std::normal_distribution<float> dist(0.0F, 0.01F);
  for (float& value : _embeddings) {
    value = dist(rng);
  }
  if (_useBias) {
    for (float& value : _biases) {
      value = dist(rng);
    }
  }
  // Holds one bit per token row and records which rows a training pass touched, for sparse
  // updates.
  _rowsUsed = BitVector(_inputDim);
}

Embedding::Embedding() : Op("unnamed-op") {}

// Used by fromArchive, which sets every field itself afterwards.
Embedding::Embedding(std::string name) : Op(std::move(name)) {}

std::shared_ptr<Embedding> Embedding::make(uint64_t dim, uint64_t input_dim,
                                           const std::string& activation, bool use_bias) {
  return std::make_shared<Embedding>(dim, input_dim, activation, use_bias);
}

std::shared_ptr<Embedding> Embedding::fromArchive(const ar::Archive& archive) {
  std::shared_ptr<Embedding> op(new Embedding(archive.getAs<std::string>("name")));
  op->_dim = archive.u64("dim");
  op->_inputDim = archive.u64("input_dim");
  op->_useBias = archive.getAs<bool>("use_bias");
  op->_activation = activationFunctionFromStr(archive.getAs<std::string>("activation"));
  op->_embeddings = detail::loadedParameter(archive, "embeddings");
  op->_biases = detail::loadedParameter(archive, "biases");
  op->_disableSparseParameterUpdates = archive.getAs<bool>("disable_sparse_parameter_updates");

  // The forward pass indexes the table by token id and dim: the arrays must
  // match the shape before the bit vector is sized from it.
  detail::checkedU32(op->_dim, "Embedding dim");
  detail::checkedU32(op->_inputDim, "Embedding input_dim");
  detail::checkParameterSize(
      op->_embeddings, detail::checkedProduct(op->_inputDim, op->_dim, "Embedding table"),
      "the embedding table");
  detail::checkParameterSize(op->_biases, op->_dim, "the embedding biases");
  op->_rowsUsed = BitVector(op->_inputDim);

  assertOpType(archive, "emb");
  // toArchive writes these keys only when with_optimizer is set and both optimizers exist.
  op->_embeddingOptimizer = detail::optionalOptimizer(archive, "embedding_optimizer",
                                                      op->_inputDim, op->_dim, "embedding");
  op->_biasOptimizer = detail::optionalOptimizer(archive, "bias_optimizer", op->_dim, 1, "bias");
  return op;
}

// Returns the token unchanged when it is in range. For example, token 10 with input_dim 10 is
// refused.
uint32_t Embedding::checkedToken(uint32_t token) const {
  if (token >= _inputDim) {
    throw std::invalid_argument("Token " + std::to_string(token) +
                                " is out of range for an embedding with input_dim " +
                                std::to_string(_inputDim) + ".");
  }
  return token;
}

// Writes exactly _dim values, and the caller sizes output. Starting from the biases or from zeros
// makes each call overwrite the output rather than add to it. For example, tokens {3: 2.0} give
// bias + 2·row3 before the activation.
void Embedding::forward(const KeshVector& tokens, float* output) const {
  if (_useBias) {
    std::copy(_biases.begin(), _biases.end(), output);
  } else {
    std::fill(output, output + _dim, 0.0F);
  }
  for (uint32_t k = 0; k < tokens.len; k++) {
    const uint32_t token = checkedToken(tokens.neuronAt(k));
    const float value = tokens.activations[k];
    const float* row = _embeddings.data() + static_cast<uint64_t>(token) * _dim;
    for (uint64_t j = 0; j < _dim; j++) {
      output[j] += value * row[j];
    }
  }
  applyActivation(_activation, output, _dim);
}

void Embedding::forward(const ComputationList& inputs, TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  KeshVector& out = output->getVector(index_in_batch);
  detail::checkRowLength(out, _dim, "Embedding output");
  // The length is checked before the raw forward writes _dim floats into the row.
  forward(inputs.at(0)->tensor()->getVector(index_in_batch), out.activations);
}

void Embedding::backpropagate(ComputationList& inputs, TensorPtr& output,
                              uint32_t index_in_batch) {
  detail::requireGradients(_embeddingGradients, _embeddings, name());
  detail::requireGradients(_biasGradients, _biases, name());
  KeshVector& tokens = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  detail::checkRowLength(out, _dim, "Embedding output");
  float* g = out.gradients;
  // g is changed in place and from here on holds the pre-activation gradient, which both the table
  // and the input gradients below use.
  applyActivationGradient(_activation, out.activations, g, _dim);

  // Within a batch only this sample's slot is written; the table's
  // gradients follow in finishBatchBackpropagate.
  const bool defer = _deferGradients && index_in_batch < _pending.size();
  for (uint32_t k = 0; k < tokens.len; k++) {
    const uint32_t token = checkedToken(tokens.neuronAt(k));
    const float value = tokens.activations[k];
    const uint64_t offset = static_cast<uint64_t>(token) * _dim;
    float* gradientRow = _embeddingGradients.data() + offset;
    const float* row = _embeddings.data() + offset;
    float inputGradient = 0;
    for (uint64_t j = 0; j < _dim; j++) {
      // Without deferral, each product is added atomically, because other samples may write the
      // same table row concurrently. This covers calls outside a batch, calls before the gradient
      // arrays were sized, and indices past the batch size.
      if (!defer) {
        detail::atomicAdd(gradientRow[j], value * g[j]);
      }
      // Uses the current table row, whichever way the table gradient is handled.
      inputGradient += row[j] * g[j];
    }
    // Rows are marked only in Training passes. beginBatchBackpropagate clears the flag for other
    // passes, and finishBatchBackpropagate sets it again.
    if (_marksRows) {
      _rowsUsed.set(token);
    }
    if (tokens.hasGradients()) {
      tokens.gradients[k] += inputGradient;
    }
  }
  // Deferred samples skip the bias here, because finishBatchBackpropagate adds it from the stored
  // rows. Those rows must still hold their tokens and gradients when it runs.
  if (defer) {
    // Only the thread of this sample appends to its list.
    _pending[index_in_batch].push_back({&tokens, &out});
    return;
  }
  if (_useBias) {
    for (uint64_t j = 0; j < _dim; j++) {
      detail::atomicAdd(_biasGradients[j], g[j]);
    }
  }
}

// Defers only once the gradient arrays exist. There is one list per sample, and each list is
// cleared so no stale entry from an earlier batch survives.
void Embedding::beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) {
  _marksRows = pass == BackwardPass::Training;
  _deferGradients = !_embeddingGradients.empty();
  _pending.resize(batch_size);
  for (auto& inputs : _pending) {
    inputs.clear();
  }
}

// Restores row marking even when nothing was deferred.
void Embedding::finishBatchBackpropagate() {
  _marksRows = true;
  if (!_deferGradients) {
    return;
  }
  // Cleared first, so any backpropagate call after this adds its gradients at once again.
  _deferGradients = false;
  // Every (token, sample, input, position) of the batch, grouped by token
  // with the samples and their inputs in order: each gradient row then gets
  // its sums in the order a single thread would add them, with no two
  // threads on one row.
  struct Use {
    uint32_t token;
    uint32_t sample;
    uint32_t input;
    uint32_t position;
  };
  std::vector<Use> uses;
  for (uint32_t sample = 0; sample < _pending.size(); sample++) {
    for (uint32_t input = 0; input < _pending[sample].size(); input++) {
      const KeshVector* tokens = _pending[sample][input].tokens;
      for (uint32_t k = 0; k < tokens->len; k++) {
        // Checked when the sample was backpropagated.
        uses.push_back({tokens->neuronAt(k), sample, input, k});
      }
    }
  }
  std::sort(uses.begin(), uses.end(), [](const Use& a, const Use& b) {
    if (a.token != b.token) {
      return a.token < b.token;
    }
    if (a.sample != b.sample) {
      return a.sample < b.sample;
    }
    return a.input != b.input ? a.input < b.input : a.position < b.position;
  });
  // Holds the index of each token's first use plus a final end marker, so group g spans
  // [groupStarts[g], groupStarts[g+1]). For example, sorted tokens 2, 2, 5 give 0, 2, 3.
  std::vector<size_t> groupStarts;
  for (size_t i = 0; i < uses.size(); i++) {
    if (i == 0 || uses[i].token != uses[i - 1].token) {
      groupStarts.push_back(i);
    }
  }
  groupStarts.push_back(uses.size());
  const uint64_t dim = _dim;
  // With no uses, groupStarts is {0} and the range is empty. Each group owns a distinct gradient
  // row, so plain adds are enough.
  parallelFor<size_t>(0, groupStarts.size() - 1, [&](size_t group) {
    float* gradientRow =
        _embeddingGradients.data() + static_cast<uint64_t>(uses[groupStarts[group]].token) * dim;
    for (size_t i = groupStarts[group]; i < groupStarts[group + 1]; i++) {
      const PendingInput& pending = _pending[uses[i].sample][uses[i].input];
      const float value = pending.tokens->activations[uses[i].position];
      const float* g = pending.output->gradients;
      for (uint64_t j = 0; j < dim; j++) {
        gradientRow[j] += value * g[j];
      }
    }
  });
  // Added serially in sample order, since every sample writes the same bias gradient.
  if (_useBias) {
    for (const auto& inputs : _pending) {
      for (const PendingInput& pending : inputs) {
        const float* g = pending.output->gradients;
        for (uint64_t j = 0; j < dim; j++) {
          _biasGradients[j] += g[j];
        }
      }
    }
  }
  // Cleared so the stored pointers to this batch's rows are not used again.
  for (auto& inputs : _pending) {
    inputs.clear();
  }
}

// With sparse updates on, only the rows marked in _rowsUsed are handed to the optimizer. The
// biases are updated densely, and only when they are used.
void Embedding::updateParameters(float learning_rate, uint32_t train_steps) {
  detail::requireOptimizer(_embeddingOptimizer, name());
  detail::requireOptimizer(_biasOptimizer, name());
  if (_disableSparseParameterUpdates) {
    _embeddingOptimizer->updateDense(_embeddings, _embeddingGradients, learning_rate,
                                     train_steps);
  } else {
    _embeddingOptimizer->updateSparseRows(_embeddings, _embeddingGradients, _rowsUsed,
                                          learning_rate, train_steps, /*reset_rows=*/true);
  }
  if (_useBias) {
    _biasOptimizer->updateDense(_biases, _biasGradients, learning_rate, train_steps);
  }
}

// Existing optimizers are kept unless one is missing or replace_existing is set. The gradients and
// row marks are reset to zero on every call.
void Embedding::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                              bool replace_existing) {
  if (!_embeddingOptimizer || !_biasOptimizer || replace_existing) {
    _embeddingOptimizer = optimizer_factory->makeOptimizer(_inputDim, _dim);
    _biasOptimizer = optimizer_factory->makeOptimizer(_dim, 1);
  }
  _embeddingGradients.assign(_embeddings.size(), 0.0F);
  _biasGradients.assign(_biases.size(), 0.0F);
  _rowsUsed = BitVector(_inputDim);
}

// The output is always dense, so every output value is counted.
std::optional<uint32_t> Embedding::nonzeros(const ComputationList& /*inputs*/,
                                            bool /*use_sparsity*/) const {
  return dim();
}

ComputationPtr Embedding::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected Embedding op to have one input.");
  }
  return applyToInput(inputs[0]);
}

// Any input dim other than input_dim, larger or smaller, is refused, as is a null input.
ComputationPtr Embedding::applyToInput(const ComputationPtr& input) {
  if (!input || input->dim() != _inputDim) {
    throw std::invalid_argument("Input has too large of a dimension for embedding.");
  }
  return Computation::make(shared_from_this(), {input});
}

// Each parameter reference gets an owning pointer to this op. shared_from_this requires the op to
// already be owned by a shared_ptr.
ar::ArchivePtr Embedding::toArchive(bool with_optimizer) const {
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("emb"));
  map->set("dim", ar::Value<uint64_t>::make(_dim));
  map->set("input_dim", ar::Value<uint64_t>::make(_inputDim));
  map->set("activation", ar::Value<std::string>::make(activationFunctionToStr(_activation)));
  map->set("use_bias", ar::Value<bool>::make(_useBias));
  map->set("embeddings", ar::ParameterReference::make(_embeddings, owner));
  map->set("biases", ar::ParameterReference::make(_biases, owner));
  if (with_optimizer && _embeddingOptimizer && _biasOptimizer) {
    map->set("embedding_optimizer", _embeddingOptimizer->toArchive(owner));
    map->set("bias_optimizer", _biasOptimizer->toArchive(owner));
  }
  map->set("disable_sparse_parameter_updates",
           ar::Value<bool>::make(_disableSparseParameterUpdates));
  return map;
}

void Embedding::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  summary << "Embedding(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name()
          << " [dim=" << _dim << ", activation=" << activationFunctionToStr(_activation)
          << ", bias=" << (_useBias ? "true" : "false") << "]";
}

// Gradient norms are listed only once an optimizer exists, because initOptimizer is what sizes the
// gradient arrays. Bias norms are listed only when the bias is used.
NormList Embedding::parameterAndGradNorms() const {
  NormList norms;
  appendNorms(norms, "embeddings", _embeddings);
  if (_embeddingOptimizer) {
    appendNorms(norms, "embeddings_grad", _embeddingGradients);
  }
  if (_useBias) {
    appendNorms(norms, "bias", _biases);
    if (_biasOptimizer) {
      appendNorms(norms, "bias_grad", _biasGradients);
    }
  }
  return norms;
}

}  // namespace velmora::kesh
