/*
 * Builds and evaluates densified winner-take-all hashes. The seeded constructor validates the
 * shape, then buildLayout draws the bin map and in-bin positions from one mt19937 stream. The
 * archive constructor reads those arrays instead. Both paths end in buildBinLists, which regroups
 * the map by bin for the dense paths. hashDense scans each bin's list for one row, hashDenseRows
 * does the same for eight rows at a time in vector lanes, and hashSparse walks the permutations
 * directly and densifies bins still EMPTY; all three pack a table's winners with the first hash in
 * the highest bits.
 */
#include "hashing/dwta.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "module/seeding.hpp"

namespace velmora::hashing {

namespace {

// Index of the highest set bit: 8 gives 3, 12 gives 3, and 0 gives 0, which the power-of-two check
// in the constructor then refuses.
uint32_t floorLog2(uint32_t value) {
  uint32_t result = 0;
  while (value >>= 1) {
    result++;
  }
  return result;
}

}  // namespace

DWTAHashFunction::DWTAHashFunction(uint32_t inputDim, uint32_t hashesPerTable, uint32_t numTables,
                                   uint32_t rangePow, uint32_t binsize,
                                   std::optional<uint32_t> permutations, uint32_t seed)
    : HashFunction(numTables, 0),
      _hashesPerTable(hashesPerTable),
      _numHashes(hashesPerTable * numTables),
      _inputDim(inputDim),
      _binsize(binsize),
      _logBinsize(floorLog2(binsize)) {
  if (inputDim == 0 || hashesPerTable == 0 || numTables == 0) {
    throw std::invalid_argument(
        "DWTA hash function needs a positive input dimension, hashes per table and number of "
        "tables, but got " +
        std::to_string(inputDim) + ", " + std::to_string(hashesPerTable) + " and " +
        std::to_string(numTables) + ".");
  }
  if (binsize == 0 || (binsize & (binsize - 1)) != 0) {
    throw std::invalid_argument("DWTA bin size must be a power of two, but got " +
                                std::to_string(binsize) + ".");
  }
  // _numHashes was already formed in 32 bits by the initializer; this 64-bit check refuses any
  // case where it wrapped, before anything uses it.
  if (static_cast<uint64_t>(hashesPerTable) * numTables > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("DWTA hash function has too many hashes: " +
                                std::to_string(hashesPerTable) + " per table times " +
                                std::to_string(numTables) + " tables.");
  }
  // Hashes fill exactly hashesPerTable * log2(binsize) bits; any other range
  // lets hashes overrun the buckets of the tables built with this range.
  const uint64_t hashBits = static_cast<uint64_t>(hashesPerTable) * _logBinsize;
  // Example: 3 hashes per table with bin size 16 need rangePow 3 * 4 = 12, giving _range 4096; the
  // bound below 32 keeps the shift that forms _range defined.
  if (rangePow != hashBits || rangePow >= 32) {
    throw std::invalid_argument(
        "DWTA range exponent " + std::to_string(rangePow) + " must equal hashes per table (" +
        std::to_string(hashesPerTable) + ") times log2 of the bin size (" +
        std::to_string(_logBinsize) + ") and be below 32.");
  }
  _range = uint32_t{1} << rangePow;
  if (permutations) {
    _permutations = *permutations;
  } else {
    // Enough permutations for the permuted positions to cover every bin slot: 12 hashes of bin
    // size 8 over 10 inputs need ceil(96 / 10) = 10 permutations, so 100 entries for 96 slots.
    _permutations = static_cast<uint32_t>(
        std::ceil(static_cast<double>(_numHashes) * _binsize / static_cast<double>(inputDim)));
  }
  // The default count is at least 1, so only an explicitly given 0 reaches this.
  if (_permutations == 0) {
    throw std::invalid_argument("DWTA hash function needs at least one permutation.");
  }
  buildLayout(seed);
}

// Entry t, for permutation t / inputDim and input t % inputDim, gets a slot value below numHashes
// * binsize, whose quotient by binsize is its bin and whose remainder is its position in the bin.
// The slot values are copies of 0 .. k-1 stacked to cover n and then shuffled. When n >= k, every
// slot is therefore used at least once, and no slot is used more than ceil(n / k) times.
void DWTAHashFunction::buildLayout(uint32_t seed) {
  std::mt19937 generator(seed);

  const uint64_t slots = static_cast<uint64_t>(_numHashes) * _binsize;
  const uint64_t entries = static_cast<uint64_t>(_inputDim) * _permutations;
  if (slots > std::numeric_limits<uint32_t>::max() ||
      entries > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("DWTA layout of " + std::to_string(slots) + " bin slots and " +
                                std::to_string(entries) +
                                " permuted input positions does not fit 32 bits.");
  }
  const auto k = static_cast<uint32_t>(slots);
  const auto n = static_cast<uint32_t>(entries);
  // blocks = ceil(n / k); with k 96 and n 100 that is 2 blocks, 192 scratch values.
  const uint32_t blocks = static_cast<uint32_t>((uint64_t{k} + n - 1) / k);

  std::vector<uint32_t> scratch(static_cast<uint64_t>(blocks) * k);
  for (uint32_t b = 0; b < blocks; b++) {
    uint32_t* block = scratch.data() + static_cast<uint64_t>(b) * k;
    for (uint32_t i = 0; i < k; i++) {
      block[i] = i;
    }
    // When n is not a multiple of k, the first n values take only part of the last block;
    // shuffling it first makes that part a random choice of slots rather than the lowest ones. For
    // k 96 and n 100, the 4 extra slots come from the shuffled second block.
    if (b == blocks - 1) {
      shuffleEntries(block, k, generator);
    }
  }
  // Mixes the full blocks with the chosen part of the last. The draw order (last block, then this
  // prefix, then the seed below) fixes the layout for a given seed.
  shuffleEntries(scratch.data(), n, generator);

  _binMap.resize(n);
  _positions.resize(n);
  for (uint32_t t = 0; t < n; t++) {
    _binMap[t] = scratch[t] / _binsize;
    _positions[t] = scratch[t] % _binsize;
  }

  // Uniform in 1 .. 4294967294 by multiply-and-reject.
  uint64_t product = 0;
  // (product >> 32) spans 0 .. 4294967293, so adding 1 gives the stated range; the reject
  // threshold (2^32 - 4294967294) mod 4294967294 is 2, hence lows below 2 are redrawn.
  do {
    product = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * 4294967294ULL;
  } while (static_cast<uint32_t>(product) < 2);
  _randDoubleHashSeed = static_cast<uint32_t>(product >> 32) + 1;
  buildBinLists();
}

// The check must come first: buildBinLists divides by _inputDim and sizes its arrays from
// _numHashes.
void DWTAHashFunction::finishLoad() {
  checkConsistency();
  buildBinLists();
}

// A counting sort by bin. Counts go one slot ahead in _binStarts, a prefix sum turns them into
// start offsets, and a cursor per bin places entries in ascending t, which is permutation-major
// order. Bins not below _numHashes can occur only in loaded maps; they are left out, and
// hashSparse skips them too. Example: bins 1, 0, 1 give {0,1,2}, then starts {0,1,3}, and bin 1
// lists entries 0 then 2.
void DWTAHashFunction::buildBinLists() {
  _binStarts.assign(static_cast<uint64_t>(_numHashes) + 1, 0);
  for (uint32_t bin : _binMap) {
    if (bin < _numHashes) {
      _binStarts[bin + 1]++;
    }
  }
  for (uint32_t b = 0; b < _numHashes; b++) {
    _binStarts[b + 1] += _binStarts[b];
  }
  _binInputs.resize(_binStarts[_numHashes]);
  _binPositions.resize(_binStarts[_numHashes]);
  std::vector<uint32_t> cursor(_binStarts.begin(), _binStarts.end() - 1);
  for (uint64_t t = 0; t < _binMap.size(); t++) {
    const uint32_t bin = _binMap[t];
    if (bin < _numHashes) {
      const uint32_t e = cursor[bin]++;
      // Stores the input position rather than t, so the dense paths index the row directly.
      _binInputs[e] = static_cast<uint32_t>(t % _inputDim);
      _binPositions[e] = _positions[t];
    }
  }
}

// Checks shapes and sizes only; bin numbers out of range are skipped by buildBinLists and
// hashSparse, and positions are masked to the bin size when packed.
void DWTAHashFunction::checkConsistency() const {
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("Invalid saved DWTA hash function: " + what + ".");
  };
  if (_numTables == 0 || _hashesPerTable == 0 || _inputDim == 0 || _permutations == 0) {
    fail("tables, hashes per table, input dimension and permutations must be positive");
  }
  // The 64-bit product catches a _numHashes that wrapped when the archive constructor formed it in
  // 32 bits.
  if (static_cast<uint64_t>(_hashesPerTable) * _numTables != _numHashes) {
    fail("number of hashes " + std::to_string(_numHashes) + " is not " +
         std::to_string(_hashesPerTable) + " hashes per table times " +
         std::to_string(_numTables) + " tables");
  }
  if (_logBinsize >= 32 || _binsize != (uint32_t{1} << _logBinsize)) {
    fail("bin size " + std::to_string(_binsize) + " is not 2 to the power " +
         std::to_string(_logBinsize));
  }
  const uint64_t hashBits = static_cast<uint64_t>(_hashesPerTable) * _logBinsize;
  // Short-circuit order keeps the shift defined, since it is evaluated only for hashBits below 32.
  if (hashBits >= 32 || _range != (uint32_t{1} << hashBits)) {
    fail("range " + std::to_string(_range) + " does not match " + std::to_string(hashBits) +
         " hash bits");
  }
  const uint64_t entries = static_cast<uint64_t>(_inputDim) * _permutations;
  if (_binMap.size() != entries || _positions.size() != entries) {
    fail("bin map of " + std::to_string(_binMap.size()) + " and positions of " +
         std::to_string(_positions.size()) + " entries do not match input dimension " +
         std::to_string(_inputDim) + " times " + std::to_string(_permutations) + " permutations");
  }
}

