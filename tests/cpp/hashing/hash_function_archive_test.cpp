/*
 * Checks that hash functions survive both persisted forms: the archive map from toArchive, read
 * back by each class's fromArchive, and the legacy cereal bytes written and read through
 * base-class pointers. expectSameHashes shows that a loaded function behaves like the original by
 * feeding both the same seeded inputs. withKey builds single-key corruptions of a saved archive.
 * Hand-built byte sequences fix the exact legacy layout and check that truncated, oversized or
 * inconsistent data raises an exception instead of loading.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "archive/archive.hpp"
#include "archive/cereal_archives.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/minhash.hpp"
#include "hashing/tabulation_hash.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::hashing {
namespace {

using testing::Bytes;
using testing::legacyBytes;
using testing::loadLegacy;
using testing::roundTrip;

// 1,000 random inputs, sparse or dense, hashed by both functions.
void expectSameHashes(const HashFunction& a, const HashFunction& b, uint32_t dim, bool dense) {
  // Table count and range must match before hashes are compared, since each output array is sized
  // by its own function's table count.
  ASSERT_EQ(a.getNumTables(), b.getNumTables());
  ASSERT_EQ(a.getRange(), b.getRange());
  // One seed per call means both functions see identical inputs in identical order.
  std::mt19937 generator(123);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<uint32_t> hashesA(a.getNumTables());
  std::vector<uint32_t> hashesB(b.getNumTables());
  for (int input = 0; input < 1000; input++) {
    // When dense is true, even-numbered inputs go dense and odd ones sparse; otherwise every input
    // is sparse.
    if (dense && input % 2 == 0) {
      std::vector<float> values(dim);
      for (float& v : values) {
        v = value(generator);
      }
      a.hashDense(values.data(), dim, hashesA.data());
      b.hashDense(values.data(), dim, hashesB.data());
    } else {
      // Sparse inputs hold 0 to 19 indices drawn with repeats allowed, so empty inputs and
      // duplicate indices are covered too.
      std::vector<uint32_t> indices(generator() % 20);
      std::vector<float> values(indices.size());
      for (size_t k = 0; k < indices.size(); k++) {
        indices[k] = generator() % dim;
        values[k] = value(generator);
      }
      const auto length = static_cast<uint32_t>(indices.size());
      a.hashSparse(indices.data(), values.data(), length, hashesA.data());
      b.hashSparse(indices.data(), values.data(), length, hashesB.data());
    }
    ASSERT_EQ(hashesA, hashesB) << "input " << input;
  }
}

TEST(HashFunctionArchiveTest, TabulationHashRoundTripAndShortTable) {
  TabulationHash hash(77);
  // Equality here is TabulationHash's own operator==, comparing the loaded hash with the original.
  TabulationHash loaded(*roundTrip(hash.toArchive()));
  EXPECT_EQ(loaded, hash);

  auto shortTable = ar::Map::make();
  shortTable->set("seed", ar::Value<uint64_t>::make(1));
  shortTable->set("table", ar::Value<std::vector<uint64_t>>::make(std::vector<uint64_t>(2047)));
  // A table of 2047 words must make the constructor throw out_of_range.
  EXPECT_THROW(TabulationHash{*shortTable}, std::out_of_range);
}

TEST(HashFunctionArchiveTest, DWTAArchiveRoundTripHashesAlike) {
  const uint32_t dim = 200;
  DWTAHashFunction dwta(dim, 3, 12, 9, 8, std::nullopt, 5);
  auto archive = roundTrip(dwta.toArchive());
  EXPECT_EQ(archive->getAs<std::string>("type"), "dwta");
  auto loaded = DWTAHashFunction::fromArchive(*archive);
  // The archive's type key must be "dwta", and the dense comparison exercises the loaded layout.
  expectSameHashes(dwta, *loaded, dim, /*dense=*/true);
}

TEST(HashFunctionArchiveTest, MinHashArchiveRoundTripHashesAlike) {
  MinHash minhash(2, 5, 1000, 8);
  auto archive = roundTrip(minhash.toArchive());
  EXPECT_EQ(archive->getAs<std::string>("type"), "minhash");
  auto loaded = MinHash::fromArchive(*archive);
  // A dimension of 100000 spreads the sparse indices widely; MinHash is compared on sparse input
  // only.
  expectSameHashes(minhash, *loaded, 100000, /*dense=*/false);
}

TEST(HashFunctionArchiveTest, FunctionsWithoutArchiveFormRefuse) {
  try {
    FastSRP(10, 2, 2, 4, 1).toArchive();
    FAIL() << "expected the archive error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot convert hash function to Archive.");
  }
  // These two classes have no archive form and throw runtime_error.
  EXPECT_THROW(DensifiedMinHash(1, 1, 10, 1).toArchive(), std::runtime_error);
}

