/*
 * Builds, runs, saves and summarizes a graph op whose work is done by one shared
 * FullyConnectedLayer. Forward and backward calls pick the sample's vectors out of the batch
 * tensors and pass them to the layer, while the batch bracket lets the layer mark rows and store
 * index queries only on a training pass. Each parameter update is followed by the index
 * maintenance schedule, driven by the op's two intervals and its two update counters. A sparsity
 * change goes to the layer first, and then each model registered through registerModel that is
 * still alive reallocates its tensors.
 */
#include "kesh/nn/fully_connected.hpp"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/model.hpp"

namespace velmora::kesh {

namespace {
// Shared by all ops built through make and passed to nextDefaultName to number the "fc_" names.
std::atomic<uint32_t> fullyConnectedCounter{0};
}  // namespace

FullyConnected::FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                               uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _rebuildHashTables(rebuild_hash_tables),
      _reconstructHashFunctions(reconstruct_hash_functions) {}

FullyConnected::FullyConnected() : Op("unnamed-op") {}

std::shared_ptr<FullyConnected> FullyConnected::make(
    uint32_t dim, uint32_t input_dim, float sparsity, const std::string& activation,
    std::shared_ptr<SamplingConfig> sampling_config, bool use_bias, uint32_t rebuild_hash_tables,
    uint32_t reconstruct_hash_functions) {
  std::string name = nextDefaultName("fc_", fullyConnectedCounter);
  // An invalid sparsity is left to the layer configuration, which names it
  // (after the activation) in its own words.
  if (!sampling_config && sparsity > 0 && sparsity <= 1) {
    // Sparsity 1 also gets an autotuned config here, but the layer builds an index only when its
    // sparsity is below 1, so the config then goes unused.
    sampling_config = DWTASamplingConfig::autotune(dim, sparsity, /*experimental=*/false);
  }
  const FullyConnectedLayerConfig config(dim, sparsity, activation, std::move(sampling_config));
  // A new layer always starts with sparse parameter updates enabled; the op's disable and enable
  // methods switch them later.
  auto kernel = std::make_shared<FullyConnectedLayer>(
      config, input_dim, /*disable_sparse_parameter_updates=*/false, use_bias);
  return std::make_shared<FullyConnected>(std::move(name), std::move(kernel), rebuild_hash_tables,
                                          reconstruct_hash_functions);
}

std::shared_ptr<FullyConnected> FullyConnected::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  auto kernel = std::make_shared<FullyConnectedLayer>(archive);
  // Held as u32, as the schedule counts them.
  const auto rebuild = static_cast<uint32_t>(archive.u64("rebuild_hash_tables"));
  const auto reconstruct = static_cast<uint32_t>(archive.u64("reconstruct_hash_functions"));
  auto op = std::make_shared<FullyConnected>(std::move(name), std::move(kernel), rebuild,
                                             reconstruct);
  assertOpType(archive, "fc");
  return op;
}

void FullyConnected::forward(const ComputationList& inputs, TensorPtr& output,
                             uint32_t index_in_batch, bool training) {
  const KeshVector* labels = nullptr;
  // Labels come only from a second input during training; at inference, or with a single input,
  // the layer gets null labels.
  if (training && inputs.size() == 2) {
    labels = &inputs[1]->tensor()->getVector(index_in_batch);
  }
  _kernel->forward(inputs[0]->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch), labels);
}

void FullyConnected::backpropagate(ComputationList& inputs, TensorPtr& output,
                                   uint32_t index_in_batch) {
  KeshVector& input = inputs[0]->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  // An input that carries gradients also receives its share of them; one without gradients only
  // feeds this layer's weight and bias gradients.
  if (input.hasGradients()) {
    _kernel->backpropagate(input, out, index_in_batch);
  } else {
    _kernel->backpropagateInputLayer(input, out, index_in_batch);
  }
}

void FullyConnected::beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) {
  // Opens the layer's per-sample bracket; on any pass other than Training the layer neither marks
  // rows for the next update nor stores its index queries, so such passes leave both untouched.
  _kernel->beginBatchBackward(batch_size);
  _kernel->setMarksUpdates(pass == BackwardPass::Training);
  _kernel->setStoresInIndex(pass == BackwardPass::Training);
}

void FullyConnected::finishBatchBackpropagate() {
  // Both switches are restored before the close, so later calls outside a bracket behave as they
  // do in training. The close itself adds the deferred weight and bias gradients.
  _kernel->setMarksUpdates(true);
  _kernel->setStoresInIndex(true);
  _kernel->finishBatchBackward();
}

void FullyConnected::updateParameters(float learning_rate, uint32_t train_steps) {
  // The layer steps first, so any rebuild or reconstruction triggered by the schedule hashes the
  // weights as they are after the step.
  _kernel->updateParameters(learning_rate, train_steps);

  maintainIndexAfterUpdate(*_kernel, _rebuildHashTables, _reconstructHashFunctions,
                           _updatesSinceRebuild, _updatesSinceReconstruct);
}

void FullyConnected::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                   bool replace_existing) {
  _kernel->initOptimizer(optimizer_factory, replace_existing);
}

