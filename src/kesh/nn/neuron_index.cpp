#include "kesh/nn/neuron_index.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "dataset/mach/mach_index.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

std::shared_ptr<NeuronIndex> NeuronIndex::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "lsh_index") {
    return std::make_shared<LshIndex>(archive);
  }
  if (type == "random_sampler") {
    return std::make_shared<RandomSampler>(archive);
  }
  return nullptr;
}

void checkNeuronIndexDim(const NeuronIndex& index, uint32_t dim) {
  uint64_t neurons = dim;
  if (const auto* lsh = dynamic_cast<const LshIndex*>(&index)) {
    neurons = lsh->numNeurons();
  } else if (const auto* sampler = dynamic_cast<const RandomSampler*>(&index)) {
    neurons = sampler->numNeurons();
  } else if (const auto* mach = dynamic_cast<const MachNeuronIndex*>(&index)) {
    neurons = mach->machIndex()->numBuckets();
  }
  if (neurons != dim) {
    throw std::invalid_argument("Neuron index over " + std::to_string(neurons) +
                                " neurons cannot be used in a layer with dimension " +
                                std::to_string(dim) + ".");
  }
}

std::vector<uint32_t> shuffledNeuronIds(uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; i++) {
    ids[i] = i;
  }
  std::mt19937 generator(seeding::drawSeed());
  hashing::shuffleEntries(ids.data(), ids.size(), generator);
  return ids;
}

void checkPermutation(const std::vector<uint32_t>& ids, const char* owner) {
  std::vector<bool> seen(ids.size(), false);
  for (uint32_t id : ids) {
    if (id >= ids.size() || seen[id]) {
      throw std::invalid_argument(std::string("Invalid ") + owner + ": rand_neurons is not a " +
                                  "permutation of the " + std::to_string(ids.size()) +
                                  " neuron ids (found " + std::to_string(id) + ").");
    }
    seen[id] = true;
  }
}

LshIndex::LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hashFunction,
                   std::shared_ptr<hashtable::SampledHashTable> table)
    : _hashFn(std::move(hashFunction)), _hashTable(std::move(table)) {
  // The labels of a given table are checked by whoever installs it; scanning
  // every bucket here would cost a pass over the whole table per layer.
  checkPairing();
  rememberInputDim();
  _randNeurons = shuffledNeuronIds(dim);
}

LshIndex::LshIndex(const ar::Archive& archive) {
  _hashTable = hashtable::SampledHashTable::fromArchive(*archive.get("hash_table"));
  _randNeurons = archive.getAs<std::vector<uint32_t>>("rand_neurons");
  _insertLabelsWhenNotFound = archive.getAs<bool>("insert_labels_when_not_found");
  const ar::ArchivePtr& hashFn = archive.get("hash_fn");
  const auto& type = hashFn->getAs<std::string>("type");
  if (type != "dwta") {
    throw std::invalid_argument("Unsupported hash function type '" + type + "'.");
  }
  _hashFn = hashing::DWTAHashFunction::fromArchive(*hashFn);
  checkConsistency();
  rememberInputDim();
}

void LshIndex::rememberInputDim() {
  _inputDim.reset();
  if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(_hashFn.get())) {
    _inputDim = dwta->inputDim();
  } else if (const auto* srp = dynamic_cast<const hashing::FastSRP*>(_hashFn.get())) {
    _inputDim = srp->inputDim();
  }
}

void LshIndex::checkPairing() const {
  if (!_hashFn || !_hashTable) {
    throw std::invalid_argument("An LSH neuron index needs both a hash function and a hash table.");
  }
  // Bucket k of table t is read at t * range + hash: a function with more
  // tables or a larger range than the table would reach past its arrays.
  if (_hashFn->getNumTables() != _hashTable->getNumTables() ||
      _hashFn->getRange() != _hashTable->getTableRange()) {
    throw std::invalid_argument(
        "Hash function with " + std::to_string(_hashFn->getNumTables()) + " tables and range " +
        std::to_string(_hashFn->getRange()) + " cannot be used with a hash table with " +
        std::to_string(_hashTable->getNumTables()) + " tables and range " +
        std::to_string(_hashTable->getTableRange()) + ".");
  }
  if (_hashTable->getNumTables() == 0) {
    throw std::invalid_argument("An LSH neuron index needs at least one hash table.");
  }
}

