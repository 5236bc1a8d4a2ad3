/*
 * Computes MinHash signatures of sparse index sets in two ways, then folds them into one hash per
 * table. DensifiedMinHash hashes each index once with murmurHash3 and drops the hash into one of
 * numHashes equal slices of the 32-bit range, keeping the minimum per slice and filling slices
 * left EMPTY with densifyArray. MinHash keeps numHashes tabulation hashes and takes each one's
 * true minimum over all indices. Both pass the numHashes minima, grouped table by table, to
 * combineMinima, which reduces each group to one value below range. Values are ignored and dense
 * input throws; shapes are checked by checkShape at construction and again after a legacy load.
 */
#include "hashing/minhash.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>

#include "hashing/murmur_hash.hpp"
#include "module/exceptions.hpp"
#include "module/seeding.hpp"

namespace velmora::hashing {

namespace {

constexpr uint32_t kGoldenRatio = 2654435769U;

// Also guards the later divisions and modulos: a zero hashesPerTable or numTables would make
// numHashes zero, and a zero range would make the final modulo divide by zero.
void checkShape(const char* name, uint32_t hashesPerTable, uint32_t numTables, uint32_t range) {
  if (hashesPerTable == 0 || numTables == 0 || range == 0) {
    throw std::invalid_argument(std::string(name) +
                                " needs positive hashes per table, number of tables and range, "
                                "but got " +
                                std::to_string(hashesPerTable) + ", " + std::to_string(numTables) +
                                " and " + std::to_string(range) + ".");
  }
  // The product is formed in 64 bits so the check cannot wrap; for example 65536 per table times
  // 65536 tables is 2^32 and is refused, because numHashes is stored as uint32_t.
  if (static_cast<uint64_t>(hashesPerTable) * numTables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(std::string(name) + " has too many hashes: " +
                                std::to_string(hashesPerTable) + " per table times " +
                                std::to_string(numTables) + " tables.");
  }
}

[[noreturn]] void refuseDense() {
  throw exceptions::NotImplemented("DensifiedMinHash cannot hash dense arrays.");
}

}  // namespace

// Table t reads mins[t * hashesPerTable] to mins[t * hashesPerTable + hashesPerTable - 1]. It
// folds them left to right, so their order changes the result; with hashesPerTable 1, the output
// is just that minimum modulo range.
void combineMinima(const uint32_t* mins, uint32_t numTables, uint32_t hashesPerTable,
                   uint32_t range, uint32_t* output) {
  for (uint32_t t = 0; t < numTables; t++) {
    const uint32_t* tableMins = mins + static_cast<uint64_t>(t) * hashesPerTable;
    uint32_t acc = tableMins[0];
    for (uint32_t j = 1; j < hashesPerTable; j++) {
      // All of this arithmetic is unsigned and wraps modulo 2^32.
      acc ^= (acc << 6) + (acc >> 2) + kGoldenRatio + tableMins[j];
    }
    output[t] = acc % range;
  }
}

DensifiedMinHash::DensifiedMinHash(uint32_t hashesPerTable, uint32_t numTables, uint32_t range,
                                   uint32_t seed)
    : HashFunction(numTables, range), _hashesPerTable(hashesPerTable), _seed(seed) {
  // Runs before the divisions, so at the next lines _numHashes is never zero and its product
  // cannot have wrapped.
  checkShape("DensifiedMinHash", hashesPerTable, numTables, range);
  _numHashes = hashesPerTable * numTables;
  // With numHashes 4 the bin size is 1073741823, so hash / binsize reaches 4 for the largest
  // hashes; the std::min in hashSparse clamps those hashes into the last bin.
  _binsize = std::numeric_limits<uint32_t>::max() / _numHashes;
}

void DensifiedMinHash::checkConsistency() const {
  checkShape("DensifiedMinHash", _hashesPerTable, _numTables, _range);
  // After checkShape passes, _hashesPerTable * _numTables cannot overflow, so both values are
  // recomputed exactly as the constructor computes them and compared with the saved ones.
  if (_numHashes != _hashesPerTable * _numTables ||
      _binsize != std::numeric_limits<uint32_t>::max() / _numHashes) {
    throw std::invalid_argument("Invalid saved DensifiedMinHash: " + std::to_string(_numHashes) +
                                " hashes and bin size " + std::to_string(_binsize) +
                                " do not match " + std::to_string(_hashesPerTable) +
                                " hashes per table times " + std::to_string(_numTables) +
                                " tables.");
  }
}

void DensifiedMinHash::hashSparse(const uint32_t* indices, const float* /*values*/,
                                  uint32_t length, uint32_t* output) const {
  // Every bin starts at EMPTY, so densifyArray can tell which bins no index reached; with length 0
  // all bins are still EMPTY when they are densified.
  std::vector<uint32_t> mins(_numHashes, EMPTY);
  for (uint32_t k = 0; k < length; k++) {
    // The index is split into its little-endian bytes, which is the form the murmurHash3 header
    // specifies for ids, so the hash does not depend on the host's byte order.
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(indices[k]), static_cast<uint8_t>(indices[k] >> 8),
        static_cast<uint8_t>(indices[k] >> 16), static_cast<uint8_t>(indices[k] >> 24)};
    const uint32_t hash = murmurHash3(bytes, 4, _seed);
    const uint32_t bin = std::min(_numHashes - 1, hash / _binsize);
    mins[bin] = std::min(mins[bin], hash);
  }
  // Must come before combineMinima, so that no EMPTY slot is folded into a table's hash.
  densifyArray(mins.data(), _numHashes);
  combineMinima(mins.data(), _numTables, _hashesPerTable, _range, output);
}

