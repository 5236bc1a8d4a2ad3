#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {

class KeshVector;

// Per-row normalisation: the mean and variance are taken over the values the
// row actually stores (every entry when dense, only the active entries when
// sparse), and the row is shifted and scaled so they become 0 and 1. Each
// neuron id then gets its own learned scale gamma and offset beta. Output and
// input share a layout, except that a sparse input written into a dense
// output row is placed at its ids.
class LayerNorm final : public Op, public std::enable_shared_from_this<LayerNorm> {
 public:
  // Named "layer_norm_" + counter; gamma and beta are sized by the first
  // apply.
  LayerNorm();

  static std::shared_ptr<LayerNorm> make();
  // Copies dim floats from each array; default name.
  static std::shared_ptr<LayerNorm> fromParameters(const float* gamma, const float* beta,
                                                   uint32_t dim);
  static std::shared_ptr<LayerNorm> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final { return static_cast<uint32_t>(_gamma.size()); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final {
    return {&_gammaGradients, &_betaGradients};
  }
  std::vector<std::vector<float>*> parameters() final { return {&_gamma, &_beta}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // The first use sizes empty parameters (gamma 1, beta 0) to the input's
  // dim; later uses must match it.
  ComputationPtr applyToInput(const ComputationPtr& input);

  const std::vector<float>& gamma() const { return _gamma; }
  const std::vector<float>& beta() const { return _beta; }
  const std::vector<float>& gammaGradients() const { return _gammaGradients; }
  const std::vector<float>& betaGradients() const { return _betaGradients; }
  const Optimizer* gammaOptimizer() const { return _gammaOptimizer.get(); }
  const Optimizer* betaOptimizer() const { return _betaOptimizer.get(); }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The archive constructor's starting point (the counter does not advance).
  explicit LayerNorm(std::string name);

  // Throws std::invalid_argument when a sparse id is outside the parameters
  // or the rows do not fit each other.
  void checkRows(const KeshVector& input, const KeshVector& output) const;

  std::vector<float> _gamma;
  std::vector<float> _beta;
  std::vector<float> _gammaGradients;
  std::vector<float> _betaGradients;
  OptimizerPtr _gammaOptimizer;
  OptimizerPtr _betaOptimizer;
};

}  // namespace velmora::kesh