namespace {

// Winner arrays of one thread, reused from call to call.
struct WinnerScratch {
  // best[b] is the largest value seen for bin b, and winners[b] is its in-bin position, EMPTY
  // until some value beats lowest().
  std::vector<float> best;
  std::vector<uint32_t> winners;

  // Must run before every use, because the arrays still hold the previous call's winners.
  void reset(uint32_t n) {
    best.assign(n, std::numeric_limits<float>::lowest());
    winners.assign(n, EMPTY);
  }
};

// Per thread, so concurrent hashSparse calls on one object never share these arrays.
WinnerScratch& winnerScratch() {
  thread_local WinnerScratch scratch;
  return scratch;
}

// Eight floats fill one 256-bit register, the width of the avx2 clone.
constexpr uint32_t kLanes = 8;

using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
using Words = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));
using Hashes = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

// One bin over kLanes rows stored position-major (values[d * kLanes + lane]):
// the first strictly largest value of each lane wins (NaN never does), as in
// hashDense.
__attribute__((target_clones("avx2", "default"))) void binWinners(
    const float* values, const uint32_t* inputs, const uint32_t* positions, uint32_t entries,
    uint32_t* winners) {
  Floats best;
  Words won;
  for (uint32_t lane = 0; lane < kLanes; lane++) {
    best[lane] = std::numeric_limits<float>::lowest();
    won[lane] = static_cast<int32_t>(EMPTY);
  }
  for (uint32_t e = 0; e < entries; e++) {
    Floats v;
    // values holds kLanes floats per input position, so one copy loads input inputs[e] for every
    // row in the group.
    std::memcpy(&v, values + static_cast<uint64_t>(inputs[e]) * kLanes, sizeof(v));
    const Words wins = v > best;  // all bits set where the lane wins
    const Words position = Words{} + static_cast<int32_t>(positions[e]);
    // A bitwise select keeps the new value and position only in winning lanes; floats are
    // reinterpreted as integers so the same masks apply.
    best = reinterpret_cast<Floats>((reinterpret_cast<Words>(v) & wins) |
                                    (reinterpret_cast<Words>(best) & ~wins));
    won = (position & wins) | (won & ~wins);
  }
  std::memcpy(winners, &won, sizeof(won));
}

}  // namespace