// Edits one key of a saved archive, keeping the others.
ar::ArchivePtr withKey(const ar::ArchivePtr& archive, const std::string& key,
                       ar::ArchivePtr value) {
  // Every child other than key is reused as is, so exactly one field differs from the valid
  // archive.
  auto copy = ar::Map::make();
  for (const auto& [name, child] : archive->map()) {
    copy->set(name, name == key ? value : child);
  }
  return copy;
}

TEST(HashFunctionArchiveTest, InconsistentArchivesAreRefused) {
  auto dwta = DWTAHashFunction(20, 2, 4, 6, 8, std::nullopt, 1).toArchive();
  // Each edit alone breaks agreement between stored fields: a wrong bin-map size, empty positions,
  // a changed input size, zero permutations, a bin-size exponent of 16, or zero tables.
  const std::vector<std::pair<std::string, ar::ArchivePtr>> dwtaEdits = {
      {"bin_map", ar::Value<std::vector<uint32_t>>::make(std::vector<uint32_t>(3))},
      {"positions", ar::Value<std::vector<uint32_t>>::make({})},
      {"input_dim", ar::Value<uint64_t>::make(21)},
      {"permutations", ar::Value<uint64_t>::make(0)},
      {"log_binsize", ar::Value<uint64_t>::make(16)},
      {"num_tables", ar::Value<uint64_t>::make(0)},
  };
  for (const auto& [key, value] : dwtaEdits) {
    EXPECT_THROW(DWTAHashFunction::fromArchive(*withKey(dwta, key, value)), std::invalid_argument)
        << key;
  }

  auto minhash = MinHash(2, 3, 100, 1).toArchive();
  // A stored table count of 4 no longer agrees with the other stored fields.
  EXPECT_THROW(MinHash::fromArchive(*withKey(minhash, "num_tables", ar::Value<uint64_t>::make(4))),
               std::invalid_argument);
  EXPECT_THROW(MinHash::fromArchive(*withKey(minhash, "range", ar::Value<uint64_t>::make(0))),
               std::invalid_argument);
}

TEST(HashFunctionLegacyTest, PolymorphicRoundTripKeepsEveryFunction) {
  std::vector<std::shared_ptr<HashFunction>> functions = {
      std::make_shared<DWTAHashFunction>(64, 2, 6, 6, 8, std::nullopt, 3),
      std::make_shared<FastSRP>(64, 5, 7, 4294967295U, 4),
      std::make_shared<DensifiedMinHash>(2, 4, 500, 5),
      std::make_shared<MinHash>(2, 4, 500, 6),
  };
  for (const auto& function : functions) {
    // Each function is written through a base shared_ptr, so loading relies on the stored type
    // name to rebuild the right class.
    auto loaded = loadLegacy<std::shared_ptr<HashFunction>>(legacyBytes(function));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->typeName(), function->typeName());
    // Only DWTA and FastSRP get dense inputs; the min-hash kinds are compared on sparse inputs
    // with indices below 64.
    const bool dense = function->typeName() == "DWTA" || function->typeName() == "FastSRP";
    expectSameHashes(*function, *loaded, 64, dense);
    // Saving the reloaded object must produce the same bytes as the original.
    EXPECT_EQ(legacyBytes(loaded), legacyBytes(function));
  }
}

// A FastSRP of 8 inputs and one 1-bit table, written through an exclusively
// owned pointer of base HashFunction: the form the dense document index
// files hold.
Bytes handBuiltFastSRP(uint64_t randBitsCount) {
  Bytes bytes;
  bytes.u32(0x80000001).str("velmora::hashing::FastSRP").u8(1);
  bytes.u32(1).u32(2);                             // numTables, range
  bytes.u32(1).u32(1).u32(0).u32(8).u32(8).u32(1).u32(12345);
  bytes.u64(8);
  for (uint32_t d = 0; d < 8; d++) {
    bytes.u32(0);  // every input position in bin 0
  }
  bytes.u64(8);
  for (uint32_t d = 0; d < 8; d++) {
    bytes.u32(d);
  }
  bytes.u64(randBitsCount);
  for (uint64_t d = 0; d < randBitsCount; d++) {
    // 0xFF read as a signed 8-bit value is -1; every later bit is +1.
    bytes.u8(d == 0 ? 0xFF : 1);  // bin 0 has sign -1
  }
  return bytes;
}

