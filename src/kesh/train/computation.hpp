#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// One node of a model's computation graph: the output of an op applied to an
// ordered list of input computations. Graph algorithms compare computations
// by identity. The tensor is the output of the current batch (working state,
// never saved); the name is given once, by the one model that owns the node.
class Computation {
 public:
  Computation(OpPtr op, ComputationList inputs);

  static ComputationPtr make(OpPtr op, ComputationList inputs);

  OpPtr op() const { return _op; }
  ComputationList& inputs() { return _inputs; }
  const ComputationList& inputs() const { return _inputs; }
  TensorPtr& tensor() { return _tensor; }
  const TensorPtr& tensor() const { return _tensor; }

  uint32_t dim() const;
  std::optional<uint32_t> nonzeros(bool use_sparsity) const;

  // Replaces the tensor by a fresh one of batch_size rows: sparse rows of the
  // op's nonzeros when use_sparsity is set and they are below the dim, dense
  // rows otherwise; both with gradients.
  void allocate(uint32_t batch_size, bool use_sparsity);

  void forward(uint32_t index_in_batch, bool training);
  void backpropagate(uint32_t index_in_batch);

  // Installs a caller's tensor (model inputs and labels) after checking its
  // dim against the op's.
  void setTensor(TensorPtr tensor);

  // Throws std::runtime_error when unnamed.
  const std::string& name() const;
  // Throws std::runtime_error when the computation is already named.
  void setName(const std::string& name);
  bool hasName() const { return !_name.empty(); }
  // Only for a graph read from an old file, which the adopting model names
  // afresh.
  void clearName() { _name.clear(); }

  // The names of the inputs, in order; throws on the first unnamed one.
  std::vector<std::string> inputNames() const;

  // Appends an input (the model appends a label computation).
  void addInput(ComputationPtr input);

 private:
  // The old serialised form: the op (polymorphic pointer), the inputs (a
  // count, then one pointer record each) and the name.
  VELMORA_LEGACY_CEREAL_MEMBERS
  Computation() = default;

  OpPtr _op;
  ComputationList _inputs;
  TensorPtr _tensor;
  std::string _name;
};

}  // namespace velmora::kesh
