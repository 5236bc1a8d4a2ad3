#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/activation.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/train/bit_vector.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {

class KeshVector;

// Lookup table with a learned vector of `dim` floats for every token id.
// Forward for one sample: take each token's vector, weight it by that
// token's value in the input, add them all up, add the bias, then apply the
// activation. The result is always a dense row. In a dense input row, the
// entry at position k stands for token k. An update only steps the table rows
// touched by backpropagation since the previous update; with sparse updates
// turned off every row is stepped.
class Embedding final : public Op, public std::enable_shared_from_this<Embedding> {
 public:
  // Named "emb_" + counter; table (then biases, with use_bias) drawn from
  // N(0, 0.01) by an mt19937 seeded with seeding::drawSeed.
  Embedding(uint64_t dim, uint64_t input_dim, const std::string& activation, bool use_bias);

  static std::shared_ptr<Embedding> make(uint64_t dim, uint64_t input_dim,
                                         const std::string& activation, bool use_bias);

  static std::shared_ptr<Embedding> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  // An explanation's backward pass marks no rows. Within a batch the table's
  // gradients are gathered per row by finishBatchBackpropagate (each table
  // row by one thread, its samples in order) instead of atomically per
  // sample.
  void beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) final;
  void finishBatchBackpropagate() final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final { return static_cast<uint32_t>(_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final { _disableSparseParameterUpdates = true; }
  void enableSparseParameterUpdates() final { _disableSparseParameterUpdates = false; }
  std::vector<std::vector<float>*> gradients() final {
    return {&_embeddingGradients, &_biasGradients};
  }
  std::vector<std::vector<float>*> parameters() final { return {&_embeddings, &_biases}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _shouldSerializeOptimizer = should_serialize_optimizer;
  }
  NormList parameterAndGradNorms() const final;

  // A computation of this op over `input`, whose dim must be input_dim.
  ComputationPtr applyToInput(const ComputationPtr& input);

  // One sample into a caller's buffer of dim floats: bias (or zeros), plus
  // value x row for every token, then the activation.
  void forward(const KeshVector& tokens, float* output) const;

  uint32_t inputDim() const { return static_cast<uint32_t>(_inputDim); }
  ActivationFunction activation() const { return _activation; }
  void setActivation(ActivationFunction activation) { _activation = activation; }
  bool useBias() const { return _useBias; }

  // Row t of the table is [t * dim, (t + 1) * dim); input_dim rows.
  std::vector<float>& embeddings() { return _embeddings; }
  const std::vector<float>& embeddings() const { return _embeddings; }
  std::vector<float>& biases() { return _biases; }
  const std::vector<float>& biases() const { return _biases; }
  float* embeddingsPtr() { return _embeddings.data(); }
  float* biasesPtr() { return _biases.data(); }

  const std::vector<float>& embeddingGradients() const { return _embeddingGradients; }
  const std::vector<float>& biasGradients() const { return _biasGradients; }
  const Optimizer* embeddingOptimizer() const { return _embeddingOptimizer.get(); }
  const Optimizer* biasOptimizer() const { return _biasOptimizer.get(); }
  const BitVector& rowsUsed() const { return _rowsUsed; }
  bool sparseParameterUpdatesDisabled() const { return _disableSparseParameterUpdates; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", nothing else.
  Embedding();
  // The archive constructor's starting point.
  explicit Embedding(std::string name);

  // Throws std::invalid_argument for a token id outside the table.
  uint32_t checkedToken(uint32_t token) const;

  uint64_t _dim = 0;
  uint64_t _inputDim = 0;
  bool _useBias = true;
  ActivationFunction _activation = ActivationFunction::ReLU;
  std::vector<float> _embeddings;
  std::vector<float> _biases;
  bool _disableSparseParameterUpdates = false;
  std::vector<float> _embeddingGradients;
  std::vector<float> _biasGradients;
  bool _shouldSerializeOptimizer = false;
  OptimizerPtr _embeddingOptimizer;
  OptimizerPtr _biasOptimizer;
  BitVector _rowsUsed;
  bool _marksRows = true;
  // Per sample of the batch being backpropagated, in order, every input
  // this op backpropagated (an op applied to several inputs gets several):
  // its tokens and its output with gradients.
  struct PendingInput {
    const KeshVector* tokens = nullptr;
    const KeshVector* output = nullptr;
  };
  bool _deferGradients = false;
  std::vector<std::vector<PendingInput>> _pending;
};

// Applies `activation` in place to `values` (count floats), as the embedding
// ops and layers compute their outputs.
void applyActivation(ActivationFunction activation, float* values, uint64_t count);

// Multiplies gradients[j] by the derivative of `activation` at output a[j].
void applyActivationGradient(ActivationFunction activation, const float* activations,
                             float* gradients, uint64_t count);

}  // namespace velmora::kesh
