/*
 * Implements two losses over computations of a model graph, each working one sample at a time.
 * EuclideanContrastive reads a label and the two outputs' rows, computing the loss and writing
 * gradients into both outputs. ExternalLoss copies caller-supplied gradients into its output. Both
 * save themselves as an archive map that refers to computations by name. Their fromArchive methods
 * resolve those names through a ComputationMap, so the computations must be named before saving
 * and present when loading.
 */
#include "kesh/train/contrastive_loss.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

// --- EuclideanContrastive ----------------------------------------------------

EuclideanContrastive::EuclideanContrastive(ComputationPtr output_1, ComputationPtr output_2,
                                           ComputationPtr labels, float cutoff)
    : _output1(std::move(output_1)),
      _output2(std::move(output_2)),
      _labels(std::move(labels)),
      _cutoff(cutoff) {
  check(_output1, _output2, _labels, _cutoff);
}

void EuclideanContrastive::check(const ComputationPtr& output_1, const ComputationPtr& output_2,
                                 const ComputationPtr& labels, float cutoff) {
  // The checks run in this order, so the first failing one decides the message. A NaN cutoff fails
  // !(cutoff > 0).
  if (!output_1 || !output_2 || !labels) {
    throw std::invalid_argument("A contrastive loss needs two outputs and a label computation.");
  }
  if (!(cutoff > 0)) {
    throw std::invalid_argument(
        "The cutoff margin for the distance between dissimilar points must be greater than 0.");
  }
  if (labels->dim() != 1) {
    throw std::invalid_argument(
        "The dimension of the labels for contrastive loss must equal 1, but found labels with "
        "dimension " +
        std::to_string(labels->dim()));
  }
  if (output_1->dim() != output_2->dim()) {
    throw std::invalid_argument(
        "The dimension of the both outputs for contrastive loss must be the same, but found "
        "output 1 with dimension " +
        std::to_string(output_1->dim()) + " and output 2 with dimension " +
        std::to_string(output_2->dim()));
  }
}

LossPtr EuclideanContrastive::make(ComputationPtr output_1, ComputationPtr output_2,
                                   ComputationPtr labels, float cutoff) {
  return std::make_shared<EuclideanContrastive>(std::move(output_1), std::move(output_2),
                                                std::move(labels), cutoff);
}

LossPtr EuclideanContrastive::fromArchive(const ar::Archive& archive,
                                          const ComputationMap& computations) {
  // The type tag is checked before any field is read. computations.at throws std::out_of_range for
  // a name missing from the map.
  assertLossType(archive, "euclidean_contrastive");
  const float cutoff = archive.getAs<float>("cutoff");
  ComputationPtr labels = computations.at(archive.getAs<std::string>("labels"));
  ComputationPtr output2 = computations.at(archive.getAs<std::string>("output_2"));
  ComputationPtr output1 = computations.at(archive.getAs<std::string>("output_1"));
  return make(std::move(output1), std::move(output2), std::move(labels), cutoff);
}

float EuclideanContrastive::label(uint32_t index_in_batch) const {
  const KeshVector& row = _labels->tensor()->getVector(index_in_batch);
  // The label row has dim 1, so its single stored value is y whether the row is dense or sparse.
  if (row.len == 0) {
    throw std::invalid_argument("Contrastive loss expects a label value for every sample.");
  }
  return row.activations[0];
}

float EuclideanContrastive::squaredDistance(uint32_t index_in_batch) const {
  const KeshVector& a = _output1->tensor()->getVector(index_in_batch);
  const KeshVector& b = _output2->tensor()->getVector(index_in_batch);
  float sum = 0;
  // Sums the squared difference of every activation pair the visitor yields for the two rows.
  visitNeuronPairs(a, b, [&](const FoundActiveNeuron& p, const FoundActiveNeuron& q) {
    const float difference = p.activation - q.activation;
    sum += difference * difference;
  });
  return sum;
}

float EuclideanContrastive::loss(uint32_t index_in_batch) const {
  const float y = label(index_in_batch);
  const float squared = squaredDistance(index_in_batch);
  if (squared == 0) {
    return 0;
  }
  const float distance = std::sqrt(squared);
  // Example: cutoff 1 and distance 0.6 give 0.4² = 0.16 for y = 0. For y = 1, squared distance
  // 0.36 gives 0.18.
  const float gap = std::max(_cutoff - distance, 0.0F);
  const float dissimilar = gap * gap * (1 - y);
  return static_cast<float>(static_cast<double>(dissimilar) +
                            static_cast<double>(y) * 0.5 * static_cast<double>(squared));
}

