#pragma once

// Op converters: one kind of engine op to a Python dict of its settings and
// weights (copied into new float32 arrays) and back to a new op with the
// function that applies it to input computations. Callers hold the
// interpreter lock. Private to the bindings: nothing in the module exposes
// them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kesh/nn/op.hpp"
#include "kesh/train/computation.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

using OpApplyFunc = std::function<ComputationPtr(const OpPtr&, const ComputationList&)>;

class OpConverter {
 public:
  // The op's dict when it is of this converter's kind, else no value.
  virtual std::optional<pybind11::dict> toParams(const OpPtr& op) const = 0;

  // A new op from a dict of toParams' form ("type" is not read). A missing
  // key raises its KeyError, an unconvertible value the cast error, a wrong
  // array shape std::invalid_argument.
  virtual std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const = 0;

  virtual std::string opType() const = 0;

  virtual ~OpConverter() = default;

  // {"type": opType()}.
  pybind11::dict typeOnlyParams() const;

  // Applies an op of class T to the first of its inputs.
  template <class T>
  static OpApplyFunc getUnaryApplyFunc() {
    return [](const OpPtr& op, const ComputationList& inputs) -> ComputationPtr {
      auto typed = std::dynamic_pointer_cast<T>(op);
      if (!typed) {
        throw std::runtime_error("Op type mismatch in apply func.");
      }
      if (inputs.empty()) {
        throw std::out_of_range("invalid vector subscript");
      }
      return typed->applyToInput(inputs[0]);
    };
  }
};

using OpConverterPtr = std::shared_ptr<OpConverter>;

class FullyConnectedOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "fully_connected"; }
};

class EmbeddingOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "embedding"; }
};

class RobeZOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "robe_z"; }
};

class LayerNormOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "layer_norm"; }
};

class ConcatenateOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "concat"; }
};

class TanhOpConverter final : public OpConverter {
 public:
  std::optional<pybind11::dict> toParams(const OpPtr& op) const final;
  std::pair<OpPtr, OpApplyFunc> fromParams(const pybind11::dict& params) const final;
  std::string opType() const final { return "tanh"; }
};

// One converter of each kind: fully connected, embedding, RobeZ, layer norm,
// concatenate, tanh.
extern const std::vector<OpConverterPtr> opConverters;

// A new C-order float32 array of `shape` holding a copy of the floats.
pybind11::array_t<float> copyToNumpy(const float* data, const std::vector<size_t>& shape);

}  // namespace velmora::kesh::python