// Equal values keep the earlier entry because the test is strict. Inputs at or past dim are
// skipped. A bin with no winning entry keeps EMPTY and contributes EMPTY & mask, since this path
// does not densify. Example: with bin size 4, winners 1, 3, 2 pack to (1 << 4) + (3 << 2) + 2 =
// 30.
void DWTAHashFunction::hashDense(const float* values, uint32_t dim, uint32_t* output) const {
  // Each bin's entries in hashing order: the same winners as a pass over
  // the permutations, without scratch arrays.
  const uint32_t mask = _binsize - 1;
  for (uint32_t t = 0; t < _numTables; t++) {
    uint32_t hash = 0;
    for (uint32_t j = 0; j < _hashesPerTable; j++) {
      const uint32_t bin = t * _hashesPerTable + j;
      float best = std::numeric_limits<float>::lowest();
      uint32_t winner = EMPTY;
      for (uint32_t e = _binStarts[bin], end = _binStarts[bin + 1]; e < end; e++) {
        const uint32_t d = _binInputs[e];
        // Without a branch: which entry wins is data, not worth predicting.
        const bool wins = d < dim && values[d] > best;
        best = wins ? values[d] : best;
        winner = wins ? _binPositions[e] : winner;
      }
      hash += (winner & mask) << (_logBinsize * (_hashesPerTable - 1 - j));
    }
    output[t] = hash;
  }
}

