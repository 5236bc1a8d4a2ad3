/*
 * Implements the WeightedSum op: building it with random or archived weights, the per-row forward
 * and backward passes, optimizer setup and parameter steps, and serialization. Weights are stored
 * chunk after chunk, so position i * chunk_size + j holds the weight for value j of chunk i, and
 * forward, backpropagate and checkRows all index with that layout. backpropagate and
 * updateParameters check, through requireGradients and requireOptimizer, for the gradient array
 * and optimizer that initOptimizer creates. Weight gradients from every row of a batch pile up in
 * one shared array until updateParameters hands them to the optimizer.
 */
#include "kesh/nn/weighted_sum.hpp"

#include <atomic>
#include <ostream>
#include <random>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {
// Counter handed to nextDefaultName for default op names; being atomic, ops built on different
// threads can read and advance it without a data race.
std::atomic<uint32_t> weightedSumCounter{0};
}  // namespace

WeightedSum::WeightedSum(uint64_t n_chunks, uint64_t chunk_size)
    : Op(nextDefaultName("weighted_sum_", weightedSumCounter)),
      _nChunks(n_chunks),
      _chunkSize(chunk_size) {
  // dim() narrows chunk_size to uint32_t, so it is checked to fit in 32 bits before anything else
  // is built.
  detail::checkedU32(chunk_size, "WeightedSum chunk_size");
  // checkedProduct guards n_chunks x chunk_size against overflow before sizing; for example 4
  // chunks of 8 give 32 weights.
  _weights.resize(detail::checkedProduct(n_chunks, chunk_size, "WeightedSum weights"));
  // A fresh seed from drawSeed for each op, so two ops built in a row get different starting
  // weights.
  std::mt19937 rng(seeding::drawSeed());
  std::normal_distribution<float> dist(0.0F, 0.01F);
  for (float& weight : _weights) {
    weight = dist(rng);
  }
}

// Leaves zero chunks and no weights; the legacy loader fills the fields in afterwards.
WeightedSum::WeightedSum() : Op("unnamed-op") {}

WeightedSum::WeightedSum(const ar::Archive& archive)
    : Op(archive.getAs<std::string>("name")),
      _nChunks(archive.u64("n_chunks")),
      _chunkSize(archive.u64("chunk_size")),
      _weights(detail::loadedParameter(archive, "weights")) {
  assertOpType(archive, "weighted_sum");
  // Zero extents are refused for archived ops, and the loaded weight count must equal n_chunks x
  // chunk_size.
  detail::requireNonZero(_nChunks, "WeightedSum", "n_chunks");
  detail::requireNonZero(_chunkSize, "WeightedSum", "chunk_size");
  detail::checkedU32(_chunkSize, "WeightedSum chunk_size");
  detail::checkParameterSize(
      _weights, detail::checkedProduct(_nChunks, _chunkSize, "WeightedSum weights"),
      "the WeightedSum weights");
  // The optimizer is optional here and no gradient array is made, so _weightGradients stays empty
  // until initOptimizer runs.
  _optimizer = detail::optionalOptimizer(archive, "optimizer", 1, _weights.size(), "weight");
}

std::shared_ptr<WeightedSum> WeightedSum::make(uint64_t n_chunks, uint64_t chunk_size) {
  return std::make_shared<WeightedSum>(n_chunks, chunk_size);
}

std::shared_ptr<WeightedSum> WeightedSum::fromArchive(const ar::Archive& archive) {
  return std::make_shared<WeightedSum>(archive);
}

void WeightedSum::checkRows(const KeshVector& input, const KeshVector& output) const {
  if (!input.isDense()) {
    throw std::invalid_argument("WeightedSum expects dense input rows.");
  }
  // The input row must hold n_chunks x chunk_size values and the output row chunk_size values,
  // matching the indexing below.
  detail::checkRowLength(input, _weights.size(), "WeightedSum input");
  detail::checkRowLength(output, _chunkSize, "WeightedSum output");
}

