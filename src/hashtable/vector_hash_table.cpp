#include "hashtable/vector_hash_table.hpp"

#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "module/parallel.hpp"

namespace velmora::hashtable {

namespace {

uint64_t bucketCount(uint64_t numTables, uint64_t tableRange) {
  uint64_t result = 0;
  if (__builtin_mul_overflow(numTables, tableRange, &result) ||
      result == std::numeric_limits<uint64_t>::max()) {
    throw std::invalid_argument("Vector hash table of " + std::to_string(numTables) +
                                " tables of " + std::to_string(tableRange) +
                                " buckets is too large.");
  }
  return result;
}

}  // namespace

VectorHashTable::VectorHashTable(uint32_t numTables, uint64_t tableRange,
                                 std::optional<uint64_t> reservoirSize, uint32_t seed,
                                 uint64_t genRandCount)
    : _numTables(numTables), _tableRange(tableRange), _reservoirSize(reservoirSize) {
  if (reservoirSize && genRandCount == 0) {
    throw std::invalid_argument(
        "A vector hash table with a reservoir size needs at least one random number.");
  }
  const uint64_t buckets = bucketCount(numTables, tableRange);
  _buckets.resize(buckets);
  _insertionsPerBucket.assign(buckets, 0);
  _genRand.resize(genRandCount);
  std::mt19937 generator(seed);
  for (uint32_t& value : _genRand) {
    value = static_cast<uint32_t>(generator());
  }
}

void VectorHashTable::checkConsistency() const {
  const uint64_t buckets = bucketCount(_numTables, _tableRange);
  if (_buckets.size() != buckets || _insertionsPerBucket.size() != buckets) {
    throw std::invalid_argument("Invalid saved vector hash table: " +
                                std::to_string(_buckets.size()) + " buckets and " +
                                std::to_string(_insertionsPerBucket.size()) +
                                " insertion counters do not match " + std::to_string(_numTables) +
                                " tables of " + std::to_string(_tableRange) + " buckets.");
  }
  if (_reservoirSize && _genRand.empty()) {
    throw std::invalid_argument(
        "Invalid saved vector hash table: a reservoir size needs at least one random number.");
  }
}

template <typename LabelOf>
void VectorHashTable::insertItems(uint64_t n, LabelOf labelOf, const uint32_t* hashes) {
  parallelFor<int64_t>(0, static_cast<int64_t>(_numTables), [&](int64_t table) {
    const auto t = static_cast<uint64_t>(table);
    for (uint64_t item = 0; item < n; item++) {
      const uint64_t bucket = t * _tableRange + hashes[item * _numTables + t];
      std::vector<uint32_t>& labels = _buckets[bucket];
      const uint32_t label = labelOf(item);
      if (_reservoirSize && labels.size() == *_reservoirSize) {
        const uint64_t count = _totalInsertions.fetch_add(1);
        // Saturate rather than wrap to 0, which would divide by zero below.
        uint32_t& offers = _insertionsPerBucket[bucket];
        if (offers != std::numeric_limits<uint32_t>::max()) {
          offers++;
        }
        const uint32_t position = _genRand[count % _genRand.size()] % offers;
        if (position < *_reservoirSize) {
          labels[position] = label;
        }
      } else {
        labels.push_back(label);
      }
    }
  });
}

void VectorHashTable::insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) {
  insertItems(n, [labels](uint64_t i) { return labels[i]; }, hashes);
}

void VectorHashTable::insertConsecutive(uint64_t n, uint32_t firstLabel, const uint32_t* hashes) {
  insertItems(n, [firstLabel](uint64_t i) { return static_cast<uint32_t>(firstLabel + i); },
              hashes);
}

void VectorHashTable::queryIntoSet(const uint32_t* hashes,
                                   std::unordered_set<uint32_t>& set) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const auto& labels = _buckets[t * _tableRange + hashes[t]];
    set.insert(labels.begin(), labels.end());
  }
}

void VectorHashTable::queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    for (uint32_t label : _buckets[t * _tableRange + hashes[t]]) {
      counts[label]++;
    }
  }
}

void VectorHashTable::queryIntoVector(const uint32_t* hashes,
                                      std::vector<uint32_t>& results) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const auto& labels = _buckets[t * _tableRange + hashes[t]];
    results.insert(results.end(), labels.begin(), labels.end());
  }
}

void VectorHashTable::clearBuckets() {
  for (auto& labels : _buckets) {
    labels.clear();
  }
}

}  // namespace velmora::hashtable
