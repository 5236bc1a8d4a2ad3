#include "hashtable/sampled_hash_table.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "module/memory.hpp"
#include "module/parallel.hpp"

namespace velmora::hashtable {

namespace {

uint64_t checkedProduct(uint64_t a, uint64_t b, const char* what) {
  uint64_t result = 0;
  if (__builtin_mul_overflow(a, b, &result)) {
    throw std::invalid_argument(std::string("Sampled hash table ") + what + " overflows: " +
                                std::to_string(a) + " times " + std::to_string(b) + ".");
  }
  return result;
}

void checkShape(uint64_t numTables, uint64_t reservoirSize, uint64_t range, uint64_t maxRand) {
  if (numTables == 0 || reservoirSize == 0 || range == 0 || maxRand == 0) {
    throw std::invalid_argument(
        "Sampled hash table needs positive tables, reservoir size, range and random-number "
        "count, but got " +
        std::to_string(numTables) + ", " + std::to_string(reservoirSize) + ", " +
        std::to_string(range) + " and " + std::to_string(maxRand) + ".");
  }
  if (numTables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Sampled hash table has too many tables: " +
                                std::to_string(numTables) + ".");
  }
}

// Refuses a table whose `words` 32-bit words would take more than three
// quarters of the memory this process can still obtain (the rest is left to
// the model that holds the table and to the system). Settings read from a
// file can ask for tables of many gigabytes; left alone, their allocation
// fails or fills the memory until the system ends the process.
void checkFitsInMemory(uint64_t words) {
  const uint64_t available = availableMemoryBytes();
  const uint64_t allowed = available / 4 * 3;
  uint64_t bytes = 0;
  const bool overflows = __builtin_mul_overflow(words, sizeof(uint32_t), &bytes);
  if (overflows || bytes > allowed) {
    const std::string needed =
        overflows ? "more than 2^64 bytes" : std::to_string(bytes) + " bytes";
    throw MemoryRefused("Sampled hash table of " + std::to_string(words) + " entries needs " +
                             needed + ", more than this process can spare for it: it can still "
                             "obtain " + std::to_string(available) +
                             " bytes of memory, and one table may take three quarters of that.");
  }
}

// Stored labels a label still out of its query's reach replaces, each in
// another bucket the query reads: one in every kReadPerCopy buckets read,
// and at least kFewestCopies. A query that reads many buckets shares them
// with many texts, and a copy there is the more often taken by a later
// label; where it reads few, each copy displaces an entry that many of the
// queries reading that bucket had.
constexpr uint64_t kFewestCopies = 2;
constexpr uint64_t kReadPerCopy = 8;

// Spreads labels over the buckets a query reads (a 32-bit integer mixer).
uint32_t mixLabel(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352DU;
  x ^= x >> 15;
  x *= 0x846CA68BU;
  x ^= x >> 16;
  return x;
}

}  // namespace

SampledHashTable::SampledHashTable(uint64_t numTables, uint64_t reservoirSize, uint64_t range,
                                   uint32_t seed, uint64_t maxRand)
    : _numTables(numTables), _reservoirSize(reservoirSize), _range(range), _maxRand(maxRand) {
  checkShape(numTables, reservoirSize, range, maxRand);
  const uint64_t buckets = checkedProduct(numTables, range, "bucket count");
  const uint64_t slots = checkedProduct(buckets, reservoirSize, "slot count");
  uint64_t words = 0;
  if (__builtin_add_overflow(slots, buckets, &words) ||
      __builtin_add_overflow(words, maxRand, &words)) {
    words = std::numeric_limits<uint64_t>::max();
  }
  checkFitsInMemory(words);
  _data.assign(slots, 0);
  _counters.assign(buckets, 0);

  _genRand.assign(maxRand, 0);
  std::mt19937 generator(seed);
  for (uint64_t i = 1; i < maxRand; i++) {
    _genRand[i] = static_cast<uint32_t>(generator());
  }
}