// Rows are taken in groups of kLanes. Each group is transposed into the position-major lanes
// buffer, binWinners finds every bin's winners for all lanes, and the winners are packed per table
// with vector shifts. Each row needs inputDim floats, and bin inputs are always below inputDim.
// Example: count 20 gives groups of 8, 8 and 4, the last with row 19 repeated in its four spare
// lanes.
void DWTAHashFunction::hashDenseRows(const float* rows, uint64_t count, uint64_t stride,
                                     uint32_t* output, uint64_t rowStep,
                                     uint64_t tableStep) const {
  // Per-thread buffers, resized on each call, so concurrent calls never share them.
  thread_local std::vector<float> lanes;
  thread_local std::vector<uint32_t> winners;
  lanes.resize(static_cast<uint64_t>(_inputDim) * kLanes);
  winners.resize(static_cast<uint64_t>(_numHashes) * kLanes);
  const uint32_t mask = _binsize - 1;
  for (uint64_t first = 0; first < count; first += kLanes) {
    const uint64_t group = std::min<uint64_t>(kLanes, count - first);
    // Rows side by side; lanes past the last row repeat it.
    for (uint64_t lane = 0; lane < kLanes; lane++) {
      const float* row = rows + (first + std::min(lane, group - 1)) * stride;
      for (uint32_t d = 0; d < _inputDim; d++) {
        lanes[static_cast<uint64_t>(d) * kLanes + lane] = row[d];
      }
    }
    for (uint32_t bin = 0; bin < _numHashes; bin++) {
      const uint32_t begin = _binStarts[bin];
      binWinners(lanes.data(), _binInputs.data() + begin, _binPositions.data() + begin,
                 _binStarts[bin + 1] - begin, winners.data() + static_cast<uint64_t>(bin) * kLanes);
    }
    // Packing, all lanes at once.
    for (uint32_t t = 0; t < _numTables; t++) {
      Hashes hash{};
      for (uint32_t j = 0; j < _hashesPerTable; j++) {
        Hashes winner;
        std::memcpy(&winner,
                    winners.data() + static_cast<uint64_t>(t * _hashesPerTable + j) * kLanes,
                    sizeof(winner));
        hash += (winner & mask) << (_logBinsize * (_hashesPerTable - 1 - j));
      }
      uint32_t* out = output + first * rowStep + t * tableStep;
      // With rowStep 1, the hashes of eight consecutive rows for one table are adjacent, so a full
      // group is stored in one copy; otherwise each lane is written at its own stride, and padding
      // lanes are never written.
      if (rowStep == 1 && group == kLanes) {
        std::memcpy(out, &hash, sizeof(hash));
      } else {
        for (uint64_t lane = 0; lane < group; lane++) {
          out[lane * rowStep] = hash[lane];
        }
      }
    }
  }
}

// Walks permutations in order and, within each, the given nonzeros, so a bin's first strictly
// largest value wins, as in the dense paths. Every index must be below inputDim. Bins still EMPTY
// afterwards are filled from other bins by densifyArray before packing.
void DWTAHashFunction::hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                                  uint32_t* output) const {
  WinnerScratch& scratch = winnerScratch();
  scratch.reset(_numHashes);
  float* best = scratch.best.data();
  uint32_t* winners = scratch.winners.data();
  for (uint32_t p = 0; p < _permutations; p++) {
    const uint64_t offset = static_cast<uint64_t>(p) * _inputDim;
    for (uint32_t k = 0; k < length; k++) {
      const uint32_t bin = _binMap[offset + indices[k]];
      if (bin < _numHashes && values[k] > best[bin]) {
        best[bin] = values[k];
        winners[bin] = _positions[offset + indices[k]];
      }
    }
  }
  densifyArray(winners, _numHashes);
  compactWinners(winners, output);
}

