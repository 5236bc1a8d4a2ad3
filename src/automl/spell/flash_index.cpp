#include "automl/spell/flash_index.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>

#include "automl/spell/impl/saved_fields.hpp"
#include "hashing/dwta.hpp"
#include "hashing/minhash.hpp"
#include "hashtable/vector_hash_table.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

namespace {

constexpr uint64_t kRandomValues = 10000;

const ar::Archive& child(const ar::Archive& archive, const std::string& key) {
  return *archive.get(key);
}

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

std::vector<uint32_t> FlashIndex::hashAll(const kesh::KeshBatch& batch) const {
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
  std::vector<uint32_t> hashes(batch.size() * _hashTable->getNumTables(), 0);
  _hashFunction->hashBatchParallel(batch, hashes.data());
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
  const std::vector<uint32_t> hashes = hashAll(batch);
  const uint32_t numTables = _hashTable->getNumTables();
  parallelFor<int64_t>(0, static_cast<int64_t>(batch.size()), [&](int64_t q) {
    const auto i = static_cast<size_t>(q);
    std::vector<uint32_t> candidates;
    _hashTable->queryIntoVector(hashes.data() + i * numTables, candidates);
    auto [ids, scores] = topKByCount(std::move(candidates), topK, numTables);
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
  std::sort(candidates.begin(), candidates.end());
  // Smallest (count, label) on top, so the k largest remain.
  using Pair = std::pair<uint64_t, uint32_t>;
  std::priority_queue<Pair, std::vector<Pair>, std::greater<>> heap;
  for (size_t start = 0; start < candidates.size();) {
    size_t end = start;
    while (end < candidates.size() && candidates[end] == candidates[start]) {
      end++;
    }
    heap.emplace(end - start, candidates[start]);
    if (heap.size() > k) {
      heap.pop();
    }
    start = end;
  }
  std::vector<uint32_t> ids;
  std::vector<float> scores;
  ids.reserve(heap.size());
  scores.reserve(heap.size());
  while (!heap.empty()) {
    ids.push_back(heap.top().second);
    scores.push_back(static_cast<float>(heap.top().first) / static_cast<float>(numTables));
    heap.pop();
  }
  std::reverse(ids.begin(), ids.end());
  std::reverse(scores.begin(), scores.end());
  return {std::move(ids), std::move(scores)};
}

}  // namespace velmora::automl
