/*
 * Three shape-changing ops of the graph. PatchEmbedding runs one FullyConnectedLayer kernel over
 * each of n_patches equal chunks of a dense input row and writes chunk p of its output, so all
 * patches share one weight matrix; after each update it keeps the kernel's neuron index maintained
 * by two counters. PatchSum adds the n_patches chunks of length patch_dim into one row and adds
 * the output gradient back into every chunk. MaxPool1D keeps the largest value of each window and
 * sends each output gradient to that window's first largest input; its output dimension is fixed
 * by the first apply.
 */
#include "kesh/nn/patch_ops.hpp"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/fully_connected_layer_config.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {
// Each op class numbers its own default names from these process-wide counters, so the first
// PatchEmbedding is patch_emb_1 no matter how many PatchSum ops exist.
std::atomic<uint32_t> patchEmbeddingCounter{0};
std::atomic<uint32_t> patchSumCounter{0};
}  // namespace

// --- PatchEmbedding ------------------------------------------------------------

PatchEmbedding::PatchEmbedding(uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches,
                               float sparsity, const std::string& activation,
                               std::shared_ptr<SamplingConfig> sampling_config, bool use_bias,
                               uint64_t rebuild_hash_tables,
                               uint64_t reconstruct_hash_functions)
    : Op(nextDefaultName("patch_emb_", patchEmbeddingCounter)),
      _nPatches(n_patches),
      _rebuildHashTables(rebuild_hash_tables),
      _reconstructHashFunctions(reconstruct_hash_functions) {
  // With no sampling config given, a DWTA config is autotuned, not experimentally, for a layer of
  // emb_dim neurons at the requested sparsity.
  if (!sampling_config) {
    sampling_config = DWTASamplingConfig::autotune(detail::checkedU32(emb_dim, "Patch emb_dim"),
                                                   sparsity, /*experimental=*/false);
  }
  const FullyConnectedLayerConfig config(emb_dim, sparsity, activation,
                                         std::move(sampling_config));
  // One kernel serves every patch, so the parameters do not grow with n_patches: emb_dim 64 over
  // patch_dim 48 is one 64 x 48 matrix for 4 or 400 patches.
  _kernel = std::make_shared<FullyConnectedLayer>(
      config, patch_dim, /*disable_sparse_parameter_updates=*/false, use_bias);
  // The result is unused; only the check matters. dim() later casts emb_dim * n_patches to 32
  // bits, so it must fit.
  detail::checkedU32(detail::checkedProduct(emb_dim, n_patches, "PatchEmbedding output"),
                     "PatchEmbedding output dim");
}

// Leaves _kernel null. Every method below dereferences it, so a kernel must be set before any of
// them runs.
PatchEmbedding::PatchEmbedding() : Op("unnamed-op") {}

// Takes an existing kernel without the public constructor's shape checks; fromArchive runs them
// itself before calling this.
PatchEmbedding::PatchEmbedding(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                               uint64_t n_patches, uint64_t rebuild_hash_tables,
                               uint64_t reconstruct_hash_functions)
    : Op(std::move(name)),
      _kernel(std::move(kernel)),
      _nPatches(n_patches),
      _rebuildHashTables(rebuild_hash_tables),
      _reconstructHashFunctions(reconstruct_hash_functions) {}

std::shared_ptr<PatchEmbedding> PatchEmbedding::make(
    uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches, float sparsity,
    const std::string& activation, std::shared_ptr<SamplingConfig> sampling_config, bool use_bias,
    uint64_t rebuild_hash_tables, uint64_t reconstruct_hash_functions) {
  return std::make_shared<PatchEmbedding>(emb_dim, patch_dim, n_patches, sparsity, activation,
                                          std::move(sampling_config), use_bias,
                                          rebuild_hash_tables, reconstruct_hash_functions);
}

std::shared_ptr<PatchEmbedding> PatchEmbedding::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  // The kernel reads its fields from the same map that toArchive filled through addToArchive.
  auto kernel = std::make_shared<FullyConnectedLayer>(archive);
  const uint64_t nPatches = archive.u64("n_patches");
  const uint64_t rebuild = archive.u64("rebuild_hash_tables");
  const uint64_t reconstruct = archive.u64("reconstruct_hash_functions");
  detail::requireNonZero(nPatches, "PatchEmbedding", "n_patches");
  detail::checkedU32(detail::checkedProduct(kernel->dim(), nPatches, "PatchEmbedding output"),
                     "PatchEmbedding output dim");
  std::shared_ptr<PatchEmbedding> op(
      new PatchEmbedding(std::move(name), std::move(kernel), nPatches, rebuild, reconstruct));
  // The type is checked only after the kernel is built from the map. An archive of another type
  // may therefore fail first with the kernel's own error, not this message.
  assertOpType(archive, "patch_emb");
  return op;
}