void LshIndex::checkConsistency() const {
  checkPairing();
  checkPermutation(_randNeurons, "LSH neuron index");
  // Labels in the buckets are handed out as active neurons, so they must be
  // neurons of this layer. An index of no neurons holds no labels.
  const uint32_t maxLabel = _hashTable->maxStoredLabel();
  if (_randNeurons.empty() ? maxLabel != 0 : maxLabel >= _randNeurons.size()) {
    throw std::invalid_argument("Hash table containing neuron index " + std::to_string(maxLabel) +
                                " cannot be used in a neuron index of " +
                                std::to_string(_randNeurons.size()) + " neurons.");
  }
}

namespace {

// Per-thread query state, reused from query to query so that a query
// allocates nothing once it has run on a thread: `marks` holds, per neuron
// id, how many of the sample's buckets hold it (kLabelMark for its labels)
// and is all zero between queries.
struct QueryScratch {
  std::vector<uint32_t> marks;
  std::vector<uint32_t> found;
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> perCount;
};

constexpr uint32_t kLabelMark = std::numeric_limits<uint32_t>::max();

QueryScratch& queryScratch() {
  thread_local QueryScratch scratch;
  return scratch;
}

}  // namespace

void LshIndex::checkInput(const KeshVector& input) const {
  if (!_inputDim) {
    return;
  }
  if (input.isDense()) {
    if (input.len != *_inputDim) {
      throw std::invalid_argument("Input of dimension " + std::to_string(input.len) +
                                  " cannot be hashed by a hash function with input dimension " +
                                  std::to_string(*_inputDim) + ".");
    }
    return;
  }
  for (uint32_t i = 0; i < input.len; i++) {
    if (input.active_neurons[i] >= *_inputDim) {
      throw std::invalid_argument("Input neuron " + std::to_string(input.active_neurons[i]) +
                                  " is not below the input dimension " +
                                  std::to_string(*_inputDim) + " of the hash function.");
    }
  }
}

void LshIndex::hashInput(const KeshVector& input, uint32_t* hashes) const {
  if (input.isDense()) {
    _hashFn->hashDense(input.activations, input.len, hashes);
  } else {
    _hashFn->hashSparse(input.active_neurons, input.activations, input.len, hashes);
  }
}

void LshIndex::placeLabels(const KeshVector& input, const std::vector<uint32_t>& labels,
                           uint32_t reach, hashtable::BucketBackup* backup,
                           uint64_t mostOffers) {
  for (uint32_t label : labels) {
    if (label >= _randNeurons.size()) {
      throw std::invalid_argument("Label neuron " + std::to_string(label) +
                                  " is not below the layer dimension " +
                                  std::to_string(_randNeurons.size()) + ".");
    }
  }
  checkInput(input);
  std::vector<uint32_t> hashes(_hashTable->getNumTables());
  hashInput(input, hashes.data());
  _hashTable->placeWithinReach(hashes.data(), labels.data(), labels.size(), reach, backup,
                               mostOffers);
}

void LshIndex::query(const KeshVector& input, KeshVector& output, const KeshVector* labels) {
  runQuery(input, output, labels, /*store=*/true);
}

void LshIndex::queryWithoutStoring(const KeshVector& input, KeshVector& output,
                                   const KeshVector* labels) {
  runQuery(input, output, labels, /*store=*/false);
}

