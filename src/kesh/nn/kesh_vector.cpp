/*
 * Implements KeshVector, a row of activations that is either dense or sparse, where sparse means a
 * parallel array of neuron ids. A gradient array of the same length is optional. A vector either
 * owns its arrays, which release frees, or wraps external memory (wrapExternal, viewChunk) that it
 * never frees; copies always own, and moves hand over the arrays and leave the source empty. The
 * query methods rank or search the activations and map positions to neuron ids through neuronAt.
 * save and load write a length, two 0/1 flags and raw arrays, and load builds a separate vector
 * before replacing this one.
 */
#include "kesh/nn/kesh_vector.hpp"

#include "archive/cereal_archives.hpp"

#include <algorithm>
#include <cstring>
#include <locale>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>


namespace velmora::kesh {

// The arrays are allocated but not initialised; a dense vector gets no id array, and a gradient
// array exists only when it is requested.
KeshVector::KeshVector(uint32_t len, bool is_dense, bool has_gradients) : len(len) {
  activations = new float[len];
  if (!is_dense) {
    active_neurons = new uint32_t[len];
  }
  if (has_gradients) {
    gradients = new float[len];
  }
}

// The result does not own these pointers, so release never deletes them; they must outlive the
// returned vector.
KeshVector KeshVector::wrapExternal(uint32_t* active_neurons, float* activations, float* gradients,
                                    uint32_t len) {
  KeshVector vector;
  vector.active_neurons = active_neurons;
  vector.activations = activations;
  vector.gradients = gradients;
  vector.len = len;
  vector.owns_data = false;
  return vector;
}

KeshVector KeshVector::makeDenseVector(const std::vector<float>& values) {
  // The result is dense and has no gradients; the values are copied, so it keeps no link to
  // `values`.
  KeshVector vector(static_cast<uint32_t>(values.size()), /*is_dense=*/true,
                    /*has_gradients=*/false);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

KeshVector KeshVector::makeSparseVector(const std::vector<uint32_t>& indices,
                                        const std::vector<float>& values) {
  // Mismatched sizes throw before anything is allocated.
  if (indices.size() != values.size()) {
    throw std::invalid_argument("Expected as many values as indices in a sparse vector, but got " +
                                std::to_string(indices.size()) + " indices and " +
                                std::to_string(values.size()) + " values.");
  }
  KeshVector vector(static_cast<uint32_t>(indices.size()), /*is_dense=*/false,
                    /*has_gradients=*/false);
  std::copy(indices.begin(), indices.end(), vector.active_neurons);
  std::copy(values.begin(), values.end(), vector.activations);
  return vector;
}

KeshVector KeshVector::singleElementSparseVector(uint32_t neuron, float activation) {
  KeshVector vector(1, /*is_dense=*/false, /*has_gradients=*/false);
  vector.active_neurons[0] = neuron;
  vector.activations[0] = activation;
  return vector;
}

// A copy always owns fresh arrays, even when `other` wraps external memory, so copying a chunk
// view detaches it from its parent.
KeshVector::KeshVector(const KeshVector& other) { copyFrom(other); }

KeshVector& KeshVector::operator=(const KeshVector& other) {
  // Self-assignment is skipped because release would free the arrays before copyFrom reads them.
  if (this != &other) {
    release();
    copyFrom(other);
  }
  return *this;
}

KeshVector::KeshVector(KeshVector&& other) noexcept
    : active_neurons(other.active_neurons),
      activations(other.activations),
      gradients(other.gradients),
      len(other.len),
      owns_data(other.owns_data) {
  // The source keeps its owns_data but holds null pointers and len 0, so releasing it later
  // deletes only null pointers.
  other.active_neurons = nullptr;
  other.activations = nullptr;
  other.gradients = nullptr;
  other.len = 0;
}

KeshVector& KeshVector::operator=(KeshVector&& other) noexcept {
  if (this != &other) {
    // This vector's own arrays are freed before it takes over other's; a self-move is skipped for
    // the same reason as in copy assignment.
    release();
    active_neurons = other.active_neurons;
    activations = other.activations;
    gradients = other.gradients;
    len = other.len;
    owns_data = other.owns_data;
    other.active_neurons = nullptr;
    other.activations = nullptr;
    other.gradients = nullptr;
    other.len = 0;
  }
  return *this;
}

void KeshVector::release() {
  // Wrapped memory is only forgotten, never deleted.
  if (owns_data) {
    delete[] active_neurons;
    delete[] activations;
    delete[] gradients;
  }
  active_neurons = nullptr;
  activations = nullptr;
  gradients = nullptr;
}

void KeshVector::copyFrom(const KeshVector& other) {
  len = other.len;
  owns_data = true;
  // copyFrom frees nothing itself, because callers release first or are still constructing; the
  // pointers are nulled so that an array `other` lacks stays absent.
  active_neurons = nullptr;
  activations = nullptr;
  gradients = nullptr;
  if (other.active_neurons) {
    active_neurons = new uint32_t[len];
    std::copy(other.active_neurons, other.active_neurons + len, active_neurons);
  }
  if (other.activations) {
    activations = new float[len];
    std::copy(other.activations, other.activations + len, activations);
  }
  if (other.gradients) {
    gradients = new float[len];
    std::copy(other.gradients, other.gradients + len, gradients);
  }
}

FoundActiveNeuron KeshVector::findActiveNeuron(uint32_t neuron) const {
  return isDense() ? findActiveNeuronDense(neuron) : findActiveNeuronSparse(neuron);
}

FoundActiveNeuron KeshVector::findActiveNeuronDense(uint32_t neuron) const {
  // For a dense vector the position is the neuron id itself, so neuron must be below len.
  return {static_cast<size_t>(neuron), activations[neuron]};
}

FoundActiveNeuron KeshVector::findActiveNeuronSparse(uint32_t neuron) const {
  // A linear scan returns the first matching entry; a neuron that is not found gives no position
  // and an activation of 0.
  for (uint32_t i = 0; i < len; i++) {
    if (active_neurons[i] == neuron) {
      return {static_cast<size_t>(i), activations[i]};
    }
  }
  return {std::nullopt, 0.0F};
}

uint32_t KeshVector::getHighestActivationId() const {
  if (len == 0) {
    throw std::invalid_argument("Cannot find the highest activation of an empty vector.");
  }
  // Ties keep the earliest position, because only a strictly greater activation replaces best. For
  // example, activations [0.2, 0.7, 0.7] pick position 1.
  uint32_t best = 0;
  for (uint32_t i = 1; i < len; i++) {
    if (activations[i] > activations[best]) {
      best = i;
    }
  }
  return neuronAt(best);
}

std::vector<uint32_t> KeshVector::getThresholdedNeurons(float threshold, bool return_at_least_one,
                                                        uint32_t max_count) const {
  // Positions are sorted by descending activation, and stable_sort keeps equal activations in
  // position order. For example, activations [0.1, 0.9, 0.5] with threshold 0.4 and max_count 1
  // give the id at position 1.
  std::vector<uint32_t> order(len);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return activations[a] > activations[b]; });

