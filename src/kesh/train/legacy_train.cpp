// The old cereal byte forms of computations and losses, and the names under
// which old model files registered the losses. The names and field orders are
// part of saved files: never change them.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>

#include "kesh/nn/op.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"

namespace velmora::kesh {

template <class Archive>
void Computation::saveBody(Archive& archive) const {
  archive(_op, _inputs, _name);
}

template <class Archive>
void Computation::loadBody(Archive& archive) {
  archive(_op, _inputs, _name);
  if (!_op) {
    throw std::invalid_argument("Saved computation '" + _name + "' holds no op.");
  }
  for (const auto& input : _inputs) {
    if (!input) {
      throw std::invalid_argument("Saved computation '" + _name + "' holds a null input.");
    }
    // A graph is written depth first, so an input that is still being read
    // further up closes a cycle, which no model graph has.
    if (archive.isBeingLoaded(serialization::objectAddress(input.get()))) {
      _inputs.clear();  // drop the cycle, or the refused graph would never be freed
      throw std::invalid_argument("Saved computation '" + _name +
                                  "' depends on itself.");
    }
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Computation)

template <class Archive>
void ComparativeLoss::saveBody(Archive& archive) const {
  archive(_output, _labels);
}

template <class Archive>
void ComparativeLoss::loadBody(Archive& archive) {
  ComputationPtr output;
  ComputationPtr labels;
  archive(output, labels);
  // The loss reads label rows at the output's neuron ids: the checks of the
  // constructor keep those reads in bounds.
  checkComputations(output, labels);
  _output = std::move(output);
  _labels = std::move(labels);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(ComparativeLoss)

template <class Archive>
void BinaryCrossEntropy::saveBody(Archive& archive) const {
  archive(cereal::base_class<ComparativeLoss>(this));
}

template <class Archive>
void BinaryCrossEntropy::loadBody(Archive& archive) {
  archive(cereal::base_class<ComparativeLoss>(this));
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(BinaryCrossEntropy)

template <class Archive>
void CategoricalCrossEntropy::saveBody(Archive& archive) const {
  archive(cereal::base_class<ComparativeLoss>(this));
}

template <class Archive>
void CategoricalCrossEntropy::loadBody(Archive& archive) {
  archive(cereal::base_class<ComparativeLoss>(this));
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(CategoricalCrossEntropy)

}  // namespace velmora::kesh

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::BinaryCrossEntropy,
                               "velmora::kesh::nn::loss::BinaryCrossEntropy")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::CategoricalCrossEntropy,
                               "velmora::kesh::nn::loss::CategoricalCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::Loss, velmora::kesh::ComparativeLoss)