TEST(HashFunctionLegacyTest, HandBuiltFastSRPLoadsAndSavesAlike) {
  const std::string bytes = handBuiltFastSRP(8);
  auto function = loadLegacy<std::unique_ptr<HashFunction>>(bytes);
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->typeName(), "FastSRP");
  EXPECT_EQ(function->getRange(), 2U);
  std::vector<float> positive(8, 1.0F);
  // Starting at 7 shows that hashDense overwrites the output value.
  uint32_t hash = 7;
  function->hashDense(positive.data(), 8, &hash);
  // Eight inputs of 1, all in bin 0 with sign -1, sum to -8, so the single bit is 1.
  EXPECT_EQ(hash, 1U) << "a negative sign makes a positive sum negative";
  EXPECT_EQ(legacyBytes(function), bytes);

  // Seven random bits instead of eight fail the consistency check with invalid_argument.
  EXPECT_THROW(loadLegacy<std::unique_ptr<HashFunction>>(handBuiltFastSRP(7)),
               std::invalid_argument);
  // Cuts inside the leading bytes, inside the fields and just before the last byte must each
  // surface as cereal::Exception.
  for (size_t cut : {size_t{4}, size_t{40}, bytes.size() - 1}) {
    EXPECT_THROW(loadLegacy<std::unique_ptr<HashFunction>>(bytes.substr(0, cut)),
                 cereal::Exception)
        << cut;
  }
}

TEST(HashFunctionLegacyTest, HandBuiltMinHashAndHostileCounts) {
  TabulationHash tabulation(99);
  Bytes body;
  body.u32(1).u32(1000).u32(1).u32(1).u64(1).u32(99);
  // The body embeds the full tabulation table of seed 99, so the loaded MinHash hashes with the
  // same words as the local reference.
  for (uint64_t word : tabulation.words()) {
    body.u64(word);
  }
  Bytes bytes;
  bytes.u32(0x80000001).str("velmora::hashing::MinHash").u32(0x80000001).append(body);
  auto function = loadLegacy<std::shared_ptr<HashFunction>>(bytes);
  std::vector<uint32_t> indices = {3, 30, 300};
  std::vector<float> values(3, 1.0F);
  uint32_t hash = 0;
  function->hashSparse(indices.data(), values.data(), 3, &hash);
  // The reference is the smallest tabulation hash over the listed indices, reduced by the range
  // 1000.
  uint32_t expected = 4294967295U;
  for (uint32_t index : indices) {
    expected = std::min(expected, static_cast<uint32_t>(tabulation.hash(index)));
  }
  EXPECT_EQ(hash, expected % 1000);

  // A count of tabulation hashes far beyond the bytes present.
  Bytes hostile;
  hostile.u32(0x80000001).str("velmora::hashing::MinHash").u32(0x80000001);
  // A word count of 1 << 40 with only one word behind it must fail as cereal::Exception rather
  // than load.
  hostile.u32(1).u32(1000).u32(1).u32(1).u64(1ULL << 40).u32(1);
  EXPECT_THROW(loadLegacy<std::shared_ptr<HashFunction>>(hostile), cereal::Exception);

  // A DensifiedMinHash whose stored bin size would divide by zero.
  Bytes densified;
  densified.u32(0x80000001).str("velmora::hashing::DensifiedMinHash").u32(0x80000001);
  densified.u32(1).u32(10).u32(1).u32(1).u32(0).u32(7);
  // The stored bin size 0 is rejected with invalid_argument at load time.
  EXPECT_THROW(loadLegacy<std::shared_ptr<HashFunction>>(densified), std::invalid_argument);
}

TEST(HashFunctionLegacyTest, DWTAStreamFormRefusesInconsistentFields) {
  DWTAHashFunction dwta(4, 1, 2, 1, 2, std::nullopt, 9);
  std::stringstream stream;
  dwta.saveToStream(stream);
  std::string bytes = stream.str();
  // 84 bytes: eight 32-bit fields, then the bin map and the positions, each a 64-bit count
  // followed by four 32-bit entries, then four more bytes.
  EXPECT_EQ(bytes.size(), 8 * 4 + 8 + 16 + 8 + 16 + 4);

  auto reloaded = [](const std::string& data) {
    std::istringstream in(data);
    return DWTAHashFunction::loadFromStream(in);
  };
  EXPECT_EQ(reloaded(bytes)->binMap(), dwta.binMap());

  std::string badRange = bytes;
  // Byte 4 starts the second 32-bit field, the one holding the range.
  badRange[4] = 3;  // range 3 instead of 2
  EXPECT_THROW(reloaded(badRange), std::invalid_argument);
  std::string badCount = bytes;
  // Byte 32 starts the 64-bit bin-map count; writing 5 there makes it claim one more entry than
  // the four input positions.
  badCount[32] = 5;  // bin map of 5 entries for 4 input positions
  EXPECT_THROW(reloaded(badCount), std::exception);
  // Dropping the final byte leaves the stream short, which the reader reports as
  // cereal::Exception.
  EXPECT_THROW(reloaded(bytes.substr(0, bytes.size() - 1)), cereal::Exception);
}

}  // namespace
}  // namespace velmora::hashing
