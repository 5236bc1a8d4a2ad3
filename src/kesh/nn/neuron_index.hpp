#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "archive/archive.hpp"
#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::hashing {
class HashFunction;
}  // namespace velmora::hashing

namespace velmora::hashtable {
class BucketBackup;
class SampledHashTable;
}  // namespace velmora::hashtable

namespace velmora::kesh {

// Chooses the active neurons of a sparse layer for one sample: the labels
// first (during training), then neurons picked from the input.
class NeuronIndex {
 public:
  // Writes output.len neuron ids into output.active_neurons (the output is
  // sparse and sized by the caller) and touches nothing else of it. `labels`
  // may be null; a dense label vector is ignored. Many samples of a batch are
  // queried at once from different threads.
  virtual void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) = 0;

  // The same active neurons as query, leaving the index exactly as it was:
  // the query of a pass that must not change later training (an
  // explanation's training-mode forward pass). Indexes whose queries never
  // store anything keep this default.
  virtual void queryWithoutStoring(const KeshVector& input, KeshVector& output,
                                   const KeshVector* labels) {
    query(input, output, labels);
  }

  // (Re)fills the index from `weights`, dim rows of equal length, row-major.
  virtual void buildIndex(const std::vector<float>& weights, uint32_t dim,
                          bool forceNewHashFunctions) = 0;

  virtual void autotuneForNewSparsity(uint32_t dim, uint32_t inputDim, float sparsity,
                                      bool experimentalAutotune) = 0;

  // From now on training queries store label neurons their buckets missed.
  virtual void setInsertLabelsIfNotFound() = 0;

  // One line of parameters for the layer's summary.
  virtual void summarize(std::ostream& summary) const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  virtual ~NeuronIndex() = default;

  // Rebuilds a saved index by its "type": "lsh_index" or "random_sampler";
  // any other type (the "none" of a MACH index included) gives null.
  static std::shared_ptr<NeuronIndex> fromArchive(const ar::Archive& archive);
};

using NeuronIndexPtr = std::shared_ptr<NeuronIndex>;

// Throws std::invalid_argument unless `index` hands out ids for a layer of
// exactly `dim` neurons. Layers call it on indexes they load or are given,
// because the ids index their weight rows.
void checkNeuronIndexDim(const NeuronIndex& index, uint32_t dim);

// Locality-sensitive sampling: every weight row is hashed into one bucket per
// table (label = neuron id); a query hashes the input with the same function
// and takes the neurons of its buckets, topped up from a fixed permutation of
// all neuron ids.
class LshIndex final : public NeuronIndex {
 public:
  // Empty index over `hashFunction` and `table` (same table count and range);
  // the permutation of 0 .. dim - 1 is shuffled with a seed from
  // seeding::drawSeed. The owner calls buildIndex next.
  LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hashFunction,
           std::shared_ptr<hashtable::SampledHashTable> table);

  // Reads the map written by toArchive. Only DWTA hash functions load. The
  // permutation and the stored labels are checked against each other.
  explicit LshIndex(const ar::Archive& archive);

  void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) final;
  // Never stores the labels its buckets missed, even when set to.
  void queryWithoutStoring(const KeshVector& input, KeshVector& output,
                           const KeshVector* labels) final;
  void buildIndex(const std::vector<float>& weights, uint32_t dim,
                  bool forceNewHashFunctions) final;
  void autotuneForNewSparsity(uint32_t dim, uint32_t inputDim, float sparsity,
                              bool experimentalAutotune) final;
  void setInsertLabelsIfNotFound() final { _insertLabelsWhenNotFound = true; }
  // Puts label neurons into the buckets of `input`'s hash codes so that a
  // query of that input reading at most `reach` stored ids finds them, and
  // replaces stored ids in one in eight of the buckets that query reads, at
  // least two, per label (SampledHashTable::placeWithinReach), and only in
  // full buckets offered fewer than `mostOffers` labels; `backup` keeps each
  // bucket before its first change. Whatever the index's settings.
  void placeLabels(const KeshVector& input, const std::vector<uint32_t>& labels, uint32_t reach,
                   hashtable::BucketBackup* backup = nullptr,
                   uint64_t mostOffers = std::numeric_limits<uint64_t>::max());
  void summarize(std::ostream& summary) const final;
  ar::ArchivePtr toArchive() const final;

  const std::shared_ptr<hashing::HashFunction>& hashFn() const { return _hashFn; }
  const std::shared_ptr<hashtable::SampledHashTable>& hashTable() const { return _hashTable; }
  const std::vector<uint32_t>& randNeurons() const { return _randNeurons; }
  bool insertLabelsWhenNotFound() const { return _insertLabelsWhenNotFound; }
  uint32_t numNeurons() const { return static_cast<uint32_t>(_randNeurons.size()); }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  LshIndex() = default;

  // query and queryWithoutStoring; `store` lets an index set to insert
  // missing labels store them.
  void runQuery(const KeshVector& input, KeshVector& output, const KeshVector* labels,
                bool store);
  // The query of a frozen index set to insert the labels its buckets missed;
  // it stores them only with `store`, and selects the same neurons either way.
  void queryInsertingLabels(const uint32_t* hashes, KeshVector& output, const KeshVector* labels,
                            uint32_t numLabels, bool store);
  // Refuses an input the hash function cannot read (a dense input of
  // another length, a sparse one naming a position past it).
  void checkInput(const KeshVector& input) const;
  void hashInput(const KeshVector& input, uint32_t* hashes) const;
  // Refuses a function and table of different shapes.
  void checkPairing() const;
  // Caches the input dimension of the hash function, when it has one.
  void rememberInputDim();
  // Also refuses a permutation that would make queries read or write out
  // of bounds or hand out ids of another layer; run after every load.
  void checkConsistency() const;

  std::shared_ptr<hashing::HashFunction> _hashFn;
  std::shared_ptr<hashtable::SampledHashTable> _hashTable;
  std::vector<uint32_t> _randNeurons;
  bool _insertLabelsWhenNotFound = false;
  // Inputs are checked against it before hashing: the functions index their
  // layouts by input position without checks.
  std::optional<uint32_t> _inputDim;
};

// The fill start of the LSH and random indexes: a 32-bit integer mixer.
inline uint32_t mixFillStart(uint32_t x) {
  x ^= x >> 16;
  x *= 0x45D9F3BU;
  x ^= x >> 16;
  x *= 0x45D9F3BU;
  x ^= x >> 16;
  return x;
}

// 0 .. n - 1 shuffled from the front by the standard Fisher-Yates steps of the
// hash functions, with a generator seeded by seeding::drawSeed.
std::vector<uint32_t> shuffledNeuronIds(uint32_t n);

// Throws std::invalid_argument unless `ids` holds each of 0 .. size - 1 once.
void checkPermutation(const std::vector<uint32_t>& ids, const char* owner);

}  // namespace velmora::kesh
