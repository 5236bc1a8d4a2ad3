/*
 * Computes, for each sample, the cosine similarity of two rows. forward builds the dot product
 * from the ids both rows hold, using detail::visitMatchedEntries, and divides it by the two norms.
 * backpropagate reads back the value c that forward stored for the same sample and uses it to form
 * each input's gradient. The norm helper squares every stored entry, so a sparse row's norm covers
 * only the ids it holds. apply checks the inputs, and the op keeps no state beyond its name.
 */
#include "kesh/nn/cosine_similarity.hpp"

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/impl/row_pairs.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

// Sums squares over the row's stored values only, so a row with len 0 has norm 0.
float norm(const KeshVector& row) {
  float sum = 0;
  for (uint32_t i = 0; i < row.len; i++) {
    sum += row.activations[i] * row.activations[i];
  }
  return std::sqrt(sum);
}

}  // namespace

CosineSimilarity::CosineSimilarity() : Op("unnamed-op") {}

// The type tag is checked before the op is built, and the name is the only field read back, since
// the op holds no parameters.
std::shared_ptr<CosineSimilarity> CosineSimilarity::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, "cosine_sim");
  auto op = std::make_shared<CosineSimilarity>();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

void CosineSimilarity::forward(const ComputationList& inputs, TensorPtr& output,
                               uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  float dot = 0;
  // Only ids present in both rows add to the sum. For example, a sparse a = {2: 3} and a dense b
  // with b[2] = 4 give dot = 12.
  detail::visitMatchedEntries(a, b, [&](uint32_t i, uint32_t j) {
    dot += a.activations[i] * b.activations[j];
  });
  // For a = (3, 4) and b = (3, 4): dot = 25, norms = 5 * 5 = 25, so the output is 1.
  const float norms = norm(a) * norm(b);
  // A zero row has no direction: scored 0 instead of NaN.
  output->getVector(index_in_batch).activations[0] = norms > 0 ? dot / norms : 0.0F;
}

void CosineSimilarity::backpropagate(ComputationList& inputs, TensorPtr& output,
                                     uint32_t index_in_batch) {
  KeshVector& a = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& b = inputs.at(1)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  // c is the value forward wrote for this index, so forward must have run on the same sample
  // first.
  const float g = out.gradients[0];
  const float c = out.activations[0];
  const float aNorm = norm(a);
  const float bNorm = norm(b);
  // The expression is written as !(x > 0), so a NaN norm is also caught. These rows send no
  // gradient, which matches the 0 that forward gave them.
  if (!(aNorm > 0 && bNorm > 0)) {
    return;
  }

  // d c / d a_i = b_match(i) / (|a||b|) - a_i c / |a|^2 for every stored
  // entry of a: the norm depends on entries the other row lacks as well.
  std::vector<float> aMatched(a.len, 0.0F);
  // Each slot holds the other row's value at the same id, or 0 where the other row lacks that id.
  // This lets the loops below cover every stored entry.
  std::vector<float> bMatched(b.len, 0.0F);
  detail::visitMatchedEntries(a, b, [&](uint32_t i, uint32_t j) {
    aMatched[i] = b.activations[j];
    bMatched[j] = a.activations[i];
  });
  const float product = aNorm * bNorm;
  std::vector<float> aGradient(a.len);
  std::vector<float> bGradient(b.len);
  // For a = (1, 0) and b = (0, 1): c = 0 and aMatched = (0, 1), so aGradient = (0, g).
  for (uint32_t i = 0; i < a.len; i++) {
    aGradient[i] = (aMatched[i] / product - a.activations[i] * c / (aNorm * aNorm)) * g;
  }
  for (uint32_t j = 0; j < b.len; j++) {
    bGradient[j] = (bMatched[j] / product - b.activations[j] * c / (bNorm * bNorm)) * g;
  }
  // Added after both are computed: the two inputs may be one computation.
  if (a.hasGradients()) {
    for (uint32_t i = 0; i < a.len; i++) {
      a.gradients[i] += aGradient[i];
    }
  }
  if (b.hasGradients()) {
    for (uint32_t j = 0; j < b.len; j++) {
      b.gradients[j] += bGradient[j];
    }
  }
}

// Equal dims are the only shape rule here. The sparsity of either input is left to the
// matched-entry walk in the passes.
ComputationPtr CosineSimilarity::apply(ComputationList inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected CosineSimilarity op to have two inputs.");
  }
  if (!inputs[0] || !inputs[1]) {
    throw std::invalid_argument("Cannot apply CosineSimilarity op to a null input.");
  }
  if (inputs[0]->dim() != inputs[1]->dim()) {
    throw std::invalid_argument(
        "Cannot take cosine similarity between tensors with different dimensions.");
  }
  return Computation::make(shared_from_this(), std::move(inputs));
}

// Only the base fields and the tag are stored. fromArchive reads back just the name.
ar::ArchivePtr CosineSimilarity::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("cosine_sim"));
  return map;
}

void CosineSimilarity::summary(std::ostream& summary, const ComputationList& inputs,
                               const Computation& output) const {
  summary << "CosineSimilarity(" << name() << "): " << inputs.at(0)->name() << ", "
          << inputs.at(1)->name() << " -> " << output.name();
}

}  // namespace velmora::kesh
