#include "dataset/mach/mach_index.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "archive/bounds.hpp"
#include "archive/cereal_archives.hpp"
#include "archive/saved_files.hpp"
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

// Per-thread scratch of decoding, reused from query to query: a stamp per
// slot marks the candidates already taken, and a sparse row is spread into
// a by-bucket array that is zero outside a query.
struct DecodeScratch {
  // One bit per slot: the candidates of this query scored so far.
  std::vector<uint64_t> scored;
  std::vector<float> activationOfBucket;
  std::vector<BucketScore> bucketHeap;
  std::vector<uint32_t> chosenBuckets;
  std::vector<uint32_t> sortedBuckets;
  std::vector<std::pair<uint32_t, double>> kept;
  std::vector<double> best;
  std::vector<double> widened;
};

DecodeScratch& decodeScratch() {
  thread_local DecodeScratch scratch;
  return scratch;
}

std::vector<float>& rowMaxima() {
  thread_local std::vector<float> maxima;
  return maxima;
}

// A row's activation per bucket: a dense row as it is, a sparse row spread
// into the scratch array (first occurrence of a neuron wins, neurons past
// the index's range are left out) and cleared again on destruction.
class BucketActivations {
 public:
  BucketActivations(const KeshVector& row, uint32_t numBuckets, std::vector<float>& spread)
      : _row(row), _numBuckets(numBuckets), _spread(spread) {
    if (row.isDense()) {
      _values = row.activations;
      return;
    }
    if (_spread.size() < numBuckets) {
      _spread.resize(numBuckets, 0.0F);
    }
    for (uint32_t i = row.len; i-- > 0;) {
      if (row.active_neurons[i] < numBuckets) {
        _spread[row.active_neurons[i]] = row.activations[i];
      }
    }
    _values = _spread.data();
  }
  BucketActivations(const BucketActivations&) = delete;
  BucketActivations& operator=(const BucketActivations&) = delete;
  ~BucketActivations() {
    if (_row.isDense()) {
      return;
    }
    for (uint32_t i = 0; i < _row.len; i++) {
      if (_row.active_neurons[i] < _numBuckets) {
        _spread[_row.active_neurons[i]] = 0.0F;
      }
    }
  }

  const float* values() const { return _values; }

  // Bounds on any bucket's activation: (largest, largest magnitude), a
  // sparse row's missing buckets counted as 0; nullopt when the row holds a
  // value that is not finite.
  std::optional<std::pair<double, double>> bounds() const {
    double largest = _row.isDense() ? -std::numeric_limits<double>::infinity() : 0.0;
    double magnitude = 0;
    for (uint32_t i = 0; i < _row.len; i++) {
      const float value = _row.activations[i];
      if (!std::isfinite(value)) {
        return std::nullopt;
      }
      largest = std::max<double>(largest, value);
      magnitude = std::max<double>(magnitude, std::abs(value));
    }
    return std::make_pair(largest, magnitude);
  }

 private:
  const KeshVector& _row;
  uint32_t _numBuckets;
  std::vector<float>& _spread;
  const float* _values = nullptr;
};

// Higher score first, equal scores by lower entity id, NaN last.
bool entityRanksBefore(const std::pair<uint32_t, double>& a, const std::pair<uint32_t, double>& b) {
  if (a.second > b.second) {
    return true;
  }
  if (a.second < b.second) {
    return false;
  }
  const bool aNan = std::isnan(a.second);
  const bool bNan = std::isnan(b.second);
  if (aNan != bNan) {
    return bNan;
  }
  return a.first < b.first;
}

void checkDenseLength(const KeshVector& output, uint32_t numBuckets) {
  if (output.isDense() && output.len < numBuckets) {
    throw std::invalid_argument("Cannot score entities with a dense output of length " +
                                std::to_string(output.len) + " for index with range " +
                                std::to_string(numBuckets) + ".");
  }
}

// Gathers (entity, sum of activations) pairs and ranks them by their means
// sum / numHashes as rankEntities does. With topK given, a pair is left out
// once topK others have clearly larger sums: its mean is then strictly below
// the k-th best mean whatever the rounding of the division, so the ranking
// only sorts the few pairs that can still win.
class BestSums {
 public:
  BestSums(std::vector<std::pair<uint32_t, double>>& kept, std::vector<double>& best,
           std::optional<uint32_t> topK)
      : _kept(kept), _best(best), _limit(topK ? *topK : std::numeric_limits<size_t>::max()) {
    _kept.clear();
    _best.clear();
  }

