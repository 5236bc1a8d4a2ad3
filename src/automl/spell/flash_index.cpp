#include "automl/spell/flash_index.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "automl/spell/impl/saved_fields.hpp"
#include "hashing/dwta.hpp"
#include "hashing/minhash.hpp"
#include "hashing/tabulation_hash.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

namespace {

constexpr uint64_t kRandomValues = 10000;

const ar::Archive& child(const ar::Archive& archive, const std::string& key) {
  return spell::impl::savedChild(archive, key, "similarity index");
}

// Counts labels in an open-addressing table that a new count only starts a
// new generation of, so one counter serves many queries without clearing.
class LabelCounter {
 public:
  // The k labels of highest count (score count / numTables), highest first
  // and, among equal counts, larger label first.
  std::pair<std::vector<uint32_t>, std::vector<float>> topK(const std::vector<uint32_t>& labels,
                                                            uint32_t k, uint32_t numTables) {
    start(labels.size());
    for (uint32_t label : labels) {
      add(label);
    }
    return result(k, numTables);
  }

  // Starts a new count of about `expected` labels.
  void start(size_t expected) {
    _distinct.clear();
    size_t capacity = 64;
    while (capacity < 2 * expected) {
      capacity *= 2;
    }
    if (capacity > _slots.size() || ++_generation == 0) {
      _slots.assign(std::max(capacity, _slots.size()), Slot{0, 0, 0});
      _generation = 1;
    }
  }

  // Counts one label; at most the expected number of labels may be added.
  void add(uint32_t label) {
    const size_t mask = _slots.size() - 1;
    for (size_t i = mix(label) & mask;; i = (i + 1) & mask) {
      Slot& slot = _slots[i];
      if (slot.generation != _generation) {
        slot = {_generation, label, static_cast<uint32_t>(_distinct.size())};
        _distinct.push_back({1, label});
        return;
      }
      if (slot.label == label) {
        _distinct[slot.entry].count++;
        return;
      }
    }
  }

  // The k labels of highest count (score count / numTables), highest first
  // and, among equal counts, larger label first.
  std::pair<std::vector<uint32_t>, std::vector<float>> result(uint32_t k, uint32_t numTables) {
    const auto larger = [](const Entry& a, const Entry& b) {
      return a.count != b.count ? a.count > b.count : a.label > b.label;
    };
    const size_t kept = std::min<size_t>(k, _distinct.size());
    std::partial_sort(_distinct.begin(), _distinct.begin() + static_cast<std::ptrdiff_t>(kept),
                      _distinct.end(), larger);
    std::pair<std::vector<uint32_t>, std::vector<float>> top;
    top.first.reserve(kept);
    top.second.reserve(kept);
    for (size_t i = 0; i < kept; i++) {
      top.first.push_back(_distinct[i].label);
      top.second.push_back(static_cast<float>(_distinct[i].count) /
                           static_cast<float>(numTables));
    }
    return top;
  }

 private:
  struct Entry {
    uint64_t count;
    uint32_t label;
  };
  struct Slot {
    uint32_t generation;
    uint32_t label;
    uint32_t entry;
  };

  static uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352DU;
    x ^= x >> 15;
    x *= 0x846CA68BU;
    return x ^ (x >> 16);
  }

  std::vector<Slot> _slots;
  std::vector<Entry> _distinct;
  uint32_t _generation = 0;
};

// Tables of key bytes that take a 32-bit key (a sparse index) to its MinHash
// value without using the upper four (always 0) of the eight.
constexpr uint32_t kKeyBytes = 4;

// Lowers each hash's running minimum to its value for one key, the XOR of the
// key's four byte rows.
__attribute__((target_clones("avx2", "default"))) void foldKey(
    const uint32_t* __restrict r0, const uint32_t* __restrict r1, const uint32_t* __restrict r2,
    const uint32_t* __restrict r3, uint32_t* __restrict minima, uint32_t count) {
  for (uint32_t e = 0; e < count; e++) {
    minima[e] = std::min(minima[e], r0[e] ^ r1[e] ^ r2[e] ^ r3[e]);
  }
}

}  // namespace

// The words of a MinHash's tabulation hashes, laid out for hashing whole
// vectors: for each key byte position and byte value, the low 32 bits of every
// hash's word side by side (the constant contribution of the zero upper key
// bytes folded into position 0). An index then reads four contiguous rows, one
// value per hash, instead of one scattered word per hash; the minima and the
// bucket numbers are those of MinHash::hashSparse.
class FlashIndex::MinHashRows {
 public:
  explicit MinHashRows(const hashing::MinHash& minhash)
      : _minhash(&minhash), _numHashes(static_cast<uint32_t>(minhash.hashFunctions().size())) {
    _rows.resize(static_cast<size_t>(kKeyBytes) * 256 * _numHashes);
    for (uint32_t e = 0; e < _numHashes; e++) {
      const auto& words = minhash.hashFunctions()[e].words();
      uint32_t upper = 0;
      for (uint32_t k = kKeyBytes; k < hashing::TabulationHash::kNumTables; k++) {
        upper ^= static_cast<uint32_t>(words[k * hashing::TabulationHash::kTableSize]);
      }
      for (uint32_t k = 0; k < kKeyBytes; k++) {
        for (uint32_t byte = 0; byte < 256; byte++) {
          uint32_t word = static_cast<uint32_t>(words[k * hashing::TabulationHash::kTableSize + byte]);
          row(k, byte)[e] = k == 0 ? word ^ upper : word;
        }
      }
    }
  }