void LshIndex::runQuery(const KeshVector& input, KeshVector& output, const KeshVector* labels,
                        bool store) {
  const uint32_t k = output.len;
  const uint64_t n = _randNeurons.size();
  if (k > n) {
    throw std::invalid_argument("Cannot select " + std::to_string(k) + " active neurons from " +
                                std::to_string(n) + " neurons.");
  }

  uint32_t numLabels = 0;
  if (labels != nullptr && !labels->isDense()) {
    numLabels = labels->len;
    for (uint32_t i = 0; i < numLabels; i++) {
      const uint32_t label = labels->active_neurons[i];
      if (label >= n) {
        throw std::invalid_argument("Label neuron " + std::to_string(label) +
                                    " is not below the layer dimension " + std::to_string(n) +
                                    ".");
      }
    }
  }

  checkInput(input);

  QueryScratch& scratch = queryScratch();
  const uint32_t numTables = _hashTable->getNumTables();
  scratch.hashes.resize(numTables);
  uint32_t* hashes = scratch.hashes.data();
  hashInput(input, hashes);

  if (_insertLabelsWhenNotFound) {
    queryInsertingLabels(hashes, output, labels, numLabels, store);
    return;
  }

  if (scratch.marks.size() < n) {
    scratch.marks.resize(n, 0);
  }
  uint32_t* marks = scratch.marks.data();
  std::vector<uint32_t>& found = scratch.found;
  found.clear();

  // Labels first, in their order, each once.
  uint32_t written = 0;
  for (uint32_t j = 0; j < numLabels; j++) {
    const uint32_t label = labels->active_neurons[j];
    if (marks[label] == kLabelMark) {
      continue;
    }
    marks[label] = kLabelMark;
    if (written < k) {
      output.active_neurons[written++] = label;
    }
  }

  // Every id of the sample's buckets, counted once per table that holds it.
  _hashTable->forEachLabel(hashes, [&](uint32_t id) {
    const uint32_t mark = marks[id];
    if (mark == kLabelMark) {
      return;
    }
    if (mark == 0) {
      found.push_back(id);
    }
    marks[id] = mark + 1;
  });

  // The candidates found by the most tables come first; equal counts keep
  // the order in which they were found. When more are found than there is
  // room for, the least found are dropped.
  const uint32_t top = numTables + 1;  // a bucket may hold one id twice
  std::vector<uint32_t>& next = scratch.perCount;
  next.assign(static_cast<uint64_t>(top) + 1, 0);
  for (uint32_t id : found) {
    next[std::min(marks[id], top)]++;
  }
  // From the highest count down, each count's first output position; the
  // count at which the output fills up is taken only in part, lower counts
  // not at all.
  uint32_t lowest = 1;
  uint32_t position = written;
  for (uint32_t c = top; c >= 1; c--) {
    const uint32_t here = next[c];
    next[c] = position;
    if (position + here >= k) {
      lowest = c;
      position = k;
      break;
    }
    position += here;
  }
  for (uint32_t id : found) {
    const uint32_t c = std::min(marks[id], top);
    if (c >= lowest && next[c] < k) {
      output.active_neurons[next[c]++] = id;
    }
  }
  written = position;

  if (written < k) {
    // The start comes from the input, so one input always gets the same fill.
    uint64_t position = mixFillStart(hashes[0]) % n;
    // k <= n distinct ids exist, so one pass over the permutation suffices.
    for (uint64_t step = 0; step < n && written < k; step++) {
      const uint32_t id = _randNeurons[position];
      if (marks[id] == 0) {
        output.active_neurons[written++] = id;
      }
      position = (position + 1 == n) ? 0 : position + 1;
    }
  }

  for (uint32_t id : found) {
    marks[id] = 0;
  }
  for (uint32_t j = 0; j < numLabels; j++) {
    marks[labels->active_neurons[j]] = 0;
  }
}

void LshIndex::queryInsertingLabels(const uint32_t* hashes, KeshVector& output,
                                    const KeshVector* labels, uint32_t numLabels,
                                    bool store) {
  const uint32_t k = output.len;
  const uint64_t n = _randNeurons.size();
  std::unordered_set<uint32_t> selected;
  for (uint32_t i = 0; i < numLabels; i++) {
    selected.insert(labels->active_neurons[i]);
  }
  if (store) {
    _hashTable->queryAndInsertMissing(hashes, selected, k);
  } else {
    _hashTable->queryUpTo(hashes, selected, k);
  }

  if (selected.size() < k) {
    uint64_t position = mixFillStart(hashes[0]) % n;
    for (uint64_t step = 0; step < n && selected.size() < k; step++) {
      selected.insert(_randNeurons[position]);
      position = (position + 1 == n) ? 0 : position + 1;
    }
  }

  // Labels first, in their order. A repeated label is written once: erasing
  // it from the set on its first write keeps the active neurons distinct.
  uint32_t written = 0;
  for (uint32_t j = 0; j < numLabels && written < k; j++) {
    const uint32_t label = labels->active_neurons[j];
    if (selected.erase(label) != 0) {
      output.active_neurons[written++] = label;
    }
  }
  for (uint32_t id : selected) {
    if (written == k) {
      break;
    }
    output.active_neurons[written++] = id;
  }
}

