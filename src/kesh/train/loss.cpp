/*
 * Computes per-sample losses that compare an output computation's row with a label computation's
 * row, and saves and restores them by name. ComparativeLoss walks the rows: gradients assigns one
 * singleGradient per stored output entry, and loss sums singleLoss over visitNeuronPairs. The two
 * cross entropies supply only those per-neuron formulas and their type string. A saved loss holds
 * its type and the names of its two computations, so restoring needs a map holding computations
 * under those same names.
 */
#include "kesh/train/loss.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

// --- ComparativeLoss ---------------------------------------------------------

ComparativeLoss::ComparativeLoss(ComputationPtr output, ComputationPtr labels)
    : _output(std::move(output)), _labels(std::move(labels)) {
  checkComputations(_output, _labels);
}

void ComparativeLoss::checkComputations(const ComputationPtr& output,
                                        const ComputationPtr& labels) {
  // The null test runs first because the dimension test dereferences both pointers.
  if (!output || !labels) {
    throw std::invalid_argument("A comparative loss needs an output and a label computation.");
  }
  if (output->dim() != labels->dim()) {
    throw std::invalid_argument("Cannot have comparative loss between output of dimension " +
                                std::to_string(output->dim()) + " and labels of dimension " +
                                std::to_string(labels->dim()) + ".");
  }
}

void ComparativeLoss::gradients(uint32_t index_in_batch, uint32_t batch_size) {
  KeshVector& out = _output->tensor()->getVector(index_in_batch);
  const KeshVector& labels = _labels->tensor()->getVector(index_in_batch);
  const bool outDense = out.isDense();
  for (uint32_t p = 0; p < out.len; p++) {
    // A dense row stores neuron p at position p, while a sparse row keeps its neuron ids in
    // active_neurons, so position and neuron id differ there.
    const uint32_t neuron = outDense ? p : out.active_neurons[p];
    const float label = labels.findActiveNeuron(neuron).activation;
    // Written at position p, matching the output row's own layout. Example for either cross
    // entropy: activation 0.8, label 1 and batch size 4 give (1 - 0.8) / 4 = 0.05.
    out.gradients[p] = singleGradient(out.activations[p], label, batch_size);
  }
}

float ComparativeLoss::loss(uint32_t index_in_batch) const {
  const KeshVector& out = _output->tensor()->getVector(index_in_batch);
  const KeshVector& labels = _labels->tensor()->getVector(index_in_batch);
  float total = 0;
  // a is the output row and b the label row, so the pairs can include label neurons the output row
  // does not store, read with activation 0.
  visitNeuronPairs(out, labels, [&](const FoundActiveNeuron& a, const FoundActiveNeuron& b) {
    total += singleLoss(a.activation, b.activation);
  });
  return total;
}

ar::ArchivePtr ComparativeLoss::archiveWithType(const std::string& type) const {
  auto map = ar::Map::make();
  // Only the computation names are saved, not their tensors; fromArchive resolves them against a
  // name map.
  map->set("type", ar::Value<std::string>::make(type));
  map->set("output", ar::Value<std::string>::make(_output->name()));
  map->set("labels", ar::Value<std::string>::make(_labels->name()));
  return map;
}

namespace {

// Labels first, then the output, as the saved form is read.
std::pair<ComputationPtr, ComputationPtr> savedComputations(const ar::Archive& archive,
                                                            const ComputationMap& computations) {
  // unordered_map::at throws std::out_of_range when a saved name is absent from the map.
  ComputationPtr labels = computations.at(archive.getAs<std::string>("labels"));
  ComputationPtr output = computations.at(archive.getAs<std::string>("output"));
  return {std::move(output), std::move(labels)};
}

// Clamping bounds that keep both logarithms finite: log(1e-6) is about -13.8 instead of minus
// infinity.
constexpr float kMinActivation = 1e-6F;
constexpr float kMaxActivation = 0.999999F;

}  // namespace

// --- BinaryCrossEntropy ------------------------------------------------------

LossPtr BinaryCrossEntropy::make(ComputationPtr output, ComputationPtr labels) {
  return std::make_shared<BinaryCrossEntropy>(std::move(output), std::move(labels));
}

LossPtr BinaryCrossEntropy::fromArchive(const ar::Archive& archive,
                                        const ComputationMap& computations) {
  assertLossType(archive, "binary_cross_entropy");
  auto [output, labels] = savedComputations(archive, computations);
  return make(std::move(output), std::move(labels));
}

ar::ArchivePtr BinaryCrossEntropy::toArchive() const {
  return archiveWithType("binary_cross_entropy");
}

float BinaryCrossEntropy::singleLoss(float activation, float label) const {
  float clamped = activation;
  if (clamped > kMaxActivation) {
    clamped = kMaxActivation;
  } else if (clamped < kMinActivation) {
    clamped = kMinActivation;
  }
  // Example: activation 0.8 costs -log(0.8) ≈ 0.223 for label 1 and -log(0.2) ≈ 1.609 for label 0.
  // An activation of exactly 1 with label 0 is clamped and costs about 13.8.
  return (label - 1) * std::log(1 - clamped) - label * std::log(clamped);
}

float BinaryCrossEntropy::singleGradient(float activation, float label,
                                         uint32_t batch_size) const {
  // Divided by the batch size so that summing one batch's per-sample gradients averages them.
  return (label - activation) / static_cast<float>(batch_size);
}

// --- CategoricalCrossEntropy -------------------------------------------------

LossPtr CategoricalCrossEntropy::make(ComputationPtr output, ComputationPtr labels) {
  return std::make_shared<CategoricalCrossEntropy>(std::move(output), std::move(labels));
}

LossPtr CategoricalCrossEntropy::fromArchive(const ar::Archive& archive,
                                             const ComputationMap& computations) {
  assertLossType(archive, "categorical_cross_entropy");
  auto [output, labels] = savedComputations(archive, computations);
  return make(std::move(output), std::move(labels));
}

ar::ArchivePtr CategoricalCrossEntropy::toArchive() const {
  return archiveWithType("categorical_cross_entropy");
}

float CategoricalCrossEntropy::singleLoss(float activation, float label) const {
  // A zero label contributes nothing, so its logarithm is skipped.
  if (label == 0) {
    return 0;
  }
  // The floor keeps the log finite. Activation 0.5 with label 1 costs about 0.693, while
  // activation 0 costs about 13.8.
  return -label * std::log(std::max(activation, kMinActivation));
}

float CategoricalCrossEntropy::singleGradient(float activation, float label,
                                              uint32_t batch_size) const {
  return (label - activation) / static_cast<float>(batch_size);
}

// --- Factory -----------------------------------------------------------------

void assertLossType(const ar::Archive& archive, const std::string& expected) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected) {
    throw std::invalid_argument("Expected loss type '" + expected + "' but received type '" +
                                type + "'.");
  }
}

LossPtr Loss::fromArchive(const ar::Archive& archive, const ComputationMap& computations) {
  const auto& type = archive.getAs<std::string>("type");
  // Dispatches on the saved type string; each subclass's fromArchive checks the type again.
  if (type == "categorical_cross_entropy") {
    return CategoricalCrossEntropy::fromArchive(archive, computations);
  }
  if (type == "binary_cross_entropy") {
    return BinaryCrossEntropy::fromArchive(archive, computations);
  }
  throw std::invalid_argument("Invalid loss type '" + type + "'.");
}

}  // namespace velmora::kesh