SampledHashTable::SampledHashTable(const ar::Archive& archive)
    : _numTables(archive.u64("num_tables")),
      _reservoirSize(archive.u64("reservoir_size")),
      _range(archive.u64("range")) {
  _genRand = archive.getAs<std::vector<uint32_t>>("gen_rand");
  _maxRand = _genRand.size();
  _data = archive.getAs<std::vector<uint32_t>>("data");
  _counters = archive.getAs<std::vector<uint32_t>>("counters");
  checkConsistency();
}

std::shared_ptr<SampledHashTable> SampledHashTable::fromArchive(const ar::Archive& archive) {
  return std::make_shared<SampledHashTable>(archive);
}

ar::ArchivePtr SampledHashTable::toArchive() const {
  auto map = ar::Map::make();
  map->set("num_tables", ar::Value<uint64_t>::make(_numTables));
  map->set("reservoir_size", ar::Value<uint64_t>::make(_reservoirSize));
  map->set("range", ar::Value<uint64_t>::make(_range));
  map->set("data", ar::Value<std::vector<uint32_t>>::make(_data));
  map->set("counters", ar::Value<std::vector<uint32_t>>::make(_counters));
  map->set("gen_rand", ar::Value<std::vector<uint32_t>>::make(_genRand));
  return map;
}

void SampledHashTable::checkConsistency() const {
  checkShape(_numTables, _reservoirSize, _range, _maxRand);
  const uint64_t buckets = checkedProduct(_numTables, _range, "bucket count");
  const uint64_t slots = checkedProduct(buckets, _reservoirSize, "slot count");
  if (_counters.size() != buckets || _data.size() != slots || _genRand.size() != _maxRand) {
    throw std::invalid_argument(
        "Invalid saved sampled hash table: " + std::to_string(_counters.size()) + " counters, " +
        std::to_string(_data.size()) + " slots and " + std::to_string(_genRand.size()) +
        " random numbers do not match " + std::to_string(_numTables) + " tables of " +
        std::to_string(_range) + " buckets of " + std::to_string(_reservoirSize) + " slots and " +
        std::to_string(_maxRand) + " random numbers.");
  }
}

uint32_t SampledHashTable::advanceCounter(uint64_t bucket) {
  std::atomic_ref<uint32_t> counter(_counters[bucket]);
  const uint32_t previous = counter.fetch_add(1, std::memory_order_relaxed);
  if (previous == std::numeric_limits<uint32_t>::max()) {
    // The 2^32-th offer since the last clear wrapped the counter to 0, which
    // would hide the bucket's labels; put it back at the largest count, so
    // the bucket keeps sampling from there.
    counter.store(previous, std::memory_order_relaxed);
  }
  return previous;
}

void SampledHashTable::storeLabel(uint64_t slot, uint32_t label) {
  std::atomic_ref<uint32_t>(_data[slot]).store(label, std::memory_order_relaxed);
}

uint64_t SampledHashTable::validLabels(uint64_t bucket) const {
  return std::min<uint64_t>(_counters[bucket], _reservoirSize);
}

template <typename LabelOf, typename HashOf>
void SampledHashTable::insertItems(uint64_t n, LabelOf labelOf, HashOf hashOf) {
  // Each bucket belongs to one part, and a part offers the items in order:
  // the buckets end as after a sequential pass, whatever the thread count.
  // Tables split into bucket ranges when there are fewer tables than threads.
  const uint64_t threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  const uint64_t splits = std::min<uint64_t>(_range, (2 * threads + _numTables - 1) / _numTables);
  parallelForDynamic<int64_t>(0, static_cast<int64_t>(_numTables * splits), [&](int64_t part) {
    const uint64_t t = static_cast<uint64_t>(part) / splits;
    const uint64_t split = static_cast<uint64_t>(part) % splits;
    const uint64_t low = _range * split / splits;
    const uint64_t high = _range * (split + 1) / splits;
    for (uint64_t item = 0; item < n; item++) {
      const uint64_t hash = hashOf(item, t);
      if (hash < low || hash >= high) {
        continue;
      }
      const uint64_t bucket = t * _range + hash;
      const uint32_t count = _counters[bucket];
      if (count != std::numeric_limits<uint32_t>::max()) {
        _counters[bucket] = count + 1;
      }
      uint64_t slot = count;
      if (count >= _reservoirSize) {
        slot = _genRand[count % _maxRand] % (static_cast<uint64_t>(count) + 1);
        if (slot >= _reservoirSize) {
          continue;
        }
      }
      _data[bucket * _reservoirSize + slot] = labelOf(item);
    }
  });
}

