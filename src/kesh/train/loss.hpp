#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/op.hpp"

namespace velmora::kesh {

class Loss;
using LossPtr = std::shared_ptr<Loss>;
using ComputationMap = std::unordered_map<std::string, ComputationPtr>;

// A loss over the output tensors of some computations and the tensors of
// their label computations. For one sample it writes the gradient into the
// outputs' gradient buffers (pointing downhill: label minus activation) or
// returns the sample's loss. Calls for different samples run at once; each
// touches only its own row.
class Loss {
 public:
  virtual void gradients(uint32_t index_in_batch, uint32_t batch_size) = 0;
  virtual float loss(uint32_t index_in_batch) const = 0;
  virtual ComputationList outputsUsed() const = 0;
  virtual ComputationList labels() const = 0;
  virtual ar::ArchivePtr toArchive() const = 0;
  virtual ~Loss() = default;

  // Rebuilds a saved loss by its "type", taking its computations by name from
  // `computations`.
  static LossPtr fromArchive(const ar::Archive& archive, const ComputationMap& computations);
};

// A loss comparing one output with one label computation neuron by neuron.
class ComparativeLoss : public Loss {
 public:
  // Gradient of every stored output neuron: singleGradient(activation,
  // label value or 0, batch size), assigned.
  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;
  // Sum of singleLoss over the neurons of visitNeuronPairs(output, labels).
  float loss(uint32_t index_in_batch) const final;
  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_labels}; }

  const ComputationPtr& output() const { return _output; }
  const ComputationPtr& labelComputation() const { return _labels; }

  virtual float singleLoss(float activation, float label) const = 0;
  virtual float singleGradient(float activation, float label, uint32_t batch_size) const = 0;

 protected:
  // Throws std::invalid_argument when the dims differ.
  ComparativeLoss(ComputationPtr output, ComputationPtr labels);
  ComparativeLoss() = default;

  ar::ArchivePtr archiveWithType(const std::string& type) const;

  // Both present and of equal dims (std::invalid_argument otherwise).
  static void checkComputations(const ComputationPtr& output, const ComputationPtr& labels);

 private:
  // The old serialised body: the output pointer, then the labels pointer.
  VELMORA_LEGACY_CEREAL_MEMBERS

  ComputationPtr _output;
  ComputationPtr _labels;
};

class BinaryCrossEntropy final : public ComparativeLoss {
 public:
  BinaryCrossEntropy(ComputationPtr output, ComputationPtr labels)
      : ComparativeLoss(std::move(output), std::move(labels)) {}

  static LossPtr make(ComputationPtr output, ComputationPtr labels);
  static LossPtr fromArchive(const ar::Archive& archive, const ComputationMap& computations);

  ar::ArchivePtr toArchive() const final;
  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label, uint32_t batch_size) const final;

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  BinaryCrossEntropy() = default;
};

class CategoricalCrossEntropy final : public ComparativeLoss {
 public:
  CategoricalCrossEntropy(ComputationPtr output, ComputationPtr labels)
      : ComparativeLoss(std::move(output), std::move(labels)) {}

  static LossPtr make(ComputationPtr output, ComputationPtr labels);
  static LossPtr fromArchive(const ar::Archive& archive, const ComputationMap& computations);

  ar::ArchivePtr toArchive() const final;
  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label, uint32_t batch_size) const final;

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  CategoricalCrossEntropy() = default;
};

// Throws std::invalid_argument "Expected loss type '<expected>' but received
// type '<found>'." unless the archive's "type" is exactly `expected`.
void assertLossType(const ar::Archive& archive, const std::string& expected);

// Calls visit(found in a, found in b) once per neuron of the two vectors of
// one sample: every neuron below the dense length when either is dense; for
// two sparse vectors first every entry of a (with b searched), then every
// entry of b whose neuron a does not hold.
template <typename Visitor>
void visitNeuronPairs(const KeshVector& a, const KeshVector& b, Visitor&& visit) {
  if (a.isDense()) {
    for (uint32_t n = 0; n < a.len; n++) {
      if (b.isDense() && n >= b.len) {
        break;
      }
      visit(a.findActiveNeuronDense(n), b.findActiveNeuron(n));
    }
    return;
  }
  if (b.isDense()) {
    for (uint32_t n = 0; n < b.len; n++) {
      visit(a.findActiveNeuronSparse(n), b.findActiveNeuronDense(n));
    }
    return;
  }
  for (uint32_t i = 0; i < a.len; i++) {
    visit(FoundActiveNeuron{i, a.activations[i]}, b.findActiveNeuronSparse(a.active_neurons[i]));
  }
  for (uint32_t j = 0; j < b.len; j++) {
    if (!a.findActiveNeuronSparse(b.active_neurons[j]).pos) {
      visit(FoundActiveNeuron{std::nullopt, 0.0F}, FoundActiveNeuron{j, b.activations[j]});
    }
  }
}

}  // namespace velmora::kesh
