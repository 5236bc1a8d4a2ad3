#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class KeshVector;

// Sparsifies a dense row window by window: in each window of window_size
// values it keeps those at or above the window's k-th smallest value, with
// k = (1 - frac) x window_size truncated, and sets the others to 0. Ties at
// the threshold are all kept.
class QuantileMixing final : public Op, public std::enable_shared_from_this<QuantileMixing> {
 public:
  // Reads "name", "output_dim", "window_size" and "frac"; refuses a window of
  // 0 and a frac outside (0, 1] or keeping no value of a window.
  explicit QuantileMixing(const ar::Archive& archive);

  static std::shared_ptr<QuantileMixing> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
  uint32_t dim() const final { return static_cast<uint32_t>(_outputDim); }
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

  // output_dim 0 takes the input's dim; then it must be a multiple of
  // window_size and equal the input's dim.
  ComputationPtr applyToInput(const ComputationPtr& input);

  uint64_t outputDim() const { return _outputDim; }
  uint64_t windowSize() const { return _windowSize; }
  float frac() const { return _frac; }

 private:
  // The old serialised form: the op part, f32 frac, u64 output_dim, u64
  // window_size.
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", output_dim 0.
  QuantileMixing();

  // Refuses settings that select no value of a window.
  void checkSettings() const;
  // k of the window, as the threshold's position in ascending order.
  uint64_t thresholdPosition() const;
  // Fills keep[i] for every position of the row, from its activations.
  void selectKept(const KeshVector& input, std::vector<bool>& keep) const;
  void checkRows(const KeshVector& input, const KeshVector& output) const;

  uint64_t _outputDim = 0;
  uint64_t _windowSize = 1;
  float _frac = 1;
};

}  // namespace velmora::kesh
