#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class KeshVector;

// The pairwise interactions of a fully connected output F (dim S) and a
// dense embedding E cut into N chunks of S values: the dot product of F with
// every chunk, then the dot product of every pair of distinct chunks (j < k,
// j ascending, then k ascending). Output dim N(N+1)/2, dense.
class DlrmAttention final : public Op, public std::enable_shared_from_this<DlrmAttention> {
 public:
  // Named "unnamed-op"; made only from archives.
  DlrmAttention();

  static std::shared_ptr<DlrmAttention> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final;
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

  // The first use fixes N and S; later uses must yield the same.
  ComputationPtr applyToInputs(const ComputationPtr& fc_input, const ComputationPtr& embedding);

  uint32_t nEmbChunks() const { return _nEmbChunks; }
  uint32_t embChunkSize() const { return _embChunkSize; }

 private:
  // Throws std::invalid_argument when the rows do not fit N and S.
  void checkRows(const KeshVector& fc_row, const KeshVector& embedding_row,
                 const KeshVector& output_row) const;

  uint32_t _nEmbChunks = 0;
  uint32_t _embChunkSize = 0;
};

}  // namespace velmora::kesh
