/*
 * Computes the pairwise interactions of a fully connected row and a dense embedding row that is
 * cut into N chunks of S values. forward first writes the N products of the row with each chunk,
 * then the product of every pair of distinct chunks. backpropagate walks the same two loops in the
 * same order. applyToInputs derives N and S from the input dims on first use and stores them. dim,
 * checkRows and later applications all rely on those two fields. Only the name is archived, so an
 * op read from an archive has N = 0 until applyToInputs runs.
 */
#include "kesh/nn/dlrm_attention.hpp"

#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

DlrmAttention::DlrmAttention() : Op("unnamed-op") {}

std::shared_ptr<DlrmAttention> DlrmAttention::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, "dlrm_attention");
  auto op = std::make_shared<DlrmAttention>();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

// The output holds N chunk products plus N(N-1)/2 chunk pairs, which is N(N+1)/2. For N = 4 that
// is 4 + 6 = 10. The product is taken in 64 bits before the narrowing cast.
uint32_t DlrmAttention::dim() const {
  return static_cast<uint32_t>(uint64_t{_nEmbChunks} * (_nEmbChunks + 1) / 2);
}

// Runs in both passes, so a row of the wrong shape throws before any embedding index is read. A
// dense FC row must have exactly S values. A sparse one only needs each id to be below S, because
// the id is used as an offset inside a chunk.
void DlrmAttention::checkRows(const KeshVector& fc_row, const KeshVector& embedding_row,
                              const KeshVector& output_row) const {
  if (!embedding_row.isDense()) {
    throw std::invalid_argument("Expected embedding to be dense.");
  }
  // Widening to 64 bits keeps N * S from wrapping before the comparison.
  detail::checkRowLength(embedding_row, uint64_t{_nEmbChunks} * _embChunkSize,
                         "DlrmAttention embedding row");
  detail::checkRowLength(output_row, dim(), "DlrmAttention output");
  if (fc_row.isDense()) {
    detail::checkRowLength(fc_row, _embChunkSize, "DlrmAttention fully connected row");
    return;
  }
  for (uint32_t t = 0; t < fc_row.len; t++) {
    if (fc_row.active_neurons[t] >= _embChunkSize) {
      throw std::invalid_argument("DlrmAttention input id " +
                                  std::to_string(fc_row.active_neurons[t]) +
                                  " is out of range for chunks of size " +
                                  std::to_string(_embChunkSize) + ".");
    }
  }
}

void DlrmAttention::forward(const ComputationList& inputs, TensorPtr& output,
                            uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& e = inputs.at(1)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  checkRows(x, e, out);
  const uint64_t n = _nEmbChunks;
  const uint64_t s = _embChunkSize;
  const float* v = e.activations;
  float* y = out.activations;
  // y[i] sums, over the FC row's entries, chunk i's value at that entry's id (x.neuronAt(t)) times
  // the entry's value.
  for (uint64_t i = 0; i < n; i++) {
    float sum = 0;
    for (uint32_t t = 0; t < x.len; t++) {
      sum += v[i * s + x.neuronAt(t)] * x.activations[t];
    }
    y[i] = sum;
  }
  // The pair outputs follow the N chunk products. For N = 3, the pair (0,1) goes to 3, (0,2) to 4
  // and (1,2) to 5, so dim is 6.
  uint64_t p = n;
  // The condition is j + 1 < n rather than j < n - 1, so n = 0 cannot wrap to a huge bound.
  for (uint64_t j = 0; j + 1 < n; j++) {
    for (uint64_t k = j + 1; k < n; k++) {
      float sum = 0;
      for (uint64_t t = 0; t < s; t++) {
        sum += v[j * s + t] * v[k * s + t];
      }
      y[p++] = sum;
    }
  }
}

