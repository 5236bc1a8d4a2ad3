// The old cereal byte form of the Euclidean contrastive loss and the name
// under which old model files registered it (the other losses are in
// legacy_train.cpp). The name and field order are part of saved files: never
// change them.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "kesh/train/computation.hpp"
#include "kesh/train/contrastive_loss.hpp"

namespace velmora::kesh {

template <class Archive>
void EuclideanContrastive::saveBody(Archive& archive) const {
  archive(_output1, _output2, _labels, _cutoff);
}

template <class Archive>
void EuclideanContrastive::loadBody(Archive& archive) {
  ComputationPtr output1;
  ComputationPtr output2;
  ComputationPtr labels;
  float cutoff = 0;
  archive(output1, output2, labels, cutoff);
  // The loss reads the first label value and walks both outputs by their
  // dims: the constructor's checks keep those reads in bounds.
  check(output1, output2, labels, cutoff);
  _output1 = std::move(output1);
  _output2 = std::move(output2);
  _labels = std::move(labels);
  _cutoff = cutoff;
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(EuclideanContrastive)

}  // namespace velmora::kesh

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::EuclideanContrastive,
                               "velmora::kesh::nn::loss::EuclideanContrastive")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::Loss, velmora::kesh::EuclideanContrastive)
