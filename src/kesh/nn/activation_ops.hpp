#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// Rectified linear: 0 below 0, the value itself otherwise (so NaN and -0
// pass through unchanged).
struct ReluImpl {
  static constexpr const char* kName = "ReLU";
  static float forward(float x) { return x < 0 ? 0.0F : x; }
  // The input gradient's factor at output activation y.
  static float gradient(float y) { return y > 0 ? 1.0F : 0.0F; }
};

struct TanhImpl {
  static constexpr const char* kName = "Tanh";
  static float forward(float x) { return std::tanh(x); }
  static float gradient(float y) { return 1 - y * y; }
};

// An element-wise activation of one input computation. The output keeps the
// input's layout: a sparse row gives a sparse row with the same ids (or, when
// the output row is dense, the values scattered to their ids). Named by its
// display name and a counter that ReLU and Tanh ops share.
template <class Impl>
class Activation final : public Op, public std::enable_shared_from_this<Activation<Impl>> {
 public:
  Activation();

  static std::shared_ptr<Activation> make() { return std::make_shared<Activation>(); }

  // By the archive's "activation": "ReLU" or "Tanh" (std::invalid_argument
  // for anything else); the result is named by the archive's "name".
  static OpPtr fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  void updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) final {}
  void initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                     bool /*replace_existing*/) final {}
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

  // The first use records the input's dim; later uses must match it.
  ComputationPtr applyToInput(const ComputationPtr& input);

 private:
  // The old serialised form: the op part, then the u32 dim.
  VELMORA_LEGACY_CEREAL_MEMBERS

  uint32_t _dim = 0;
};

using Relu = Activation<ReluImpl>;
using Tanh = Activation<TanhImpl>;

extern template class Activation<ReluImpl>;
extern template class Activation<TanhImpl>;

}  // namespace velmora::kesh