  // Pairs with a sum below this can no longer rank.
  double cutoff() const { return _cutoff; }

  // A candidate whose sum, rounding aside, is below this cannot reach the
  // cutoff: set by allowPruning.
  double pruneBelow() const { return _pruneBelow; }

  // Sums may then be judged before they are added up: slack must bound the
  // rounding of any sum.
  void allowPruning(double slack) {
    _slack = slack;
    _pruning = true;
  }

  void offer(uint32_t entity, double sum) {
    if (sum >= _cutoff || std::isnan(sum)) {
      admit(entity, sum);
    }
  }

  std::vector<std::pair<uint32_t, double>> ranked(uint32_t numHashes) {
    const double divisor = numHashes;
    for (auto& entry : _kept) {
      entry.second /= divisor;
    }
    const size_t n = std::min(_limit, _kept.size());
    std::partial_sort(_kept.begin(), _kept.begin() + n, _kept.end(), entityRanksBefore);
    return {_kept.begin(), _kept.begin() + n};
  }

 private:
  [[gnu::noinline]] void admit(uint32_t entity, double sum) {
    _kept.emplace_back(entity, sum);
    if (_limit == 0 || _limit == std::numeric_limits<size_t>::max() || std::isnan(sum)) {
      return;
    }
    // _best is a min-heap of the largest sums seen, at most _limit of them.
    if (_best.size() < _limit) {
      _best.push_back(sum);
      std::push_heap(_best.begin(), _best.end(), std::greater<>());
    } else if (sum > _best.front()) {
      std::pop_heap(_best.begin(), _best.end(), std::greater<>());
      _best.back() = sum;
      std::push_heap(_best.begin(), _best.end(), std::greater<>());
    } else {
      return;
    }
    if (_best.size() == _limit) {
      raiseCutoff(_best.front());
    }
  }

  // A sum below threshold * (1 - 2^-40) (for a positive threshold) has a
  // mean below the threshold's mean: the margin is far wider than the
  // rounding of either division. Near zero no pair is left out.
  void raiseCutoff(double threshold) {
    constexpr double kSmallest = 1e-290;
    if (!(std::abs(threshold) >= kSmallest)) {
      return;
    }
    _cutoff = threshold - std::abs(threshold) * 0x1p-40;
    if (_pruning) {
      _pruneBelow = _cutoff - _slack - (std::abs(_cutoff) + std::abs(_slack)) * 0x1p-40;
    }
  }

  std::vector<std::pair<uint32_t, double>>& _kept;
  std::vector<double>& _best;
  size_t _limit;
  double _cutoff = -std::numeric_limits<double>::infinity();
  bool _pruning = false;
  double _slack = 0;
  double _pruneBelow = -std::numeric_limits<double>::infinity();
};

// What decoding reads of an index.
struct CandidateTables {
  const uint32_t* slotHashes;
  const uint32_t* slotEntity;
};

// Candidates are pruned only for bucket counts up to this (the rounding
// margin grows with its square).
constexpr size_t kMostHashesToPrune = 4096;

// Bucket members are looked up this many places ahead of their turn: the
// tables lie far apart in memory, and a prediction's forward pass has just
// pushed them out of the nearer caches.
constexpr size_t kLookAhead = 8;

// Adds a candidate's activations in the order of its buckets and offers the
// sum to `best`.
template <size_t kHashes, typename Value>
void scoreExactly(uint32_t slot, const CandidateTables& tables, const Value* values,
                  size_t runtimeHashes, BestSums& best) {
  const size_t numHashes = kHashes ? kHashes : runtimeHashes;
  const uint32_t* hashes = tables.slotHashes + slot * numHashes;
  double sum = 0;
  for (size_t h = 0; h < numHashes; h++) {
    sum += values[hashes[h]];
  }
  best.offer(tables.slotEntity[slot], sum);
}

