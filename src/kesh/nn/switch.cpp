/*
 * Sends each sample through one of several FullyConnected ops of equal shape, chosen by the first
 * active id in that sample's row of the selector input. apply checks that the selector's dim
 * equals the op count and the data input's dim matches the ops. It then builds the computation.
 * forward and backpropagate strip the selector from the inputs and hand the rest to the chosen op.
 * Batch setup and teardown, optimizer setup, sparsity switches, parameter updates and
 * serialisation go to every held op in list order, while dim, nonzeros and summary read op 0
 * alone. checkOps must pass before any of these run, since it is what makes op 0 stand for all the
 * others.
 */
#include "kesh/nn/switch.hpp"

#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

Switch::Switch() : Op("unnamed-op") {}

std::shared_ptr<Switch> Switch::fromArchive(const ar::Archive& archive) {
  auto op = std::make_shared<Switch>();
  op->setName(archive.getAs<std::string>("name"));
  assertOpType(archive, "switch");
  for (const auto& element : archive.get("fc_ops")->list()) {
    op->_fcOps.push_back(FullyConnected::fromArchive(*element));
  }
  // Runs only after every op of the list is loaded, so each one is compared against op 0. An empty
  // or mismatched archive fails here rather than at the first forward pass.
  op->checkOps();
  return op;
}

void Switch::checkOps() const {
  if (_fcOps.empty()) {
    throw std::invalid_argument("Switch op '" + name() + "' must hold at least one op.");
  }
  for (size_t i = 0; i < _fcOps.size(); i++) {
    if (!_fcOps[i]) {
      throw std::invalid_argument("Switch op '" + name() + "' holds a null op.");
    }
    // The output tensor is sized from the first op, and every op writes it.
    const FullyConnected& op = *_fcOps[i];
    // Op 0 is compared with itself on the first pass. nonzeros with no inputs and sparsity on
    // compares output sizes. Example: op 0 of shape (128, 64) and op 2 of shape (128, 32) throw,
    // naming op 2.
    if (op.dim() != first().dim() || op.inputDim() != first().inputDim() ||
        op.nonzeros({}, true) != first().nonzeros({}, true)) {
      throw std::invalid_argument(
          "Switch op '" + name() + "' holds ops of differing shapes: op 0 has shape (" +
          std::to_string(first().dim()) + ", " + std::to_string(first().inputDim()) + ") and op " +
          std::to_string(i) + " has shape (" + std::to_string(op.dim()) + ", " +
          std::to_string(op.inputDim()) + ") or another sparsity.");
    }
  }
}

const FullyConnected& Switch::first() const {
  // Only reachable for a default-made Switch whose list was never filled, since checkOps refuses
  // empty lists and null ops.
  if (_fcOps.empty() || !_fcOps.front()) {
    throw std::logic_error("Switch op '" + name() + "' holds no ops.");
  }
  return *_fcOps.front();
}

FullyConnected& Switch::select(const ComputationList& inputs, uint32_t index_in_batch) const {
  const KeshVector& selector = inputs.at(0)->tensor()->getVector(index_in_batch);
  if (selector.isDense() || selector.len == 0) {
    throw std::invalid_argument("Switch op '" + name() +
                                "' expects a sparse selector row holding at least one id.");
  }
  // Only the first id counts and any further ids in the row are ignored. Example: a selector row
  // holding ids {2, 0} picks op 2.
  const uint32_t id = selector.active_neurons[0];
  // With 3 ops, id 3 throws here. apply's dim check does not stop it, because ids in a tensor row
  // are not checked against dim on every path.
  if (id >= _fcOps.size()) {
    throw std::runtime_error("Switch: FCID out of range " + std::to_string(id) +
                             "; size = " + std::to_string(_fcOps.size()));
  }
  return *_fcOps[id];
}

void Switch::forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
                     bool training) {
  FullyConnected& op = select(inputs, index_in_batch);
  // The chosen op sees only the inputs after the selector, matching the single data input apply
  // checked.
  const ComputationList rest(inputs.begin() + 1, inputs.end());
  op.forward(rest, output, index_in_batch, training);
}

void Switch::backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) {
  FullyConnected& op = select(inputs, index_in_batch);
  // The selector's computation is not passed on, so the chosen op cannot write any gradient back
  // to it.
  ComputationList rest(inputs.begin() + 1, inputs.end());
  op.backpropagate(rest, output, index_in_batch);
}

