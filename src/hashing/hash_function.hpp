#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "archive/archive.hpp"

namespace velmora::kesh {
class KeshBatch;
}  // namespace velmora::kesh

namespace velmora::hashing {

// Marks a bin that received no input before densification.
constexpr uint32_t EMPTY = 4294967295U;

// Base class of the locality-sensitive hash functions. Each input vector,
// sparse or dense, yields `numTables` hashes (one per table), all below
// `range`. The hash methods are const and keep their scratch space local to
// the call, which makes a single instance safe to share between threads.
class HashFunction {
 public:
  HashFunction(uint32_t numTables, uint32_t range) : _numTables(numTables), _range(range) {}

  // Hashes a sparse vector of `length` (index, value) pairs and stores the
  // numTables results in `output`. For functions with a fixed input
  // dimension, every index has to be smaller than it.
  virtual void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                          uint32_t* output) const = 0;

  // Writes numTables hashes of `dim` values; dim must be the input dimension.
  virtual void hashDense(const float* values, uint32_t dim, uint32_t* output) const = 0;

  // A function of the same class and shape with a seed from seeding::drawSeed.
  virtual std::unique_ptr<HashFunction> cloneWithNewSeed() const = 0;

  // An ar Map with a "type" key; throws for functions without an archive form.
  virtual ar::ArchivePtr toArchive() const;

  virtual std::string typeName() const = 0;

  virtual ~HashFunction() = default;

  uint32_t getNumTables() const { return _numTables; }
  uint32_t getRange() const { return _range; }

  // Hashes every vector of `batch` in parallel: vector i writes output words
  // i * numTables to (i + 1) * numTables - 1. Dense vectors go to hashDense,
  // the others to hashSparse. The first error of any vector is rethrown.
  void hashBatchParallel(const kesh::KeshBatch& batch, uint32_t* output) const;

 protected:
  // Only for the legacy loaders, which fill every field.
  HashFunction() = default;

  uint32_t _numTables = 0;
  uint32_t _range = 0;
};

using HashFunctionPtr = std::shared_ptr<HashFunction>;

// Fills the EMPTY slots among start .. 2^k - 1 of `hashes` (which holds 2^k
// slots) by probing other slots of the same array; a slot whose probes all
// miss takes defaultValue. Filled values are visible to later slots.
void densifyHashes(uint32_t* hashes, uint32_t k, uint32_t start, uint32_t maxAttempts,
                   uint32_t defaultValue);

// Densifies an array of n >= 1 slots: the first 2^floor(log2 n) slots, then
// the window of that size ending at the last slot.
void densifyArray(uint32_t* hashes, uint32_t n);

// Shuffles `n` entries in place with draws from `generator`: for i = 1 ..
// n - 1, exchange entry i with an entry j drawn from 0 .. i by rejection.
void shuffleEntries(uint32_t* entries, uint64_t n, std::mt19937& generator);

// Builds a MinHash ("minhash") or a DensifiedMinHash ("densifiedminhash"),
// name compared case-insensitively, seeded by seeding::drawSeed.
HashFunctionPtr makeHashFunction(const std::string& name, uint32_t numTables,
                                 uint32_t hashesPerTable, uint32_t range);

}  // namespace velmora::hashing
