/*
 * Keeps the labels of numTables × tableRange buckets in one growable vector per bucket, bucket t *
 * tableRange + hash for table t. Without a reservoir size a bucket takes every label offered to
 * it; with one, a full bucket lets a new label overwrite a slot chosen by the bucket's offer
 * counter and a precomputed list of mt19937 values. Inserts run one table per thread, and queries
 * read one bucket per table. For archives the buckets are flattened into one label array plus an
 * offset array.
 */
#include "hashtable/vector_hash_table.hpp"

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "module/parallel.hpp"

namespace velmora::hashtable {

namespace {

uint64_t bucketCount(uint64_t numTables, uint64_t tableRange) {
  uint64_t result = 0;
  // The maximum is refused too, because an archive stores buckets + 1 offsets and that count must
  // not wrap to 0.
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
  // Offers to full buckets index _genRand modulo its size, so an empty list would divide by zero
  // there.
  if (reservoirSize && genRandCount == 0) {
    throw std::invalid_argument(
        "A vector hash table with a reservoir size needs at least one random number.");
  }
  const uint64_t buckets = bucketCount(numTables, tableRange);
  _buckets.resize(buckets);
  _insertionsPerBucket.assign(buckets, 0);
  // Without a reservoir size the list may be empty, since only the reservoir path reads it.
  _genRand.resize(genRandCount);
  std::mt19937 generator(seed);
  for (uint32_t& value : _genRand) {
    value = static_cast<uint32_t>(generator());
  }
}

VectorHashTable::VectorHashTable(const ar::Archive& archive)
    : _numTables(static_cast<uint32_t>(archive.u64("num_tables"))),
      _tableRange(archive.u64("table_range")),
      _reservoirSize(archive.getOpt<uint64_t>("reservoir_size")) {
  const uint64_t buckets = bucketCount(_numTables, _tableRange);
  _insertionsPerBucket = archive.getAs<std::vector<uint32_t>>("insertions_per_bucket");
  _totalInsertions = archive.u64("total_insertions");
  _genRand = archive.getAs<std::vector<uint32_t>>("gen_rand");

  // The offsets are checked against the labels before any bucket is made, so
  // a hostile table shape cannot allocate more than the archive holds.
  const auto& labels = archive.getAs<std::vector<uint32_t>>("buckets");
  const auto& offsets = archive.getAs<std::vector<uint64_t>>("bucket_offsets");
  // Bucket k owns labels [offsets[k], offsets[k + 1]). For example, offsets {0, 2, 2, 5} over 5
  // labels give buckets of 2, 0 and 3 labels.
  if (offsets.size() != buckets + 1 || offsets.front() != 0 || offsets.back() != labels.size()) {
    throw std::invalid_argument(
        "Invalid saved vector hash table: " + std::to_string(offsets.size()) +
        " bucket offsets for " + std::to_string(buckets) + " buckets and " +
        std::to_string(labels.size()) + " labels.");
  }
  // Together with the end checks above, non-decreasing offsets keep every range inside the label
  // array.
  for (uint64_t k = 0; k < buckets; k++) {
    if (offsets[k + 1] < offsets[k]) {
      throw std::invalid_argument("Invalid saved vector hash table: bucket offsets decrease at " +
                                  std::to_string(k + 1) + ".");
    }
  }
  _buckets.resize(buckets);
  for (uint64_t k = 0; k < buckets; k++) {
    _buckets[k].assign(labels.begin() + static_cast<int64_t>(offsets[k]),
                       labels.begin() + static_cast<int64_t>(offsets[k + 1]));
  }
  // This checks the insertion counters against the bucket count and requires random numbers
  // whenever there is a reservoir size; it does not check bucket lengths.
  checkConsistency();
}

std::shared_ptr<VectorHashTable> VectorHashTable::fromArchive(const ar::Archive& archive) {
  return std::make_shared<VectorHashTable>(archive);
}

ar::ArchivePtr VectorHashTable::toArchive() const {
  auto map = ar::Map::make();
  map->set("num_tables", ar::Value<uint64_t>::make(_numTables));
  map->set("table_range", ar::Value<uint64_t>::make(_tableRange));
  if (_reservoirSize) {
    map->set("reservoir_size", ar::Value<uint64_t>::make(*_reservoirSize));
  }
  // The flattening below produces exactly the layout that the archive constructor checks and
  // splits.
  std::vector<uint32_t> labels;
  std::vector<uint64_t> offsets;
  offsets.reserve(_buckets.size() + 1);
  offsets.push_back(0);
  for (const auto& bucket : _buckets) {
    labels.insert(labels.end(), bucket.begin(), bucket.end());
    offsets.push_back(labels.size());
  }
  map->set("buckets", ar::Value<std::vector<uint32_t>>::make(std::move(labels)));
  map->set("bucket_offsets", ar::Value<std::vector<uint64_t>>::make(std::move(offsets)));
  map->set("insertions_per_bucket", ar::Value<std::vector<uint32_t>>::make(_insertionsPerBucket));
  map->set("total_insertions", ar::Value<uint64_t>::make(_totalInsertions.load()));
  map->set("gen_rand", ar::Value<std::vector<uint32_t>>::make(_genRand));
  return map;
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
  // Offers to full buckets draw their random number by the table-wide offer
  // count. Each table first counts its own offers, so that table t's offers
  // come after those of tables 0 .. t - 1 whatever the threads' timing: the
  // kept labels are those of a run on one thread.
  std::vector<uint64_t> firstOffer(static_cast<size_t>(_numTables) + 1, 0);
  // First pass: for each table, replay the call's items against the bucket sizes plus the labels
  // this call would append (`added`). This counts how many items reach a bucket that is already
  // full.
  if (_reservoirSize) {
    parallelFor<int64_t>(0, static_cast<int64_t>(_numTables), [&](int64_t table) {
      const auto t = static_cast<uint64_t>(table);
      std::unordered_map<uint64_t, uint64_t> added;
      uint64_t offers = 0;
      for (uint64_t item = 0; item < n; item++) {
        const uint64_t bucket = t * _tableRange + hashes[item * _numTables + t];
        uint64_t& extra = added[bucket];
        // A bucket that is full, counting this call's pending appends, takes an offer. Otherwise
        // the item is counted as one more append.
        if (_buckets[bucket].size() + extra == *_reservoirSize) {
          offers++;
        } else {
          extra++;
        }
      }
      firstOffer[t + 1] = offers;
    });
    // Prefix sums give each table its first offer index. For example, 3 offers in table 0 and 2 in
    // table 1 give {0, 3, 5}: table 1 starts at start + 3, and the total grows by 5.
    for (size_t t = 1; t < firstOffer.size(); t++) {
      firstOffer[t] += firstOffer[t - 1];
    }
  }
  const uint64_t start = _totalInsertions.load();
  // Each thread writes only the buckets and counters of its own table, so the threads share
  // nothing they modify.
  parallelFor<int64_t>(0, static_cast<int64_t>(_numTables), [&](int64_t table) {
    const auto t = static_cast<uint64_t>(table);
    uint64_t count = start + firstOffer[t];
    for (uint64_t item = 0; item < n; item++) {
      const uint64_t bucket = t * _tableRange + hashes[item * _numTables + t];
      std::vector<uint32_t>& labels = _buckets[bucket];
      const uint32_t label = labelOf(item);
      // Only offers to full buckets advance the bucket's counter. Labels that fill a bucket up to
      // its size leave the counter unchanged.
      if (_reservoirSize && labels.size() == *_reservoirSize) {
        // Saturate rather than wrap to 0, which would divide by zero below.
        uint32_t& offers = _insertionsPerBucket[bucket];
        if (offers != std::numeric_limits<uint32_t>::max()) {
          offers++;
        }
        // The slot is a random value modulo the counter after its increment. For example, with a
        // counter of 7 and reservoir size 4, a value of 10 gives slot 3, which is overwritten,
        // while 13 gives 6 and the label is dropped.
        const uint32_t position = _genRand[count++ % _genRand.size()] % offers;
        if (position < *_reservoirSize) {
          labels[position] = label;
        }
      } else {
        labels.push_back(label);
      }
    }
  });
  // Only offers to full buckets are added to the total, and only after both passes. The next call
  // then draws from where this one stopped. Without a reservoir size the total stays unchanged.
  _totalInsertions.fetch_add(firstOffer.back());
}

void VectorHashTable::insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) {
  insertItems(n, [labels](uint64_t i) { return labels[i]; }, hashes);
}

void VectorHashTable::insertConsecutive(uint64_t n, uint32_t firstLabel, const uint32_t* hashes) {
  insertItems(n, [firstLabel](uint64_t i) { return static_cast<uint32_t>(firstLabel + i); },
              hashes);
}

// `hashes` holds one bucket index per table. A label found in several tables appears once in the
// set.
void VectorHashTable::queryIntoSet(const uint32_t* hashes,
                                   std::unordered_set<uint32_t>& set) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const auto& labels = _buckets[t * _tableRange + hashes[t]];
    set.insert(labels.begin(), labels.end());
  }
}

// `counts` must have an entry for every stored label. A label is counted once for each table whose
// bucket holds it.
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

// Only the label vectors are emptied. The per-bucket counters and the offer total keep their
// values, so later offers to a refilled bucket continue from those counts.
void VectorHashTable::clearBuckets() {
  for (auto& labels : _buckets) {
    labels.clear();
  }
}

}  // namespace velmora::hashtable
