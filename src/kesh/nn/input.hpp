#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// The entry point of a computation graph. It computes nothing: the model
// places the batch's input tensors directly into its computations. It gives
// them a dim, an optional fixed number of nonzeros and a summary line.
class Input final : public Op, public std::enable_shared_from_this<Input> {
 public:
  Input(uint32_t dim, std::optional<uint32_t> nonzeros);

  // A computation over a new Input named "input_" + counter, with no inputs.
  static ComputationPtr make(uint32_t dim, std::optional<uint32_t> nonzeros = std::nullopt);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final { return _dim; }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

 private:
  // The old serialised form: the op part, u32 dim, one byte that is 1 when
  // nonzeros is absent, then the u32 nonzeros when present.
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", no nonzeros.
  Input();

  uint32_t _dim = 0;
  std::optional<uint32_t> _nonzeros;
};

}  // namespace velmora::kesh