void SampledHashTable::insert(uint64_t n, const uint32_t* labels, const uint32_t* hashes) {
  const uint64_t tables = _numTables;
  insertItems(
      n, [labels](uint64_t i) { return labels[i]; },
      [hashes, tables](uint64_t i, uint64_t t) { return hashes[i * tables + t]; });
}

void SampledHashTable::insertConsecutive(uint64_t n, uint32_t firstLabel, const uint32_t* hashes) {
  const uint64_t tables = _numTables;
  insertItems(
      n, [firstLabel](uint64_t i) { return static_cast<uint32_t>(firstLabel + i); },
      [hashes, tables](uint64_t i, uint64_t t) { return hashes[i * tables + t]; });
}

void SampledHashTable::insertConsecutiveTableMajor(uint64_t n, uint32_t firstLabel,
                                                   const uint32_t* hashes) {
  insertItems(
      n, [firstLabel](uint64_t i) { return static_cast<uint32_t>(firstLabel + i); },
      [hashes, n](uint64_t i, uint64_t t) { return hashes[t * n + i]; });
}

void SampledHashTable::queryIntoSet(const uint32_t* hashes,
                                    std::unordered_set<uint32_t>& set) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const uint64_t bucket = t * _range + hashes[t];
    const uint32_t* slots = _data.data() + bucket * _reservoirSize;
    for (uint64_t i = 0, end = validLabels(bucket); i < end; i++) {
      set.insert(slots[i]);
    }
  }
}

void SampledHashTable::queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const uint64_t bucket = t * _range + hashes[t];
    const uint32_t* slots = _data.data() + bucket * _reservoirSize;
    for (uint64_t i = 0, end = validLabels(bucket); i < end; i++) {
      counts[slots[i]]++;
    }
  }
}

void SampledHashTable::queryIntoVector(const uint32_t* hashes,
                                       std::vector<uint32_t>& results) const {
  for (uint64_t t = 0; t < _numTables; t++) {
    const uint64_t bucket = t * _range + hashes[t];
    const uint32_t* slots = _data.data() + bucket * _reservoirSize;
    results.insert(results.end(), slots, slots + validLabels(bucket));
  }
}

std::unordered_set<uint32_t> SampledHashTable::labelsUpTo(const uint32_t* hashes,
                                                         uint32_t remaining) const {
  // Other samples may force labels into these buckets concurrently, so their
  // counters and slots are read atomically (atomic_ref needs a mutable
  // object; nothing is written through it).
  auto& counters = const_cast<std::vector<uint32_t>&>(_counters);
  auto& data = const_cast<std::vector<uint32_t>&>(_data);
  auto loadCounter = [&counters](uint64_t bucket) {
    return std::atomic_ref<uint32_t>(counters[bucket]).load(std::memory_order_relaxed);
  };
  auto loadSlot = [&data](uint64_t slot) {
    return std::atomic_ref<uint32_t>(data[slot]).load(std::memory_order_relaxed);
  };

  std::unordered_set<uint32_t> found;
  for (uint64_t t = 0; t < _numTables; t++) {
    const uint64_t bucket = t * _range + hashes[t];
    const uint64_t stored = std::min<uint64_t>(loadCounter(bucket), _reservoirSize);
    const uint64_t take = std::min<uint64_t>(stored, remaining);
    for (uint64_t i = 0; i < take; i++) {
      found.insert(loadSlot(bucket * _reservoirSize + i));
    }
    if (remaining < stored) {
      break;
    }
    remaining -= static_cast<uint32_t>(stored);
  }
  return found;
}

