#pragma once

// The balancing store of the block-based extreme classifier: per document, a
// bounded list of featurised (input, label) vector pairs, drawn from at
// random and mixed into feedback training. Unlike BalancingSamples it stops
// changing altogether once it holds max_docs documents.
//
// No lock: used by its backend from one thread at a time.

#include <cstdint>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kesh/nn/kesh_vector.hpp"

namespace velmora::automl::qvm {

class LabelBalancingStore {
 public:
  static constexpr uint32_t kSeed = 7240924;

  // (input, label); the store owns deep copies.
  using Pair = std::pair<kesh::KeshVector, kesh::KeshVector>;

  LabelBalancingStore(uint64_t max_docs, uint64_t max_samples_per_doc)
      : _maxDocs(max_docs), _maxSamplesPerDoc(max_samples_per_doc) {}

  // Ignored once max_docs documents are held (also for those documents);
  // else appended while the document's list has room, or copied over a
  // random slot of a full list.
  void addSample(uint32_t doc, const kesh::KeshVector& input, const kesh::KeshVector& label);

  // n pairs: every document n / D times in map order, then the remainder
  // from distinct random documents of the id set; each a random pair of its
  // document. Nothing for n = 0. Throws std::runtime_error "Cannot call
  // associate before training, coldstarting, or introducing documents." when
  // empty.
  std::vector<Pair> getBalancingSamples(uint64_t n);

  // Empties the documents and the id set; limits and generator stay.
  void clear();

  uint64_t maxDocs() const { return _maxDocs; }
  uint64_t maxSamplesPerDoc() const { return _maxSamplesPerDoc; }
  const std::unordered_map<uint32_t, std::vector<Pair>>& samples() const { return _samples; }
  const std::unordered_set<uint32_t>& docIds() const { return _docIds; }
  uint64_t numSamples() const;

  // Legacy binary form: documents (u64 count; per document its u32 id, a u64
  // pair count and each pair's two vectors), the id set (u64 count, u32
  // ids), max_docs, max_samples_per_doc. Loading replaces documents, ids and
  // limits; the generator keeps its fresh seed. Instantiated in the .cpp.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  const Pair* pickOne(const std::vector<Pair>& list);

  std::unordered_map<uint32_t, std::vector<Pair>> _samples;
  std::unordered_set<uint32_t> _docIds;
  uint64_t _maxDocs;
  uint64_t _maxSamplesPerDoc;
  std::mt19937 _rng{kSeed};
};

}  // namespace velmora::automl::qvm