uint32_t PatchEmbedding::dim() const {
  return static_cast<uint32_t>(_kernel->dim() * _nPatches);
}

std::optional<uint32_t> PatchEmbedding::nonzeros(const ComputationList& /*inputs*/,
                                                 bool use_sparsity) const {
  // The inputs are ignored. Each patch contributes sparseDim entries when sparsity is used, else
  // dim. With dim 64, sparseDim 16 and 8 patches, that is 128 or 512.
  const uint64_t perPatch = use_sparsity ? _kernel->sparseDim() : _kernel->dim();
  return static_cast<uint32_t>(perPatch * _nPatches);
}

// A row shorter than the full dim * n_patches is taken as sparse, with sparseDim entries per
// patch. With dim 64, sparseDim 16 and 8 patches, a row of len 128 is cut into chunks of 16, and a
// row of len 512 into chunks of 64.
uint32_t PatchEmbedding::outputChunkSize(const KeshVector& output) const {
  if (output.len < _kernel->dim() * _nPatches) {
    return static_cast<uint32_t>(_kernel->sparseDim());
  }
  return static_cast<uint32_t>(_kernel->dim());
}

void PatchEmbedding::forward(const ComputationList& inputs, TensorPtr& output,
                             uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  // Patches are cut as fixed-width views of inChunk values, which needs the dense layout; a sparse
  // row is refused.
  if (!input.isDense()) {
    throw std::invalid_argument("Expected dense patches.");
  }
  const auto inChunk = static_cast<uint32_t>(_kernel->inputDim());
  const uint32_t outChunk = outputChunkSize(out);
  for (uint32_t p = 0; p < _nPatches; p++) {
    const KeshVector patch = input.viewChunk(p, inChunk);
    KeshVector patchOutput = out.viewChunk(p, outChunk);
    // No labels are passed for any patch, and `training` is ignored. The kernel's neurons for each
    // patch are chosen from that patch alone.
    _kernel->forward(patch, patchOutput, nullptr);
  }
}

void PatchEmbedding::backpropagate(ComputationList& inputs, TensorPtr& output,
                                   uint32_t index_in_batch) {
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  if (!input.isDense()) {
    throw std::invalid_argument("Expected dense patches.");
  }
  const auto inChunk = static_cast<uint32_t>(_kernel->inputDim());
  const uint32_t outChunk = outputChunkSize(out);
  for (uint32_t p = 0; p < _nPatches; p++) {
    KeshVector patch = input.viewChunk(p, inChunk);
    KeshVector patchOutput = out.viewChunk(p, outChunk);
    // A row without input gradients, such as the model input, takes the kernel's input-layer path.
    // Because one kernel serves every patch, its parameter gradients collect the contributions of
    // all n_patches patches of every row.
    if (patch.hasGradients()) {
      _kernel->backpropagate(patch, patchOutput);
    } else {
      _kernel->backpropagateInputLayer(patch, patchOutput);
    }
  }
}

void PatchEmbedding::updateParameters(float learning_rate, uint32_t train_steps) {
  _kernel->updateParameters(learning_rate, train_steps);

  // The update counters are members, passed by reference, so counting against the rebuild and
  // reconstruct settings carries over from one update to the next.
  maintainIndexAfterUpdate(*_kernel, _rebuildHashTables, _reconstructHashFunctions,
                           _updatesSinceRebuild, _updatesSinceReconstruct);
}

ComputationPtr PatchEmbedding::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected PatchEmbedding op to have one input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr PatchEmbedding::applyToInput(const ComputationPtr& input) {
  const uint32_t inputDim = input ? input->dim() : 0;
  // The input dim must equal patch_dim * n_patches exactly; patch_dim 48 with 16 patches needs
  // 768. A null input is reported as dim 0.
  if (!input || inputDim != _kernel->inputDim() * _nPatches) {
    throw std::invalid_argument("Cannot apply PatchEmbedding op with weight matrix of shape (" +
                                std::to_string(_kernel->dim()) + ", " +
                                std::to_string(_kernel->inputDim()) +
                                ") and n_patches=" + std::to_string(_nPatches) +
                                " to input tensor with dim " + std::to_string(inputDim) + ".");
  }
  // shared_from_this requires the op to be owned by a shared_ptr, as make and fromArchive provide.
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr PatchEmbedding::toArchive(bool with_optimizer) const {
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("patch_emb"));
  map->set("n_patches", ar::Value<uint64_t>::make(_nPatches));
  // The kernel writes its own fields into this same map, next to n_patches and the two maintenance
  // settings.
  _kernel->addToArchive(*map, owner, with_optimizer);
  map->set("rebuild_hash_tables", ar::Value<uint64_t>::make(_rebuildHashTables));
  map->set("reconstruct_hash_functions", ar::Value<uint64_t>::make(_reconstructHashFunctions));
  return map;
}

