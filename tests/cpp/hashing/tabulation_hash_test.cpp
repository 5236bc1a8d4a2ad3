#include <gtest/gtest.h>

#include <random>

#include "hashing/tabulation_hash.hpp"

namespace velmora::hashing {
namespace {

TEST(TabulationHashTest, TablesAreSuccessiveMersenneTwisterDraws) {
  TabulationHash hash(42);
  std::mt19937_64 generator(42);
  for (uint64_t word : hash.words()) {
    ASSERT_EQ(word, generator());
  }
  EXPECT_EQ(hash, TabulationHash(42));
  EXPECT_NE(hash, TabulationHash(43));
}

TEST(TabulationHashTest, KeyBytesSelectEntriesOfTheirOwnTable) {
  TabulationHash hash(7);
  const auto& words = hash.words();
  auto entry = [&](uint32_t table, uint32_t byte) { return words[table * 256 + byte]; };

  uint64_t zero = 0;
  for (uint32_t k = 0; k < 8; k++) {
    zero ^= entry(k, 0);
  }
  EXPECT_EQ(hash.hash(0), zero);

  // Changing byte k alone changes the result by the xor of two table-k entries.
  for (uint32_t k = 0; k < 8; k++) {
    const uint64_t a = 0x0123456789abcdefULL;
    const uint64_t b = a ^ (0x5AULL << (8 * k));
    const uint32_t byteA = (a >> (8 * k)) & 0xFF;
    const uint32_t byteB = (b >> (8 * k)) & 0xFF;
    EXPECT_EQ(hash.hash(a) ^ hash.hash(b), entry(k, byteA) ^ entry(k, byteB)) << "byte " << k;
  }

  // A 32-bit key always meets entry 0 of the four upper tables.
  const uint64_t key = 0xdeadbeef;
  uint64_t expected = 0;
  for (uint32_t k = 0; k < 8; k++) {
    expected ^= entry(k, (key >> (8 * k)) & 0xFF);
  }
  EXPECT_EQ(hash.hash(key), expected);
}

}  // namespace
}  // namespace velmora::hashing
