#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class KeshVector;

// Places the rows of its inputs side by side in one output row. Each input
// owns a block of output ids; the block of input i begins right after the
// blocks of all earlier inputs, i.e. at the total dim of inputs before it.
// Ids of a sparse input are kept and moved up by that offset; when the output
// is dense, such an input's values are written at the moved ids.
class Concatenate final : public Op, public std::enable_shared_from_this<Concatenate> {
 public:
  // Named "concat_" + counter.
  Concatenate();

  static std::shared_ptr<Concatenate> make();
  static std::shared_ptr<Concatenate> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final;
  // The sum of the inputs' nonzeros; std::runtime_error when one has none.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}
  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }
  ComputationPtr apply(ComputationList inputs) final { return applyToInputs(inputs); }
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;

  // The first use records the inputs' dims and offsets; later uses must
  // match them.
  ComputationPtr applyToInputs(const ComputationList& inputs);

  const std::vector<uint32_t>& inputDims() const { return _inputDims; }
  const std::vector<uint32_t>& neuronOffsets() const { return _neuronOffsets; }

 private:
  // The old serialised form: the op part, input_dims and neuron_offsets
  // (each a u64 count, then u32 values).
  VELMORA_LEGACY_CEREAL_MEMBERS

  std::vector<uint32_t> _inputDims;
  std::vector<uint32_t> _neuronOffsets;
};

}  // namespace velmora::kesh