void PatchEmbedding::summary(std::ostream& summary, const ComputationList& inputs,
                             const Computation& output) const {
  summary << "PatchEmbedding(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << " [dim=" << _kernel->dim() << ", sparsity=" << _kernel->sparsity()
          << ", activation=" << activationFunctionToStr(_kernel->activation())
          << ", n_patches=" << _nPatches;
  if (!_kernel->useBias()) {
    summary << ", bias=false";
  }
  // Sampling settings and the maintenance periods are printed only for a sparse kernel, with
  // sparsity below 1.
  if (_kernel->sparsity() < 1) {
    summary << ", sampling=(";
    _kernel->summarizeSampling(summary);
    summary << ", rebuild_hash_tables=" << _rebuildHashTables
            << ", reconstruct_hash_functions=" << _reconstructHashFunctions << ")";
  }
  summary << "]";
}

// --- PatchSum ------------------------------------------------------------------

PatchSum::PatchSum(uint64_t n_patches, uint64_t patch_dim)
    : Op(nextDefaultName("patch_sum_", patchSumCounter)),
      _nPatches(n_patches),
      _patchDim(patch_dim) {
  // Refuses a patch_dim that does not fit 32 bits, and a patch count whose product with it
  // overflows.
  detail::checkedU32(patch_dim, "PatchSum patch_dim");
  detail::checkedProduct(n_patches, patch_dim, "PatchSum input");
}

PatchSum::PatchSum() : Op("unnamed-op") {}

PatchSum::PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim)
    : Op(std::move(name)), _nPatches(n_patches), _patchDim(patch_dim) {}

std::shared_ptr<PatchSum> PatchSum::make(uint64_t n_patches, uint64_t patch_dim) {
  return std::make_shared<PatchSum>(n_patches, patch_dim);
}

std::shared_ptr<PatchSum> PatchSum::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  const uint64_t nPatches = archive.u64("n_patches");
  const uint64_t patchDim = archive.u64("patch_dim");
  assertOpType(archive, "patch_sum");
  // Zero counts are refused before the width checks; a zero patch_dim or n_patches would make an
  // empty op.
  detail::requireNonZero(nPatches, "PatchSum", "n_patches");
  detail::requireNonZero(patchDim, "PatchSum", "patch_dim");
  detail::checkedU32(patchDim, "PatchSum patch_dim");
  detail::checkedProduct(nPatches, patchDim, "PatchSum input");
  return std::shared_ptr<PatchSum>(new PatchSum(std::move(name), nPatches, patchDim));
}

// A dense row must hold all n_patches * patch_dim values. A sparse row's indices are checked
// against patch_dim only, because index k adds straight into output k. With patch_dim 4, sparse
// index 6 is refused even though the input dim is 8.
void PatchSum::checkInputRow(const KeshVector& input) const {
  if (input.isDense()) {
    if (input.len != _nPatches * _patchDim) {
      throw std::invalid_argument("Expected input to patch dim to have " +
                                  std::to_string(_nPatches * _patchDim) + " elements, but found " +
                                  std::to_string(input.len) + " elements.");
    }
    return;
  }
  for (uint32_t k = 0; k < input.len; k++) {
    if (input.active_neurons[k] >= _patchDim) {
      throw std::invalid_argument("Cannot sum sparse index " +
                                  std::to_string(input.active_neurons[k]) +
                                  " in PatchSum for patch_dim=" + std::to_string(_patchDim) + ".");
    }
  }
}

void PatchSum::forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
                       bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  detail::checkRowLength(out, _patchDim, "PatchSum output");
  // The output is zeroed first because both paths below only add into it.
  std::fill(out.activations, out.activations + _patchDim, 0.0F);
  checkInputRow(input);
  if (input.isDense()) {
    // Output j is the sum over p of input[p * patch_dim + j]. Two patches of dim 3 with input
    // [1,2,3,4,5,6] give [5,7,9].
    for (uint64_t p = 0; p < _nPatches; p++) {
      const float* patch = input.activations + p * _patchDim;
      for (uint64_t j = 0; j < _patchDim; j++) {
        out.activations[j] += patch[j];
      }
    }
    return;
  }
  // Each active entry adds its value at its own index, so repeated indices add up.
  for (uint32_t k = 0; k < input.len; k++) {
    out.activations[input.active_neurons[k]] += input.activations[k];
  }
}

