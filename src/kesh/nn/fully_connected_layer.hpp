#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/activation.hpp"
#include "kesh/nn/fully_connected_layer_config.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/train/bit_vector.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::ar {
class Archive;
class Map;
}  // namespace velmora::ar

namespace velmora::hashing {
class HashFunction;
}  // namespace velmora::hashing

namespace velmora::hashtable {
class SampledHashTable;
}  // namespace velmora::hashtable

namespace velmora::kesh {

class NeuronIndex;
class Op;

// The element-wise sigmoid output[i] = 1 / (e^(-input[i]) + 1) for i in
// [first, last); input and output may be the same array.
void applySigmoidScalar(const float* input, float* output, uint64_t first, uint64_t last);

// The weight matrix (dim rows of input_dim weights, one row per output
// neuron), biases, activation and neuron index behind a FullyConnected op.
// It computes one output vector from one input vector, each dense or sparse.
// A sparse output holds sparse_dim neurons chosen by the neuron index (the
// sample's labels first); forward and backward then touch only those rows,
// and the update changes only the rows and columns marked since the last
// update. Only backpropagation marks (the sample's active output neurons and
// sparse input positions), so a forward pass for a prediction leaves the
// next update as it was.
//
// Threading: forward, backpropagate and backpropagateInputLayer may be called
// concurrently for different samples of one batch. A call only writes the
// output row and input gradients of its own sample; the marks that
// backpropagation sets go into shared bit vectors with atomic word
// operations, so concurrent calls leave the union of their marks. The
// parameter gradients end up as the sum over the samples:
// inside a batch bracket (beginBatchBackward .. finishBatchBackward, which a
// model opens around its backward pass) they are added row by row when the
// bracket closes, each row owned by one thread; outside it every sample adds
// at once with atomic float additions. Every other operation runs alone.
class FullyConnectedLayer {
 public:
  // Weights (and biases, with use_bias) drawn from N(0, 0.01) by an mt19937
  // seeded with seeding::drawSeed; a sparse layer builds its neuron index
  // over them.
  FullyConnectedLayer(const FullyConnectedLayerConfig& config, uint64_t input_dim,
                      bool disable_sparse_parameter_updates = false, bool use_bias = true);

  // Reads the keys a FullyConnected op archive holds; checks the loaded
  // arrays, index and optimizers against the layer's shape.
  explicit FullyConnectedLayer(const ar::Archive& archive);

  FullyConnectedLayer(const FullyConnectedLayer&) = delete;
  FullyConnectedLayer& operator=(const FullyConnectedLayer&) = delete;

  // Forward for a single sample. Which kernel runs depends on how `output` is
  // laid out: a dense output has dim entries; a sparse one has sparse_dim
  // entries whose ids this call picks. `labels` is optional (null allowed)
  // and is read only when the output is sparse.
  void forward(const KeshVector& input, KeshVector& output, const KeshVector* labels);

  // Backward for a single sample. The output gradients are first scaled in
  // place by the activation's derivative; the result is then accumulated into
  // both the weight/bias gradients and the gradients of `input`. When a batch
  // bracket is open (see below), this sample's weight/bias contribution is
  // only recorded here and summed later in finishBatchBackward, so `input`
  // and `output` must not be modified before that call.
  void backpropagate(KeshVector& input, KeshVector& output, uint32_t sample = kNoSample);
  // The same for an input that carries no gradients.
  void backpropagateInputLayer(const KeshVector& input, KeshVector& output,
                               uint32_t sample = kNoSample);

  // Opens the backward pass of a batch of batch_size samples (0 .. batch_size
  // - 1). Its samples may run backpropagate concurrently; finishBatchBackward,
  // run alone, then adds their weight and bias gradients row by row, each row
  // in sample order, so the sums are those of a sequential pass on any thread
  // count and no element is updated atomically.
  void beginBatchBackward(uint32_t batch_size);
  void finishBatchBackward();

  static constexpr uint32_t kNoSample = UINT32_MAX;

  // Whether backpropagation marks what the next update touches (on unless an
  // explanation turned it off for its backward pass).
  bool marksUpdates() const { return _marksUpdates; }
  void setMarksUpdates(bool marks) { _marksUpdates = marks; }

