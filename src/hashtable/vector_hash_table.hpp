#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "hashing/legacy_serialization.hpp"
#include "hashtable/hash_table.hpp"

namespace velmora::hashtable {

// Hash table whose buckets are vectors of labels that grow as needed. If a
// reservoir size is set, a bucket stops growing at that size; further labels
// may then overwrite stored ones. The slot is picked from precomputed
// random values, indexed by a running count of these overflow offers that
// spans all tables of the object (table 0's offers first, then table 1's...).
class VectorHashTable final : public HashTable<uint32_t> {
 public:
  // genRand holds `genRandCount` successive mt19937(seed) outputs.
  VectorHashTable(uint32_t numTables, uint64_t tableRange, std::optional<uint64_t> reservoirSize,
                  uint32_t seed, uint64_t genRandCount = 10000);

  // Reads the map written by toArchive; checks that its sizes agree.
  explicit VectorHashTable(const ar::Archive& archive);
  static std::shared_ptr<VectorHashTable> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // One thread per table; within a table the items are taken in order.
  void insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) final;
  void insertConsecutive(uint64_t n, uint32_t firstLabel, const uint32_t* hashes) final;

  void queryIntoSet(const uint32_t* hashes, std::unordered_set<uint32_t>& set) const final;
  void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryIntoVector(const uint32_t* hashes, std::vector<uint32_t>& results) const final;

  // Empties every bucket; the replacement counters carry on.
  void clearBuckets() final;

  uint32_t getNumTables() const final { return _numTables; }
  uint64_t getTableRange() const final { return _tableRange; }
  std::optional<uint64_t> reservoirSize() const { return _reservoirSize; }

  const std::vector<std::vector<uint32_t>>& buckets() const { return _buckets; }
  const std::vector<uint32_t>& insertionsPerBucket() const { return _insertionsPerBucket; }
  uint64_t totalInsertions() const { return _totalInsertions.load(); }
  const std::vector<uint32_t>& genRand() const { return _genRand; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  VectorHashTable() = default;

  void checkConsistency() const;

  template <typename LabelOf>
  void insertItems(uint64_t n, LabelOf labelOf, const uint32_t* hashes);

  uint32_t _numTables = 0;
  uint64_t _tableRange = 0;
  std::optional<uint64_t> _reservoirSize;
  std::vector<std::vector<uint32_t>> _buckets;
  std::vector<uint32_t> _insertionsPerBucket;
  std::atomic<uint64_t> _totalInsertions{0};
  std::vector<uint32_t> _genRand;
};

}  // namespace velmora::hashtable
