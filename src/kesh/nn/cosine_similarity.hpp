#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// The cosine of the angle between the rows of two inputs of the same dim,
// each dense or sparse: the dot product over the ids both rows hold, divided
// by the two Euclidean norms (over every stored value). A row whose norm is 0
// gives 0 and sends back no gradient.
class CosineSimilarity final : public Op, public std::enable_shared_from_this<CosineSimilarity> {
 public:
  // Named "unnamed-op"; made only from archives and old model files.
  CosineSimilarity();

  static std::shared_ptr<CosineSimilarity> fromArchive(const ar::Archive& archive);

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

 private:
  // The old serialised form: the op part alone.
  VELMORA_LEGACY_CEREAL_MEMBERS
};

}  // namespace velmora::kesh