void PatchSum::backpropagate(ComputationList& inputs, TensorPtr& output,
                             uint32_t index_in_batch) {
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  // Rows without gradients return before any check, so nothing is read for them.
  if (!input.hasGradients()) {
    return;
  }
  detail::checkRowLength(out, _patchDim, "PatchSum output");
  checkInputRow(input);
  if (input.isDense()) {
    // Every input element feeds one output element with weight 1, so each patch chunk gets the
    // whole output gradient added. An output gradient of [1,2,3] over 2 patches adds
    // [1,2,3,1,2,3].
    for (uint64_t p = 0; p < _nPatches; p++) {
      float* patch = input.gradients + p * _patchDim;
      for (uint64_t j = 0; j < _patchDim; j++) {
        patch[j] += out.gradients[j];
      }
    }
    return;
  }
  // Each sparse entry takes the output gradient at its own index.
  for (uint32_t k = 0; k < input.len; k++) {
    input.gradients[k] += out.gradients[input.active_neurons[k]];
  }
}

ComputationPtr PatchSum::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected PatchSum op to have one input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr PatchSum::applyToInput(const ComputationPtr& input) {
  const uint32_t inputDim = input ? input->dim() : 0;
  if (!input || inputDim != _patchDim * _nPatches) {
    throw std::invalid_argument("Cannot apply PatchSum expecting " + std::to_string(_nPatches) +
                                " patches of dim " + std::to_string(_patchDim) +
                                " to input with dim " + std::to_string(inputDim) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr PatchSum::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("patch_sum"));
  map->set("n_patches", ar::Value<uint64_t>::make(_nPatches));
  // The op has no parameters, so the name, the type and the two sizes are all it saves;
  // with_optimizer has nothing to add.
  map->set("patch_dim", ar::Value<uint64_t>::make(_patchDim));
  return map;
}

void PatchSum::summary(std::ostream& summary, const ComputationList& inputs,
                       const Computation& output) const {
  summary << "PatchSum(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name()
          << "[n_patches=" << _nPatches << ", patch_dim=" << _patchDim << "]";
}

// --- MaxPool1D -------------------------------------------------------------------

MaxPool1D::MaxPool1D() : Op("unnamed-op") {}

void MaxPool1D::checkInputRow(const KeshVector& input) const {
  if (!input.isDense()) {
    throw std::invalid_argument("MaxPool1D expects dense input rows.");
  }
  // Both sizes come from the first apply: the row must hold exactly _outputDim windows of
  // _windowSize.
  detail::checkRowLength(input, _outputDim * _windowSize, "MaxPool1D input");
}

void MaxPool1D::forward(const ComputationList& inputs, TensorPtr& output,
                        uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  checkInputRow(input);
  detail::checkRowLength(out, _outputDim, "MaxPool1D output");
  for (uint64_t i = 0; i < _outputDim; i++) {
    // Window i covers inputs i * w to i * w + w - 1. With window 2, [1,5,3,2] gives [5,3].
    const float* window = input.activations + i * _windowSize;
    out.activations[i] = *std::max_element(window, window + _windowSize);
  }
}

void MaxPool1D::backpropagate(ComputationList& inputs, TensorPtr& output,
                              uint32_t index_in_batch) {
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  if (!input.hasGradients()) {
    return;
  }
  checkInputRow(input);
  detail::checkRowLength(out, _outputDim, "MaxPool1D output");
  // The winner is found again from the activations. The strict comparison keeps the first of equal
  // values, matching max_element in forward, so for [4,4] the whole gradient goes to the first.
  for (uint64_t i = 0; i < _outputDim; i++) {
    const uint64_t start = i * _windowSize;
    uint64_t best = start;
    for (uint64_t k = start + 1; k < start + _windowSize; k++) {
      if (input.activations[k] > input.activations[best]) {
        best = k;
      }
    }
    // Gradients are added, not assigned, so contributions already in the input row stay.
    input.gradients[best] += out.gradients[i];
  }
}

ComputationPtr MaxPool1D::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("MaxPool1D expects a single input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr MaxPool1D::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply MaxPool1D to a null input.");
  }
  const uint32_t inputDim = input->dim();
  // An _outputDim of 0 means not yet fixed, and the first apply sets it by integer division. Dim
  // 10 with window 3 sets 3, and the check below then refuses it because 9 is not 10. Every later
  // apply must match that first shape, since the value is stored in the op.
  if (_outputDim == 0) {
    _outputDim = inputDim / _windowSize;
  }
  if (inputDim != _outputDim * _windowSize) {
    throw std::invalid_argument("Cannot apply MaxPool1D with window size " +
                                std::to_string(_windowSize) + " and output dim " +
                                std::to_string(_outputDim) + " to input with dim " +
                                std::to_string(inputDim) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr MaxPool1D::toArchive(bool /*with_optimizer*/) const {
  throw std::invalid_argument("MaxPool1D toArchive is not implemented.");
}

void MaxPool1D::summary(std::ostream& summary, const ComputationList& inputs,
                        const Computation& output) const {
  summary << "MaxPool1D(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name()
          << "[window_size=" << _windowSize << "]";
}

}  // namespace velmora::kesh
