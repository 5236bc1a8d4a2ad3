#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::dataset::mach {

// The seed callers give a MACH index unless they have their own; also the
// seed of an index read from the legacy form, which does not store one.
inline constexpr uint32_t kDefaultMachIndexSeed = 341;

// An entity id written as text: the whole text a decimal number from 0 to
// 4294967295 (no sign, blank or trailing text); std::invalid_argument
// "Invalid entity id '<text>': expected a whole number from 0 to
// 4294967295." otherwise.
uint32_t parseEntityId(std::string_view text);

// (activation, bucket) pairs with the smallest pair on top.
using BucketScore = std::pair<float, uint32_t>;
using TopKBucketsQueue =
    std::priority_queue<BucketScore, std::vector<BucketScore>, std::greater<BucketScore>>;

// Sorts (entity, score) pairs best first, equal scores by lower entity id and
// NaN scores last, then cuts to topK when given. Only the kept pairs are
// fully sorted.
void rankEntities(std::vector<std::pair<uint32_t, double>>& scores,
                  std::optional<uint32_t> topK);

// MACH bookkeeping. Each entity (a class or document id) is assigned
// numHashes of the numBuckets buckets. The model only scores buckets; this
// index maps those bucket scores back to a ranking of entities.
//
// There is no internal locking. Concurrent decode and scoreEntities calls
// are fine; insert, erase, insertNewEntities and clear need exclusive use.
class MachIndex {
 public:
  // numBuckets empty buckets, then random buckets for entities
  // 0 .. numEntities - 1 from one generator seeded with `seed`. Throws
  // std::invalid_argument for numHashes 0 or more hashes than buckets.
  MachIndex(uint32_t numBuckets, uint32_t numHashes, uint32_t numEntities,
            uint32_t seed = kDefaultMachIndexSeed);

  static std::shared_ptr<MachIndex> make(uint32_t numBuckets, uint32_t numHashes,
                                         uint32_t numEntities,
                                         uint32_t seed = kDefaultMachIndexSeed) {
    return std::make_shared<MachIndex>(numBuckets, numHashes, numEntities, seed);
  }

  uint32_t numBuckets() const { return static_cast<uint32_t>(_buckets.size()); }
  uint32_t numHashes() const { return _numHashes; }
  uint32_t numEntities() const { return static_cast<uint32_t>(_entityToHashes.size()); }
  uint32_t seed() const { return _seed; }
  void setSeed(uint32_t seed) { _seed = seed; }

  const std::unordered_map<uint32_t, std::vector<uint32_t>>& entityToHashes() const {
    return _entityToHashes;
  }
  bool contains(uint32_t entity) const { return _entityToHashes.count(entity) > 0; }
  // The entities of each bucket, in insertion order.
  const std::vector<std::vector<uint32_t>>& buckets() const { return _buckets; }
  // Throws std::out_of_range for a bucket not below numBuckets.
  const std::vector<uint32_t>& entitiesInBucket(uint32_t bucket) const;
  const std::unordered_set<uint32_t>& nonemptyBuckets() const { return _nonemptyBuckets; }

  // Throws std::invalid_argument for an entity not in the index.
  const std::vector<uint32_t>& getHashes(uint32_t entity) const;

  // Whether an entity holds exactly `buckets`, in any order (a bucket named
  // twice held twice). Looks up a hash of the sorted buckets and compares
  // the entities filed under it (one, unless hashes collide): a few lookups
  // however many entities the buckets hold.
  bool holdsBucketSet(const std::vector<uint32_t>& buckets) const;
  // From now on adds to `comparisons` one for every entity whose buckets
  // holdsBucketSet compares with those asked for (tests count them); nullptr
  // stops it. Nothing is counted unless asked for, and a copy of the index
  // counts nowhere.
  void countBucketSetComparisons(std::atomic<uint64_t>* comparisons) {
    _setComparisons.counter = comparisons;
  }

  // Throws std::invalid_argument for a bucket not below numBuckets.
  void verifyHash(uint32_t bucket) const;

  // Adds an entity with the given buckets (repeats allowed). Every check runs
  // before any change, so a refused insert changes nothing.
  void insert(uint32_t entity, const std::vector<uint32_t>& hashes);

