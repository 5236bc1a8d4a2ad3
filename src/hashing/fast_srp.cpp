/*
 * Builds and evaluates signed random projection hashes over bins of eight. The constructor
 * validates the shape and, from one mt19937 stream, draws the double-hash seed, one sign per entry
 * and one shuffle per permutation that lays the permuted inputs into consecutive bins. hashDense
 * and hashSparse add signed values into per-bin sums through addToBin and read one sign bit per
 * bin. Only hashSparse densifies bins that nothing reached. packSignBits then folds each table's
 * bits into a hash below _range.
 */
#include "hashing/fast_srp.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "module/seeding.hpp"

namespace velmora::hashing {

FastSRP::FastSRP(uint32_t inputDim, uint32_t hashesPerTable, uint32_t numTables,
                 uint32_t requestedRange, uint32_t seed)
    : HashFunction(numTables, 0),
      _hashesPerTable(hashesPerTable),
      _numHashes(hashesPerTable * numTables),
      _inputDim(inputDim) {
  // Checked before the shift that forms _range, which would be undefined at 32.
  if (hashesPerTable >= 32) {
    throw std::invalid_argument("For now, we require <31 SRP per hash");
  }
  if (inputDim == 0 || hashesPerTable == 0 || numTables == 0 || requestedRange == 0) {
    throw std::invalid_argument(
        "Signed random projection needs a positive input dimension, hashes per table, number of "
        "tables and range, but got " +
        std::to_string(inputDim) + ", " + std::to_string(hashesPerTable) + ", " +
        std::to_string(numTables) + " and " + std::to_string(requestedRange) + ".");
  }
  if (static_cast<uint64_t>(hashesPerTable) * numTables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Signed random projection has too many hashes: " +
                                std::to_string(hashesPerTable) + " per table times " +
                                std::to_string(numTables) + " tables.");
  }
  // Example: 4 hashes per table with requested range 10 give min(16, 10) = 10.
  _range = std::min(uint32_t{1} << hashesPerTable, requestedRange);
  _logNumHashes = static_cast<uint32_t>(std::log2(static_cast<double>(_numHashes)));
  // Example: 12 hashes over 10 inputs give ceil(96 / 10) = 10 permutations and 100 entries.
  _permutations = static_cast<uint32_t>(
      std::ceil(static_cast<double>(_numHashes) * kBinsize / static_cast<double>(inputDim)));

  const uint64_t entries = static_cast<uint64_t>(inputDim) * _permutations;
  if (entries > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Signed random projection layout of " + std::to_string(entries) +
                                " permuted input positions does not fit 32 bits.");
  }

  std::mt19937 generator(seed);
  // For a given seed the draw order fixes the result: this seed first, then the signs, then the
  // shuffles.
  _randDoubleHashSeed = static_cast<uint32_t>(generator());

  std::vector<uint32_t> order(inputDim);
  std::iota(order.begin(), order.end(), 0);

  _randBits.resize(entries);
  for (int8_t& bit : _randBits) {
    bit = (generator() % 2 == 1) ? -1 : 1;
  }

  _binMap.resize(entries);
  _positions.resize(entries);
  for (uint32_t p = 0; p < _permutations; p++) {
    // order is never reset, so each shuffle starts from the previous permutation's order.
    shuffleEntries(order.data(), order.size(), generator);
    const uint64_t offset = static_cast<uint64_t>(p) * inputDim;
    for (uint32_t j = 0; j < inputDim; j++) {
      const uint64_t t = offset + j;
      // Input order[j] of permutation p lands at slot p * inputDim + j, and bins run on across
      // permutation boundaries. With 10 inputs and 12 hashes, slots 0..99 form bins 0..12; bin 12
      // (slots 96..99) is not below _numHashes, so hashing skips it.
      _binMap[offset + order[j]] = static_cast<uint32_t>(t / kBinsize);
      _positions[offset + order[j]] = static_cast<uint32_t>(t % kBinsize);
    }
  }
}