std::optional<uint32_t> FullyConnected::nonzeros(const ComputationList& /*inputs*/,
                                                 bool use_sparsity) const {
  // Example: dim 1000 at sparsity 0.05 gives 50 when sparsity is in use and 1000 when it is not.
  // The inputs play no part.
  return static_cast<uint32_t>(use_sparsity ? _kernel->sparseDim() : _kernel->dim());
}

std::vector<std::vector<float>*> FullyConnected::gradients() {
  return {&_kernel->weightGradients(), &_kernel->biasGradients()};
}

std::vector<std::vector<float>*> FullyConnected::parameters() {
  return {&_kernel->weights(), &_kernel->biases()};
}

ComputationPtr FullyConnected::apply(ComputationList inputs) {
  if (inputs.size() != 1 && inputs.size() != 2) {
    throw std::invalid_argument("Expected FullyConnected op to have one or input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr FullyConnected::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply FullyConnected op to a null input.");
  }
  // The error shows the matrix as (dim, input_dim), one row per output neuron; a (128, 784) layer
  // rejects an input of dim 512.
  if (input->dim() != _kernel->inputDim()) {
    throw std::invalid_argument("Cannot apply FullyConnected op with weight matrix of shape (" +
                                std::to_string(_kernel->dim()) + ", " +
                                std::to_string(_kernel->inputDim()) +
                                ") to input tensor with dim " + std::to_string(input->dim()) +
                                ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr FullyConnected::toArchive(bool with_optimizer) const {
  // The owner is handed to the layer with each parameter and optimizer entry it adds.
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("fc"));
  _kernel->addToArchive(*map, owner, with_optimizer);
  map->set("rebuild_hash_tables", ar::Value<uint64_t>::make(_rebuildHashTables));
  map->set("reconstruct_hash_functions", ar::Value<uint64_t>::make(_reconstructHashFunctions));
  return map;
}

void FullyConnected::summary(std::ostream& summary, const ComputationList& inputs,
                             const Computation& output) const {
  summary << "FullyConnected(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << " [dim=" << _kernel->dim() << ", sparsity=" << _kernel->sparsity()
          << ", activation=" << activationFunctionToStr(_kernel->activation());
  if (!_kernel->useBias()) {
    summary << ", bias=false";
  }
  // Sampling details appear only for a sparse layer, because only a sparse layer has an index to
  // describe.
  if (_kernel->sparsity() < 1) {
    summary << ", sampling=(";
    _kernel->summarizeSampling(summary);
    summary << ", rebuild_hash_tables=" << _rebuildHashTables
            << ", reconstruct_hash_functions=" << _reconstructHashFunctions << ")";
  }
  summary << "]";
}

void FullyConnected::registerModel(const std::weak_ptr<Model>& model) {
  const auto candidate = model.lock();
  // A model that is already held and still alive is not added a second time, because the
  // comparison uses the locked pointers. Expired entries never match and stay in the list.
  for (const auto& registered : _models) {
    const auto live = registered.lock();
    if (live && live == candidate) {
      return;
    }
  }
  _models.push_back(model);
}

NormList FullyConnected::parameterAndGradNorms() const {
  NormList norms;
  // The gradient arrays are sized only by initOptimizer, so gradient norms are listed only once
  // optimizers exist.
  const bool withOptimizers = _kernel->hasOptimizers();
  appendNorms(norms, "weight", _kernel->weights());
  if (withOptimizers) {
    appendNorms(norms, "weight_grad", _kernel->weightGradients());
  }
  if (_kernel->useBias()) {
    appendNorms(norms, "bias", _kernel->biases());
    if (withOptimizers) {
      appendNorms(norms, "bias_grad", _kernel->biasGradients());
    }
  }
  return norms;
}

void FullyConnected::freezeHashTables(bool insert_labels_if_not_found) {
  _kernel->setIndexFrozen(true);
  // The insert flag needs an index, so a dense layer is frozen without it.
  if (insert_labels_if_not_found && _kernel->neuronIndex()) {
    _kernel->neuronIndex()->setInsertLabelsIfNotFound();
  }
}

void FullyConnected::setSparsity(float sparsity, bool rebuild_hash_tables,
                                 bool experimental_autotune) {
  _kernel->setSparsity(sparsity, rebuild_hash_tables, experimental_autotune);
  // The layer's sparse dim sets nonzeros, and nonzeros sets the size of this op's output tensors,
  // so each model must reallocate to the new size. Models that have expired are skipped.
  for (const auto& registered : _models) {
    if (auto model = registered.lock()) {
      model->reallocateTensors();
    }
  }
}

void FullyConnected::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  // Example: 1000 batches of 256 give 256000 samples, so tables are rebuilt every 10 updates and
  // hash functions reconstructed every 250. 50 batches of 100 give 5000 samples, so rebuild every
  // 2 and reconstruct every 12. The max keeps both intervals at least 1.
  _reconstructHashFunctions = std::max<uint32_t>(num_batches / 4, 1);
  // The product is taken in 32 bits, as the interval rule has always done.
  const uint32_t samples = num_batches * batch_size;
  if (samples < 100000) {
    _rebuildHashTables = std::max<uint32_t>(num_batches / 20, 1);
  } else {
    _rebuildHashTables = std::max<uint32_t>(num_batches / 100, 1);
  }
}

}  // namespace velmora::kesh
