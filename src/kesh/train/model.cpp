/*
 * Builds a trainable model from a computation graph and runs its batches. Construction orders the
 * computations reached backward from the loss outputs so producers come before consumers, checks
 * the graph, names computations and collects the distinct ops. Each batch installs tensors through
 * setInputs/setLabels. The AllocationManager resizes the ordered computations' tensors when batch
 * size or sparsity changes, and rows run in parallel through forwardRow and backpropagateRow
 * inside every op's batch bracket. updateParameters steps each op's optimizer, which is created on
 * first need, and draws a new parameter version; the flat-parameter helpers walk the ops in
 * gatherOps order, so flattened parameters and gradients line up.
 */
#include "kesh/train/model.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"
#include "module/version.hpp"

namespace velmora::kesh {

namespace {

using ComputationSet = std::unordered_set<const Computation*>;
using CountMap = std::unordered_map<const Computation*, uint32_t>;

// For every computation reached backward from the loss outputs, how many
// input slots of reached computations name it (an input listed twice counts
// twice).
CountMap countDependentComputations(const std::vector<LossPtr>& losses) {
  CountMap counts;
  ComputationSet visited;
  std::vector<const Computation*> stack;
  for (const auto& loss : losses) {
    for (const auto& output : loss->outputsUsed()) {
      stack.push_back(output.get());
    }
  }
  // An explicit stack: graphs can be deeper than the call stack allows.
  while (!stack.empty()) {
    const Computation* computation = stack.back();
    stack.pop_back();
    // A computation reached through several consumers is expanded only once, so each of its inputs
    // is counted once per slot of each distinct reader; if A reads B twice and C reads B once, B
    // ends with 3.
    if (!visited.insert(computation).second) {
      continue;
    }
    for (const auto& input : computation->inputs()) {
      counts[input.get()]++;
      stack.push_back(input.get());
    }
  }
  return counts;
}

void checkLossOutputsHaveNoDependents(const std::vector<LossPtr>& losses,
                                      const CountMap& counts) {
  for (const auto& loss : losses) {
    for (const auto& output : loss->outputsUsed()) {
      // Any entry here means some reached computation lists this loss output among its inputs.
      if (counts.contains(output.get())) {
        throw std::invalid_argument(
            "Computations used in loss functions must not be inputs to any further ops. Found "
            "computation that is used in a loss function and as an input to another "
            "computation.");
      }
    }
  }
}

ComputationList getLossOutputs(const std::vector<LossPtr>& losses) {
  ComputationList outputs;
  ComputationSet seen;
  for (const auto& loss : losses) {
    for (const auto& output : loss->outputsUsed()) {
      if (!seen.insert(output.get()).second) {
        throw std::invalid_argument("Two loss functions cannot be applied to the same computation.");
      }
      outputs.push_back(output);
    }
  }
  return outputs;
}

}  // namespace

ComputationList getComputationOrder(const ComputationList& inputs,
                                    const ComputationList& outputs,
                                    const std::vector<LossPtr>& losses) {
  CountMap counts = countDependentComputations(losses);
  checkLossOutputsHaveNoDependents(losses, counts);

  // Kahn's algorithm from the loss outputs backward: a computation is visited
  // once every computation that reads it has been.
  std::deque<ComputationPtr> queue;
  // The loss outputs have no count (checked above), so they are ready from the start.
  for (auto& output : getLossOutputs(losses)) {
    queue.push_back(std::move(output));
  }
  ComputationList visitOrder;
  while (!queue.empty()) {
    ComputationPtr computation = std::move(queue.front());
    queue.pop_front();
    for (const auto& input : computation->inputs()) {
      // Every input of a dequeued computation was counted by countDependentComputations over the
      // same reachable graph, so find succeeds. A count of 3 is decremented by each reading slot
      // and the input is queued only after the third, so each computation is queued once.
      auto count = counts.find(input.get());
      if (--count->second == 0) {
        counts.erase(count);
        queue.push_back(input);
      }
    }
    // visitOrder runs consumers before producers; it is walked in reverse below to put producers
    // first.
    visitOrder.push_back(std::move(computation));
  }

  ComputationSet unused;
  for (const auto& input : inputs) {
    unused.insert(input.get());
  }
  ComputationList ordered;
  for (auto it = visitOrder.rbegin(); it != visitOrder.rend(); ++it) {
    // A computation without inputs is a leaf and must be a listed model input. Leaves are left out
    // of the order because they get their tensors from setInputs.
    if ((*it)->inputs().empty()) {
      if (unused.erase(it->get()) == 0) {
        throw std::invalid_argument(
            "Model computation depends on an input that is not present in the list of inputs to "
            "the model.");
      }
      continue;
    }
    ordered.push_back(*it);
  }

  // Reports the first listed input that no reached leaf matched.
  for (size_t i = 0; i < inputs.size(); i++) {
    if (unused.contains(inputs[i].get())) {
      throw std::invalid_argument("The input passed at index " + std::to_string(i) +
                                  " was not used by any computation in the model.");
    }
  }

  ComputationSet orderedSet;
  for (const auto& computation : ordered) {
    orderedSet.insert(computation.get());
  }
  // Inputs are not part of the order, so a model input passed as an output fails here too.
  for (const auto& output : outputs) {
    if (!orderedSet.contains(output.get())) {
      throw std::invalid_argument(
          "Model contains an output that is not found in the computation graph created from "
          "traversing backward from the specified loss functions.");
    }
  }
  return ordered;
}

// --- Construction ------------------------------------------------------------

ModelPtr Model::make(ComputationList inputs, ComputationList outputs, std::vector<LossPtr> losses,
                     const ComputationList& additional_labels,
                     OptimizerFactoryPtr optimizer_factory) {
  // The constructor is private, so make_shared cannot be used. registerWithOps must run after a
  // shared_ptr owns the model, because weak_from_this is empty inside the constructor.
  ModelPtr model(new Model(std::move(inputs), std::move(outputs), std::move(losses),
                           additional_labels, std::move(optimizer_factory)));
  model->registerWithOps();
  return model;
}

namespace {
// Values start at 1; a relaxed fetch_add still gives each caller a distinct value.
std::atomic<uint64_t> nextParameterVersion{1};
}  // namespace

uint64_t Model::drawParameterVersion() {
  return nextParameterVersion.fetch_add(1, std::memory_order_relaxed);
}

void Model::newParameterVersion() {
  // The release store pairs with the acquire load in parameterVersion().
  _parameterVersion.store(drawParameterVersion(), std::memory_order_release);
}

Model::Model(ComputationList inputs, ComputationList outputs, std::vector<LossPtr> losses,
             const ComputationList& additional_labels, OptimizerFactoryPtr optimizer_factory)
    : _inputs(std::move(inputs)),
      _outputs(std::move(outputs)),
      _losses(std::move(losses)),
      _optimizerFactory(optimizer_factory ? std::move(optimizer_factory) : AdamFactory::make()),
      _modelId(utils::randomHexString(16)),
      _velmoraVersion(buildVersion()) {
  // Labels from the losses are kept in loss order; additional labels are appended only when not
  // already present.
  for (const auto& loss : _losses) {
    if (!loss) {
      throw std::invalid_argument("A model cannot hold a null loss.");
    }
    for (auto& label : loss->labels()) {
      _labels.push_back(std::move(label));
    }
  }
  for (const auto& label : additional_labels) {
    if (std::find(_labels.begin(), _labels.end(), label) == _labels.end()) {
      _labels.push_back(label);
    }
  }

  // Ordering must come first, because naming, the allocation list and gatherOps all read
  // _computations.
  _computations = getComputationOrder(_inputs, _outputs, _losses);
  nameComputations();
  // Only ordered computations are allocated here; inputs and labels receive their tensors through
  // setTensors.
  _allocationManager.computations = _computations;
  gatherOps();
  // This runs after ordering, so the labels added as inputs are not part of the order or of the
  // input checks.
  attachLabelsToOutputs();
}

void Model::nameComputations() {
  uint32_t counter = 0;
  ComputationSet named;
  auto name = [&](Computation& computation) {
    // With two inputs and three computations, the inputs get tensor_1 and tensor_2, the
    // computations tensor_3 to tensor_5, and unnamed labels continue from tensor_6.
    computation.setName("tensor_" + std::to_string(++counter));
    named.insert(&computation);
  };
  for (const auto& input : _inputs) {
    if (!named.contains(input.get())) {
      name(*input);
    }
  }
  for (const auto& computation : _computations) {
    // The ordering yields each computation once, so this fires when a model input is also one of
    // the ordered computations.
    if (named.contains(computation.get())) {
      throw std::invalid_argument(
          "A computation must not be used multiple times in the computation graph.");
    }
    name(*computation);
  }
  for (const auto& label : _labels) {
    // A label that is also an input or computation keeps the name it already got.
    if (!named.contains(label.get())) {
      name(*label);
    }
  }
}

void Model::gatherOps() {
  // First appearance in graph order: a fixed order for this model object,
  // which every walk over the ops (parameters, optimizers, saving) follows.
  std::unordered_set<std::string> names;
  std::unordered_set<const Op*> seen;
  for (const auto& computation : _computations) {
    OpPtr op = computation->op();
    // An op shared by several computations is collected once; distinct ops with the same name are
    // rejected.
    if (seen.contains(op.get())) {
      continue;
    }
    if (!names.insert(op->name()).second) {
      throw std::invalid_argument(
          "Found multiple Ops in model with the name '" + op->name() +
          "'. All ops in a model must have unique names. The name of the op can be updated "
          "with `op.name = 'new_name'`.");
    }
    seen.insert(op.get());
    _ops.push_back(std::move(op));
  }
}

void Model::attachLabelsToOutputs() {
  // A FullyConnected output (or a Switch of them) reads its labels as a
  // further input in training, so a sparse layer always computes the label
  // neurons.
  for (const auto& loss : _losses) {
    ComputationList outputs = loss->outputsUsed();
    ComputationList labels = loss->labels();
    // Only losses with exactly one output and one label are wired this way.
    if (outputs.size() != 1 || labels.size() != 1) {
      continue;
    }
    const Op* op = outputs[0]->op().get();
    if (dynamic_cast<const FullyConnected*>(op) != nullptr ||
        dynamic_cast<const Switch*>(op) != nullptr) {
      outputs[0]->addInput(labels[0]);
    }
  }
}

void Model::registerWithOps() {
  // The ops receive a weak pointer, which does not own the model.
  std::weak_ptr<Model> self = weak_from_this();
  for (const auto& op : _ops) {
    op->registerModel(self);
  }
}

// --- Allocation --------------------------------------------------------------

void Model::AllocationManager::reallocateIfNeeded(uint32_t batch_size, bool use_sparsity) {
  // batchSize starts at 0, so the first call with a nonzero batch size always allocates.
  if (batch_size == batchSize && use_sparsity == useSparsity) {
    return;
  }
  for (const auto& computation : computations) {
    computation->allocate(batch_size, use_sparsity);
  }
  batchSize = batch_size;
  useSparsity = use_sparsity;
}

void Model::AllocationManager::reallocateAll() {
  // Reallocates with the stored batch size and sparsity mode, even when nothing changed.
  for (const auto& computation : computations) {
    computation->allocate(batchSize, useSparsity);
  }
}

void Model::AllocationManager::resetOutputGradients(uint32_t index_in_batch) {
  for (const auto& computation : computations) {
    // Clears this row's gradients on every ordered computation before the losses write new ones.
    computation->tensor()->getVector(index_in_batch).zeroOutGradients();
  }
}

void Model::reallocateTensors() { _allocationManager.reallocateAll(); }

// --- Passes ------------------------------------------------------------------

uint32_t Model::setTensors(const ComputationList& computations, const TensorList& tensors,
                           const std::string& word) {
  if (computations.size() != tensors.size()) {
    throw std::invalid_argument("When preparing the model for the next batch, expected " +
                                std::to_string(computations.size()) + " " + word +
                                " but received " + std::to_string(tensors.size()) + ".");
  }
  // The first tensor sets the expected batch size; for example, sizes 32 and 16 throw, naming 32
  // and 16. With empty lists, value() below throws std::bad_optional_access.
  std::optional<uint32_t> batchSize;
  for (size_t i = 0; i < computations.size(); i++) {
    if (!tensors[i]) {
      throw std::invalid_argument("Cannot prepare the model for the next batch with a null tensor.");
    }
    const auto size = static_cast<uint32_t>(tensors[i]->batchSize());
    if (!batchSize) {
      batchSize = size;
    } else if (size != *batchSize) {
      throw std::invalid_argument("Expected all " + word +
                                  " to have same batch size but received inputs with batch size " +
                                  std::to_string(*batchSize) + " and " + std::to_string(size) +
                                  ".");
    }
    // Tensors are installed as they pass the checks, so on a later failure the earlier
    // computations already hold their new tensors.
    computations[i]->setTensor(tensors[i]);
  }
  return batchSize.value();
}

uint32_t Model::setInputs(const TensorList& inputs) {
  return setTensors(_inputs, inputs, "input batches");
}

uint32_t Model::setLabels(const TensorList& labels) {
  return setTensors(_labels, labels, "label batches");
}

void Model::forwardRow(uint32_t index_in_batch, bool training) {
  // Producer-first order means every input of a computation has this row computed before it runs.
  for (const auto& computation : _computations) {
    computation->forward(index_in_batch, training);
  }
}

void Model::backpropagateRow(uint32_t index_in_batch, uint32_t batch_size) {
  // Order matters. Gradients are zeroed, then the losses write the output gradients, then the
  // reverse walk visits each consumer before its producers. Each parallel iteration handles only
  // its own row index.
  _allocationManager.resetOutputGradients(index_in_batch);
  for (const auto& loss : _losses) {
    loss->gradients(index_in_batch, batch_size);
  }
  for (auto it = _computations.rbegin(); it != _computations.rend(); ++it) {
    (*it)->backpropagate(index_in_batch);
  }
}

TensorList Model::forward(const TensorList& inputs, bool use_sparsity) {
  const uint32_t batchSize = setInputs(inputs);
  _allocationManager.reallocateIfNeeded(batchSize, use_sparsity);
  // A batch of 0 runs nothing, and a batch of 1 avoids the parallel loop.
  if (batchSize > 1) {
    parallelFor<uint32_t>(0, batchSize, [&](uint32_t row) { forwardRow(row, false); });
  } else if (batchSize == 1) {
    forwardRow(0, false);
  }
  TensorList outputs;
  outputs.reserve(_outputs.size());
  for (const auto& output : _outputs) {
    outputs.push_back(output->tensor());
  }
  return outputs;
}

TensorList Model::forward(const TensorList& inputs, const TensorList& labels, bool use_sparsity) {
  // The label batch size is not compared with the input batch size here.
  setLabels(labels);
  return forward(inputs, use_sparsity);
}

void Model::trainOnBatch(const TensorList& inputs, const TensorList& labels) {
  forwardBackward(inputs, labels, BackwardPass::Training);
}

void Model::forwardBackward(const TensorList& inputs, const TensorList& labels,
                            BackwardPass kind) {
  ensureOptimizerInitialized();
  const uint32_t batchSize = setInputs(inputs);
  const uint32_t labelBatchSize = setLabels(labels);
  // The sample count grows before the size check, so a mismatched batch is still counted.
  _totalTrainingSamples += batchSize;
  if (labelBatchSize != batchSize) {
    throw std::invalid_argument("Input batch size and label batch size do not match.");
  }
  // Training always allocates with sparsity on.
  _allocationManager.reallocateIfNeeded(batchSize, /*use_sparsity=*/true);
  inBatchBackward(batchSize, kind, [&] {
    parallelFor<uint32_t>(0, batchSize, [&](uint32_t row) {
      forwardRow(row, true);
      backpropagateRow(row, batchSize);
    });
  });
}

void Model::inBatchBackward(uint32_t batch_size, BackwardPass kind,
                            const std::function<void()>& pass) {
  for (const auto& op : _ops) {
    op->beginBatchBackpropagate(batch_size, kind);
  }
  // finish runs on both the normal and the exception path, and the original exception is rethrown.
  auto finish = [this] {
    for (const auto& op : _ops) {
      op->finishBatchBackpropagate();
    }
  };
  try {
    pass();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void Model::backpropagate(const TensorList& labels) {
  ensureOptimizerInitialized();
  const uint32_t batchSize = setLabels(labels);
  _totalTrainingSamples += batchSize;
  // Example: a forward pass over 32 rows followed by 16 label rows fails the checks below. The
  // allocation check also fails when no pass has allocated tensors yet, since that batch size is
  // then 0.
  const TensorPtr* firstInput = _inputs.empty() ? nullptr : &_inputs.front()->tensor();
  // Beyond the first input's batch size, the tensors of the last forward pass
  // must hold every row (and exist at all).
  if ((firstInput != nullptr && (!*firstInput || (*firstInput)->batchSize() != batchSize)) ||
      _allocationManager.batchSize != batchSize) {
    throw std::invalid_argument(
        "Labels provided to backpropagate do not match batch size of last batch.");
  }
  inBatchBackward(batchSize, BackwardPass::Training, [&] {
    parallelFor<uint32_t>(0, batchSize,
                          [&](uint32_t row) { backpropagateRow(row, batchSize); });
  });
}

void Model::updateParameters(float learning_rate) {
  ensureOptimizerInitialized();
  // The counter is incremented first, so the first update passes step 1.
  _trainSteps++;
  for (const auto& op : _ops) {
    op->updateTrainableParameters(learning_rate, _trainSteps);
  }
  newParameterVersion();
}

void Model::ensureOptimizerInitialized() {
  if (_optimizerInitialized) {
    return;
  }
  for (const auto& op : _ops) {
    // Passes replace_existing=false, while changeOptimizer passes true.
    op->initOptimizer(_optimizerFactory, /*replace_existing=*/false);
  }
  _optimizerInitialized = true;
}

void Model::changeOptimizer(OptimizerFactoryPtr optimizer_factory) {
  if (!optimizer_factory) {
    throw std::invalid_argument("Cannot change the model's optimizer to a null factory.");
  }
  for (const auto& op : _ops) {
    // _optimizerInitialized is left as it is; the new factory is kept for later
    // ensureOptimizerInitialized calls.
    op->initOptimizer(optimizer_factory, /*replace_existing=*/true);
  }
  _optimizerFactory = std::move(optimizer_factory);
}

// --- Flat parameters ----------------------------------------------------------

namespace {

std::vector<float> concatenate(const std::vector<std::vector<float>*>& arrays) {
  // Arrays of sizes 3 and 5 give one vector of 8 floats, in op order.
  uint64_t total = 0;
  for (const auto* array : arrays) {
    total += array->size();
  }
  std::vector<float> flat;
  flat.reserve(total);
  for (const auto* array : arrays) {
    flat.insert(flat.end(), array->begin(), array->end());
  }
  return flat;
}

void setValues(const std::vector<std::vector<float>*>& arrays, const float* values,
               uint64_t length) {
  uint64_t total = 0;
  for (const auto* array : arrays) {
    total += array->size();
  }
  // The total is checked before any copy, so a wrong length leaves every parameter unchanged.
  if (total != length) {
    throw std::invalid_argument("Expected " + std::to_string(total) +
                                " parameters in setValues, but received " +
                                std::to_string(length) + " parameters.");
  }
  for (auto* array : arrays) {
    // Values are consumed in order; with arrays of sizes 3 and 5, the first gets values[0..2] and
    // the second values[3..7].
    std::copy(values, values + array->size(), array->begin());
    values += array->size();
  }
}

}  // namespace

std::vector<std::vector<float>*> Model::parameters() {
  std::vector<std::vector<float>*> all;
  for (const auto& op : _ops) {
    // Follows _ops in gatherOps order, the same order gradients() uses, so flattened parameters
    // and gradients line up.
    for (auto* array : op->parameters()) {
      all.push_back(array);
    }
  }
  return all;
}

std::vector<std::vector<float>*> Model::gradients() {
  // Runs ensureOptimizerInitialized before collecting, so calling this can create the optimizers.
  ensureOptimizerInitialized();
  std::vector<std::vector<float>*> all;
  for (const auto& op : _ops) {
    for (auto* array : op->gradients()) {
      all.push_back(array);
    }
  }
  return all;
}

std::vector<float> Model::getFlattenedParameters() { return concatenate(parameters()); }

std::vector<float> Model::getFlattenedGradients() { return concatenate(gradients()); }

void Model::setParameters(const float* values, uint64_t length) {
  setValues(parameters(), values, length);
  // The version changes before the hash functions are rebuilt.
  newParameterVersion();
  for (const auto& op : _ops) {
    // Only FullyConnected ops have hash functions rebuilt.
    if (auto* fc = dynamic_cast<FullyConnected*>(op.get())) {
      fc->reconstructHashFunctions();
    }
  }
}

void Model::setFlattenedGradients(const float* values, uint64_t length) {
  setValues(gradients(), values, length);
}

uint64_t Model::numParams() {
  uint64_t total = 0;
  // Sums the array sizes without building the flat copy.
  for (const auto* array : parameters()) {
    total += array->size();
  }
  return total;
}

// --- Switches ------------------------------------------------------------------

void Model::disableSparseParameterUpdates() {
  for (const auto& op : _ops) {
    op->disableSparseParameterUpdates();
  }
}

void Model::enableSparseParameterUpdates() {
  for (const auto& op : _ops) {
    op->enableSparseParameterUpdates();
  }
}

void Model::freezeHashTables(bool insert_labels_if_not_found) {
  for (const auto& op : _ops) {
    // Ops other than FullyConnected have no hash tables here and are skipped.
    if (auto* fc = dynamic_cast<FullyConnected*>(op.get())) {
      fc->freezeHashTables(insert_labels_if_not_found);
    }
  }
}

void Model::unfreezeHashTables() {
  for (const auto& op : _ops) {
    if (auto* fc = dynamic_cast<FullyConnected*>(op.get())) {
      fc->unfreezeHashTables();
    }
  }
}

void Model::setSerializeOptimizer(bool should_serialize_optimizer) {
  for (const auto& op : _ops) {
    op->setSerializeOptimizer(should_serialize_optimizer);
  }
  // The flag is also kept on the model, which the file-writing methods read.
  _serializeOptimizer = should_serialize_optimizer;
}

// --- Read access ---------------------------------------------------------------

ComputationList Model::computationOrder() const {
  // Labels are not included.
  ComputationList order = _inputs;
  order.insert(order.end(), _computations.begin(), _computations.end());
  return order;
}

std::vector<OpPtr> Model::opExecutionOrder() const {
  std::vector<OpPtr> order;
  order.reserve(_computations.size());
  for (const auto& computation : _computations) {
    // An op shared by several computations appears once per computation, unlike in _ops.
    order.push_back(computation->op());
  }
  return order;
}

std::vector<uint32_t> Model::inputDims() const {
  std::vector<uint32_t> dims;
  for (const auto& input : _inputs) {
    dims.push_back(input->dim());
  }
  return dims;
}

std::vector<uint32_t> Model::labelDims() const {
  std::vector<uint32_t> dims;
  for (const auto& label : _labels) {
    dims.push_back(label->dim());
  }
  return dims;
}

OpPtr Model::getOp(const std::string& name) const {
  for (const auto& op : _ops) {
    // gatherOps guarantees unique op names, so the first match is the only one.
    if (op->name() == name) {
      return op;
    }
  }
  throw std::invalid_argument("Could not find op with name '" + name + "'.");
}

ComputationPtr Model::getComputation(const std::string& name) const {
  // Only ordered computations are searched, so the names of inputs and labels are not found.
  for (const auto& computation : _computations) {
    if (computation->name() == name) {
      return computation;
    }
  }
  throw std::invalid_argument("Could not find computation with name '" + name + "'.");
}

}  // namespace velmora::kesh
