#pragma once

// A MinHash (or DWTA) similarity index: vectors are stored under 32-bit labels
// in one bucket per hash table, and a query ranks the labels by how many of
// its buckets hold them.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "hashing/hash_function.hpp"
#include "hashing/legacy_serialization.hpp"

namespace velmora::hashtable {
class VectorHashTable;
}  // namespace velmora::hashtable

namespace velmora::kesh {
class KeshBatch;
class KeshVector;
}  // namespace velmora::kesh

namespace velmora::automl {

class FlashIndex {
 public:
  // Ids and scores per query, highest count first.
  using QueryResult = std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>>;

  // A table of the hash function's shape, each bucket capped at
  // reservoirSize when given, its random values seeded by seeding::drawSeed.
  FlashIndex(hashing::HashFunctionPtr hashFunction, std::optional<uint64_t> reservoirSize);

  // Reads the map written by toArchive; the table must have the hash
  // function's shape.
  explicit FlashIndex(const ar::Archive& archive);
  FlashIndex(FlashIndex&&) noexcept;
  FlashIndex& operator=(FlashIndex&&) noexcept;
  ~FlashIndex();

  // Only MinHash and DWTA indexes can be saved, since only those can be
  // rebuilt: others throw std::invalid_argument before anything is written.
  ar::ArchivePtr toArchive() const;

  // Stores vector i under labels[i]. Throws std::invalid_argument "Batch size
  // and number of labels must match." (nothing stored; the vectors still
  // count in totalSamplesIndexed).
  void addBatch(const kesh::KeshBatch& batch, const std::vector<uint32_t>& labels);

  // Per query, the topK labels found in most of its buckets (score = count /
  // number of tables; equal counts: larger label first). With padZeros every
  // list is padded with label 0 and score 0 up to topK.
  QueryResult queryBatch(const kesh::KeshBatch& batch, uint32_t topK, bool padZeros) const;

  // The k labels that occur most often among `candidates`, scored count /
  // numTables, highest first and, among equal counts, larger label first.
  static std::pair<std::vector<uint32_t>, std::vector<float>> topKByCount(
      std::vector<uint32_t> candidates, uint32_t k, uint32_t numTables);

  const hashing::HashFunction& hashFunction() const { return *_hashFunction; }
  const hashtable::VectorHashTable& hashTable() const { return *_hashTable; }
  uint64_t totalSamplesIndexed() const { return _totalSamplesIndexed; }

 private:
  // The empty index an old file is read into (legacy_spell.cpp). The old
  // body: the hash function (polymorphic), the table, total_samples_indexed.
  FlashIndex();
  VELMORA_LEGACY_CEREAL_MEMBERS

  // Throws std::invalid_argument unless the table has the hash function's
  // shape.
  void checkShape() const;
  // Refuses indices a DWTA function cannot hash.
  void checkIndices(const kesh::KeshBatch& batch) const;
  // The bucket numbers of one vector, one per table.
  void hashOne(const kesh::KeshVector& vector, uint32_t* out) const;
  std::vector<uint32_t> hashAll(const kesh::KeshBatch& batch) const;
  // Lays a MinHash's words out for hashing whole vectors; called whenever the
  // hash function is set.
  void prepareHashing();

  class MinHashRows;

  hashing::HashFunctionPtr _hashFunction;
  uint64_t _totalSamplesIndexed = 0;
  std::shared_ptr<hashtable::VectorHashTable> _hashTable;
  std::unique_ptr<MinHashRows> _minHashRows;  // MinHash functions only
};

}  // namespace velmora::automl