  // Whether a forward pass may store in the neuron index (a frozen index set
  // to insert missing labels stores a training query's labels); on unless an
  // explanation turned it off for its training-mode forward pass.
  bool storesInIndex() const { return _storesInIndex; }
  void setStoresInIndex(bool stores) { _storesInIndex = stores; }

  // One optimizer step on the marked (or, when dense, all) rows and columns,
  // then clears the marks.
  void updateParameters(float learning_rate, uint32_t train_steps);

  // Makes the optimizers when missing or replace_existing; zeroes the
  // gradient arrays in every case.
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing);

  // Refills the neuron index from the weights (same or new hash functions),
  // unless the layer is dense or its index is frozen.
  void buildHashTables();
  void reconstructHashFunctions();

  // Installs `index` (or none) and builds it over the weights.
  void setNeuronIndex(std::shared_ptr<NeuronIndex> index);

  // Installs a new LSH index over the pair after checking that it fits the
  // layer (std::invalid_argument otherwise; the layer is then unchanged).
  void setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                    std::shared_ptr<hashtable::SampledHashTable> hash_table);
  // The pair of an LSH index; both empty for any other index or none.
  std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
  getHashTable() const;

  // Changes the fraction of active neurons (0 exclusive, 1 inclusive). Going
  // from dense to sparse makes and builds an autotuned DWTA index; going to
  // dense drops the index.
  void setSparsity(float sparsity, bool rebuild_hash_tables, bool experimental_autotune);

  std::vector<float> getWeightsByNeuron(uint32_t neuron_id) const;
  // Overwrites the weight matrix with dim x input_dim values from `weights`.
  // A sparse layer whose index is not frozen then rebuilds that index.
  void setWeights(const float* weights);
  // Copies dim floats into the biases.
  void setBiases(const float* biases);

  // The neuron index's summary, when there is an index.
  void summarizeSampling(std::ostream& summary) const;

  // Adds the layer's archive keys (everything of a FullyConnected op archive
  // but "name", "type" and the rebuild intervals) to `map`; arrays are
  // parameter references that keep `owner` alive.
  void addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                    bool with_optimizer) const;

  uint64_t dim() const { return _dim; }
  uint64_t inputDim() const { return _inputDim; }
  uint64_t sparseDim() const { return _sparseDim; }
  float sparsity() const { return _sparsity; }
  ActivationFunction activation() const { return _activation; }
  void setActivation(ActivationFunction activation) { _activation = activation; }
  bool useBias() const { return _useBias; }
  bool indexFrozen() const { return _indexFrozen; }
  void setIndexFrozen(bool frozen) { _indexFrozen = frozen; }
  bool disableSparseParameterUpdates() const { return _disableSparseParameterUpdates; }
  void setDisableSparseParameterUpdates(bool disable) { _disableSparseParameterUpdates = disable; }
  bool shouldSerializeOptimizer() const { return _shouldSerializeOptimizer; }
  void setShouldSerializeOptimizer(bool flag) { _shouldSerializeOptimizer = flag; }
  bool hasOptimizers() const { return _weightOptimizer && _biasOptimizer; }

  std::vector<float>& weights() { return _weights; }
  const std::vector<float>& weights() const { return _weights; }
  std::vector<float>& biases() { return _biases; }
  const std::vector<float>& biases() const { return _biases; }
  std::vector<float>& weightGradients() { return _weightGradients; }
  const std::vector<float>& weightGradients() const { return _weightGradients; }
  std::vector<float>& biasGradients() { return _biasGradients; }
  const std::vector<float>& biasGradients() const { return _biasGradients; }
  const Optimizer* weightOptimizer() const { return _weightOptimizer.get(); }
  const Optimizer* biasOptimizer() const { return _biasOptimizer.get(); }
  const std::shared_ptr<NeuronIndex>& neuronIndex() const { return _neuronIndex; }
  const BitVector& prevIsActive() const { return _prevIsActive; }
  const BitVector& isActive() const { return _isActive; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  FullyConnectedLayer() = default;

  template <bool kDenseInput, bool kDenseOutput>
  void forwardKernel(const KeshVector& input, KeshVector& output, const KeshVector* labels);
  template <bool kWithInputGradients>
  void backpropagateKernel(const KeshVector& input, float* inputGradients, KeshVector& output,
                           uint32_t sample);
  // Marks the sample's active output neurons and sparse input positions for
  // the next update, and records whether either side was dense.
  void markForUpdate(const KeshVector& input, const KeshVector& output);
  // Adds g times the input into row `neuron` of the weight gradients and g
  // into its bias gradient.
  void addRowGradient(uint64_t neuron, const KeshVector& input, float g);

  void checkInput(const KeshVector& input) const;
  void checkOutput(const KeshVector& output) const;
  // Refuses an index whose ids or hash function do not fit this layer.
  void checkIndexFits(const NeuronIndex& index) const;
  void checkShape() const;
  void installFallbackIndex();

  uint64_t _dim = 0;
  uint64_t _inputDim = 0;
  uint64_t _sparseDim = 0;
  float _sparsity = 1;
  ActivationFunction _activation = ActivationFunction::ReLU;
  std::vector<float> _weights;
  std::vector<float> _biases;
  std::vector<float> _weightGradients;
  std::vector<float> _biasGradients;
  OptimizerPtr _weightOptimizer;
  OptimizerPtr _biasOptimizer;
  bool _shouldSerializeOptimizer = false;
  std::shared_ptr<NeuronIndex> _neuronIndex;
  bool _indexFrozen = false;
  bool _disableSparseParameterUpdates = false;
  bool _useBias = true;
  bool _marksUpdates = true;
  bool _storesInIndex = true;
  // Written by every backpropagated sample of a batch (all with the same
  // value). Before any backward pass nothing is marked, so only a dense
  // update would apply gradients set from outside (flat gradient exchange).
  std::atomic<bool> _prevIsDense{true};
  std::atomic<bool> _thisIsDense{true};
  BitVector _prevIsActive;
  BitVector _isActive;

  // The batch bracket: the (input, output) pairs each sample backpropagated,
  // by sample, and all of them in sample order.
  // A sparse pass also has its nonzero gradients grouped by row block (see
  // groupByRowBlock): at `grouped` in its sample's array.
  struct NotedPass {
    const KeshVector* input;
    const KeshVector* output;
    uint32_t sample;
    uint64_t grouped;
  };
  // Appends to `grouped` the pass's block ends (_rowBlocks + 1 of them) and
  // then the positions of its nonzero gradients, block by block, in output
  // order within a block.
  void groupByRowBlock(const KeshVector& output, std::vector<uint32_t>& grouped) const;
  // finishBatchBackward when every noted output is sparse.
  void addSparseOutputGradients();

  bool _batchOpen = false;
  // Rows are grouped into _rowBlocks blocks of 2^_rowBlockShift rows.
  uint32_t _rowBlockShift = 0;
  uint64_t _rowBlocks = 0;
  std::vector<std::vector<NotedPass>> _notedBySample;
  std::vector<std::vector<uint32_t>> _groupedBySample;
  std::vector<NotedPass> _notedPasses;
};

// After a parameter update, keeps a layer's neuron index fresh on its op's
// schedule: every `reconstructInterval` updates the hash functions are drawn
// anew (which rebuilds the tables too), otherwise every `rebuildInterval`
// updates the tables are rebuilt from the current weights.
template <typename Counter>
void maintainIndexAfterUpdate(FullyConnectedLayer& layer, Counter rebuildInterval,
                              Counter reconstructInterval, Counter& sinceRebuild,
                              Counter& sinceReconstruct) {
  sinceReconstruct++;
  if (sinceReconstruct == reconstructInterval) {
    layer.reconstructHashFunctions();
    sinceReconstruct = 0;
    sinceRebuild = 0;
    return;
  }
  sinceRebuild++;
  if (sinceRebuild == rebuildInterval) {
    layer.buildHashTables();
    sinceRebuild = 0;
  }
}

}  // namespace velmora::kesh