void DlrmAttention::backpropagate(ComputationList& inputs, TensorPtr& output,
                                  uint32_t index_in_batch) {
  KeshVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& e = inputs.at(1)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  checkRows(x, e, out);
  const uint64_t n = _nEmbChunks;
  const uint64_t s = _embChunkSize;
  const float* v = e.activations;
  // A null buffer means the embedding takes no gradient, but the FC row can still receive one in
  // the loop below.
  float* gv = e.gradients;
  const float* gy = out.gradients;
  // The chunk-product term y[i] = Σ v[i*s + id] * x_t gives x_t the value v at that position and
  // gives the embedding x_t, each scaled by g.
  for (uint64_t i = 0; i < n; i++) {
    const float g = gy[i];
    for (uint32_t t = 0; t < x.len; t++) {
      const uint64_t position = i * s + x.neuronAt(t);
      if (x.hasGradients()) {
        x.gradients[t] += g * v[position];
      }
      if (gv != nullptr) {
        gv[position] += g * x.activations[t];
      }
    }
  }
  // The pair terms touch only the embedding, so they are skipped when it has no gradient buffer.
  if (gv == nullptr) {
    return;
  }
  uint64_t p = n;
  for (uint64_t j = 0; j + 1 < n; j++) {
    for (uint64_t k = j + 1; k < n; k++) {
      // This advances p in the same order as forward, so each pair reads its own output gradient.
      const float g = gy[p++];
      for (uint64_t t = 0; t < s; t++) {
        // Since d(v_j·v_k)/dv_j = v_k, each chunk of the pair receives the other chunk scaled by
        // g.
        gv[j * s + t] += v[k * s + t] * g;
        gv[k * s + t] += v[j * s + t] * g;
      }
    }
  }
}

ComputationPtr DlrmAttention::apply(ComputationList inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected DlrmAttention op to have two inputs.");
  }
  return applyToInputs(inputs[0], inputs[1]);
}

ComputationPtr DlrmAttention::applyToInputs(const ComputationPtr& fc_input,
                                            const ComputationPtr& embedding) {
  if (!fc_input || !embedding) {
    throw std::invalid_argument("Cannot apply DlrmAttention op to a null input.");
  }
  const uint32_t f = fc_input->dim();
  const uint32_t e = embedding->dim();
  // Both are divisors below: a zero dim has no chunks to pair.
  if (f == 0 || e == 0) {
    throw std::invalid_argument("Cannot apply DlrmAttention op to inputs of dims " +
                                std::to_string(f) + " and " + std::to_string(e) + ".");
  }
  // E must split into whole chunks of F values. For example, F = 4 and E = 12 pass, while E = 10
  // throws.
  if (e % f != 0) {
    throw std::invalid_argument(
        "Embedding dimension must be a multiple of the fully connected label dimension.");
  }
  // Only a dense embedding is accepted: its nonzeros with sparsity on must equal its dim. An
  // unknown count is refused as well.
  const std::optional<uint32_t> nonzeros = embedding->nonzeros(/*use_sparsity=*/true);
  if (!nonzeros || *nonzeros != e) {
    throw std::invalid_argument("Expected embedding to be dense.");
  }
  // n = E / F, and s = E / n equals F because E is a multiple of F. For example, E = 12 and F = 4
  // give n = 3 and s = 4.
  const uint32_t n = e / f;
  const uint32_t s = e / n;
  if (_nEmbChunks == 0) {
    // dim() returns a uint32, so the output count must fit in one. 92681 chunks give 4294930221
    // outputs and pass, while 92682 chunks give 4295022903 and throw.
    if (uint64_t{n} * (n + 1) / 2 > UINT32_MAX) {
      throw std::invalid_argument("DlrmAttention of " + std::to_string(n) +
                                  " chunks has too many outputs.");
    }
    // Taken before the sizes are recorded, so an op no shared pointer owns
    // stays unchanged.
    OpPtr self = shared_from_this();
    _nEmbChunks = n;
    _embChunkSize = s;
    return Computation::make(std::move(self), {fc_input, embedding});
  }
  // Later applications must produce the same N and S. The sizes already recorded in the op and
  // used by dim() stay as they are.
  if (n != _nEmbChunks || s != _embChunkSize) {
    throw std::invalid_argument(
        "Expected DlrmAttention op to be applied to inputs yielding " +
        std::to_string(_nEmbChunks) + " chunks, each with dimension " +
        std::to_string(_embChunkSize) + " but received inputs yielding " + std::to_string(n) +
        " chunks with dimension " + std::to_string(s) + ".");
  }
  return Computation::make(shared_from_this(), {fc_input, embedding});
}

// N and S are not stored. They are set again by the next applyToInputs.
ar::ArchivePtr DlrmAttention::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("dlrm_attention"));
  return map;
}

// Prints the recorded N and S, which are both 0 before the first application.
void DlrmAttention::summary(std::ostream& summary, const ComputationList& inputs,
                            const Computation& output) const {
  summary << "DlrmAttention(" << name() << "): " << inputs.at(0)->name() << ", "
          << inputs.at(1)->name() << ") -> " << output.name() << "[n_emb_chunks=" << _nEmbChunks
          << ", emb_chunk_size=" << _embChunkSize << "]";
}

}  // namespace velmora::kesh
