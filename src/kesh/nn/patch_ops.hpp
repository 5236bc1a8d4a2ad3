#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class KeshVector;

class SamplingConfig;

// Applies one fully connected layer (the kernel) to each of the n_patches
// patches of a dense input row separately, with the same weights, and lays
// the patch outputs end to end: patch p's output is chunk p of the output row,
// of the kernel's dim (dense output) or sparse_dim (sparse output). The op
// rebuilds the kernel's neuron index on its own schedule, as FullyConnected.
class PatchEmbedding final : public Op, public std::enable_shared_from_this<PatchEmbedding> {
 public:
  // Named "patch_emb_" + counter. Without a sampling configuration a sparse
  // kernel uses the autotuned DWTA one.
  PatchEmbedding(uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches, float sparsity,
                 const std::string& activation, std::shared_ptr<SamplingConfig> sampling_config,
                 bool use_bias, uint64_t rebuild_hash_tables,
                 uint64_t reconstruct_hash_functions);

  static std::shared_ptr<PatchEmbedding> make(
      uint64_t emb_dim, uint64_t patch_dim, uint64_t n_patches, float sparsity,
      const std::string& activation, std::shared_ptr<SamplingConfig> sampling_config,
      bool use_bias, uint64_t rebuild_hash_tables, uint64_t reconstruct_hash_functions);

  static std::shared_ptr<PatchEmbedding> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  // Patches are views made per call, so the kernel adds its gradients at
  // once; the bracket only tells it whether to mark.
  void beginBatchBackpropagate(uint32_t /*batch_size*/, BackwardPass pass) final {
    _kernel->setMarksUpdates(pass == BackwardPass::Training);
  }
  void finishBatchBackpropagate() final { _kernel->setMarksUpdates(true); }
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final {
    _kernel->initOptimizer(optimizer_factory, replace_existing);
  }
  uint32_t dim() const final;
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(true); }
  void enableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(false); }
  std::vector<std::vector<float>*> gradients() final {
    return {&_kernel->weightGradients(), &_kernel->biasGradients()};
  }
  std::vector<std::vector<float>*> parameters() final {
    return {&_kernel->weights(), &_kernel->biases()};
  }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setShouldSerializeOptimizer(should_serialize_optimizer);
  }

  // A computation over `input`, whose dim must be patch_dim x n_patches.
  ComputationPtr applyToInput(const ComputationPtr& input);

  const std::shared_ptr<FullyConnectedLayer>& kernel() const { return _kernel; }
  uint64_t nPatches() const { return _nPatches; }
  uint64_t patchDim() const { return _kernel->inputDim(); }
  uint64_t rebuildHashTables() const { return _rebuildHashTables; }
  uint64_t reconstructHashFunctions() const { return _reconstructHashFunctions; }
  uint64_t updatesSinceRebuild() const { return _updatesSinceRebuild; }
  uint64_t updatesSinceReconstruct() const { return _updatesSinceReconstruct; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", no kernel.
  PatchEmbedding();
  PatchEmbedding(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                 uint64_t n_patches, uint64_t rebuild_hash_tables,
                 uint64_t reconstruct_hash_functions);

  // The chunk size of the output row: the kernel's dim for a dense row of
  // dim x n_patches entries, its sparse_dim otherwise.
  uint32_t outputChunkSize(const KeshVector& output) const;

  std::shared_ptr<FullyConnectedLayer> _kernel;
  uint64_t _nPatches = 0;
  uint64_t _rebuildHashTables = 0;
  uint64_t _reconstructHashFunctions = 0;
  uint64_t _updatesSinceRebuild = 0;
  uint64_t _updatesSinceReconstruct = 0;
};

// Adds the n_patches patches of patch_dim values of its input row together
// into one dense row of patch_dim values. A sparse input row adds each entry
// at its id.
class PatchSum final : public Op, public std::enable_shared_from_this<PatchSum> {
 public:
  // Named "patch_sum_" + counter.
  PatchSum(uint64_t n_patches, uint64_t patch_dim);

  static std::shared_ptr<PatchSum> make(uint64_t n_patches, uint64_t patch_dim);
  static std::shared_ptr<PatchSum> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final { return static_cast<uint32_t>(_patchDim); }
  std::optional<uint32_t> nonzeros(const ComputationList& /*inputs*/,
                                   bool /*use_sparsity*/) const final {
    return dim();
  }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // A computation over `input`, whose dim must be patch_dim x n_patches.
  ComputationPtr applyToInput(const ComputationPtr& input);

  uint64_t nPatches() const { return _nPatches; }
  uint64_t patchDim() const { return _patchDim; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op".
  PatchSum();
  PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim);

  // Throws std::invalid_argument when a dense row is not n_patches x
  // patch_dim long or a sparse id is not below patch_dim.
  void checkInputRow(const KeshVector& input) const;

  uint64_t _nPatches = 0;
  uint64_t _patchDim = 0;
};

// The largest value of each window of window_size consecutive values of a
// dense input row. Only old model files hold it; it cannot be saved as an
// archive.
class MaxPool1D final : public Op, public std::enable_shared_from_this<MaxPool1D> {
 public:
  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final { return static_cast<uint32_t>(_outputDim); }
  std::optional<uint32_t> nonzeros(const ComputationList& /*inputs*/,
                                   bool /*use_sparsity*/) const final {
    return dim();
  }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(ComputationList inputs) final;
  // Always throws std::invalid_argument.
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // Fixes output_dim from the input's dim at the first use, then requires
  // the input's dim to be output_dim x window_size.
  ComputationPtr applyToInput(const ComputationPtr& input);

  uint64_t outputDim() const { return _outputDim; }
  uint64_t windowSize() const { return _windowSize; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", output_dim 0.
  MaxPool1D();

  void checkInputRow(const KeshVector& input) const;

  uint64_t _outputDim = 0;
  uint64_t _windowSize = 1;
};

}  // namespace velmora::kesh