// Calls body with the bucket count as a compile-time constant for the
// usual counts (0 for any other).
template <typename Body>
void withHashCount(size_t numHashes, Body&& body) {
  switch (numHashes) {
    case 1:
      return body(std::integral_constant<size_t, 1>());
    case 2:
      return body(std::integral_constant<size_t, 2>());
    case 4:
      return body(std::integral_constant<size_t, 4>());
    case 7:
      return body(std::integral_constant<size_t, 7>());
    case 8:
      return body(std::integral_constant<size_t, 8>());
    default:
      return body(std::integral_constant<size_t, 0>());
  }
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

void rankEntities(std::vector<std::pair<uint32_t, double>>& scores,
                  std::optional<uint32_t> topK) {
  if (topK && *topK < scores.size()) {
    std::partial_sort(scores.begin(), scores.begin() + *topK, scores.end(), entityRanksBefore);
    scores.resize(*topK);
  } else {
    std::sort(scores.begin(), scores.end(), entityRanksBefore);
  }
}

MachIndex::MachIndex(uint32_t numBuckets, uint32_t numHashes, uint32_t numEntities, uint32_t seed)
    : _buckets(numBuckets), _numHashes(numHashes), _seed(seed), _bucketSlots(numBuckets) {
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

namespace {

// The key an entity is filed under: a hash of its buckets in rising order
// (`sorted`), so that every order of one set meets.
uint64_t bucketSetKey(const std::vector<uint32_t>& sorted) {
  uint64_t key = sorted.size();
  for (uint32_t bucket : sorted) {
    key = (key ^ bucket) * 0x9E3779B97F4A7C15ULL;
    key ^= key >> 29;
  }
  // The containers take the key as its own hash: mix every bit down.
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDULL;
  key ^= key >> 33;
  return key;
}

std::vector<uint32_t> sortedBuckets(const std::vector<uint32_t>& buckets) {
  std::vector<uint32_t> sorted = buckets;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

}  // namespace

void MachIndex::fileBucketSet(uint32_t entity, const std::vector<uint32_t>& hashes) {
  _entitiesByBucketSet.emplace(bucketSetKey(sortedBuckets(hashes)), entity);
}

void MachIndex::unfileBucketSet(uint32_t entity, const std::vector<uint32_t>& hashes) {
  auto [begin, end] = _entitiesByBucketSet.equal_range(bucketSetKey(sortedBuckets(hashes)));
  for (auto filed = begin; filed != end; ++filed) {
    if (filed->second == entity) {
      _entitiesByBucketSet.erase(filed);
      return;
    }
  }
}

bool MachIndex::holdsBucketSet(const std::vector<uint32_t>& buckets) const {
  const std::vector<uint32_t> wanted = sortedBuckets(buckets);
  const uint64_t key = bucketSetKey(wanted);
  std::vector<uint32_t> held;
  // Entities of one key lie next to each other; the walk stops at the first
  // that holds the set, however many do.
  for (auto filed = _entitiesByBucketSet.find(key);
       filed != _entitiesByBucketSet.end() && filed->first == key; ++filed) {
    if (_setComparisons.counter != nullptr) {
      _setComparisons.counter->fetch_add(1, std::memory_order_relaxed);
    }
    const auto& hashes = _entityToHashes.at(filed->second);
    held.assign(hashes.begin(), hashes.end());
    std::sort(held.begin(), held.end());
    if (held == wanted) {
      return true;
    }
  }
  return false;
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
    throw std::invalid_argument("Invalid hash " + std::to_string(bucket) +
                                " for index with range " + std::to_string(numBuckets()) + ".");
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
  const auto slot = static_cast<uint32_t>(_slotEntity.size());
  for (uint32_t bucket : hashes) {
    _buckets[bucket].push_back(entity);
    _bucketSlots[bucket].push_back(slot);
    _nonemptyBuckets.insert(bucket);
  }
  _entityToHashes[entity] = hashes;
  fileBucketSet(entity, hashes);
  _slotEntity.push_back(entity);
  _slotHashes.insert(_slotHashes.end(), hashes.begin(), hashes.end());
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
  // The slot list of a bucket runs parallel to its entity list; an entity
  // without buckets (an archive may hold one) is looked up among the slots.
  uint32_t slot = 0;
  if (hashes.empty()) {
    slot = static_cast<uint32_t>(std::find(_slotEntity.begin(), _slotEntity.end(), entity) -
                                 _slotEntity.begin());
  } else {
    const auto& first = _buckets[hashes.front()];
    slot = _bucketSlots[hashes.front()]
                       [std::find(first.begin(), first.end(), entity) - first.begin()];
  }
  unfileBucketSet(entity, hashes);
  _entityToHashes.erase(entity);
  for (uint32_t bucket : hashes) {
    auto& members = _buckets[bucket];
    members.erase(std::remove(members.begin(), members.end(), entity), members.end());
    auto& slots = _bucketSlots[bucket];
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
    if (members.empty()) {
      _nonemptyBuckets.erase(bucket);
    }
  }
  // The last slot moves into the freed one, so slots stay 0 .. n - 1.
  const auto last = static_cast<uint32_t>(_slotEntity.size() - 1);
  if (slot != last) {
    _slotEntity[slot] = _slotEntity[last];
    std::copy_n(_slotHashes.begin() + size_t{last} * _numHashes, _numHashes,
                _slotHashes.begin() + size_t{slot} * _numHashes);
    for (uint32_t i = 0; i < _numHashes; i++) {
      auto& slots = _bucketSlots[_slotHashes[size_t{slot} * _numHashes + i]];
      std::replace(slots.begin(), slots.end(), last, slot);
    }
  }
  _slotEntity.pop_back();
  _slotHashes.resize(_slotHashes.size() - _numHashes);
}

void MachIndex::clear() {
  _entityToHashes.clear();
  for (auto& bucket : _buckets) {
    bucket.clear();
  }
  for (auto& slots : _bucketSlots) {
    slots.clear();
  }
  _slotEntity.clear();
  _slotHashes.clear();
  _nonemptyBuckets.clear();
  _entitiesByBucketSet.clear();
}

void MachIndex::rebuildLookups() {
  _slotEntity.clear();
  _slotHashes.clear();
  _slotEntity.reserve(_entityToHashes.size());
  _slotHashes.reserve(_entityToHashes.size() * size_t{_numHashes});
  std::unordered_map<uint32_t, uint32_t> slotOf;
  slotOf.reserve(_entityToHashes.size());
  for (const auto& [entity, hashes] : _entityToHashes) {
    slotOf.emplace(entity, static_cast<uint32_t>(_slotEntity.size()));
    _slotEntity.push_back(entity);
    _slotHashes.insert(_slotHashes.end(), hashes.begin(), hashes.end());
  }
  _entitiesByBucketSet.clear();
  _entitiesByBucketSet.reserve(_entityToHashes.size());
  for (const auto& [entity, hashes] : _entityToHashes) {
    fileBucketSet(entity, hashes);
  }
  _bucketSlots.assign(_buckets.size(), {});
  for (size_t b = 0; b < _buckets.size(); b++) {
    _bucketSlots[b].reserve(_buckets[b].size());
    for (uint32_t entity : _buckets[b]) {
      _bucketSlots[b].push_back(slotOf.at(entity));
    }
  }
}

namespace {

// A sparse row may name a neuron twice, so `chosen` (best first) may hold a
// bucket twice. The walk below counts each of a candidate's buckets once
// and needs the buckets in falling order of the activation it reads, the
// row's first value for the bucket: repeats are dropped and the rest put in
// that order.
void walkRepeatedBucketsOnce(std::vector<uint32_t>& chosen, const float* rowValues,
                             std::vector<uint32_t>& sorted) {
  if (chosen.size() < 2) {
    return;
  }
  sorted.assign(chosen.begin(), chosen.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
    return;
  }
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  chosen.assign(sorted.begin(), sorted.end());
  std::stable_sort(chosen.begin(), chosen.end(), [rowValues](uint32_t a, uint32_t b) {
    return rowValues[a] > rowValues[b];
  });
}

// The k largest (value, position) pairs of a dense row with k < len and no
// NaN, as a min-heap in `best`; false (and `best` left as it was) when the
// row holds a NaN. Every position counts. The largest values of short
// stretches of the row are distinct pairs, so the k-th largest pair is at
// least the k-th largest of them: only values from there up are ranked.
bool largestOfRow(const float* values, uint32_t len, uint32_t k, std::vector<float>& maxima,
                  std::vector<BucketScore>& best) {
  constexpr uint32_t kStretch = 8;
  const uint32_t stretches = std::max(k, len / kStretch);
  maxima.resize(stretches);
  bool nan = false;
  for (uint32_t s = 0; s < stretches; s++) {
    const uint32_t begin = static_cast<uint32_t>(uint64_t{len} * s / stretches);
    const uint32_t end = static_cast<uint32_t>(uint64_t{len} * (s + 1) / stretches);
    float largest = -std::numeric_limits<float>::infinity();
    for (uint32_t i = begin; i < end; i++) {
      const float value = values[i];
      nan |= value != value;
      largest = value > largest ? value : largest;
    }
    maxima[s] = largest;
  }
  if (nan) {
    return false;
  }
  std::nth_element(maxima.begin(), maxima.begin() + (k - 1), maxima.end(), std::greater<>());
  const float threshold = maxima[k - 1];
  best.clear();
  for (uint32_t i = 0; i < len; i++) {
    if (values[i] >= threshold) {
      best.emplace_back(values[i], i);
    }
  }
  if (best.size() > k) {
    std::nth_element(best.begin(), best.begin() + (k - 1), best.end(), std::greater<>());
    best.resize(k);
  }
  std::make_heap(best.begin(), best.end(), std::greater<>());
  return true;
}

}  // namespace

TopKBucketsQueue MachIndex::topKNonEmptyBuckets(const KeshVector& output, uint32_t k) const {
  std::vector<BucketScore> best;
  bestNonEmptyBuckets(output, k, best);
  return TopKBucketsQueue(std::greater<BucketScore>(), std::move(best));
}

void MachIndex::bestNonEmptyBuckets(const KeshVector& output, uint32_t k,
                                    std::vector<BucketScore>& best) const {
  best.clear();
  if (k == 0) {
    return;
  }
  const bool dense = output.isDense();
  auto outOfRange = [&](uint32_t bucket) {
    return std::out_of_range("Output neuron " + std::to_string(bucket) +
                             " is not a bucket of the index with range " +
                             std::to_string(_buckets.size()) + ".");
  };
  if (dense && output.len > _buckets.size()) {
    throw outOfRange(static_cast<uint32_t>(_buckets.size()));
  }
  // A trained model's index has no empty bucket: a dense row is then ranked
  // from a threshold instead of one heap step per value.
  if (dense && uint64_t{k} * 2 <= output.len && _nonemptyBuckets.size() == _buckets.size() &&
      largestOfRow(output.activations, output.len, k, rowMaxima(), best)) {
    return;
  }
  // A min-heap in a plain vector: most buckets lose to its smallest entry
  // and are never looked up.
  best.reserve(std::min<size_t>(k, output.len));
  const std::vector<uint32_t>* buckets = _buckets.data();
  const float* activations = output.activations;
  const uint32_t* neurons = output.active_neurons;
  const size_t numBuckets = _buckets.size();
  const uint32_t len = output.len;
  for (uint32_t i = 0; i < len; i++) {
    const uint32_t bucket = dense ? i : neurons[i];
    if (!dense && bucket >= numBuckets) {
      throw outOfRange(bucket);
    }
    const BucketScore candidate{activations[i], bucket};
    if (best.size() == k && !(best.front() < candidate)) {
      continue;
    }
    if (buckets[bucket].empty()) {
      continue;
    }
    if (best.size() == k) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = candidate;
    } else {
      best.push_back(candidate);
    }
    std::push_heap(best.begin(), best.end(), std::greater<>());
  }
}

std::vector<std::pair<uint32_t, double>> MachIndex::scoreEntities(
    const KeshVector& output, const std::unordered_set<uint32_t>& entities,
    std::optional<uint32_t> topK) const {
  checkDenseLength(output, numBuckets());
  auto& scratch = decodeScratch();
  BucketActivations activations(output, numBuckets(), scratch.activationOfBucket);
  BestSums best(scratch.kept, scratch.best, topK);
  for (uint32_t entity : entities) {
    double sum = 0;
    for (uint32_t bucket : getHashes(entity)) {
      sum += activations.values()[bucket];
    }
    best.offer(entity, sum);
  }
  return best.ranked(_numHashes);
}

std::vector<std::pair<uint32_t, double>> MachIndex::decode(const KeshVector& output, uint32_t topK,
                                                           uint32_t numBucketsToEval) const {
  auto& scratch = decodeScratch();
  auto& heap = scratch.bucketHeap;
  bestNonEmptyBuckets(output, numBucketsToEval, heap);
  checkDenseLength(output, numBuckets());
  auto& chosen = scratch.chosenBuckets;
  chosen.clear();
  // No bucket outside the chosen ones that holds an entity scores above the
  // weakest chosen one (a sparse row's missing buckets score 0).
  double unchosen = heap.empty() ? 0.0 : heap.front().first;
  if (!output.isDense()) {
    unchosen = std::max(unchosen, 0.0);
  }
  size_t listed = 0;
  // Weakest first, as the heap gives them up.
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  for (auto end = heap.end(); end != heap.begin(); --end) {
    std::pop_heap(heap.begin(), end, std::greater<>());
    chosen.push_back((end - 1)->second);
    listed += _bucketSlots[(end - 1)->second].size();
  }
  std::reverse(chosen.begin(), chosen.end());  // best first
  BucketActivations activations(output, numBuckets(), scratch.activationOfBucket);
  const float* rowValues = activations.values();
  if (!output.isDense()) {
    walkRepeatedBucketsOnce(chosen, rowValues, scratch.sortedBuckets);
  }
  const size_t numHashes = _numHashes;
  const auto hashes = static_cast<double>(numHashes);

  BestSums best(scratch.kept, scratch.best, topK);
  // A candidate first met at a bucket sums to at most numHashes times that
  // bucket's activation plus the rounding of its sum, off by at most 2^-53
  // of a partial sum no larger than numHashes times the row's largest
  // magnitude: the slack below is far wider.
  const auto bounds = activations.bounds();
  if (bounds && numHashes <= kMostHashesToPrune) {
    best.allowPruning(hashes * hashes * bounds->second * 0x1p-45);
  }

  // One bit per slot marks the candidates scored: cleared once per query, it
  // stays in the nearest cache, where a table of per-candidate records
  // would not.
  auto& scored = scratch.scored;
  scored.assign((_slotEntity.size() + 63) / 64, 0);
  uint64_t* scoredBits = scored.data();
  const CandidateTables tables{_slotHashes.data(), _slotEntity.data()};
  // Activations widened to double once per row save a conversion per
  // bucket of every candidate, unless the row is much longer than the
  // candidates' bucket lists.
  const bool widen = numBuckets() <= listed * numHashes;
  if (widen) {
    scratch.widened.assign(rowValues, rowValues + numBuckets());
  }
  withHashCount(numHashes, [&](auto fixedHashes) {
    constexpr size_t kHashes = decltype(fixedHashes)::value;
    auto run = [&](const auto* values) {
      // Every candidate once, best bucket first, scored exactly when first
      // met. The best bucket's candidates set the cutoff; the walk ends at
      // the first bucket whose activation (or the unchosen bound), times
      // numHashes, falls below it: a candidate first met there or later has
      // no bucket above that.
      for (size_t b = 0; b < chosen.size(); b++) {
        const double activation = rowValues[chosen[b]];
        if (b > 0 && hashes * std::max(activation, unchosen) < best.pruneBelow()) {
          break;
        }
        const auto& slots = _bucketSlots[chosen[b]];
        const uint32_t* members = slots.data();
        const size_t n = slots.size();
        for (size_t i = 0; i < n; i++) {
          if (i + kLookAhead < n) {
            __builtin_prefetch(tables.slotHashes + size_t{members[i + kLookAhead]} * numHashes);
          }
          const uint32_t slot = members[i];
          const uint64_t bit = uint64_t{1} << (slot & 63);
          if (!(scoredBits[slot >> 6] & bit)) {
            scoredBits[slot >> 6] |= bit;
            scoreExactly<kHashes>(slot, tables, values, numHashes, best);
          }
        }
      }
    };
    if (widen) {
      run(scratch.widened.data());
    } else {
      run(rowValues);
    }
  });
  return best.ranked(_numHashes);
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
  // Filled in the order of the entity ids: the map then lists them in an
  // order that follows from the ids alone, so an index saves as the same
  // bytes whichever order its entities went in and out.
  std::vector<uint32_t> entities;
  entities.reserve(_entityToHashes.size());
  for (const auto& entry : _entityToHashes) {
    entities.push_back(entry.first);
  }
  std::sort(entities.begin(), entities.end());
  std::unordered_map<uint64_t, std::vector<uint64_t>> entityToHashes;
  entityToHashes.reserve(entities.size());
  for (const uint32_t entity : entities) {
    const auto& hashes = _entityToHashes.at(entity);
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
  index->_bucketSlots.resize(index->_buckets.size());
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
  rebuildLookups();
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
  return ar::loadSavedFile(filename, ar::FileKind::MachIndex, [](std::istream& in) {
    serialization::BoundedBinaryInputArchive archive(in);
    auto index = std::make_shared<MachIndex>();
    index->load(archive);
    // A saved index ends with its hash count: more bytes are something else.
    if (const auto left = archive.bytesRemaining(); left && *left != 0) {
      throw std::invalid_argument("it holds " + std::to_string(*left) +
                                  " bytes after the end of a MACH index");
    }
    return index;
  });
}

}  // namespace velmora::dataset::mach
