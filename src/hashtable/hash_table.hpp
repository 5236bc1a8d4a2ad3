#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace velmora::hashtable {

// Tables of labels per bucket: numTables tables of getTableRange() buckets.
// The hashes of n items are item-major (item i, table t at i * numTables + t);
// a query takes one hash per table. Hashes must be below the table range.
template <typename LabelT>
class HashTable {
 public:
  virtual void insert(uint64_t n, const LabelT* labels, const uint32_t* hashes) = 0;

  // As insert, with label i = firstLabel + i.
  virtual void insertConsecutive(uint64_t n, LabelT firstLabel, const uint32_t* hashes) = 0;

  virtual void queryIntoSet(const uint32_t* hashes, std::unordered_set<LabelT>& set) const = 0;

  // Adds 1 to counts[label] per occurrence; counts must exceed every label.
  virtual void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const = 0;

  // Appends every label found, table 0 first, duplicates kept.
  virtual void queryIntoVector(const uint32_t* hashes, std::vector<LabelT>& results) const = 0;

  virtual void clearBuckets() = 0;

  virtual uint32_t getNumTables() const = 0;

  virtual uint64_t getTableRange() const = 0;

  virtual ~HashTable() = default;
};

}  // namespace velmora::hashtable