void LshIndex::buildIndex(const std::vector<float>& weights, uint32_t dim,
                          bool forceNewHashFunctions) {
  if (dim != _randNeurons.size()) {
    throw std::invalid_argument("Cannot build a neuron index of " +
                                std::to_string(_randNeurons.size()) + " neurons over " +
                                std::to_string(dim) + " weight rows.");
  }
  if (forceNewHashFunctions) {
    _hashFn = std::shared_ptr<hashing::HashFunction>(_hashFn->cloneWithNewSeed());
    rememberInputDim();
  }
  const uint32_t numTables = _hashTable->getNumTables();
  if (dim == 0) {
    _hashTable->clearBuckets();
    return;
  }
  if (weights.size() % dim != 0) {
    throw std::invalid_argument("Cannot split " + std::to_string(weights.size()) +
                                " weights into " + std::to_string(dim) + " rows.");
  }
  const uint64_t rowLength = weights.size() / dim;
  // The hash functions read exactly their input dimension from each row.
  const uint64_t expectedRowLength = _inputDim.value_or(rowLength);
  if (expectedRowLength != rowLength) {
    throw std::invalid_argument("Hash function with input dimension " +
                                std::to_string(expectedRowLength) +
                                " cannot hash weight rows of length " +
                                std::to_string(rowLength) + ".");
  }

  // Table-major (row i of table t at t * dim + i), so that the insertion,
  // which gives each thread whole tables, reads its hashes in a row.
  // Every entry is written below, so the buffer is left uninitialised.
  const std::unique_ptr<uint32_t[]> hashBuffer(
      new uint32_t[static_cast<uint64_t>(dim) * numTables]);
  uint32_t* hashes = hashBuffer.get();
  const hashing::HashFunction& hashFn = *_hashFn;
  if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(&hashFn)) {
    // Groups of rows hashed side by side in vector lanes.
    constexpr uint64_t kRowsPerGroup = 64;
    const uint64_t groups = (uint64_t{dim} + kRowsPerGroup - 1) / kRowsPerGroup;
    parallelFor<int64_t>(0, static_cast<int64_t>(groups), [&](int64_t group) {
      const uint64_t first = static_cast<uint64_t>(group) * kRowsPerGroup;
      const uint64_t count = std::min<uint64_t>(kRowsPerGroup, dim - first);
      dwta->hashDenseRows(weights.data() + first * rowLength, count, rowLength,
                          hashes + first, /*rowStep=*/1, /*tableStep=*/dim);
    });
  } else {
    parallelFor<int64_t>(0, dim, [&](int64_t row) {
      std::vector<uint32_t> rowHashes(numTables);
      hashFn.hashDense(weights.data() + row * rowLength, static_cast<uint32_t>(rowLength),
                       rowHashes.data());
      for (uint32_t t = 0; t < numTables; t++) {
        hashes[static_cast<uint64_t>(t) * dim + static_cast<uint64_t>(row)] = rowHashes[t];
      }
    });
  }
  _hashTable->clearBuckets();
  _hashTable->insertConsecutiveTableMajor(dim, 0, hashes);
}

void LshIndex::autotuneForNewSparsity(uint32_t dim, uint32_t inputDim, float sparsity,
                                      bool experimentalAutotune) {
  auto config = DWTASamplingConfig::autotune(dim, sparsity, experimentalAutotune);
  if (!config) {
    throw std::invalid_argument("Cannot autotune a neuron index for sparsity 1.");
  }
  if (config->numTables() == 0) {
    throw std::invalid_argument(
        "Cannot build a neuron index from a sampling configuration with 0 hash tables.");
  }
  // Function seed first, then the table's; both replaced only when both built.
  auto hashFunction = config->makeHashFunction(inputDim);
  auto table = config->makeHashTable();
  _hashFn = std::move(hashFunction);
  _hashTable = std::move(table);
  rememberInputDim();
}

void LshIndex::summarize(std::ostream& summary) const {
  const std::string typeName = _hashFn->typeName();
  // std::to_string keeps the numbers plain whatever locale the stream has.
  std::string line = "hash_function=" + typeName + ", ";
  if (typeName == "DWTA") {
    const auto& dwta = dynamic_cast<const hashing::DWTAHashFunction&>(*_hashFn);
    line += "permutations= " + std::to_string(dwta.permutations()) + ", " +
            "binsize= " + std::to_string(dwta.binsize()) + ", " +
            "hashes_per_table= " + std::to_string(dwta.hashesPerTable()) + ", ";
  }
  line += "num_tables=" + std::to_string(_hashTable->getNumTables()) +
          ", range=" + std::to_string(_hashTable->getTableRange()) +
          ", reservoir_size=" + std::to_string(_hashTable->reservoirSize());
  summary << line;
}

ar::ArchivePtr LshIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("lsh_index"));
  map->set("hash_fn", _hashFn->toArchive());
  map->set("hash_table", _hashTable->toArchive());
  map->set("rand_neurons", ar::Value<std::vector<uint32_t>>::make(_randNeurons));
  map->set("insert_labels_when_not_found", ar::Value<bool>::make(_insertLabelsWhenNotFound));
  return map;
}

}  // namespace velmora::kesh