void SampledHashTable::queryAndInsertMissing(const uint32_t* hashes,
                                             std::unordered_set<uint32_t>& selected,
                                             uint32_t limit) {
  const std::unordered_set<uint32_t> found =
      labelsUpTo(hashes, limit - static_cast<uint32_t>(selected.size()));

  for (uint32_t label : selected) {
    if (found.count(label)) {
      continue;
    }
    for (uint64_t t = 0; t < _numTables; t++) {
      const uint64_t bucket = t * _range + hashes[t];
      const uint32_t count = advanceCounter(bucket);
      const uint64_t slot =
          count < _reservoirSize
              ? count
              : _genRand[static_cast<uint32_t>(label * 13U) % _maxRand] % _reservoirSize;
      storeLabel(bucket * _reservoirSize + slot, label);
    }
  }

  selected.insert(found.begin(), found.end());
}

void SampledHashTable::queryUpTo(const uint32_t* hashes, std::unordered_set<uint32_t>& selected,
                                 uint32_t limit) const {
  const std::unordered_set<uint32_t> found =
      labelsUpTo(hashes, limit - static_cast<uint32_t>(selected.size()));
  selected.insert(found.begin(), found.end());
}

std::vector<std::pair<uint64_t, uint64_t>> SampledHashTable::bucketsRead(const uint32_t* hashes,
                                                                        uint32_t reach) const {
  std::vector<std::pair<uint64_t, uint64_t>> read;
  uint64_t remaining = reach;
  for (uint64_t t = 0; t < _numTables && remaining > 0; t++) {
    const uint64_t bucket = t * _range + hashes[t];
    const uint64_t take = std::min<uint64_t>(validLabels(bucket), remaining);
    if (take > 0) {
      read.emplace_back(bucket, take);
      remaining -= take;
    }
  }
  return read;
}

bool SampledHashTable::holds(uint64_t bucket, uint64_t slots, uint32_t label) const {
  const uint32_t* first = _data.data() + bucket * _reservoirSize;
  return std::find(first, first + slots, label) != first + slots;
}