void DensifiedMinHash::hashDense(const float* /*values*/, uint32_t /*dim*/,
                                 uint32_t* /*output*/) const {
  refuseDense();
}

std::unique_ptr<HashFunction> DensifiedMinHash::cloneWithNewSeed() const {
  // Same shape, new seed: the clone hashes identically shaped outputs but with different values.
  return std::make_unique<DensifiedMinHash>(_hashesPerTable, _numTables, _range,
                                            seeding::drawSeed());
}

MinHash::MinHash(uint32_t hashesPerTable, uint32_t numTables, uint32_t range, uint32_t seed)
    : HashFunction(numTables, range), _hashesPerTable(hashesPerTable) {
  checkShape("MinHash", hashesPerTable, numTables, range);
  _numHashes = hashesPerTable * numTables;
  // The generator is seeded with `seed` and its draws seed the tabulation hashes in order, so the
  // same seed always rebuilds the same hashes.
  std::mt19937 generator(seed);
  _hashFunctions.reserve(_numHashes);
  for (uint32_t i = 0; i < _numHashes; i++) {
    _hashFunctions.emplace_back(static_cast<uint32_t>(generator()));
  }
}

void MinHash::checkConsistency() const {
  checkShape("MinHash", _hashesPerTable, _numTables, _range);
  if (_numHashes != _hashesPerTable * _numTables || _hashFunctions.size() != _numHashes) {
    throw std::invalid_argument("Invalid saved MinHash: " + std::to_string(_hashFunctions.size()) +
                                " tabulation hashes and " + std::to_string(_numHashes) +
                                " hashes do not match " + std::to_string(_hashesPerTable) +
                                " hashes per table times " + std::to_string(_numTables) +
                                " tables.");
  }
}

void MinHash::hashSparse(const uint32_t* indices, const float* /*values*/, uint32_t length,
                         uint32_t* output) const {
  // Each entry is overwritten by the loop; when length is 0, every minimum stays at the uint32_t
  // maximum.
  std::vector<uint32_t> mins(_numHashes, std::numeric_limits<uint32_t>::max());
  for (uint32_t e = 0; e < _numHashes; e++) {
    const TabulationHash& hash = _hashFunctions[e];
    uint32_t minimum = std::numeric_limits<uint32_t>::max();
    for (uint32_t k = 0; k < length; k++) {
      // The 64-bit tabulation hash is cut to its low 32 bits before the minimum is taken.
      minimum = std::min(minimum, static_cast<uint32_t>(hash.hash(indices[k])));
    }
    mins[e] = minimum;
  }
  combineMinima(mins.data(), _numTables, _hashesPerTable, _range, output);
}

void MinHash::hashDense(const float* /*values*/, uint32_t /*dim*/, uint32_t* /*output*/) const {
  refuseDense();
}

// The three sizes are read as u64 and truncated to 32 bits before checkShape. The list length is
// then compared with numHashes before any tabulation hash is built or memory is reserved.
MinHash::MinHash(const ar::Archive& archive) {
  _range = static_cast<uint32_t>(archive.u64("range"));
  _numTables = static_cast<uint32_t>(archive.u64("num_tables"));
  _hashesPerTable = static_cast<uint32_t>(archive.u64("hashes_per_table"));
  checkShape("MinHash", _hashesPerTable, _numTables, _range);
  _numHashes = _hashesPerTable * _numTables;
  const ar::List& hashFunctions = archive.get("hash_functions")->list();
  if (hashFunctions.size() != _numHashes) {
    throw std::invalid_argument("Invalid saved MinHash: " + std::to_string(hashFunctions.size()) +
                                " tabulation hashes for " + std::to_string(_hashesPerTable) +
                                " hashes per table times " + std::to_string(_numTables) +
                                " tables.");
  }
  _hashFunctions.reserve(_numHashes);
  for (const ar::ArchivePtr& hash : hashFunctions) {
    // Each entry is rebuilt by TabulationHash's archive constructor.
    _hashFunctions.emplace_back(*hash);
  }
}

std::shared_ptr<MinHash> MinHash::fromArchive(const ar::Archive& archive) {
  return std::make_shared<MinHash>(archive);
}

// The keys written here are the ones the archive constructor reads; a change to one must be
// matched in the other.
ar::ArchivePtr MinHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("minhash"));
  map->set("num_tables", ar::Value<uint64_t>::make(_numTables));
  map->set("hashes_per_table", ar::Value<uint64_t>::make(_hashesPerTable));
  map->set("range", ar::Value<uint64_t>::make(_range));
  auto hashFunctions = ar::List::make({});
  for (const TabulationHash& hash : _hashFunctions) {
    hashFunctions->append(hash.toArchive());
  }
  map->set("hash_functions", hashFunctions);
  return map;
}

std::unique_ptr<HashFunction> MinHash::cloneWithNewSeed() const {
  return std::make_unique<MinHash>(_hashesPerTable, _numTables, _range, seeding::drawSeed());
}

}  // namespace velmora::hashing
