#pragma once

#include <cstdint>
#include <memory>

#include "hashing/legacy_serialization.hpp"
#include "kesh/train/loss.hpp"

namespace velmora::kesh {

// Pulls two outputs of the same dim together (label 1) or pushes them at
// least `cutoff` apart (label 0), by their Euclidean distance d:
// loss = max(cutoff - d, 0)^2 (1 - y) + y d^2 / 2. The label computation has
// dim 1; its one stored value per sample is y.
class EuclideanContrastive final : public Loss {
 public:
  // Checks the cutoff (> 0), the label dim (1) and the output dims (equal),
  // in that order; std::invalid_argument otherwise.
  EuclideanContrastive(ComputationPtr output_1, ComputationPtr output_2, ComputationPtr labels,
                       float cutoff);

  static LossPtr make(ComputationPtr output_1, ComputationPtr output_2, ComputationPtr labels,
                      float cutoff);
  static LossPtr fromArchive(const ar::Archive& archive, const ComputationMap& computations);

  // Adds the gradient into both outputs' gradients (nothing when d is 0).
  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;
  float loss(uint32_t index_in_batch) const final;
  ComputationList outputsUsed() const final { return {_output1, _output2}; }
  ComputationList labels() const final { return {_labels}; }
  ar::ArchivePtr toArchive() const final;

  float cutoff() const { return _cutoff; }

 private:
  // The old serialised body: the output_1, output_2 and labels pointers, then
  // the f32 cutoff.
  VELMORA_LEGACY_CEREAL_MEMBERS
  EuclideanContrastive() = default;

  static void check(const ComputationPtr& output_1, const ComputationPtr& output_2,
                    const ComputationPtr& labels, float cutoff);
  float label(uint32_t index_in_batch) const;
  float squaredDistance(uint32_t index_in_batch) const;

  ComputationPtr _output1;
  ComputationPtr _output2;
  ComputationPtr _labels;
  float _cutoff = 1;
};

// For losses that the caller evaluates itself. The caller supplies the
// gradient for `output` through another computation (`external_gradients`),
// registered with the model like a label input; gradients() copies that
// tensor's values into the output's gradient slots, and throws
// std::invalid_argument unless both tensors agree in batch size and each row
// pair in length and sparsity. No scalar loss exists here.
class ExternalLoss final : public Loss {
 public:
  ExternalLoss(ComputationPtr output, ComputationPtr external_gradients);

  static LossPtr make(ComputationPtr output, ComputationPtr external_gradients);
  static LossPtr fromArchive(const ar::Archive& archive, const ComputationMap& computations);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;
  // Always throws std::invalid_argument.
  float loss(uint32_t index_in_batch) const final;
  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_externalGradients}; }
  ar::ArchivePtr toArchive() const final;

 private:
  ComputationPtr _output;
  ComputationPtr _externalGradients;
};

}  // namespace velmora::kesh
