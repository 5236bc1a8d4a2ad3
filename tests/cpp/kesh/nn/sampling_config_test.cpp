/*
 * Checks how sampling configs choose LSH settings, how they build neuron indexes, and how they
 * read and write their old serialized byte form. The autotune tests compare DWTA settings against
 * fixed tables of expected values for a given dimension and sparsity, including the experimental
 * mode with one hash per table. The index tests reset the global seed before building, so the
 * seeds drawn inside getNeuronIndex can be reproduced and compared piece by piece. The legacy
 * tests build records by hand with the Bytes helper and load them through both binary archives.
 * Writing a loaded config back must give the same bytes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "module/seeding.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

// One expected autotune result: the dimension and sparsity passed in, and the hash count, table
// count and reservoir size that must come out.
struct AutotuneCase {
  uint32_t dim;
  float sparsity;
  uint32_t hashesPerTable;
  uint32_t numTables;
  uint32_t reservoirSize;
};

TEST(SamplingConfigTest, StandardAutotune) {
  const std::vector<AutotuneCase> cases = {
      {100000, 0.5F, 3, 256, 780},  {1000, 0.5F, 3, 256, 4},     {100000, 0.2F, 3, 102, 780},
      {100000, 0.1F, 3, 51, 780},   {1000, 0.1F, 3, 51, 4},      {100000, 0.05F, 4, 205, 96},
      {100000, 0.02F, 4, 82, 96},   {100000, 0.01F, 5, 328, 12}, {1000, 0.01F, 5, 328, 4},
      {100000, 0.005F, 5, 164, 12}, {100000, 0.001F, 6, 262, 4}, {1000, 0.001F, 6, 262, 4},
      {1000, 0.999F, 2, 64, 60},    {1000, 1e-5F, 8, 168, 4},    {1000, 1e-7F, 8, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " sparsity " + std::to_string(c.sparsity));
    // The third argument false selects standard tuning; true routes to the experimental mode, as
    // the next test shows.
    auto config = DWTASamplingConfig::autotune(c.dim, c.sparsity, false);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->hashesPerTable(), c.hashesPerTable);
    // In every case here the bin size is 8 and the range power is three times the hash count, so 3
    // hashes give 9 bits and 5 hashes give 15.
    EXPECT_EQ(config->rangePow(), 3 * c.hashesPerTable);
    EXPECT_EQ(config->binsize(), 8U);
    EXPECT_EQ(config->numTables(), c.numTables);
    EXPECT_EQ(config->reservoirSize(), c.reservoirSize);
    EXPECT_EQ(config->permutations(), std::nullopt);
  }
  // A sparsity of exactly 1 gives a null config in both modes, while values at or below 0, or
  // above 1, throw.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1.0F, false), nullptr);
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1.0F, true), nullptr);
  for (float bad : {0.0F, -0.5F, 1.5F}) {
    EXPECT_THROW(DWTASamplingConfig::autotune(1000, bad, false), std::invalid_argument);
  }
}

TEST(SamplingConfigTest, ExperimentalAutotune) {
  struct Case {
    uint32_t dim;
    float sparsity;
    uint32_t rangePow;
    uint32_t numTables;
    uint32_t reservoirSize;
  };
  // Each case goes through both entry points, and the two must agree.
  for (const Case& c : std::vector<Case>{{1000, 0.1F, 8, 50, 8}, {100000, 0.01F, 12, 47, 84}}) {
    for (auto config : {DWTASamplingConfig::experimentalAutotune(c.dim, c.sparsity),
                        DWTASamplingConfig::autotune(c.dim, c.sparsity, true)}) {
      EXPECT_EQ(config->hashesPerTable(), 1U);
      EXPECT_EQ(config->rangePow(), c.rangePow);
      // Here the bin size is the whole range, 1 << rangePow, so a rangePow of 8 gives 256.
      EXPECT_EQ(config->binsize(), 1U << c.rangePow);
      EXPECT_EQ(config->numTables(), c.numTables);
      EXPECT_EQ(config->reservoirSize(), c.reservoirSize);
      EXPECT_EQ(config->permutations(), std::optional<uint32_t>(2));
    }
  }
  // Fewer wanted neurons than e gives no tables: refused when built.
  auto empty = DWTASamplingConfig::experimentalAutotune(10000, 0.0001F);
  EXPECT_EQ(empty->numTables(), 0U);
  // Building an index from zero tables throws invalid_argument instead of making an empty index.
  EXPECT_THROW(empty->getNeuronIndex(10000, 8), std::invalid_argument);
  // The reservoir has a floor of 4, even for a one-neuron layer at full sparsity.
  EXPECT_GE(DWTASamplingConfig::experimentalAutotune(1, 1.0F)->reservoirSize(), 4U);
}

TEST(SamplingConfigTest, AutotunedHashTableBytesIn64Bits) {
  // The count is 4 times tables times reservoir slots times 2^rangePow. For sparsity 0.01 the
  // table above gives 328 tables, reservoir 12 and 5 hashes, so rangePow is 15 and there are 32768
  // buckets.
  EXPECT_EQ(autotunedHashTableBytes(100000, 0.01F), uint64_t{4} * 328 * 12 * 32768);
  // 210 tables of 2^21 buckets of 4 slots: beyond 32 bits.
  EXPECT_EQ(autotunedHashTableBytes(100000, 0.0001F), uint64_t{4} * 210 * 4 * (1U << 21));
  // 4 × 210 × 4 × 2^21 is 7,046,430,720, which is above 2^32 = 4,294,967,296, so the result must
  // be kept in 64 bits.
  EXPECT_GT(autotunedHashTableBytes(100000, 0.0001F), uint64_t{1} << 32);
  // Sparsity 1 makes no config, so there are no table bytes.
  EXPECT_EQ(autotunedHashTableBytes(100000, 1.0F), 0U);
}

// The three seeds are drawn in the order hash function, table, shuffle.
TEST(SamplingConfigTest, DWTAIndexUsesSeedsInOrder) {
  // The expected function and table below reuse these values: range power 6 gives the table range
  // 64, and the reservoir is 5.
  const DWTASamplingConfig config(3, 2, 6, 8, 5, std::nullopt);
  seeding::setGlobalSeed(99);
  // Seeding with 99 and drawing three seeds here records the sequence that getNeuronIndex will
  // see.
  const uint32_t functionSeed = seeding::drawSeed();
  const uint32_t tableSeed = seeding::drawSeed();
  const uint32_t shuffleSeed = seeding::drawSeed();

  // Reseeding makes getNeuronIndex draw the same three seeds in the same order.
  seeding::setGlobalSeed(99);
  // 50 neurons over an input of dimension 20.
  auto index = std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(50, 20));
  ASSERT_NE(index, nullptr);

  hashing::DWTAHashFunction expectedFunction(20, 2, 3, 6, 8, std::nullopt, functionSeed);
  const auto& function = dynamic_cast<const hashing::DWTAHashFunction&>(*index->hashFn());
  // Equal bin maps and positions are enough to show which seed the function was built from.
  EXPECT_EQ(function.binMap(), expectedFunction.binMap());
  EXPECT_EQ(function.positions(), expectedFunction.positions());

  hashtable::SampledHashTable expectedTable(3, 5, 64, tableSeed, 10000);
  // Equal random tables show which seed the hash table took.
  EXPECT_EQ(index->hashTable()->genRand(), expectedTable.genRand());
  EXPECT_EQ(index->hashTable()->reservoirSize(), 5U);

  std::vector<uint32_t> permutation(50);
  for (uint32_t i = 0; i < 50; i++) {
    permutation[i] = i;
  }
  // An mt19937 shuffle of 0..49 from the third seed must equal the index's random neuron order.
  std::mt19937 generator(shuffleSeed);
  hashing::shuffleEntries(permutation.data(), permutation.size(), generator);
  EXPECT_EQ(index->randNeurons(), permutation);
}

TEST(SamplingConfigTest, FastSRPAndRandomConfigs) {
  // 30 neurons over an input of dimension 12.
  auto srp = std::dynamic_pointer_cast<LshIndex>(FastSRPSamplingConfig(6, 4, 9).getNeuronIndex(30, 12));
  ASSERT_NE(srp, nullptr);
  EXPECT_EQ(srp->hashFn()->typeName(), "FastSRP");
  // The hash function and the table must agree on a range of 16 buckets.
  EXPECT_EQ(srp->hashFn()->getRange(), 16U);
  EXPECT_EQ(srp->hashTable()->getTableRange(), 16U);
  EXPECT_EQ(srp->numNeurons(), 30U);

  // numNeurons follows the first argument whatever the input dimension, including 1.
  for (uint32_t inputDim : {1U, 1000U}) {
    auto sampler = std::dynamic_pointer_cast<RandomSampler>(
        RandomSamplingConfig().getNeuronIndex(17, inputDim));
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->numNeurons(), 17U);
  }
}

// --- Old byte forms (binary and portable binary) -----------------------------

Bytes dwtaRecord(std::optional<uint32_t> permutations, uint8_t flagOverride = 255) {
  // Fields are written in this order: tables, hashes per table, range power, bin size, reservoir.
  // A flag byte follows: 0 then the permutation count, or 1 for none.
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::kesh::DWTASamplingConfig", 1);
  bytes.u32(10).u32(3).u32(9).u32(8).u32(32);
  // 255 means no override. Any other value is written as a lone flag byte with no permutation
  // count after it.
  if (flagOverride != 255) {
    bytes.u8(flagOverride);
  } else if (permutations) {
    bytes.u8(0).u32(*permutations);
  } else {
    bytes.u8(1);
  }
  return bytes;
}

TEST(SamplingConfigLegacyTest, ReadsHandBuiltRecords) {
  // Covers both flag forms: no permutations, and 6 permutations.
  for (auto permutations : {std::optional<uint32_t>(), std::optional<uint32_t>(6)}) {
    const Bytes record = dwtaRecord(permutations);
    auto config = std::dynamic_pointer_cast<DWTASamplingConfig>(
        loadLegacy<SamplingConfigPtr>(record));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->numTables(), 10U);
    EXPECT_EQ(config->hashesPerTable(), 3U);
    EXPECT_EQ(config->rangePow(), 9U);
    EXPECT_EQ(config->binsize(), 8U);
    EXPECT_EQ(config->reservoirSize(), 32U);
    EXPECT_EQ(config->permutations(), permutations);
    // Writing the loaded config back must reproduce the record byte for byte.
    EXPECT_EQ(legacyBytes(SamplingConfigPtr(config)), record.bytes());

    // The portable form: a byte order flag (1, little-endian) and the same fields.
    const std::string portable = Bytes().u8(1).append(record).bytes();
    auto fromPortable = std::dynamic_pointer_cast<DWTASamplingConfig>(
        loadLegacy<SamplingConfigPtr, serialization::BoundedPortableBinaryInputArchive>(portable));
    ASSERT_NE(fromPortable, nullptr);
    EXPECT_EQ(fromPortable->permutations(), permutations);
    // The portable writer must produce the same flag byte followed by the same fields.
    EXPECT_EQ(legacyBytes<cereal::PortableBinaryOutputArchive>(SamplingConfigPtr(config)),
              portable);
  }

  Bytes srp;
  // FastSRP records carry tables, hashes per table and reservoir size, in that order.
  srp.newTypeNewNode(1, "velmora::kesh::FastSRPSamplingConfig", 1).u32(4).u32(5).u32(6);
  auto fastSrp = std::dynamic_pointer_cast<FastSRPSamplingConfig>(
      loadLegacy<SamplingConfigPtr>(srp));
  ASSERT_NE(fastSrp, nullptr);
  EXPECT_EQ(fastSrp->numTables(), 4U);
  EXPECT_EQ(fastSrp->hashesPerTable(), 5U);
  EXPECT_EQ(fastSrp->reservoirSize(), 6U);

  Bytes random;
  // A random config record is only the type header, with no fields after it.
  random.newTypeNewNode(1, "velmora::kesh::RandomSamplingConfig", 1);
  EXPECT_NE(std::dynamic_pointer_cast<RandomSamplingConfig>(
                loadLegacy<SamplingConfigPtr>(random)),
            nullptr);
  EXPECT_EQ(legacyBytes(SamplingConfigPtr(std::make_shared<RandomSamplingConfig>())),
            random.bytes());
}

TEST(SamplingConfigLegacyTest, RefusesCorruptRecords) {
  // Flag 2 is neither known value, so the loader refuses it with invalid_argument.
  EXPECT_THROW(loadLegacy<SamplingConfigPtr>(dwtaRecord({}, 2)),
               std::invalid_argument);
  std::string truncated = dwtaRecord(6);
  // Dropping the last byte cuts the permutation count short, and the archive reports this as
  // cereal::Exception.
  truncated.pop_back();
  EXPECT_THROW(loadLegacy<SamplingConfigPtr>(truncated), cereal::Exception);
  Bytes unknown;
  unknown.newTypeNewNode(1, "velmora::kesh::NoSuchSamplingConfig", 1);
  // An unregistered type name fails inside the archive itself.
  EXPECT_THROW(loadLegacy<SamplingConfigPtr>(unknown), cereal::Exception);
}

}  // namespace
}  // namespace velmora::kesh
