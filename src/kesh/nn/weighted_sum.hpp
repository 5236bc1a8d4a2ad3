#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {

class KeshVector;

// Reduces a dense input made of n_chunks chunks, each chunk_size values long,
// to a single chunk. Every input position has its own learned weight (stored
// chunk after chunk), and output[j] adds up weight[i, j] x input[i, j] for
// i = 0 .. n_chunks - 1. The whole weight array is stepped on every update.
class WeightedSum final : public Op, public std::enable_shared_from_this<WeightedSum> {
 public:
  // Named "weighted_sum_" + counter; weights drawn from N(0, 0.01) by an
  // mt19937 seeded with seeding::drawSeed.
  WeightedSum(uint64_t n_chunks, uint64_t chunk_size);

  // Reads "name", "n_chunks", "chunk_size", "weights", then the optional
  // "optimizer".
  explicit WeightedSum(const ar::Archive& archive);

  static std::shared_ptr<WeightedSum> make(uint64_t n_chunks, uint64_t chunk_size);
  static std::shared_ptr<WeightedSum> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final { return static_cast<uint32_t>(_chunkSize); }
  std::optional<uint32_t> nonzeros(const ComputationList& /*inputs*/,
                                   bool /*use_sparsity*/) const final {
    return dim();
  }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {&_weightGradients}; }
  std::vector<std::vector<float>*> parameters() final { return {&_weights}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _shouldSerializeOptimizer = should_serialize_optimizer;
  }
  NormList parameterAndGradNorms() const final;

  // A computation over `input`, whose dim must be n_chunks x chunk_size.
  ComputationPtr applyToInput(const ComputationPtr& input);

  uint64_t nChunks() const { return _nChunks; }
  uint64_t chunkSize() const { return _chunkSize; }
  std::vector<float>& weights() { return _weights; }
  const std::vector<float>& weights() const { return _weights; }
  const std::vector<float>& weightGradients() const { return _weightGradients; }
  const Optimizer* optimizer() const { return _optimizer.get(); }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op".
  WeightedSum();

  void checkRows(const KeshVector& input, const KeshVector& output) const;

  uint64_t _nChunks = 0;
  uint64_t _chunkSize = 0;
  std::vector<float> _weights;
  std::vector<float> _weightGradients;
  OptimizerPtr _optimizer;
  bool _shouldSerializeOptimizer = false;
};

}  // namespace velmora::kesh
