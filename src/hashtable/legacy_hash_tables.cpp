// The old cereal byte forms of the hash tables and the names under which old
// model files registered them. The names and field orders are part of saved
// files: never change them.

#include "archive/cereal_archives.hpp"

#include <stdexcept>
#include <string>

#include "hashing/legacy_io.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "hashtable/vector_hash_table.hpp"

namespace velmora::hashtable {

using hashing::legacy::loadNumbers;
using hashing::legacy::saveNumbers;

template <class Archive>
void SampledHashTable::saveBody(Archive& archive) const {
  // The field order matches loadBody, which then runs checkConsistency on the result.
  archive(_numTables, _reservoirSize, _range, _maxRand);
  saveNumbers(archive, _data);
  saveNumbers(archive, _counters);
  saveNumbers(archive, _genRand);
}

template <class Archive>
void SampledHashTable::loadBody(Archive& archive) {
  archive(_numTables, _reservoirSize, _range, _maxRand);
  loadNumbers(archive, _data);
  loadNumbers(archive, _counters);
  loadNumbers(archive, _genRand);
  checkConsistency();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(SampledHashTable)

namespace {

template <class Archive>
void saveBuckets(Archive& archive, const std::vector<std::vector<uint32_t>>& buckets) {
  // The bucket count comes first, then each bucket as its own counted vector of labels.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(buckets.size())));
  for (const auto& bucket : buckets) {
    saveNumbers(archive, bucket);
  }
}

// Refuses a bucket count other than the table's before allocating buckets.
template <class Archive>
void loadBuckets(Archive& archive, std::vector<std::vector<uint32_t>>& buckets,
                 uint32_t numTables, uint64_t tableRange) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  uint64_t expected = 0;
  // The product is overflow-checked; for example, 2 tables of 1024 buckets expect exactly 2048,
  // and a file claiming 2047 throws before any bucket is allocated.
  if (__builtin_mul_overflow(static_cast<uint64_t>(numTables), tableRange, &expected) ||
      count != expected) {
    throw std::invalid_argument("Invalid saved vector hash table: " + std::to_string(count) +
                                " buckets for " + std::to_string(numTables) + " tables of " +
                                std::to_string(tableRange) + " buckets.");
  }
  // Every bucket starts with its own u64 label count.
  archive.requireElements(count, sizeof(uint64_t));
  buckets.clear();
  // Runs only after the count and the remaining input size pass their checks.
  buckets.resize(count);
  for (auto& bucket : buckets) {
    loadNumbers(archive, bucket);
  }
}

}  // namespace

// The buckets are written twice around the reservoir size; readers keep the
// second copy.
template <class Archive>
void VectorHashTable::saveBody(Archive& archive) const {
  archive(_numTables, _tableRange);
  saveBuckets(archive, _buckets);
  // Flag 0 means a reservoir size follows; flag 1 means there is none.
  const uint8_t absent = _reservoirSize ? 0 : 1;
  archive(absent);
  if (_reservoirSize) {
    archive(*_reservoirSize);
  }
  saveBuckets(archive, _buckets);
  saveNumbers(archive, _insertionsPerBucket);
  saveNumbers(archive, _genRand);
}

template <class Archive>
void VectorHashTable::loadBody(Archive& archive) {
  archive(_numTables, _tableRange);
  loadBuckets(archive, _buckets, _numTables, _tableRange);
  uint8_t absent = 1;
  archive(absent);
  // Any flag other than 0 or 1 is refused, so a malformed file cannot be taken as a valid one.
  if (absent > 1) {
    throw std::invalid_argument("Invalid saved vector hash table: reservoir flag " +
                                std::to_string(absent) + " is neither 0 nor 1.");
  }
  // Reset first, so a table that had a reservoir size loses it when the file has none.
  _reservoirSize.reset();
  if (absent == 0) {
    uint64_t reservoirSize = 0;
    archive(reservoirSize);
    _reservoirSize = reservoirSize;
  }
  // The second read replaces the first copy in _buckets, and it is checked against the same shape.
  loadBuckets(archive, _buckets, _numTables, _tableRange);
  loadNumbers(archive, _insertionsPerBucket);
  loadNumbers(archive, _genRand);
  // The total number of insertions is not part of the byte form and restarts at 0 after a load.
  _totalInsertions = 0;
  checkConsistency();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(VectorHashTable)

}  // namespace velmora::hashtable

// These names are stored in old files; the relations let cereal load both tables through a
// HashTable<uint32_t> pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashtable::SampledHashTable,
                               "velmora::hashtable::SampledHashTable")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::hashtable::VectorHashTable,
                               "velmora::hashtable::VectorHashTable")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashtable::HashTable<uint32_t>,
                                     velmora::hashtable::SampledHashTable)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::hashtable::HashTable<uint32_t>,
                                     velmora::hashtable::VectorHashTable)
