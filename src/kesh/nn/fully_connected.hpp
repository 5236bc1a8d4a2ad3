#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class SamplingConfig;

// Graph op wrapping a single FullyConnectedLayer. The op slots mostly pass
// straight through to the layer. Beyond that, the op keeps a sparse layer's
// neuron index fresh: after every rebuild_hash_tables updates the tables are
// refilled using the current hash functions, and after every
// reconstruct_hash_functions updates fresh hash functions are drawn too.
// When the sparsity is changed, each model that uses the op is told to
// reallocate its tensors. During training an optional second input carries
// the sample's labels; a sparse output always includes those neurons.
class FullyConnected final : public Op, public std::enable_shared_from_this<FullyConnected> {
 public:
  // Named "fc_" + counter. Without a sampling configuration a sparse layer
  // uses the autotuned DWTA one.
  static std::shared_ptr<FullyConnected> make(uint32_t dim, uint32_t input_dim, float sparsity,
                                              const std::string& activation,
                                              std::shared_ptr<SamplingConfig> sampling_config,
                                              bool use_bias, uint32_t rebuild_hash_tables,
                                              uint32_t reconstruct_hash_functions);

  static std::shared_ptr<FullyConnected> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) final;
  void finishBatchBackpropagate() final;
  // The layer's update, then the rebuild schedule.
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final { return static_cast<uint32_t>(_kernel->dim()); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(true); }
  void enableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(false); }
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;
  // One input, or two (the second is not used); a computation over the first.
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setShouldSerializeOptimizer(should_serialize_optimizer);
  }
  void registerModel(const std::weak_ptr<Model>& model) final;
  NormList parameterAndGradNorms() const final;

  // Wraps `input` in a new computation that runs this op. A mismatch between
  // the dim of `input` and what the layer expects as input raises
  // std::invalid_argument.
  ComputationPtr applyToInput(const ComputationPtr& input);

  const std::shared_ptr<FullyConnectedLayer>& kernel() const { return _kernel; }
  uint32_t inputDim() const { return static_cast<uint32_t>(_kernel->inputDim()); }
  float* weightsPtr() { return _kernel->weights().data(); }
  float* biasesPtr() { return _kernel->biases().data(); }
  void setWeights(const float* weights) { _kernel->setWeights(weights); }
  void setBiases(const float* biases) { _kernel->setBiases(biases); }

  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const {
    return _kernel->getHashTable();
  }
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table) {
    _kernel->setHashTable(std::move(hash_fn), std::move(hash_table));
  }

  // Stops rebuilds of the neuron index; with the flag, training queries then
  // insert label neurons their buckets missed.
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables() { _kernel->setIndexFrozen(false); }
  void reconstructHashFunctions() { _kernel->reconstructHashFunctions(); }

  // The layer's sparsity change, then every registered model that is still
  // alive reallocates its tensors.
  void setSparsity(float sparsity, bool rebuild_hash_tables = true,
                   bool experimental_autotune = false);

  // Sets the two intervals from the size of a training run.
  void autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size);

  uint32_t rebuildHashTables() const { return _rebuildHashTables; }
  uint32_t reconstructHashFunctionsInterval() const { return _reconstructHashFunctions; }
  void setRebuildHashTables(uint32_t interval) { _rebuildHashTables = interval; }
  void setReconstructHashFunctions(uint32_t interval) { _reconstructHashFunctions = interval; }
  uint32_t updatesSinceRebuild() const { return _updatesSinceRebuild; }
  uint32_t updatesSinceReconstruct() const { return _updatesSinceReconstruct; }

  // Public for std::make_shared; use make or fromArchive.
  FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                 uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions);

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", no layer.
  FullyConnected();

  std::shared_ptr<FullyConnectedLayer> _kernel;
  uint32_t _rebuildHashTables = 0;
  uint32_t _reconstructHashFunctions = 0;
  uint32_t _updatesSinceRebuild = 0;
  uint32_t _updatesSinceReconstruct = 0;
  std::vector<std::weak_ptr<Model>> _models;
};

}  // namespace velmora::kesh