  // Gives random buckets to each entity in the set that the index does not
  // hold yet; ids already present are skipped. The buckets chosen are a
  // function of the id, the seed and the index dimensions alone, so neither
  // the set's iteration order nor earlier inserts affect them.
  void insertNewEntities(const std::unordered_set<uint32_t>& entities);

  void erase(uint32_t entity);
  void clear();

  // The top_k best entities found in the numBucketsToEval best non-empty
  // buckets, scored and ranked as scoreEntities does. Costs one pass over
  // the candidates in the chosen buckets (per-thread scratch, no per-query
  // maps).
  std::vector<std::pair<uint32_t, double>> decode(const KeshVector& output, uint32_t topK,
                                                  uint32_t numBucketsToEval) const;

  // Each entity's mean activation over its buckets (a sparse output's
  // missing buckets count 0, a repeated neuron its first activation), ranked
  // by rankEntities.
  std::vector<std::pair<uint32_t, double>> scoreEntities(
      const KeshVector& output, const std::unordered_set<uint32_t>& entities,
      std::optional<uint32_t> topK) const;

  // The k best (activation, bucket) pairs among non-empty buckets, as a
  // min-heap. Throws std::out_of_range for an output id not below
  // numBuckets.
  TopKBucketsQueue topKNonEmptyBuckets(const KeshVector& output, uint32_t k) const;

  // Share of buckets holding at least one entity. The value is rounded up so
  // that multiplying it by numBuckets in float arithmetic is never below the
  // real count of such buckets.
  float sparsity() const;

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<MachIndex> fromArchive(const ar::Archive& archive);

  // The legacy binary form in a file.
  void save(const std::string& filename) const;
  static std::shared_ptr<MachIndex> load(const std::string& filename);

  // Legacy binary form: entity-to-hashes map, buckets, numHashes (no seed).
  // Loading checks every count against the bytes left, every bucket id
  // against the bucket count, and that the map and the buckets agree; it
  // then rebuilds the non-empty set and the tables derived from the map.
  // Instantiated in the .cpp.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  // The empty state the legacy loader starts from (seed 341).
  MachIndex() = default;

 private:
  void assignRandomBuckets(uint32_t entity, std::mt19937& generator);
  // topKNonEmptyBuckets into `best` (a min-heap in a plain vector).
  void bestNonEmptyBuckets(const KeshVector& output, uint32_t k,
                           std::vector<BucketScore>& best) const;
  // Rebuilds the slot tables and the bucket-set files from the entity map
  // and the bucket lists.
  void rebuildLookups();
  // Files an entity under its bucket set, or takes it out.
  void fileBucketSet(uint32_t entity, const std::vector<uint32_t>& hashes);
  void unfileBucketSet(uint32_t entity, const std::vector<uint32_t>& hashes);

  std::unordered_map<uint32_t, std::vector<uint32_t>> _entityToHashes;
  std::vector<std::vector<uint32_t>> _buckets;
  uint32_t _numHashes = 0;
  std::unordered_set<uint32_t> _nonemptyBuckets;
  uint32_t _seed = kDefaultMachIndexSeed;

  // Flat tables for decoding: every entity holds a slot (0 .. numEntities -
  // 1); _slotHashes keeps numHashes buckets per slot, and _bucketSlots[b]
  // lists the slots of _buckets[b] in the same order.
  std::vector<uint32_t> _slotEntity;
  std::vector<uint32_t> _slotHashes;
  std::vector<std::vector<uint32_t>> _bucketSlots;

  // Every entity filed under a hash of its sorted buckets, kept with the
  // entity map (holdsBucketSet); never saved.
  std::unordered_multimap<uint64_t, uint32_t> _entitiesByBucketSet;
  // Where holdsBucketSet counts its comparisons, if anywhere; not copied.
  struct ComparisonCounter {
    std::atomic<uint64_t>* counter = nullptr;
    ComparisonCounter() = default;
    ComparisonCounter(const ComparisonCounter& /*other*/) {}
    ComparisonCounter& operator=(const ComparisonCounter& /*other*/) { return *this; }
  };
  ComparisonCounter _setComparisons;
};

using MachIndexPtr = std::shared_ptr<MachIndex>;

}  // namespace velmora::dataset::mach
