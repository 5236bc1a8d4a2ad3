/*
 * Builds the neuron index a sparse layer samples its active neurons from. The DWTA and FastSRP
 * configurations each pair a freshly seeded hash function with an empty sampled hash table inside
 * an LshIndex, while the random configuration returns a RandomSampler. The DWTA autotune derives
 * table count, hashes, range exponent and reservoir size from the layer size and sparsity, and
 * autotunedHashTableBytes sizes that result's reservoirs. Both LSH builds draw their seeds from
 * the shared seeding source in a fixed order, so the order of index builds decides the seeds each
 * index gets.
 */
#include "kesh/nn/sampling_config.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {

// Every table the engine builds pre-draws this many random numbers.
constexpr uint64_t kTableRandomNumbers = 10000;

// Shared guard for both LSH configurations; it runs before any seed is drawn, so a rejected build
// leaves the seed sequence untouched.
void requireTables(uint32_t numTables) {
  if (numTables == 0) {
    throw std::invalid_argument(
        "Cannot build a neuron index from a sampling configuration with 0 hash tables.");
  }
}

}  // namespace

DWTASamplingConfig::DWTASamplingConfig(uint32_t numTables, uint32_t hashesPerTable,
                                       uint32_t rangePow, uint32_t binsize,
                                       uint32_t reservoirSize,
                                       std::optional<uint32_t> permutations)
    : _numTables(numTables),
      _hashesPerTable(hashesPerTable),
      _rangePow(rangePow),
      _binsize(binsize),
      _reservoirSize(reservoirSize),
      _permutations(permutations) {}

std::shared_ptr<hashing::HashFunction> DWTASamplingConfig::makeHashFunction(
    uint32_t inputDim) const {
  return std::make_shared<hashing::DWTAHashFunction>(inputDim, _hashesPerTable, _numTables,
                                                     _rangePow, _binsize, _permutations,
                                                     seeding::drawSeed());
}

std::shared_ptr<hashtable::SampledHashTable> DWTASamplingConfig::makeHashTable() const {
  // A shift of a 64-bit one by 64 or more is undefined, so such an exponent is refused before the
  // table of 2^rangePow buckets is requested.
  if (_rangePow >= 64) {
    throw std::invalid_argument("DWTA range exponent " + std::to_string(_rangePow) +
                                " is too large for a hash table.");
  }
  return std::make_shared<hashtable::SampledHashTable>(_numTables, _reservoirSize,
                                                       uint64_t{1} << _rangePow,
                                                       seeding::drawSeed(), kTableRandomNumbers);
}