  std::vector<uint32_t> neurons;
  for (uint32_t position : order) {
    if (activations[position] < threshold) {
      break;
    }
    // The count is checked before push_back, so a max_count of 0 returns an empty list even when
    // return_at_least_one is set.
    if (neurons.size() == max_count) {
      return neurons;
    }
    neurons.push_back(neuronAt(position));
  }
  // When nothing reaches the threshold, the single highest activation is returned anyway; an empty
  // vector still gives nothing.
  if (neurons.empty() && return_at_least_one && !order.empty()) {
    neurons.push_back(neuronAt(order.front()));
  }
  return neurons;
}

TopKActivationsQueue KeshVector::topKNeurons(uint32_t k) const {
  TopKActivationsQueue queue;
  // k = 0 must return early, because otherwise the else branch would call top() on an empty queue.
  if (k == 0) {
    return queue;
  }
  for (uint32_t i = 0; i < len; i++) {
    ValueIndexPair pair{activations[i], neuronAt(i)};
    if (queue.size() < k) {
      queue.push(pair);
    } else if (pair > queue.top()) {
      queue.pop();
      queue.push(pair);
    }
  }
  return queue;
}

std::vector<ValueIndexPair> KeshVector::topKNeuronsAscending(uint32_t k) const {
  TopKActivationsQueue queue = topKNeurons(k);
  std::vector<ValueIndexPair> pairs;
  pairs.reserve(queue.size());
  // Pairs are listed in the order the queue pops them, top first.
  while (!queue.empty()) {
    pairs.push_back(queue.top());
    queue.pop();
  }
  return pairs;
}

std::vector<ValueIndexPair> KeshVector::valueIndexPairs() const {
  std::vector<ValueIndexPair> pairs;
  pairs.reserve(len);
  for (uint32_t i = 0; i < len; i++) {
    // Pairs come in position order, each holding its neuron id rather than its position.
    pairs.emplace_back(activations[i], neuronAt(i));
  }
  return pairs;
}

