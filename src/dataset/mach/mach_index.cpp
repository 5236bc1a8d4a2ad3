#include "dataset/mach/mach_index.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "archive/bounds.hpp"
#include "archive/cereal_archives.hpp"
#include "dataset/impl/legacy_io.hpp"
#include "dataset/uniform_index.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "hashing/murmur_hash.hpp"

namespace velmora::dataset::mach {

uint32_t parseEntityId(std::string_view text) {
  uint32_t id = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || stop != end) {
    throw std::invalid_argument("Invalid entity id '" + std::string(text) +
                                "': expected a whole number from 0 to 4294967295.");
  }
  return id;
}


namespace {

std::string invalidEntityMessage(uint32_t entity) {
  return "Invalid entity in index: " + std::to_string(entity) + ".";
}

uint32_t narrowTo32(uint64_t value, const char* what) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(std::string("Invalid ") + what + " " + std::to_string(value) +
                                " in saved MachIndex: it does not fit in 32 bits.");
  }
  return static_cast<uint32_t>(value);
}

// Every bucket is allocated at load, before any entity refers to it; real
// indexes stay far below this many (an output layer of that width alone
// would hold billions of parameters).
constexpr uint64_t kMaxSavedBuckets = uint64_t{1} << 24;

}  // namespace

MachIndex::MachIndex(uint32_t numBuckets, uint32_t numHashes, uint32_t numEntities, uint32_t seed)
    : _buckets(numBuckets), _numHashes(numHashes), _seed(seed) {
  if (numHashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  if (numBuckets < numHashes) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
  std::mt19937 generator(seed);
  for (uint32_t entity = 0; entity < numEntities; entity++) {
    assignRandomBuckets(entity, generator);
  }
}

void MachIndex::assignRandomBuckets(uint32_t entity, std::mt19937& generator) {
  const uint32_t numBuckets = this->numBuckets();
  // An index read from an archive may have a shape that admits no distinct
  // random buckets; drawing would divide by zero or never finish.
  if (_numHashes == 0 || _numHashes > numBuckets) {
    throw std::invalid_argument("Cannot assign " + std::to_string(_numHashes) +
                                " distinct random buckets out of " + std::to_string(numBuckets) +
                                " to entity " + std::to_string(entity) + ".");
  }
  std::vector<uint32_t> hashes;
  hashes.reserve(_numHashes);
  while (hashes.size() < _numHashes) {
    uint32_t bucket = uniformIndex(generator, numBuckets);
    if (std::find(hashes.begin(), hashes.end(), bucket) == hashes.end()) {
      hashes.push_back(bucket);
    }
  }
  insert(entity, hashes);
}

const std::vector<uint32_t>& MachIndex::entitiesInBucket(uint32_t bucket) const {
  if (bucket >= _buckets.size()) {
    throw std::out_of_range("Invalid bucket " + std::to_string(bucket) + " for index with range " +
                            std::to_string(_buckets.size()) + ".");
  }
  return _buckets[bucket];
}

const std::vector<uint32_t>& MachIndex::getHashes(uint32_t entity) const {
  auto found = _entityToHashes.find(entity);
  if (found == _entityToHashes.end()) {
    throw std::invalid_argument(invalidEntityMessage(entity));
  }
  return found->second;
}

void MachIndex::verifyHash(uint32_t bucket) const {
  if (bucket >= numBuckets()) {
    throw std::invalid_argument("Invalid hash " + std::to_string(bucket) + " for index with range " +
                                std::to_string(numBuckets()) + ".");
  }
}

void MachIndex::insert(uint32_t entity, const std::vector<uint32_t>& hashes) {
  if (hashes.size() != _numHashes) {
    throw std::invalid_argument("Wrong number of hashes for entity " + std::to_string(entity) +
                                " expected " + std::to_string(_numHashes) +
                                " hashes but received " + std::to_string(hashes.size()) +
                                " hashes.");
  }
  if (_entityToHashes.count(entity)) {
    throw std::invalid_argument("Manually adding a previously seen label: " +
                                std::to_string(entity) +
                                ". Please use a new label for any new insertions.");
  }
  // Every bucket is checked before the first change, so a refused insert
  // leaves the index as it was.
  for (uint32_t bucket : hashes) {
    verifyHash(bucket);
  }
  for (uint32_t bucket : hashes) {
    _buckets[bucket].push_back(entity);
    _nonemptyBuckets.insert(bucket);
  }
  _entityToHashes[entity] = hashes;
}

void MachIndex::insertNewEntities(const std::unordered_set<uint32_t>& entities) {
  for (uint32_t entity : entities) {
    if (_entityToHashes.count(entity)) {
      continue;
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(entity), static_cast<uint8_t>(entity >> 8),
                              static_cast<uint8_t>(entity >> 16),
                              static_cast<uint8_t>(entity >> 24)};
    std::mt19937 generator(hashing::murmurHash3(bytes, 4, _seed));
    assignRandomBuckets(entity, generator);
  }
}

void MachIndex::erase(uint32_t entity) {
  std::vector<uint32_t> hashes = getHashes(entity);
  _entityToHashes.erase(entity);
  for (uint32_t bucket : hashes) {
    auto& members = _buckets[bucket];
    members.erase(std::remove(members.begin(), members.end(), entity), members.end());
    if (members.empty()) {
      _nonemptyBuckets.erase(bucket);
    }
  }
}

void MachIndex::clear() {
  _entityToHashes.clear();
  for (auto& bucket : _buckets) {
    bucket.clear();
  }
  _nonemptyBuckets.clear();
}

TopKBucketsQueue MachIndex::topKNonEmptyBuckets(const KeshVector& output, uint32_t k) const {
  TopKBucketsQueue heap;
  if (k == 0) {
    return heap;
  }
  const bool dense = output.isDense();
  for (uint32_t i = 0; i < output.len; i++) {
    uint32_t bucket = dense ? i : output.active_neurons[i];
    if (bucket >= _buckets.size()) {
      throw std::out_of_range("Output neuron " + std::to_string(bucket) +
                              " is not a bucket of the index with range " +
                              std::to_string(_buckets.size()) + ".");
    }
    if (_buckets[bucket].empty()) {
      continue;
    }
    BucketScore candidate{output.activations[i], bucket};
    if (heap.size() < k) {
      heap.push(candidate);
    } else if (heap.top() < candidate) {
      heap.pop();
      heap.push(candidate);
    }
  }
  return heap;
}

std::vector<std::pair<uint32_t, double>> MachIndex::scoreEntities(
    const KeshVector& output, const std::unordered_set<uint32_t>& entities,
    std::optional<uint32_t> topK) const {
  const bool dense = output.isDense();
  if (dense && output.len < numBuckets()) {
    throw std::invalid_argument("Cannot score entities with a dense output of length " +
                                std::to_string(output.len) + " for index with range " +
                                std::to_string(numBuckets()) + ".");
  }
  std::unordered_map<uint32_t, float> sparseActivations;
  if (!dense) {
    sparseActivations.reserve(output.len);
    for (uint32_t i = 0; i < output.len; i++) {
      // The first occurrence of a neuron counts, as a lookup would find it.
      sparseActivations.emplace(output.active_neurons[i], output.activations[i]);
    }
  }

  std::vector<std::pair<uint32_t, double>> scores;
  scores.reserve(entities.size());
  for (uint32_t entity : entities) {
    double sum = 0;
    for (uint32_t bucket : getHashes(entity)) {
      if (dense) {
        sum += output.activations[bucket];
      } else if (auto found = sparseActivations.find(bucket); found != sparseActivations.end()) {
        sum += found->second;
      }
    }
    scores.emplace_back(entity, sum / _numHashes);
  }
  std::sort(scores.begin(), scores.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (topK && *topK < scores.size()) {
    scores.resize(*topK);
  }
  return scores;
}

std::vector<std::pair<uint32_t, double>> MachIndex::decode(const KeshVector& output, uint32_t topK,
                                                           uint32_t numBucketsToEval) const {
  auto heap = topKNonEmptyBuckets(output, numBucketsToEval);
  std::unordered_set<uint32_t> candidates;
  while (!heap.empty()) {
    for (uint32_t entity : _buckets[heap.top().second]) {
      candidates.insert(entity);
    }
    heap.pop();
  }
  return scoreEntities(output, candidates, topK);
}

float MachIndex::sparsity() const {
  if (_buckets.empty()) {
    return 0;
  }
  const float n = static_cast<float>(_buckets.size());
  const float c = static_cast<float>(_nonemptyBuckets.size());
  // The output layer keeps trunc(n * sparsity) neurons; round the fraction up
  // until that covers every non-empty bucket.
  float d = 0;
  while (static_cast<uint32_t>(n * ((c + d) / n)) < static_cast<uint32_t>(c)) {
    d += 1;
  }
  return (c + d) / n;
}

ar::ArchivePtr MachIndex::toArchive() const {
  auto map = ar::Map::make();
  std::unordered_map<uint64_t, std::vector<uint64_t>> entityToHashes;
  entityToHashes.reserve(_entityToHashes.size());
  for (const auto& [entity, hashes] : _entityToHashes) {
    entityToHashes.emplace(entity, std::vector<uint64_t>(hashes.begin(), hashes.end()));
  }
  map->set("entity_to_hashes",
           ar::Value<std::unordered_map<uint64_t, std::vector<uint64_t>>>::make(
               std::move(entityToHashes)));
  map->set("num_buckets", ar::Value<uint64_t>::make(numBuckets()));
  map->set("num_hashes", ar::Value<uint64_t>::make(_numHashes));
  map->set("seed", ar::Value<uint64_t>::make(_seed));
  return map;
}

std::shared_ptr<MachIndex> MachIndex::fromArchive(const ar::Archive& archive) {
  const auto& entityToHashes =
      archive.getAs<std::unordered_map<uint64_t, std::vector<uint64_t>>>("entity_to_hashes");
  auto index = std::make_shared<MachIndex>();
  index->_seed = narrowTo32(archive.getOr<uint64_t>("seed", kDefaultMachIndexSeed), "seed");
  index->_numHashes = narrowTo32(archive.u64("num_hashes"), "num_hashes");
  const uint64_t numBuckets = ar::boundedU64(archive, "num_buckets", kMaxSavedBuckets);
  if (index->_numHashes == 0) {
    throw std::invalid_argument("Cannot have num_hashes=0.");
  }
  if (numBuckets < index->_numHashes) {
    throw std::invalid_argument("Can't have more hashes than buckets");
  }
  index->_buckets.resize(numBuckets);
  for (const auto& [entity, hashes] : entityToHashes) {
    std::vector<uint32_t> narrowed;
    narrowed.reserve(hashes.size());
    for (uint64_t bucket : hashes) {
      narrowed.push_back(narrowTo32(bucket, "bucket"));
    }
    index->insert(narrowTo32(entity, "entity"), narrowed);
  }
  return index;
}

template <class Archive>
void MachIndex::save(Archive& archive) const {
  legacy::writeCount(archive, _entityToHashes.size());
  for (const auto& [entity, hashes] : _entityToHashes) {
    archive(entity);
    legacy::writeCount(archive, hashes.size());
    for (uint32_t bucket : hashes) archive(bucket);
  }
  legacy::writeCount(archive, _buckets.size());
  for (const auto& bucket : _buckets) {
    legacy::writeCount(archive, bucket.size());
    for (uint32_t entity : bucket) archive(entity);
  }
  archive(_numHashes);
}

template <class Archive>
void MachIndex::load(Archive& archive) {
  auto readIds = [&archive]() {
    uint64_t count = legacy::readCount(archive, sizeof(uint32_t));
    std::vector<uint32_t> ids;
    for (uint64_t i = 0; i < count; i++) {
      archive(ids.emplace_back());
    }
    return ids;
  };

  // An entry holds at least its entity and its bucket count.
  const uint64_t numEntities = legacy::readCount(archive, 4 + 8);
  std::unordered_map<uint32_t, std::vector<uint32_t>> entityToHashes;
  for (uint64_t i = 0; i < numEntities; i++) {
    uint32_t entity = 0;
    archive(entity);
    if (!entityToHashes.emplace(entity, readIds()).second) {
      throw std::invalid_argument("Invalid saved MachIndex: entity " + std::to_string(entity) +
                                  " is listed twice.");
    }
  }
  const uint64_t numBuckets = legacy::readCount(archive, 8);
  if (numBuckets > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid saved MachIndex: " + std::to_string(numBuckets) +
                                " buckets do not fit in 32 bits.");
  }
  std::vector<std::vector<uint32_t>> buckets;
  for (uint64_t b = 0; b < numBuckets; b++) {
    buckets.push_back(readIds());
  }
  uint32_t numHashes = 0;
  archive(numHashes);

  // The map and the bucket lists must describe the same assignment: every
  // bucket id below the bucket count, every entity with numHashes buckets,
  // and each bucket listing exactly the entities that name it.
  std::vector<std::vector<uint32_t>> expected(buckets.size());
  for (const auto& [entity, hashes] : entityToHashes) {
    if (hashes.size() != numHashes) {
      throw std::invalid_argument("Invalid saved MachIndex: entity " + std::to_string(entity) +
                                  " has " + std::to_string(hashes.size()) +
                                  " buckets but the index has " + std::to_string(numHashes) +
                                  " hashes.");
    }
    for (uint32_t bucket : hashes) {
      if (bucket >= buckets.size()) {
        throw std::invalid_argument("Invalid hash " + std::to_string(bucket) +
                                    " for index with range " + std::to_string(buckets.size()) +
                                    ".");
      }
      expected[bucket].push_back(entity);
    }
  }
  for (size_t b = 0; b < buckets.size(); b++) {
    std::vector<uint32_t> stored = buckets[b];
    std::sort(stored.begin(), stored.end());
    std::sort(expected[b].begin(), expected[b].end());
    if (stored != expected[b]) {
      throw std::invalid_argument("Invalid saved MachIndex: bucket " + std::to_string(b) +
                                  " does not list the entities assigned to it.");
    }
  }

  _entityToHashes = std::move(entityToHashes);
  _buckets = std::move(buckets);
  _numHashes = numHashes;
  _nonemptyBuckets.clear();
  for (uint32_t b = 0; b < _buckets.size(); b++) {
    if (!_buckets[b].empty()) _nonemptyBuckets.insert(b);
  }
}

template void MachIndex::save(cereal::BinaryOutputArchive&) const;
template void MachIndex::save(cereal::PortableBinaryOutputArchive&) const;
template void MachIndex::load(serialization::BoundedBinaryInputArchive&);
template void MachIndex::load(serialization::BoundedPortableBinaryInputArchive&);
// cereal's own readers are registered too, so classes that hold this one
// link for them; the project reads outside bytes only with the bounded ones.
template void MachIndex::load(cereal::BinaryInputArchive&);
template void MachIndex::load(cereal::PortableBinaryInputArchive&);

void MachIndex::save(const std::string& filename) const {
  writeFileReplacing(filename, [this](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    save(archive);
  });
}

std::shared_ptr<MachIndex> MachIndex::load(const std::string& filename) {
  auto in = openInputFile(filename, std::ios::in | std::ios::binary);
  serialization::BoundedBinaryInputArchive archive(in);
  auto index = std::make_shared<MachIndex>();
  index->load(archive);
  return index;
}

}  // namespace velmora::dataset::mach
