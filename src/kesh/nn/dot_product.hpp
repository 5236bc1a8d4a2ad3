#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// The logistic sigmoid of the dot product of the rows of two inputs of the
// same dim, each dense or sparse; one output value per sample. The backward
// pass treats the output gradient as the gradient of the dot product itself.
class DotProduct final : public Op, public std::enable_shared_from_this<DotProduct> {
 public:
  // Named "unnamed-op"; made only from archives and old model files.
  DotProduct();

  static std::shared_ptr<DotProduct> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final { return 1; }
  std::optional<uint32_t> nonzeros(const ComputationList& /*inputs*/,
                                   bool /*use_sparsity*/) const final {
    return 1;
  }
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  ComputationPtr applyToInputs(const ComputationPtr& first, const ComputationPtr& second);

 private:
  // The old serialised form: the op part alone.
  VELMORA_LEGACY_CEREAL_MEMBERS
};

}  // namespace velmora::kesh