  // The bucket numbers of a sparse vector, one per table.
  void hashSparse(const kesh::KeshVector& vector, uint32_t* out) const {
    thread_local std::vector<uint32_t> mins;
    mins.assign(_numHashes, std::numeric_limits<uint32_t>::max());
    uint32_t* minima = mins.data();
    for (uint32_t n = 0; n < vector.len; n++) {
      const uint32_t key = vector.active_neurons[n];
      foldKey(row(0, key & 0xFF), row(1, (key >> 8) & 0xFF), row(2, (key >> 16) & 0xFF),
              row(3, key >> 24), minima, _numHashes);
    }
    hashing::combineMinima(minima, _minhash->getNumTables(), _minhash->hashesPerTable(),
                           _minhash->getRange(), out);
  }

 private:
  uint32_t* row(uint32_t position, uint32_t byte) {
    return _rows.data() + (static_cast<size_t>(position) * 256 + byte) * _numHashes;
  }
  const uint32_t* row(uint32_t position, uint32_t byte) const {
    return _rows.data() + (static_cast<size_t>(position) * 256 + byte) * _numHashes;
  }

  const hashing::MinHash* _minhash;  // owned by the index beside this
  uint32_t _numHashes;
  std::vector<uint32_t> _rows;
};

namespace {

bool canRebuild(const hashing::HashFunction& function) {
  return dynamic_cast<const hashing::MinHash*>(&function) != nullptr ||
         dynamic_cast<const hashing::DWTAHashFunction*>(&function) != nullptr;
}

}  // namespace

FlashIndex::FlashIndex(hashing::HashFunctionPtr hashFunction,
                       std::optional<uint64_t> reservoirSize)
    : _hashFunction(std::move(hashFunction)) {
  if (!_hashFunction) {
    throw std::invalid_argument("A similarity index needs a hash function.");
  }
  _hashTable = std::make_shared<hashtable::VectorHashTable>(
      _hashFunction->getNumTables(), _hashFunction->getRange(), reservoirSize,
      seeding::drawSeed(), kRandomValues);
  prepareHashing();
}

FlashIndex::FlashIndex() = default;

FlashIndex::FlashIndex(FlashIndex&&) noexcept = default;
FlashIndex& FlashIndex::operator=(FlashIndex&&) noexcept = default;
FlashIndex::~FlashIndex() = default;

void FlashIndex::prepareHashing() {
  const auto* minhash = dynamic_cast<const hashing::MinHash*>(_hashFunction.get());
  _minHashRows = minhash ? std::make_unique<MinHashRows>(*minhash) : nullptr;
}

FlashIndex::FlashIndex(const ar::Archive& archive)
    : _totalSamplesIndexed(archive.u64("total_samples_indexed")),
      _hashTable(hashtable::VectorHashTable::fromArchive(child(archive, "hashtable"))) {
  const ar::Archive& function = child(archive, "hash_function");
  const auto& type = function.getAs<std::string>("type");
  if (type == "minhash") {
    _hashFunction = hashing::MinHash::fromArchive(function);
  } else if (type == "dwta") {
    _hashFunction = hashing::DWTAHashFunction::fromArchive(function);
  } else {
    throw std::invalid_argument("Invalid hash function type '" + type + "'.");
  }
  checkShape();
  prepareHashing();
}

void FlashIndex::checkShape() const {
  // Hashes index the table's buckets: both must have one shape.
  if (_hashTable->getNumTables() != _hashFunction->getNumTables() ||
      _hashTable->getTableRange() != _hashFunction->getRange()) {
    throw std::invalid_argument(
        "Invalid saved similarity index: a hash table of " +
        std::to_string(_hashTable->getNumTables()) + " tables of " +
        std::to_string(_hashTable->getTableRange()) + " buckets for a hash function of " +
        std::to_string(_hashFunction->getNumTables()) + " tables of range " +
        std::to_string(_hashFunction->getRange()) + ".");
  }
}

