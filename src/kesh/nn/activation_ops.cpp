/*
 * Implements element-wise ReLU and Tanh as one template over an Impl that supplies the name, the
 * forward function and the gradient in terms of the output value. applyToInput fixes the op's dim
 * on first use; forward and backpropagate then work on one batch row each, keeping the input's
 * sparse or dense layout.
 */
#include "kesh/nn/activation_ops.hpp"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

// One counter for both kinds: a ReLU after a Tanh continues its count.
std::atomic<uint32_t> activationCounter{0};

void checkIdBelow(uint32_t id, uint32_t dim) {
  if (id >= dim) {
    throw std::invalid_argument("Activation input id " + std::to_string(id) +
                                " is out of range for an output of dim " + std::to_string(dim) +
                                ".");
  }
}

}  // namespace

template <class Impl>
Activation<Impl>::Activation() : Op(nextDefaultName(std::string(Impl::kName) + "_", activationCounter)) {}

// The kind comes from the archive, not from Impl, so Relu::fromArchive can return a Tanh op. The
// dim is not stored and is set again when the op is applied.
template <class Impl>
OpPtr Activation<Impl>::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, "activation");
  const auto& kind = archive.getAs<std::string>("activation");
  OpPtr op;
  if (kind == ReluImpl::kName) {
    op = Activation<ReluImpl>::make();
  } else if (kind == TanhImpl::kName) {
    op = Activation<TanhImpl>::make();
  } else {
    throw std::invalid_argument("Invalid activation '" + kind +
                                "' for an activation op; expected 'ReLU' or 'Tanh'.");
  }
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

template <class Impl>
void Activation<Impl>::forward(const ComputationList& inputs, TensorPtr& output,
                               uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  // Unset positions get Impl::forward(0), which is 0 for both kinds. With ReLU and an output of
  // length 5, ids {1, 3} with values {-2, 4} give [0, 0, 0, 4, 0]. A repeated id keeps its last
  // value.
  if (!input.isDense() && out.isDense()) {
    // A sparse row into a dense output (sparsity off): values at their ids.
    std::fill(out.activations, out.activations + out.len, Impl::forward(0.0F));
    for (uint32_t i = 0; i < input.len; i++) {
      checkIdBelow(input.active_neurons[i], out.len);
      out.activations[input.active_neurons[i]] = Impl::forward(input.activations[i]);
    }
    return;
  }
  if (out.len != input.len) {
    throw std::invalid_argument("Activation op '" + name() + "' received an input row of length " +
                                std::to_string(input.len) + " for an output row of length " +
                                std::to_string(out.len) + ".");
  }
  // A sparse row's ids are carried over so each value stays on the same neuron; a dense input has
  // no ids to copy.
  if (!input.isDense() && out.active_neurons != nullptr) {
    std::copy(input.active_neurons, input.active_neurons + input.len, out.active_neurons);
  }
  for (uint32_t i = 0; i < input.len; i++) {
    out.activations[i] = Impl::forward(input.activations[i]);
  }
}

template <class Impl>
void Activation<Impl>::backpropagate(ComputationList& inputs, TensorPtr& output,
                                     uint32_t index_in_batch) {
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  // Inputs without gradient storage are skipped.
  if (!input.hasGradients()) {
    return;
  }
  // Mirrors forward's scatter case: the value of input slot i sits at output position
  // active_neurons[i], so its gradient is read from there; otherwise slot i maps to slot i.
  // Gradients are added, not assigned.
  const bool scattered = !input.isDense() && out.isDense();
  for (uint32_t i = 0; i < input.len; i++) {
    const uint32_t position = scattered ? input.active_neurons[i] : i;
    if (position >= out.len) {
      checkIdBelow(position, out.len);
    }
    // The factor uses the output y: ReLU gives 1 when y > 0 and 0 otherwise, Tanh gives 1 - y*y,
    // so y = 0.5 gives 0.75.
    input.gradients[i] += Impl::gradient(out.activations[position]) * out.gradients[position];
  }
}

template <class Impl>
std::optional<uint32_t> Activation<Impl>::nonzeros(const ComputationList& inputs,
                                                   bool use_sparsity) const {
  // Element-wise, so the nonzero count is the input's.
  return inputs.at(0)->nonzeros(use_sparsity);
}

template <class Impl>
ComputationPtr Activation<Impl>::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected activation op to have single input.");
  }
  return applyToInput(inputs[0]);
}

template <class Impl>
ComputationPtr Activation<Impl>::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply activation op to a null input.");
  }
  const uint32_t inputDim = input->dim();
  if (_dim != 0 && _dim != inputDim) {
    throw std::invalid_argument("Dim mismatch in tanh.");
  }
  // Taken before the dim is recorded, so an op no shared pointer owns stays
  // unchanged.
  OpPtr self = this->shared_from_this();
  _dim = inputDim;
  return Computation::make(std::move(self), {input});
}

template <class Impl>
ar::ArchivePtr Activation<Impl>::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("activation"));
  map->set("activation", ar::Value<std::string>::make(Impl::kName));
  return map;
}

template <class Impl>
void Activation<Impl>::summary(std::ostream& summary, const ComputationList& inputs,
                               const Computation& output) const {
  summary << Impl::kName << "(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name();
}

// Member definitions live only in this file, so these two explicit instantiations are the only
// Activation types that link.
template class Activation<ReluImpl>;
template class Activation<TanhImpl>;

}  // namespace velmora::kesh
