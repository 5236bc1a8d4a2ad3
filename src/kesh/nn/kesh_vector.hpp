#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace velmora::kesh {

// One neuron's lookup result in a vector: where it is stored (absent when the
// vector does not hold it) and its activation (0 when absent).
struct FoundActiveNeuron {
  std::optional<size_t> pos;
  float activation;
};

// (activation, neuron id) pairs with the smallest pair on top, so that among
// equal activations the larger neuron id ranks higher.
using ValueIndexPair = std::pair<float, uint32_t>;
using TopKActivationsQueue =
    std::priority_queue<ValueIndexPair, std::vector<ValueIndexPair>, std::greater<ValueIndexPair>>;

// One sample: dense (one activation per neuron id) or sparse (active neuron ids
// with one activation each), optionally with a gradient per entry. A vector
// with owns_data false is a view over arrays that must outlive it.
class KeshVector {
 public:
  uint32_t* active_neurons = nullptr;  // null for a dense vector
  float* activations = nullptr;
  float* gradients = nullptr;  // null when the vector carries no gradients
  uint32_t len = 0;
  bool owns_data = true;

  KeshVector() = default;

  // Owning vector of `len` entries; contents are left unset.
  KeshVector(uint32_t len, bool is_dense, bool has_gradients);

  // Non-owning vector over arrays the caller keeps alive. `active_neurons`
  // and `gradients` are optional: pass null for a dense vector or for one
  // without gradients.
  static KeshVector wrapExternal(uint32_t* active_neurons, float* activations, float* gradients,
                                 uint32_t len);

  static KeshVector makeDenseVector(const std::vector<float>& values);
  static KeshVector makeSparseVector(const std::vector<uint32_t>& indices,
                                     const std::vector<float>& values);
  static KeshVector singleElementSparseVector(uint32_t neuron, float activation);

  KeshVector(const KeshVector& other);
  KeshVector& operator=(const KeshVector& other);
  KeshVector(KeshVector&& other) noexcept;
  KeshVector& operator=(KeshVector&& other) noexcept;
  // Inline, so the many views a batch tensor holds are dropped without a
  // call each.
  ~KeshVector() {
    if (owns_data) {
      release();
    }
  }

  // An empty vector counts as sparse, whatever its arrays.
  bool isDense() const { return active_neurons == nullptr && len != 0; }
  bool hasGradients() const { return gradients != nullptr; }

  static uint32_t activeNeuronAtDense(uint32_t i) { return i; }
  uint32_t activeNeuronAtSparse(uint32_t i) const { return active_neurons[i]; }
  uint32_t neuronAt(uint32_t i) const { return isDense() ? i : active_neurons[i]; }

  // Dense: indexes directly (the id must be below len). Sparse: first match.
  FoundActiveNeuron findActiveNeuron(uint32_t neuron) const;
  FoundActiveNeuron findActiveNeuronDense(uint32_t neuron) const;
  FoundActiveNeuron findActiveNeuronSparse(uint32_t neuron) const;

  // Neuron id of the largest activation; the first of equal maxima wins.
  // Throws std::invalid_argument for an empty vector.
  uint32_t getHighestActivationId() const;

  // Neuron ids with activation >= threshold, best first (stable), at most
  // max_count of them; the single best when none qualifies and
  // return_at_least_one is set.
  std::vector<uint32_t> getThresholdedNeurons(float threshold, bool return_at_least_one,
                                              uint32_t max_count) const;

  // The min(k, len) highest (activation, id) pairs, the lowest on top.
  TopKActivationsQueue topKNeurons(uint32_t k) const;

  // The same pairs as a list, lowest first.
  std::vector<ValueIndexPair> topKNeuronsAscending(uint32_t k) const;

  // Every (activation, id) pair in storage order.
  std::vector<ValueIndexPair> valueIndexPairs() const;

  // Non-owning view of the chunk_index-th run of chunk_size entries, i.e. the
  // entries from chunk_index * chunk_size up to, but not including, the start
  // of the next chunk.
  KeshVector viewChunk(uint32_t chunk_index, uint32_t chunk_size) const;

  void zeroOutGradients();

  std::string toString() const;

  // The legacy binary form: u32 len, u8 has ids, u8 has gradients, then ids,
  // activations and gradients. Saved with cereal::BinaryOutputArchive; loaded
  // with serialization::BoundedBinaryInputArchive or cereal's
  // BinaryInputArchive. Either way a length beyond the bytes present fails
  // on reading before it is allocated.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void release();
  void copyFrom(const KeshVector& other);
};

// The vectors of one batch, one per sample, in order. Copies are deep.
class KeshBatch {
 public:
  KeshBatch() = default;
  explicit KeshBatch(std::vector<KeshVector>&& vectors) : _vectors(std::move(vectors)) {}

  size_t getBatchSize() const { return _vectors.size(); }
  size_t size() const { return _vectors.size(); }

  KeshVector& operator[](size_t i) { return _vectors[i]; }
  const KeshVector& operator[](size_t i) const { return _vectors[i]; }
  KeshVector& at(size_t i) { return _vectors.at(i); }
  const KeshVector& at(size_t i) const { return _vectors.at(i); }

  void push_back(KeshVector vector) { _vectors.push_back(std::move(vector)); }

  auto begin() { return _vectors.begin(); }
  auto end() { return _vectors.end(); }
  auto begin() const { return _vectors.begin(); }
  auto end() const { return _vectors.end(); }

  std::vector<KeshVector>& vectors() { return _vectors; }
  const std::vector<KeshVector>& vectors() const { return _vectors; }

 private:
  std::vector<KeshVector> _vectors;
};

}  // namespace velmora::kesh

namespace velmora {
using kesh::KeshBatch;
using kesh::KeshVector;
}  // namespace velmora
