/*
 * Joins several input computations into one output whose neuron space is the inputs' spaces laid
 * end to end. The first applyToInputs call records each input's dim and offset; later calls,
 * forward and backpropagate all check against those records. A dense output row is filled block by
 * block, a sparse one lists each input's values in turn with ids shifted by that input's offset,
 * and backpropagate reads gradients back through the same layout.
 */
#include "kesh/nn/concatenate.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

std::atomic<uint32_t> concatenateCounter{0};

// Throws std::invalid_argument unless every id of a sparse row lies in its
// block.
void checkIdsInBlock(const KeshVector& row, uint32_t dim, size_t input) {
  for (uint32_t j = 0; j < row.len; j++) {
    if (row.active_neurons[j] >= dim) {
      throw std::invalid_argument("Input " + std::to_string(input) + " of Concatenate holds id " +
                                  std::to_string(row.active_neurons[j]) + " beyond its dim " +
                                  std::to_string(dim) + ".");
    }
  }
}

}  // namespace

Concatenate::Concatenate() : Op(nextDefaultName("concat_", concatenateCounter)) {}

std::shared_ptr<Concatenate> Concatenate::make() { return std::make_shared<Concatenate>(); }

// Only the name is restored; input dims are not archived and are recorded again by the first
// applyToInputs.
std::shared_ptr<Concatenate> Concatenate::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, "concat");
  auto op = make();
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

// Zero until the first application records the input dims.
uint32_t Concatenate::dim() const {
  uint32_t total = 0;
  for (uint32_t inputDim : _inputDims) {
    total += inputDim;
  }
  return total;
}

std::optional<uint32_t> Concatenate::nonzeros(const ComputationList& inputs,
                                              bool use_sparsity) const {
  // Sums the inputs' counts; a single input without a count throws runtime_error rather than
  // returning nullopt.
  uint32_t total = 0;
  for (const auto& input : inputs) {
    const std::optional<uint32_t> nonzeros = input->nonzeros(use_sparsity);
    if (!nonzeros) {
      throw std::runtime_error("Cannot concatenate input without specifying num_nonzeros.");
    }
    total += *nonzeros;
  }
  return total;
}

ComputationPtr Concatenate::applyToInputs(const ComputationList& inputs) {
  for (const auto& input : inputs) {
    if (!input) {
      throw std::invalid_argument("Cannot apply Concatenate op to a null input.");
    }
  }
  if (_inputDims.empty()) {
    std::vector<uint32_t> dims;
    std::vector<uint32_t> offsets;
    // Summed in 64 bits so a total beyond 32 bits is caught before offsets wrap. Each offset is
    // the sum of the dims before it: dims 3 and 5 give offsets 0 and 3 and a total dim of 8.
    uint64_t sum = 0;
    for (const auto& input : inputs) {
      offsets.push_back(static_cast<uint32_t>(sum));
      dims.push_back(input->dim());
      sum += input->dim();
      if (sum > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("Concatenated dim " + std::to_string(sum) +
                                    " does not fit in 32 bits.");
      }
    }
    // Taken before anything is recorded, so an op no shared pointer owns
    // stays unchanged.
    OpPtr self = shared_from_this();
    _inputDims = std::move(dims);
    _neuronOffsets = std::move(offsets);
    return Computation::make(std::move(self), inputs);
  }
  // Later applications must pass the same number of inputs with the same dims in the same order,
  // since the offsets were fixed by the first.
  if (inputs.size() != _inputDims.size()) {
    throw std::invalid_argument("Cannot apply Concatenate op expecting " +
                                std::to_string(_inputDims.size()) + " inputs to " +
                                std::to_string(inputs.size()) + " inputs.");
  }
  for (size_t i = 0; i < inputs.size(); i++) {
    if (inputs[i]->dim() != _inputDims[i]) {
      throw std::invalid_argument("Expected input at index " + std::to_string(i) +
                                  " to Concatenate op to have dim " +
                                  std::to_string(_inputDims[i]) +
                                  " but received input with dim " +
                                  std::to_string(inputs[i]->dim()) + ".");
    }
  }
  return Computation::make(shared_from_this(), inputs);
}