std::shared_ptr<NeuronIndex> DWTASamplingConfig::getNeuronIndex(uint32_t dim,
                                                                uint32_t inputDim) const {
  requireTables(_numTables);
  // Separate statements: the seeds are drawn in this order.
  auto hashFunction = makeHashFunction(inputDim);
  auto table = makeHashTable();
  return std::make_shared<LshIndex>(dim, std::move(hashFunction), std::move(table));
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::autotune(uint32_t dim, float sparsity,
                                                                 bool experimental) {
  // Written as a negation so that NaN fails too, since every comparison with NaN is false.
  if (!(sparsity > 0.0F && sparsity <= 1.0F)) {
    throw std::invalid_argument("sparsity must be between 0 exclusive and 1 inclusive.");
  }
  // Sparsity 1 computes every neuron, so no sampling configuration is built and callers get null.
  if (sparsity == 1.0F) {
    return nullptr;
  }
  if (experimental) {
    return experimentalAutotune(dim, sparsity);
  }

  // In single precision, as the table sizes of saved models were chosen.
  const float rounded = std::round(std::log2(128.0F / sparsity) / 3.0F);
  // Example: sparsity 0.01 gives log2(12800) ≈ 13.64, divided by 3 ≈ 4.55, rounded to 5 hashes, so
  // rangePow 15, 32768 buckets and round(327.68) = 328 tables.
  const uint32_t hashes = static_cast<uint32_t>(std::clamp(rounded, 2.0F, 8.0F));
  const uint32_t rangePow = 3 * hashes;
  const uint32_t buckets = uint32_t{1} << rangePow;
  const auto numTables =
      static_cast<uint32_t>(std::round(static_cast<float>(buckets) * sparsity));
  // Integer division; with dim 100000 and 32768 buckets the reservoir is 4 * 3 = 12, and any dim
  // below the bucket count still gets 4.
  const uint32_t reservoirSize = 4 * std::max(dim / buckets, 1U);
  return std::make_shared<DWTASamplingConfig>(numTables, hashes, rangePow, /*binsize=*/8,
                                              reservoirSize, std::nullopt);
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::experimentalAutotune(uint32_t dim,
                                                                             float sparsity) {
  const double d = static_cast<double>(dim);
  // std::max keeps 1 when the product is not a number (dim 0).
  const double rawE = std::max(1.0, 2.0 * std::log(d) * d / (d + 5000.0));
  // Capped before the cast because converting a double beyond the uint32 range is undefined.
  const auto e = static_cast<uint32_t>(std::min(rawE, 4294967295.0));
  // Example: dim 10000 gives e = 12 (2 * 9.21 * 10000 / 15000 ≈ 12.28), 10000 / 12 = 833,
  // floor(log2 833) = 9; for dim 0 the log2 of 0 is minus infinity and the max keeps 1.
  const double rawRangePow = std::max(1.0, std::floor(std::log2(static_cast<double>(dim / e))));
  const auto rangePow = static_cast<uint32_t>(rawRangePow);
  const float wanted = std::trunc(static_cast<float>(dim) * sparsity);
  // With sparsity 0.05 and dim 10000 this is trunc(500 / 12) = 41; when dim * sparsity is below e
  // it is 0, which getNeuronIndex rejects.
  const auto numTables = static_cast<uint32_t>(std::trunc(wanted / static_cast<float>(e)));
  return std::make_shared<DWTASamplingConfig>(numTables, /*hashesPerTable=*/1, rangePow,
                                              /*binsize=*/uint32_t{1} << rangePow,
                                              /*reservoirSize=*/4 * e, /*permutations=*/2);
}

FastSRPSamplingConfig::FastSRPSamplingConfig(uint32_t numTables, uint32_t hashesPerTable,
                                             uint32_t reservoirSize)
    : _numTables(numTables), _hashesPerTable(hashesPerTable), _reservoirSize(reservoirSize) {}

std::shared_ptr<NeuronIndex> FastSRPSamplingConfig::getNeuronIndex(uint32_t dim,
                                                                   uint32_t inputDim) const {
  requireTables(_numTables);
  // FastSRP refuses 32 or more bits per table itself, so the shift below is
  // only reached for a valid width.
  auto hashFunction = std::make_shared<hashing::FastSRP>(
      inputDim, _hashesPerTable, _numTables, /*requestedRange=*/4294967295U, seeding::drawSeed());
  // The table gets one bucket for each hashesPerTable-bit value, 2^hashesPerTable in all.
  auto table = std::make_shared<hashtable::SampledHashTable>(
      _numTables, _reservoirSize, uint64_t{1} << _hashesPerTable, seeding::drawSeed(),
      kTableRandomNumbers);
  return std::make_shared<LshIndex>(dim, std::move(hashFunction), std::move(table));
}

std::shared_ptr<NeuronIndex> RandomSamplingConfig::getNeuronIndex(uint32_t dim,
                                                                  uint32_t /*inputDim*/) const {
  // The input dimension plays no part in random sampling.
  return std::make_shared<RandomSampler>(dim);
}

uint64_t autotunedHashTableBytes(uint32_t dim, float sparsity) {
  // Example: dim 100000 at sparsity 0.01 autotunes to 328 tables, reservoir 12 and rangePow 15,
  // giving 4 * 328 * 12 * 32768 = 515899392 bytes.
  auto config = DWTASamplingConfig::autotune(dim, sparsity, /*experimental=*/false);
  if (!config) {
    return 0;
  }
  // 64-bit product: tables of 4 GiB and more are common at small sparsities.
  return uint64_t{4} * config->numTables() * config->reservoirSize() *
         (uint64_t{1} << config->rangePow());
}

}  // namespace velmora::kesh
