/*
 * Wraps an op as a graph node that delegates its dim, nonzero count, forward pass and backward
 * pass to the op, giving it its own inputs and output tensor. allocate or setTensor must install a
 * tensor before forward or backpropagate run for a sample index. Names are set once and read
 * strictly, and these reads are how the node's dim errors and input names reach callers.
 */
#include "kesh/train/computation.hpp"

#include <stdexcept>
#include <utility>

#include "kesh/nn/tensor.hpp"

namespace velmora::kesh {

Computation::Computation(OpPtr op, ComputationList inputs)
    : _op(std::move(op)), _inputs(std::move(inputs)) {
  // All later methods dereference _op without checking, relying on this.
  if (!_op) {
    throw std::invalid_argument("A computation needs an op.");
  }
}

ComputationPtr Computation::make(OpPtr op, ComputationList inputs) {
  return std::make_shared<Computation>(std::move(op), std::move(inputs));
}

uint32_t Computation::dim() const { return _op->dim(); }

std::optional<uint32_t> Computation::nonzeros(bool use_sparsity) const {
  return _op->nonzeros(_inputs, use_sparsity);
}

void Computation::allocate(uint32_t batch_size, bool use_sparsity) {
  const uint32_t dim = _op->dim();
  const std::optional<uint32_t> nonzeros = _op->nonzeros(_inputs, use_sparsity);
  if (!nonzeros) {
    throw std::runtime_error(
        "Cannot allocate tensor for computation with unknown number of nonzeros.");
  }
  // Example: dim 1000 with 50 nonzeros gives sparse rows; 1000 nonzeros, or sparsity off, gives
  // dense rows.
  if (use_sparsity && *nonzeros < dim) {
    _tensor = Tensor::make(batch_size, dim, *nonzeros);
  } else {
    _tensor = Tensor::dense(batch_size, dim);
  }
}

void Computation::forward(uint32_t index_in_batch, bool training) {
  _op->forward(_inputs, _tensor, index_in_batch, training);
}

void Computation::backpropagate(uint32_t index_in_batch) {
  _op->backpropagate(_inputs, _tensor, index_in_batch);
}

void Computation::setTensor(TensorPtr tensor) {
  if (!tensor) {
    throw std::invalid_argument("Cannot set a null tensor to computation.");
  }
  const uint64_t tensorDim = tensor->dim();
  const uint32_t opDim = _op->dim();
  if (tensorDim != opDim) {
    // name() throws std::runtime_error on an unnamed computation, so a dim mismatch on an unnamed
    // node surfaces as that error instead.
    const std::string& computationName = name();
    throw std::invalid_argument("Cannot set tensor with dimension " + std::to_string(tensorDim) +
                                " to computation with output dim " + std::to_string(opDim) +
                                ". Op: " + _op->name() + " Computation: " + computationName);
  }
  _tensor = std::move(tensor);
}

const std::string& Computation::name() const {
  if (_name.empty()) {
    throw std::runtime_error("Attempted to access name of unnamed computation.");
  }
  return _name;
}

void Computation::setName(const std::string& name) {
  // A second naming throws, which is why a re-adopted graph must call clearName first.
  if (!_name.empty()) {
    throw std::runtime_error(
        "Computations should only be named by the model, and computations should not be "
        "reused between models.");
  }
  _name = name;
}

std::vector<std::string> Computation::inputNames() const {
  std::vector<std::string> names;
  names.reserve(_inputs.size());
  for (const auto& input : _inputs) {
    // name() throws on the first unnamed input, so no partial list is returned.
    names.push_back(input->name());
  }
  return names;
}

void Computation::addInput(ComputationPtr input) { _inputs.push_back(std::move(input)); }

}  // namespace velmora::kesh