KeshVector KeshVector::viewChunk(uint32_t chunk_index, uint32_t chunk_size) const {
  // The end is computed in 64 bits so that chunk_size * (chunk_index + 1) cannot wrap. For
  // example, with len 10 and chunk_size 4, chunk 1 covers 4..7, and chunk 2 would end at 12 and
  // throws.
  const uint64_t end = static_cast<uint64_t>(chunk_size) * (static_cast<uint64_t>(chunk_index) + 1);
  if (len < end) {
    throw std::invalid_argument("Cannot access chunk " + std::to_string(chunk_index) +
                                " with chunk size " + std::to_string(chunk_size) +
                                " in vector of length " + std::to_string(len) + ".");
  }
  const uint64_t offset = end - chunk_size;
  // The view wraps this vector's memory without owning it, so it is valid only while this vector
  // keeps its arrays; its gradients stay null when this vector has none.
  return wrapExternal(isDense() ? nullptr : active_neurons + offset, activations + offset,
                      gradients ? gradients + offset : nullptr, chunk_size);
}

// This requires a gradient array of len floats.
void KeshVector::zeroOutGradients() { std::fill(gradients, gradients + len, 0.0F); }

std::string KeshVector::toString() const {
  std::ostringstream out;
  // The classic locale keeps number formatting independent of the global locale, for example with
  // no thousands separators.
  out.imbue(std::locale::classic());
  out << "[";
  for (uint32_t i = 0; i < len; i++) {
    if (i > 0) {
      out << ", ";
    }
    if (isDense()) {
      out << activations[i];
    } else {
      out << "(" << active_neurons[i] << ", " << activations[i] << ")";
    }
  }
  out << "]";
  return out.str();
}

namespace {

// A hostile length must fail on reading, not allocate memory the stream
// cannot fill: bounded archives check it against the bytes left; on other
// archives the values are read in chunks, so memory grows only with bytes
// that actually arrived.
template <typename T, class Archive>
T* readArray(Archive& archive, uint32_t count) {
  archive.requireElements(count, sizeof(T));
  auto array = std::make_unique<T[]>(count);
  archive(cereal::binary_data(array.get(), sizeof(T) * count));
  // The array passes to the caller as a raw pointer only after the read succeeds; if the read
  // throws, the unique_ptr frees it.
  return array.release();
}

bool readFlag(uint8_t byte, const char* what) {
  // Any byte other than 0 or 1 is rejected, so a corrupt header fails before its length is used.
  if (byte > 1) {
    throw std::invalid_argument(std::string("Invalid ") + what + " flag " + std::to_string(byte) +
                                " in saved vector; expected 0 or 1.");
  }
  return byte == 1;
}

}  // namespace

template <class Archive>
void KeshVector::save(Archive& archive) const {
  // The header is a u32 len and two flag bytes, and the arrays follow as ids, activations, then
  // gradients; load must read them back in the same order.
  const uint8_t hasActiveNeurons = isDense() ? 0 : 1;
  const uint8_t hasGradients = gradients ? 1 : 0;
  archive(len, hasActiveNeurons, hasGradients);
  if (hasActiveNeurons) {
    archive(cereal::binary_data(active_neurons, sizeof(uint32_t) * len));
  }
  archive(cereal::binary_data(activations, sizeof(float) * len));
  if (hasGradients) {
    archive(cereal::binary_data(gradients, sizeof(float) * len));
  }
}

template <class Archive>
void KeshVector::load(Archive& archive) {
  uint32_t length = 0;
  uint8_t hasActiveNeuronsByte = 0;
  uint8_t hasGradientsByte = 0;
  archive(length, hasActiveNeuronsByte, hasGradientsByte);
  const bool hasActiveNeurons = readFlag(hasActiveNeuronsByte, "active neuron");
  const bool hasGradients = readFlag(hasGradientsByte, "gradient");

  // Build into a fresh vector so that a failed read leaves this one unchanged.
  KeshVector loaded;
  // The flags decide which arrays are read; activations are always present, as save always writes
  // them.
  loaded.len = length;
  if (hasActiveNeurons) {
    loaded.active_neurons = readArray<uint32_t>(archive, length);
  }
  loaded.activations = readArray<float>(archive, length);
  if (hasGradients) {
    loaded.gradients = readArray<float>(archive, length);
  }
  *this = std::move(loaded);
}

// save and load are instantiated only for these archive types, and loading exists only through the
// bounded input archives.
template void KeshVector::save(cereal::BinaryOutputArchive&) const;
template void KeshVector::load(serialization::BoundedBinaryInputArchive&);
template void KeshVector::save(cereal::PortableBinaryOutputArchive&) const;
template void KeshVector::load(serialization::BoundedPortableBinaryInputArchive&);

}  // namespace velmora::kesh