void SampledHashTable::placeWithinReach(const uint32_t* hashes, const uint32_t* labels,
                                        uint64_t n, uint32_t reach, BucketBackup* backup,
                                        uint64_t mostOffers) {
  if (reach == 0 || n == 0) {
    return;
  }
  const uint32_t* labelsEnd = labels + n;
  auto isRead = [this](const std::vector<std::pair<uint64_t, uint64_t>>& read, uint32_t label) {
    return std::any_of(read.begin(), read.end(), [&](const auto& bucketAndSlots) {
      return holds(bucketAndSlots.first, bucketAndSlots.second, label);
    });
  };
  auto change = [&](uint64_t bucket, uint64_t slot, uint32_t label) {
    if (backup != nullptr) {
      backup->keep(bucket);
    }
    advanceCounter(bucket);
    storeLabel(bucket * _reservoirSize + slot, label);
  };

  // Free slots first: they replace nothing. Where the label's query reads,
  // it is then found; elsewhere it stands in for queries that differ a
  // little from this one.
  const auto readBefore = bucketsRead(hashes, reach);
  std::vector<uint32_t> missing;
  for (const uint32_t* label = labels; label != labelsEnd; label++) {
    if (!isRead(readBefore, *label) &&
        std::find(missing.begin(), missing.end(), *label) == missing.end()) {
      missing.push_back(*label);
    }
  }
  for (uint32_t label : missing) {
    for (uint64_t t = 0; t < _numTables; t++) {
      const uint64_t bucket = t * _range + hashes[t];
      const uint64_t stored = validLabels(bucket);
      if (stored < _reservoirSize && !holds(bucket, stored, label)) {
        change(bucket, stored, label);
      }
    }
  }

  // A label still out of reach replaces one label in each of a few buckets
  // the query reads (one copy alone is lost to the next label that takes
  // its slot): in the buckets the label picks among those read (so the
  // labels of many queries spread over them) that are full and have been
  // offered fewer than `mostOffers` labels, at the slot its forced insertion
  // would take, or the next one read that holds none of `labels`. A bucket
  // with a free slot holds the label already (beyond what the query reads),
  // and a change there would advance its counter past a stale slot.
  const auto read = bucketsRead(hashes, reach);
  const uint64_t wanted = std::max(kFewestCopies, read.size() / kReadPerCopy);
  for (uint32_t label : missing) {
    if (isRead(read, label)) {
      continue;
    }
    const uint64_t first = mixLabel(label) % read.size();
    uint64_t copies = 0;
    for (uint64_t i = 0; i < read.size() && copies < wanted; i++) {
      const auto [bucket, slots] = read[(first + i) % read.size()];
      if (_counters[bucket] < _reservoirSize || _counters[bucket] >= mostOffers) {
        continue;
      }
      const uint64_t start = _genRand[static_cast<uint32_t>(label * 13U) % _maxRand] % slots;
      for (uint64_t j = 0; j < slots; j++) {
        const uint64_t slot = (start + j) % slots;
        const uint32_t held = _data[bucket * _reservoirSize + slot];
        if (std::find(labels, labelsEnd, held) == labelsEnd) {
          change(bucket, slot, label);
          copies++;
          break;
        }
      }
    }
  }
}

void BucketBackup::keep(uint64_t bucket) {
  const uint64_t buckets = _table._counters.size();
  if (_kept.empty()) {
    _kept.assign((buckets + 63) / 64, 0);
  }
  uint64_t& word = _kept[bucket / 64];
  const uint64_t bit = uint64_t{1} << (bucket % 64);
  if ((word & bit) != 0) {
    return;
  }
  word |= bit;
  _buckets.push_back(bucket);
  _saved.push_back(_table._counters[bucket]);
  const auto size = static_cast<std::ptrdiff_t>(_table._reservoirSize);
  const auto slots = _table._data.begin() + static_cast<std::ptrdiff_t>(bucket) * size;
  _saved.insert(_saved.end(), slots, slots + size);
}

void BucketBackup::restore() noexcept {
  const uint64_t slots = _table._reservoirSize;
  for (size_t i = 0; i < _buckets.size(); i++) {
    const uint64_t bucket = _buckets[i];
    const uint32_t* saved = _saved.data() + i * (slots + 1);
    _table._counters[bucket] = saved[0];
    std::copy(saved + 1, saved + 1 + slots,
              _table._data.begin() + static_cast<std::ptrdiff_t>(bucket * slots));
  }
  _kept.clear();
  _buckets.clear();
  _saved.clear();
}

void SampledHashTable::clearBuckets() {
  // Tens of megabytes for a large index: cleared by all threads.
  parallelForRanges(
      _counters.size(),
      [this](size_t first, size_t last) {
        std::fill(_counters.begin() + static_cast<std::ptrdiff_t>(first),
                  _counters.begin() + static_cast<std::ptrdiff_t>(last), 0U);
      },
      /*minPerRange=*/uint64_t{1} << 16);
}

uint32_t SampledHashTable::maxStoredLabel() const {
  uint32_t maximum = 0;
  for (uint64_t bucket = 0; bucket < _counters.size(); bucket++) {
    for (uint64_t i = 0, end = validLabels(bucket); i < end; i++) {
      const uint64_t slot = bucket * _reservoirSize + i;
      if (slot >= _data.size()) {
        throw std::out_of_range("invalid vector subscript");
      }
      maximum = std::max(maximum, _data[slot]);
    }
  }
  return maximum;
}

}  // namespace velmora::hashtable
