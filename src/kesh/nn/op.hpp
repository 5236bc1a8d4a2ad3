#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hashing/legacy_serialization.hpp"

namespace velmora::ar {
class Archive;
class Map;
using ArchivePtr = std::shared_ptr<Archive>;
}  // namespace velmora::ar

namespace velmora::kesh {

class Computation;
using ComputationPtr = std::shared_ptr<Computation>;
using ComputationList = std::vector<ComputationPtr>;

class Tensor;
using TensorPtr = std::shared_ptr<Tensor>;

class Model;

class OptimizerFactory;
using OptimizerFactoryPtr = std::shared_ptr<OptimizerFactory>;

// (name, value) pairs of parameter and gradient norms.
using NormList = std::vector<std::pair<std::string, double>>;

// Why a backward pass runs. A training pass's parameter gradients reach the
// next update, so its backward pass marks the parameter rows and columns
// that update is to touch. An explanation runs a backward pass only for the
// gradients of its input (its parameter gradients are taken back), so it
// marks nothing, and its forward pass (inside the bracket) stores nothing in
// a neuron index: later training never depends on explanations.
enum class BackwardPass { Training, Explanation };

// An operation of the computation graph. An op holds its parameters (or
// none), computes one output row from the same row of its inputs, sends
// gradients back, updates its parameters and saves itself. `forward` and
// `backpropagate` run for many rows of a batch at once: each call writes only
// its own row of the output and of its inputs' gradients, and adds into the
// op's parameter gradients, which all rows share. Every other operation runs
// alone. Concrete ops are owned by shared pointers (`apply` and `toArchive`
// hand out shared pointers to the op).
class Op {
 public:
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // Row index_in_batch of `output` from the same row of each input's tensor.
  // A forward pass leaves no trace for the next update: only backpropagation
  // marks what the update touches, so predictions between training steps
  // change nothing.
  virtual void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
                       bool training) = 0;

  // Adds the gradient of row index_in_batch of `output` into the parameter
  // gradients, and passes it on to the input rows that carry gradients.
  virtual void backpropagate(ComputationList& inputs, TensorPtr& output,
                             uint32_t index_in_batch) = 0;

  // A model brackets the parallel backward pass of a batch of batch_size rows
  // (and the forward pass of a training step) with these two calls. Between
  // them an op may keep each row's contribution to its parameter gradients
  // and add them all up in finishBatchBackpropagate, where it runs alone (so
  // that no two rows add into one gradient element at once); the gradients
  // are complete when finishBatchBackpropagate returns. Without the bracket,
  // backpropagate adds at once. Inside an Explanation bracket backpropagate
  // sets no marks and forward stores nothing in a neuron index; outside any
  // bracket both act as in training.
  virtual void beginBatchBackpropagate(uint32_t /*batch_size*/, BackwardPass /*pass*/) {}
  virtual void finishBatchBackpropagate() {}

  // updateParameters when the op is trainable; nothing otherwise.
  virtual void updateTrainableParameters(float learning_rate, uint32_t train_steps) final;

  // One optimizer step on every parameter array (on the rows and columns
  // marked by the backward passes since the last update, when the op updates
  // sparsely), then clears the op's marks.
  virtual void updateParameters(float learning_rate, uint32_t train_steps) = 0;

  // Creates the optimizers (when missing or replace_existing) and zeroes the
  // gradient arrays.
  virtual void initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                             bool replace_existing) = 0;

  virtual uint32_t dim() const = 0;

  // Entries per output row for these inputs; empty when rows differ.
  virtual std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                           bool use_sparsity) const = 0;

  virtual void disableSparseParameterUpdates() = 0;
  virtual void enableSparseParameterUpdates() = 0;

  // The gradient arrays, in the order of `parameters`.
  virtual std::vector<std::vector<float>*> gradients() = 0;
  virtual std::vector<std::vector<float>*> parameters() = 0;

  // Checks the inputs and returns a new computation of this op over them.
  virtual ComputationPtr apply(ComputationList inputs) = 0;

  // An ar Map with "name", "type" and the op's state; optimizer state only
  // when with_optimizer is set.
  virtual ar::ArchivePtr toArchive(bool with_optimizer) const = 0;

  // One line (no line end) naming the op, its input and output computations
  // and its settings.
  virtual void summary(std::ostream& summary, const ComputationList& inputs,
                       const Computation& output) const = 0;

  // Whether the old serialised form would carry optimizer state.
  virtual void setSerializeOptimizer(bool /*should_serialize_optimizer*/) {}

  // Lets the op notify the models that use it.
  virtual void registerModel(const std::weak_ptr<Model>& /*model*/) {}

  virtual NormList parameterAndGradNorms() const { return {}; }

  virtual ~Op() = default;

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

  bool isTrainable() const { return _trainable; }
  void setTrainable(bool trainable) { _trainable = trainable; }

  // Rebuilds a saved op by its "type" ("fc", ...); std::invalid_argument for
  // an unknown type.
  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

 protected:
  explicit Op(std::string name) : _name(std::move(name)) {}

  // The first step of every toArchive: a Map holding "name".
  std::shared_ptr<ar::Map> baseArchive() const;

 private:
  // The old serialised form of the op part: the name alone.
  VELMORA_LEGACY_CEREAL_MEMBERS

  std::string _name;
  bool _trainable = true;
};

using OpPtr = std::shared_ptr<Op>;

// Throws std::invalid_argument "Expected op type '<expected>' but received
// type '<found>'." unless the archive's "type" is exactly `expected`.
void assertOpType(const ar::Archive& archive, const std::string& expected);

// Appends name + "_l1_norm", "_l2_norm" and "_l_inf_norm" of `values`.
void appendNorms(NormList& norms, const std::string& name, const std::vector<float>& values);

// Returns `prefix` followed by the next value of `counter`, which each op
// class keeps for itself across the whole process; the first name gets 1.
std::string nextDefaultName(const std::string& prefix, std::atomic<uint32_t>& counter);

}  // namespace velmora::kesh