void FastSRP::checkConsistency() const {
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("Invalid saved FastSRP hash function: " + what + ".");
  };
  if (_numTables == 0 || _hashesPerTable == 0 || _hashesPerTable >= 32 || _inputDim == 0 ||
      _permutations == 0 || _range == 0) {
    fail("tables, input dimension, permutations and range must be positive and hashes per "
         "table between 1 and 31");
  }
  if (static_cast<uint64_t>(_hashesPerTable) * _numTables != _numHashes) {
    fail("number of hashes " + std::to_string(_numHashes) + " is not " +
         std::to_string(_hashesPerTable) + " hashes per table times " +
         std::to_string(_numTables) + " tables");
  }
  if (_range > (uint32_t{1} << _hashesPerTable)) {
    fail("range " + std::to_string(_range) + " exceeds 2 to the power " +
         std::to_string(_hashesPerTable));
  }
  const uint64_t entries = static_cast<uint64_t>(_inputDim) * _permutations;
  if (_binMap.size() != entries || _positions.size() != entries || _randBits.size() != entries) {
    fail("layout arrays of " + std::to_string(_binMap.size()) + ", " +
         std::to_string(_positions.size()) + " and " + std::to_string(_randBits.size()) +
         " entries do not match input dimension " + std::to_string(_inputDim) + " times " +
         std::to_string(_permutations) + " permutations");
  }
  // Signs are read at the bin's number, so every used bin needs one.
  if (_numHashes > entries) {
    fail(std::to_string(_numHashes) + " bins do not fit " + std::to_string(entries) +
         " sign entries");
  }
}

namespace {

// A bin's sum starts at this marker, meaning that no entry reached the bin.
constexpr float kNoSum = std::numeric_limits<float>::lowest();

// The first value to reach a bin replaces the marker instead of being added to it. The bit is
// recomputed after each addition, so it ends as the sign of the final sum: 1 for negative or NaN,
// 0 otherwise.
inline void addToBin(float* sums, uint32_t* bits, uint32_t bin, float signedValue) {
  sums[bin] = (sums[bin] == kNoSum) ? signedValue : sums[bin] + signedValue;
  bits[bin] = (sums[bin] < 0 || std::isnan(sums[bin])) ? 1 : 0;
}

}  // namespace

// dim must not exceed inputDim, because d indexes the permuted layout directly. Bins no input
// reaches keep EMPTY in bits.
void FastSRP::hashDense(const float* values, uint32_t dim, uint32_t* output) const {
  std::vector<float> sums(_numHashes, kNoSum);
  std::vector<uint32_t> bits(_numHashes, EMPTY);
  for (uint32_t p = 0; p < _permutations; p++) {
    const uint64_t offset = static_cast<uint64_t>(p) * _inputDim;
    for (uint32_t d = 0; d < dim; d++) {
      const uint32_t bin = _binMap[offset + d];
      if (bin < _numHashes) {
        addToBin(sums.data(), bits.data(), bin, _randBits[bin] * values[d]);
      }
    }
  }
  packSignBits(bits.data(), output);
}

// Indices must be below inputDim. Bins no nonzero reached are filled from other bins by
// densifyArray.
void FastSRP::hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                         uint32_t* output) const {
  std::vector<float> sums(_numHashes, kNoSum);
  std::vector<uint32_t> bits(_numHashes, EMPTY);
  for (uint32_t p = 0; p < _permutations; p++) {
    const uint64_t offset = static_cast<uint64_t>(p) * _inputDim;
    for (uint32_t k = 0; k < length; k++) {
      const uint32_t bin = _binMap[offset + indices[k]];
      if (bin < _numHashes) {
        addToBin(sums.data(), bits.data(), bin, _randBits[bin] * values[k]);
      }
    }
  }
  densifyArray(bits.data(), _numHashes);
  packSignBits(bits.data(), output);
}

// Bin j of a table gives bit hashesPerTable - 1 - j, then the sum is reduced modulo _range.
// Example: bits 1, 0, 1 make 5, which range 4 turns into 1.
void FastSRP::packSignBits(const uint32_t* bits, uint32_t* output) const {
  for (uint32_t t = 0; t < _numTables; t++) {
    uint32_t hash = 0;
    for (uint32_t j = 0; j < _hashesPerTable; j++) {
      hash += bits[t * _hashesPerTable + j] << (_hashesPerTable - 1 - j);
    }
    output[t] = hash % _range;
  }
}

// Passing _range as the requested range keeps it, since it never exceeds 2^hashesPerTable.
std::unique_ptr<HashFunction> FastSRP::cloneWithNewSeed() const {
  return std::make_unique<FastSRP>(_inputDim, _hashesPerTable, _numTables, _range,
                                   seeding::drawSeed());
}

}  // namespace velmora::hashing
