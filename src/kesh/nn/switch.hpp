#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class FullyConnected;

// Holds several FullyConnected ops that all have the same shape and sends
// each sample to one of them. The first input acts as a selector: the first
// active id in the sample's selector row is the index of the op to use, and
// that op runs on the other inputs to produce the output. A dense or empty
// selector row throws std::invalid_argument, and an id past the last op
// std::runtime_error. The Switch has no weights of its own; everything about
// parameters, gradients, optimizers and updates is delegated to the held
// ops, skipping any op marked not trainable.
class Switch final : public Op, public std::enable_shared_from_this<Switch> {
 public:
  // Named "unnamed-op", with no ops; made only from archives and old model
  // files.
  Switch();

  // Reads "name", then every op of "fc_ops" in order; refuses an empty list
  // and ops of differing shapes.
  static std::shared_ptr<Switch> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void beginBatchBackpropagate(uint32_t batch_size, BackwardPass pass) final;
  void finishBatchBackpropagate() final;
  void updateParameters(float learning_rate, uint32_t train_steps) final;
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final;
  uint32_t dim() const final;
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final;
  void enableSparseParameterUpdates() final;
  std::vector<std::vector<float>*> gradients() final;
  std::vector<std::vector<float>*> parameters() final;
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final;

  const std::vector<std::shared_ptr<FullyConnected>>& fcOps() const { return _fcOps; }

 private:
  // The old serialised form: the op part, a u64 count, then each held op as
  // a polymorphic pointer record.
  VELMORA_LEGACY_CEREAL_MEMBERS

  // Refuses an empty list, null ops and ops of differing shapes.
  void checkOps() const;
  // The held op that the selector row of the sample names.
  FullyConnected& select(const ComputationList& inputs, uint32_t index_in_batch) const;
  const FullyConnected& first() const;

  std::vector<std::shared_ptr<FullyConnected>> _fcOps;
};

}  // namespace velmora::kesh