ar::ArchivePtr FlashIndex::toArchive() const {
  if (!canRebuild(*_hashFunction)) {
    throw std::invalid_argument("Cannot save a similarity index whose hash function is " +
                                _hashFunction->typeName() +
                                ": only MinHash and DWTA indexes can be loaded again.");
  }
  auto map = ar::Map::make();
  map->set("hash_function", _hashFunction->toArchive());
  map->set("hashtable", _hashTable->toArchive());
  map->set("total_samples_indexed", ar::Value<uint64_t>::make(_totalSamplesIndexed));
  return map;
}

void FlashIndex::checkIndices(const kesh::KeshBatch& batch) const {
  // DWTA reads its layout at every sparse index: indices past its input
  // dimension (any n-gram hash can be) must not reach it.
  if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(_hashFunction.get())) {
    for (size_t i = 0; i < batch.size(); i++) {
      const kesh::KeshVector& vector = batch[i];
      for (uint32_t k = 0; !vector.isDense() && k < vector.len; k++) {
        if (vector.active_neurons[k] >= dwta->inputDim()) {
          throw std::invalid_argument(
              "Index " + std::to_string(vector.active_neurons[k]) + " of vector " +
              std::to_string(i) + " is out of range for a DWTA hash function of input dimension " +
              std::to_string(dwta->inputDim()) + ".");
        }
      }
    }
  }
}

void FlashIndex::hashOne(const kesh::KeshVector& vector, uint32_t* out) const {
  if (vector.isDense()) {
    _hashFunction->hashDense(vector.activations, vector.len, out);
  } else if (_minHashRows) {
    _minHashRows->hashSparse(vector, out);
  } else {
    _hashFunction->hashSparse(vector.active_neurons, vector.activations, vector.len, out);
  }
}

std::vector<uint32_t> FlashIndex::hashAll(const kesh::KeshBatch& batch) const {
  checkIndices(batch);
  const uint32_t numTables = _hashTable->getNumTables();
  std::vector<uint32_t> hashes(batch.size() * numTables, 0);
  parallelFor<int64_t>(0, static_cast<int64_t>(batch.size()), [&](int64_t i) {
    hashOne(batch[static_cast<size_t>(i)], hashes.data() + static_cast<uint64_t>(i) * numTables);
  });
  return hashes;
}

void FlashIndex::addBatch(const kesh::KeshBatch& batch, const std::vector<uint32_t>& labels) {
  _totalSamplesIndexed += batch.size();
  if (labels.size() != batch.size()) {
    throw std::invalid_argument("Batch size and number of labels must match.");
  }
  const std::vector<uint32_t> hashes = hashAll(batch);
  _hashTable->insert(batch.size(), labels.data(), hashes.data());
}

FlashIndex::QueryResult FlashIndex::queryBatch(const kesh::KeshBatch& batch, uint32_t topK,
                                               bool padZeros) const {
  QueryResult result;
  result.first.resize(batch.size());
  result.second.resize(batch.size());
  checkIndices(batch);
  const uint32_t numTables = _hashTable->getNumTables();
  const uint64_t range = _hashTable->getTableRange();
  const std::vector<std::vector<uint32_t>>& buckets = _hashTable->buckets();
  parallelFor<int64_t>(0, static_cast<int64_t>(batch.size()), [&](int64_t q) {
    const auto i = static_cast<size_t>(q);
    // The query is hashed here rather than in a loop of its own: one
    // parallel region for the whole batch. The labels of its buckets are
    // then counted where they lie, table by table; the buckets are fetched
    // ahead, first their lists and then the labels, so that the memory reads
    // of all tables overlap.
    thread_local std::vector<uint32_t> queryHashes;
    thread_local std::vector<const std::vector<uint32_t>*> lists;
    thread_local LabelCounter counter;  // reused by the thread's later queries
    queryHashes.assign(numTables, 0);
    hashOne(batch[i], queryHashes.data());
    lists.resize(numTables);
    for (uint32_t t = 0; t < numTables; t++) {
      lists[t] = &buckets[t * range + queryHashes[t]];
      __builtin_prefetch(lists[t]);
    }
    size_t total = 0;
    for (const std::vector<uint32_t>* list : lists) {
      __builtin_prefetch(list->data());
      total += list->size();
    }
    counter.start(total);
    for (const std::vector<uint32_t>* list : lists) {
      for (uint32_t label : *list) {
        counter.add(label);
      }
    }
    auto [ids, scores] = counter.result(topK, numTables);
    if (padZeros) {
      ids.resize(std::max<size_t>(ids.size(), topK), 0);
      scores.resize(std::max<size_t>(scores.size(), topK), 0.0F);
    }
    result.first[i] = std::move(ids);
    result.second[i] = std::move(scores);
  });
  return result;
}

std::pair<std::vector<uint32_t>, std::vector<float>> FlashIndex::topKByCount(
    std::vector<uint32_t> candidates, uint32_t k, uint32_t numTables) {
  return LabelCounter().topK(candidates, k, numTables);
}

}  // namespace velmora::automl
