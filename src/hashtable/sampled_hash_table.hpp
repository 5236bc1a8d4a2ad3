#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "hashing/legacy_serialization.hpp"
#include "hashtable/hash_table.hpp"

namespace velmora::hashtable {

class BucketBackup;

// Hash table with fixed-capacity buckets of reservoirSize labels each. After
// a bucket has seen more offers than its capacity, reservoir sampling decides
// which stored label an incoming one overwrites; the randomness comes from a
// precomputed array of random values. Every buffer is sized up front in the
// constructor.
//
// Inserts are parallelised per table (and per bucket range). Each worker
// walks the items in their original order, so the result equals that of a
// single-threaded insert regardless of how many threads run. Queries that
// also insert labels can be issued from several threads concurrently: the
// counters use atomic increments and the label slots atomic stores, so when
// two threads pick the same slot one of the two labels survives intact.
class SampledHashTable final : public HashTable<uint32_t> {
 public:
  // genRand[0] is 0 and genRand[1 ..] are successive mt19937(seed) outputs.
  SampledHashTable(uint64_t numTables, uint64_t reservoirSize, uint64_t range, uint32_t seed,
                   uint64_t maxRand = 10000);

  // Reads the map written by toArchive; checks that the array sizes agree.
  explicit SampledHashTable(const ar::Archive& archive);
  static std::shared_ptr<SampledHashTable> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  void insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) final;
  void insertConsecutive(uint64_t n, uint32_t firstLabel, const uint32_t* hashes) final;
  // As insertConsecutive, with the hashes table-major: the hash of item i for
  // table t at hashes[t * n + i].
  void insertConsecutiveTableMajor(uint64_t n, uint32_t firstLabel, const uint32_t* hashes);

  void queryIntoSet(const uint32_t* hashes, std::unordered_set<uint32_t>& set) const final;
  // Calls visit(label) for every valid label of the named buckets, table 0
  // first, slot order within a bucket, duplicates included.
  template <typename Visit>
  void forEachLabel(const uint32_t* hashes, Visit&& visit) const {
    for (uint64_t t = 0; t < _numTables; t++) {
      const uint64_t bucket = t * _range + hashes[t];
      const uint32_t* slots = _data.data() + bucket * _reservoirSize;
      for (uint64_t i = 0, end = validLabels(bucket); i < end; i++) {
        visit(slots[i]);
      }
    }
  }
  void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryIntoVector(const uint32_t* hashes, std::vector<uint32_t>& results) const final;

  // Adds to `selected` the labels of the hashed buckets, reading at most
  // limit - |selected| stored labels; every selected label not found that way
  // is forced into its bucket of every table. Safe to call from many threads.
  void queryAndInsertMissing(const uint32_t* hashes, std::unordered_set<uint32_t>& selected,
                             uint32_t limit);
  // The same query, leaving the buckets as they are: `selected` ends up as
  // queryAndInsertMissing leaves it.
  void queryUpTo(const uint32_t* hashes, std::unordered_set<uint32_t>& selected,
                 uint32_t limit) const;

  // Makes a query of `hashes` that reads at most `reach` stored labels
  // (queryUpTo with nothing selected) find each of the n `labels`, replacing
  // as few stored labels as it can. A label the query reads already stays
  // as it is. Any other goes into every bucket of `hashes` that has a free
  // slot and does not hold it; one the query still does not read then takes
  // one slot the query reads in each of max(2, r / 8) buckets among the r
  // it reads that are full and have been offered fewer than `mostOffers`
  // labels (every change counts as an offer), chosen by the label, and
  // replaces labels that are not among `labels`. So a call replaces at most
  // n * max(2, r / 8) stored labels, each in a bucket the query reads, a
  // bucket gives way fewer than `mostOffers` times in its life, a label
  // stored elsewhere stays, and a stale slot (beyond a bucket's count)
  // becomes valid only by taking one of `labels`. With a backup, each bucket
  // is kept in it before its first change. Not safe beside other insertions
  // or queries.
  void placeWithinReach(const uint32_t* hashes, const uint32_t* labels, uint64_t n,
                        uint32_t reach, BucketBackup* backup = nullptr,
                        uint64_t mostOffers = std::numeric_limits<uint64_t>::max());