// Hash j of a table is shifted up log2(binsize) * (hashesPerTable - 1 - j) bits, the same packing
// as hashDense.
void DWTAHashFunction::compactWinners(const uint32_t* winners, uint32_t* output) const {
  const uint32_t mask = _binsize - 1;
  for (uint32_t t = 0; t < _numTables; t++) {
    uint32_t hash = 0;
    for (uint32_t j = 0; j < _hashesPerTable; j++) {
      const uint32_t shift = _logBinsize * (_hashesPerTable - 1 - j);
      hash += (winners[t * _hashesPerTable + j] & mask) << shift;
    }
    output[t] = hash;
  }
}

// Only the saved fields are read, each narrowed to 32 bits; the derived sizes are recomputed here
// and by finishLoad.
DWTAHashFunction::DWTAHashFunction(const ar::Archive& archive) {
  _numTables = static_cast<uint32_t>(archive.u64("num_tables"));
  _hashesPerTable = static_cast<uint32_t>(archive.u64("hashes_per_table"));
  _logBinsize = static_cast<uint32_t>(archive.u64("log_binsize"));
  _inputDim = static_cast<uint32_t>(archive.u64("input_dim"));
  _permutations = static_cast<uint32_t>(archive.u64("permutations"));
  _binMap = archive.getAs<std::vector<uint32_t>>("bin_map");
  _positions = archive.getAs<std::vector<uint32_t>>("positions");
  _randDoubleHashSeed = static_cast<uint32_t>(archive.u64("rand_double_hash_seed"));

  const uint64_t hashBits = static_cast<uint64_t>(_logBinsize) * _hashesPerTable;
  // Refused before the shifts below, which would be undefined at 32 or more.
  if (_logBinsize >= 32 || hashBits >= 32) {
    throw std::invalid_argument("Invalid saved DWTA hash function: " + std::to_string(hashBits) +
                                " hash bits (log bin size " + std::to_string(_logBinsize) +
                                ") do not fit 32 bits.");
  }
  _range = uint32_t{1} << hashBits;
  _binsize = uint32_t{1} << _logBinsize;
  // This may wrap in 32 bits; checkConsistency compares it with the 64-bit product and refuses a
  // mismatch.
  _numHashes = _numTables * _hashesPerTable;
  finishLoad();
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::fromArchive(const ar::Archive& archive) {
  return std::make_shared<DWTAHashFunction>(archive);
}

// Writes only what the archive constructor reads; _range, _binsize, _numHashes and the bin lists
// are rebuilt on load.
ar::ArchivePtr DWTAHashFunction::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("dwta"));
  map->set("num_tables", ar::Value<uint64_t>::make(_numTables));
  map->set("hashes_per_table", ar::Value<uint64_t>::make(_hashesPerTable));
  map->set("log_binsize", ar::Value<uint64_t>::make(_logBinsize));
  map->set("input_dim", ar::Value<uint64_t>::make(_inputDim));
  map->set("permutations", ar::Value<uint64_t>::make(_permutations));
  map->set("bin_map", ar::Value<std::vector<uint32_t>>::make(_binMap));
  map->set("positions", ar::Value<std::vector<uint32_t>>::make(_positions));
  map->set("rand_double_hash_seed", ar::Value<uint64_t>::make(_randDoubleHashSeed));
  return map;
}

// Passes log2(binsize) * hashesPerTable as rangePow, which the constructor requires, and the
// current permutation count, so only the layout drawn from the new seed differs.
std::unique_ptr<HashFunction> DWTAHashFunction::cloneWithNewSeed() const {
  return std::make_unique<DWTAHashFunction>(_inputDim, _hashesPerTable, _numTables,
                                            _logBinsize * _hashesPerTable, _binsize,
                                            _permutations, seeding::drawSeed());
}

}  // namespace velmora::hashing