// Every held op is started, not just the ones some sample will select, because which op a sample
// uses is only known per sample in backpropagate.
void Switch::beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) {
  for (const auto& op : _fcOps) {
    op->beginBatchBackpropagate(batch_size, pass);
  }
}

void Switch::finishBatchBackpropagate() {
  for (const auto& op : _fcOps) {
    op->finishBatchBackpropagate();
  }
}

void Switch::updateParameters(float learning_rate, uint32_t train_steps) {
  // Each branch's own trainable flag counts: a frozen branch stays as it is.
  for (const auto& op : _fcOps) {
    op->updateTrainableParameters(learning_rate, train_steps);
  }
}

void Switch::initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) {
  for (const auto& op : _fcOps) {
    op->initOptimizer(optimizer_factory, replace_existing);
  }
}

// Op 0 stands for all ops here; checkOps requires equal dim, input dim and nonzeros across the
// list.
uint32_t Switch::dim() const { return first().dim(); }

std::optional<uint32_t> Switch::nonzeros(const ComputationList& inputs,
                                         bool use_sparsity) const {
  return first().nonzeros(inputs, use_sparsity);
}

void Switch::disableSparseParameterUpdates() {
  for (const auto& op : _fcOps) {
    op->disableSparseParameterUpdates();
  }
}

void Switch::enableSparseParameterUpdates() {
  for (const auto& op : _fcOps) {
    op->enableSparseParameterUpdates();
  }
}

std::vector<std::vector<float>*> Switch::gradients() {
  std::vector<std::vector<float>*> all;
  // Arrays are gathered op by op in list order, op 0's first; parameters() below uses the same
  // order.
  for (const auto& op : _fcOps) {
    for (auto* array : op->gradients()) {
      all.push_back(array);
    }
  }
  return all;
}

std::vector<std::vector<float>*> Switch::parameters() {
  std::vector<std::vector<float>*> all;
  for (const auto& op : _fcOps) {
    for (auto* array : op->parameters()) {
      all.push_back(array);
    }
  }
  return all;
}

ComputationPtr Switch::apply(ComputationList inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected Switch op to have two inputs.");
  }
  if (!inputs[0] || !inputs[1]) {
    throw std::invalid_argument("Cannot apply Switch op to a null input.");
  }
  const ComputationPtr& selector = inputs[0];
  const ComputationPtr& input = inputs[1];
  // One op per selector dimension. Example: 4 held ops need a selector of dim 4.
  if (selector->dim() != _fcOps.size()) {
    throw std::invalid_argument("Cannot apply Switch op with n_layers = " +
                                std::to_string(_fcOps.size()) + " to input tensor with dim " +
                                std::to_string(selector->dim()) + ".");
  }
  if (input->dim() != first().inputDim()) {
    throw std::invalid_argument("Cannot apply Switch op with weight matrix of shape (" +
                                std::to_string(first().dim()) + ", " +
                                std::to_string(first().inputDim()) +
                                ") to input tensor with dim " + std::to_string(input->dim()) +
                                ".");
  }
  // shared_from_this needs the Switch to be owned by a shared_ptr already, as fromArchive's result
  // is.
  return Computation::make(shared_from_this(), std::move(inputs));
}

ar::ArchivePtr Switch::toArchive(bool with_optimizer) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("switch"));
  auto list = ar::List::make({});
  // Ops are written in list order, so a reloaded op keeps its position and hence the selector id
  // that picks it.
  for (const auto& op : _fcOps) {
    list->append(op->toArchive(with_optimizer));
  }
  map->set("fc_ops", list);
  return map;
}

void Switch::summary(std::ostream& summary, const ComputationList& inputs,
                     const Computation& output) const {
  // Only op 0 is described, with the selector removed from its inputs, since every op has the same
  // shape.
  summary << "Switch(" << name() << "): switch on " << inputs.at(0)->name() << std::endl;
  summary << "Contains: ";
  const ComputationList rest(inputs.begin() + 1, inputs.end());
  first().summary(summary, rest, output);
  summary << std::endl;
}

void Switch::setSerializeOptimizer(bool should_serialize_optimizer) {
  for (const auto& op : _fcOps) {
    op->setSerializeOptimizer(should_serialize_optimizer);
  }
}

}  // namespace velmora::kesh