  // Sets every counter to 0; stored labels become unreachable.
  void clearBuckets() final;

  uint32_t getNumTables() const final { return static_cast<uint32_t>(_numTables); }
  uint64_t getTableRange() const final { return _range; }
  uint64_t reservoirSize() const { return _reservoirSize; }
  uint64_t maxRand() const { return _maxRand; }

  // The largest label held in any bucket, 0 when all are empty.
  uint32_t maxStoredLabel() const;

  const std::vector<uint32_t>& data() const { return _data; }
  const std::vector<uint32_t>& counters() const { return _counters; }
  const std::vector<uint32_t>& genRand() const { return _genRand; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  friend class BucketBackup;
  SampledHashTable() = default;

  void checkConsistency() const;

  // The buckets a query of `hashes` reads when it stops after `reach`
  // stored labels, each with the number of its slots it reads, table 0
  // first; buckets it reads nothing of are left out.
  std::vector<std::pair<uint64_t, uint64_t>> bucketsRead(const uint32_t* hashes,
                                                         uint32_t reach) const;
  bool holds(uint64_t bucket, uint64_t slots, uint32_t label) const;

  // The labels of the hashed buckets, table by table in slot order, stopping
  // once `remaining` stored labels have been read.
  std::unordered_set<uint32_t> labelsUpTo(const uint32_t* hashes, uint32_t remaining) const;

  // Offers item i (label labelOf(i), hash hashOf(i, t) in table t) to its
  // bucket of every table.
  template <typename LabelOf, typename HashOf>
  void insertItems(uint64_t n, LabelOf labelOf, HashOf hashOf);

  // Atomically advances counter k and returns its old value; a counter at
  // 2^32 - 1 stays there.
  uint32_t advanceCounter(uint64_t bucket);
  void storeLabel(uint64_t slot, uint32_t label);
  uint64_t validLabels(uint64_t bucket) const;

  uint64_t _numTables = 0;
  uint64_t _reservoirSize = 0;
  uint64_t _range = 0;
  uint64_t _maxRand = 0;
  std::vector<uint32_t> _data;
  std::vector<uint32_t> _counters;
  std::vector<uint32_t> _genRand;
};

// Buckets of one table as they were before their first change since the
// backup was made (counter and every slot, stale ones included), so that
// restore() puts the table back as it was, down to the bytes it saves as. It
// keeps each bucket at most once, however many changes it sees: its counter,
// slots and 8-byte index (12 + 4 x slots bytes, where the table holds 4 + 4 x
// slots) in arrays that grow by doubling, so up to twice that once kept, and
// while an array doubles its old and new copies are both alive, so up to
// three times that during a keep; and from the first keep on one bit per
// bucket of the table. Measured (bench/bucket_backup_memory_bench.cpp), at
// 4 slots a bucket a kept bucket takes at most 2.9 times its bytes in the
// table once kept (2.25 at 16 slots, 2.06 at 64) and at most 3.8 times at
// the peak of a keep (3.24 at 16 slots, 3.06 at 64).
class BucketBackup {
 public:
  explicit BucketBackup(SampledHashTable& table) : _table(table) {}
  BucketBackup(const BucketBackup&) = delete;
  BucketBackup& operator=(const BucketBackup&) = delete;

  // Called before bucket `bucket` (t * range + hash) changes.
  void keep(uint64_t bucket);
  // Puts every kept bucket back; the backup is empty afterwards.
  void restore() noexcept;
  uint64_t bucketsKept() const { return _buckets.size(); }

 private:
  SampledHashTable& _table;
  // One bit per bucket of the table, allocated at the first keep.
  std::vector<uint64_t> _kept;
  std::vector<uint64_t> _buckets;
  // Per kept bucket, in order: its counter, then its reservoir's slots.
  std::vector<uint32_t> _saved;
};

}  // namespace velmora::hashtable