void EuclideanContrastive::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  const float y = label(index_in_batch);
  const float distance = std::sqrt(squaredDistance(index_in_batch));
  // Returning here also keeps s / distance below from dividing by zero.
  if (distance == 0) {
    return;
  }
  float s = std::max(_cutoff - distance, 0.0F) * (1 - y);
  s = s / distance;
  // Dividing by batch_size averages over the batch. Example: y = 1 and batch 4 give k = 0.25. For
  // y = 0, cutoff 1 and distance 0.5 give s = 1 and k = -1/batch, pushing the outputs apart. For y
  // = 0 and distance at or beyond the cutoff, k is 0 and nothing changes.
  const float k = (y - s) / static_cast<float>(batch_size);

  KeshVector& a = _output1->tensor()->getVector(index_in_batch);
  KeshVector& b = _output2->tensor()->getVector(index_in_batch);
  visitNeuronPairs(a, b, [&](const FoundActiveNeuron& p, const FoundActiveNeuron& q) {
    const float c = (p.activation - q.activation) * k;
    // Only positions present in a row are written. Subtracting from a and adding to b stores the
    // negative derivative, so the y = 1 term moves a toward b.
    if (p.pos) {
      a.gradients[*p.pos] -= c;
    }
    if (q.pos) {
      b.gradients[*q.pos] += c;
    }
  });
}

ar::ArchivePtr EuclideanContrastive::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("euclidean_contrastive"));
  // name() throws for unnamed computations, so saving needs a model-named graph.
  map->set("output_1", ar::Value<std::string>::make(_output1->name()));
  map->set("output_2", ar::Value<std::string>::make(_output2->name()));
  map->set("labels", ar::Value<std::string>::make(_labels->name()));
  map->set("cutoff", ar::Value<float>::make(_cutoff));
  return map;
}

// --- ExternalLoss ------------------------------------------------------------

ExternalLoss::ExternalLoss(ComputationPtr output, ComputationPtr external_gradients)
    : _output(std::move(output)), _externalGradients(std::move(external_gradients)) {
  if (!_output || !_externalGradients) {
    throw std::invalid_argument("An external loss needs an output and a gradient computation.");
  }
}

LossPtr ExternalLoss::make(ComputationPtr output, ComputationPtr external_gradients) {
  return std::make_shared<ExternalLoss>(std::move(output), std::move(external_gradients));
}

LossPtr ExternalLoss::fromArchive(const ar::Archive& archive,
                                  const ComputationMap& computations) {
  assertLossType(archive, "external_loss");
  ComputationPtr externalGradients =
      computations.at(archive.getAs<std::string>("external_gradients"));
  ComputationPtr output = computations.at(archive.getAs<std::string>("output"));
  return make(std::move(output), std::move(externalGradients));
}

void ExternalLoss::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  // The batch size passed in is checked against both tensors, since the copy below relies on
  // matching rows.
  if (batch_size != _output->tensor()->batchSize() ||
      batch_size != _externalGradients->tensor()->batchSize()) {
    throw std::invalid_argument("Mismatched batch size between outputs and external gradients.");
  }
  KeshVector& out = _output->tensor()->getVector(index_in_batch);
  const KeshVector& external = _externalGradients->tensor()->getVector(index_in_batch);
  if (out.len != external.len || out.isDense() != external.isDense()) {
    throw std::invalid_argument(
        "Expected size and sparsity of external gradient to match that of the output.");
  }
  // Values are copied as given, overwriting the gradients with no division by batch_size, unlike
  // EuclideanContrastive.
  std::copy(external.activations, external.activations + external.len, out.gradients);
}

float ExternalLoss::loss(uint32_t /*index_in_batch*/) const {
  throw std::invalid_argument("Cannot compute loss for external loss function.");
}

ar::ArchivePtr ExternalLoss::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("external_loss"));
  map->set("output", ar::Value<std::string>::make(_output->name()));
  map->set("external_gradients", ar::Value<std::string>::make(_externalGradients->name()));
  return map;
}

}  // namespace velmora::kesh