void Concatenate::forward(const ComputationList& inputs, TensorPtr& output,
                          uint32_t index_in_batch, bool /*training*/) {
  KeshVector& out = output->getVector(index_in_batch);
  if (inputs.size() != _inputDims.size()) {
    throw std::invalid_argument("Concatenate op '" + name() + "' expects " +
                                std::to_string(_inputDims.size()) + " inputs.");
  }
  // With dims 3 and 5, a dense first row is copied to slots 0 to 2, and a sparse second row with
  // id 2 and value 0.7 puts 0.7 at slot 5. A sparse block is zeroed first and values are added, so
  // repeated ids sum.
  if (out.isDense()) {
    // Each input fills its own block; a sparse input's values go to their
    // ids within it.
    detail::checkRowLength(out, dim(), "Concatenate output");
    for (size_t i = 0; i < inputs.size(); i++) {
      const KeshVector& row = inputs[i]->tensor()->getVector(index_in_batch);
      float* block = out.activations + _neuronOffsets[i];
      if (row.isDense()) {
        detail::checkRowLength(row, _inputDims[i], "Concatenate input");
        std::copy(row.activations, row.activations + row.len, block);
        continue;
      }
      checkIdsInBlock(row, _inputDims[i], i);
      std::fill(block, block + _inputDims[i], 0.0F);
      for (uint32_t j = 0; j < row.len; j++) {
        block[row.active_neurons[j]] += row.activations[j];
      }
    }
    return;
  }

  // Rows are packed in input order, so lengths 2 and 3 take positions 0-1 and 2-4; sparse ids are
  // shifted by their input's offset, and a dense input gets ids from its offset up to offset plus
  // length minus one.
  uint64_t position = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const KeshVector& row = inputs[i]->tensor()->getVector(index_in_batch);
    // Checked before copying, since the packed rows must all fit within out.len.
    if (position + row.len > out.len) {
      throw std::invalid_argument("Concatenate op '" + name() +
                                  "' received input rows longer than its output row of length " +
                                  std::to_string(out.len) + ".");
    }
    std::copy(row.activations, row.activations + row.len, out.activations + position);
    if (row.isDense()) {
      detail::checkRowLength(row, _inputDims[i], "Concatenate input");
      for (uint32_t j = 0; j < row.len; j++) {
        out.active_neurons[position + j] = _neuronOffsets[i] + j;
      }
    } else {
      checkIdsInBlock(row, _inputDims[i], i);
      for (uint32_t j = 0; j < row.len; j++) {
        out.active_neurons[position + j] = row.active_neurons[j] + _neuronOffsets[i];
      }
    }
    position += row.len;
  }
}

void Concatenate::backpropagate(ComputationList& inputs, TensorPtr& output,
                                uint32_t index_in_batch) {
  const KeshVector& out = output->getVector(index_in_batch);
  if (inputs.size() != _inputDims.size()) {
    throw std::invalid_argument("Concatenate op '" + name() + "' expects " +
                                std::to_string(_inputDims.size()) + " inputs.");
  }
  // The gradient index follows forward's layout: with a dense output it is the neuron's id in its
  // block plus the block's offset, otherwise the packed position. Position advances for every
  // input, with or without gradients, so later inputs stay aligned.
  const bool denseOutput = out.isDense();
  uint64_t position = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    KeshVector& row = inputs[i]->tensor()->getVector(index_in_batch);
    if (!row.isDense()) {
      checkIdsInBlock(row, _inputDims[i], i);
    } else if (denseOutput) {
      detail::checkRowLength(row, _inputDims[i], "Concatenate input");
    }
    if (!denseOutput && position + row.len > out.len) {
      throw std::invalid_argument("Concatenate op '" + name() +
                                  "' received input rows longer than its output row of length " +
                                  std::to_string(out.len) + ".");
    }
    // Gradients are added, so contributions from other consumers of the same input are kept.
    if (row.hasGradients()) {
      for (uint32_t j = 0; j < row.len; j++) {
        const uint64_t source =
            denseOutput ? _neuronOffsets[i] + row.neuronAt(j) : position + j;
        row.gradients[j] += out.gradients[source];
      }
    }
    position += row.len;
  }
}

ar::ArchivePtr Concatenate::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("concat"));
  return map;
}

// Prints the input names separated by commas, as in Concatenate(name): (a, b) -> out.
void Concatenate::summary(std::ostream& summary, const ComputationList& inputs,
                          const Computation& output) const {
  summary << "Concatenate(" << name() << "): (";
  for (size_t i = 0; i < inputs.size(); i++) {
    if (i > 0) {
      summary << ", ";
    }
    summary << inputs[i]->name();
  }
  summary << ") -> " << output.name();
}

}  // namespace velmora::kesh
