/*
 * Scores each sample as the logistic sigmoid of the dot product of two rows. The sum is taken by
 * detail::visitMatchedEntries over the ids both rows hold. backpropagate adds the output gradient
 * times the other row's value at each matched id and does not apply the sigmoid's derivative. The
 * op holds no parameters, and applyToInputs checks only that both inputs are non-null and of equal
 * dim.
 */
#include "kesh/nn/dot_product.hpp"

#include <cmath>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/row_pairs.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

DotProduct::DotProduct() : Op("unnamed-op") {}

std::shared_ptr<DotProduct> DotProduct::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, "dot_product");
  auto op = std::make_shared<DotProduct>();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

void DotProduct::forward(const ComputationList& inputs, TensorPtr& output,
                         uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  float dot = 0;
  detail::visitMatchedEntries(a, b, [&](uint32_t i, uint32_t j) {
    dot += a.activations[i] * b.activations[j];
  });
  // A dot of 0 gives 0.5. A very negative dot makes exp overflow to infinity in float, and the
  // output becomes 0.
  output->getVector(index_in_batch).activations[0] = 1 / (std::exp(-dot) + 1);
}

void DotProduct::backpropagate(ComputationList& inputs, TensorPtr& output,
                               uint32_t index_in_batch) {
  KeshVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  // This gradient is applied unscaled, as the gradient of the dot itself rather than of the
  // sigmoid.
  const float g = output->getVector(index_in_batch).gradients[0];
  // Ids held by only one row get no gradient, since they added nothing to the dot.
  detail::visitMatchedEntries(a, b, [&](uint32_t i, uint32_t j) {
    // Read both before writing: the two inputs may be one computation.
    const float aValue = a.activations[i];
    const float bValue = b.activations[j];
    // An input that keeps no gradients is skipped, while the other input still receives its share.
    if (a.hasGradients()) {
      a.gradients[i] += g * bValue;
    }
    if (b.hasGradients()) {
      b.gradients[j] += g * aValue;
    }
  });
}

ComputationPtr DotProduct::apply(ComputationList inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected DotProduct op to have two inputs.");
  }
  return applyToInputs(inputs[0], inputs[1]);
}

// Equal dims are the only shape rule here. Either input may be sparse.
ComputationPtr DotProduct::applyToInputs(const ComputationPtr& first,
                                         const ComputationPtr& second) {
  if (!first || !second) {
    throw std::invalid_argument("Cannot apply DotProduct op to a null input.");
  }
  if (first->dim() != second->dim()) {
    throw std::invalid_argument(
        "Cannot take dot product between tensors with different dimensions.");
  }
  return Computation::make(shared_from_this(), {first, second});
}

// Only the base fields and the tag are stored. fromArchive reads back just the name.
ar::ArchivePtr DotProduct::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("dot_product"));
  return map;
}

void DotProduct::summary(std::ostream& summary, const ComputationList& inputs,
                         const Computation& output) const {
  summary << "DotProduct(" << name() << "): " << inputs.at(0)->name() << ", "
          << inputs.at(1)->name() << " -> " << output.name();
}

}  // namespace velmora::kesh