void WeightedSum::forward(const ComputationList& inputs, TensorPtr& output,
                          uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  checkRows(input, out);
  // For 2 chunks of 3, out[1] = w[1] x in[1] + w[4] x in[4].
  for (uint64_t j = 0; j < _chunkSize; j++) {
    float sum = 0;
    for (uint64_t i = 0; i < _nChunks; i++) {
      const uint64_t position = i * _chunkSize + j;
      sum += _weights[position] * input.activations[position];
    }
    out.activations[j] = sum;
  }
}

void WeightedSum::backpropagate(ComputationList& inputs, TensorPtr& output,
                                uint32_t index_in_batch) {
  detail::requireGradients(_weightGradients, _weights, name());
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  checkRows(input, out);
  const float* g = out.gradients;
  for (uint64_t i = 0; i < _nChunks; i++) {
    for (uint64_t j = 0; j < _chunkSize; j++) {
      const uint64_t position = i * _chunkSize + j;
      // The weight gradient is shared by all rows of a batch, hence atomicAdd; the input gradient
      // belongs to this row alone and is added to directly.
      detail::atomicAdd(_weightGradients[position], g[j] * input.activations[position]);
      // An input without gradients gets none back, but the weights still receive theirs.
      if (input.hasGradients()) {
        input.gradients[position] += g[j] * _weights[position];
      }
    }
  }
}

void WeightedSum::updateParameters(float learning_rate, uint32_t train_steps) {
  detail::requireOptimizer(_optimizer, name());
  _optimizer->updateDense(_weights, _weightGradients, learning_rate, train_steps);
}

void WeightedSum::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                bool replace_existing) {
  // An existing optimizer, such as one read from an archive, is kept unless replace_existing is
  // set.
  if (!_optimizer || replace_existing) {
    _optimizer = optimizer_factory->makeOptimizer(1, _weights.size());
  }
  // Gradients are reset to zeros sized to the weights on every call, replacing or creating the
  // array.
  _weightGradients.assign(_weights.size(), 0.0F);
}

ComputationPtr WeightedSum::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected WeightedSum op to have one input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr WeightedSum::applyToInput(const ComputationPtr& input) {
  const uint32_t inputDim = input ? input->dim() : 0;
  // A null input is reported with dim 0; for 4 chunks of 8 the input dim must be exactly 32.
  if (!input || inputDim != _nChunks * _chunkSize) {
    throw std::invalid_argument("Cannot apply WeightedSum expecting " + std::to_string(_nChunks) +
                                " chunks of size " + std::to_string(_chunkSize) +
                                " to input with dim " + std::to_string(inputDim) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr WeightedSum::toArchive(bool with_optimizer) const {
  // The owner pointer goes to the parameter reference and the optimizer archive along with the
  // weights.
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("weighted_sum"));
  map->set("n_chunks", ar::Value<uint64_t>::make(_nChunks));
  map->set("chunk_size", ar::Value<uint64_t>::make(_chunkSize));
  map->set("weights", ar::ParameterReference::make(_weights, owner));
  // The optimizer is written only when the caller asks for it and one exists.
  if (with_optimizer && _optimizer) {
    map->set("optimizer", _optimizer->toArchive(owner));
  }
  return map;
}

void WeightedSum::summary(std::ostream& summary, const ComputationList& inputs,
                          const Computation& output) const {
  summary << "WeightedSum(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name()
          << "[n_chunks=" << _nChunks << ", chunk_size=" << _chunkSize << "]";
}

NormList WeightedSum::parameterAndGradNorms() const {
  NormList norms;
  appendNorms(norms, "weights", _weights);
  // Gradient norms are listed only when an optimizer is present.
  if (_optimizer) {
    appendNorms(norms, "weights_grad", _weightGradients);
  }
  return norms;
}

}  // namespace velmora::kesh
