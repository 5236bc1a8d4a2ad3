#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

// A graph node: one op together with the computations feeding it, in order;
// its value is what the op produces from them. Nodes are compared by address
// in graph code, never by content. The tensor holds the current batch's
// result and is scratch state that is not saved. The name is assigned a
// single time, by the model that owns the node (a node has one owner).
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
