/*
 * Checks murmurHash3 in three ways. It compares against referenceMurmur, a byte-by-byte
 * implementation kept in this file, for every key length from 0 to 8 under five seeds. It also
 * checks fixed expected values for string keys, and a key that starts one byte into a buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hashing/murmur_hash.hpp"

namespace velmora::hashing {
namespace {

// An independent transcription of the published x86_32 function, written
// byte-oriented on purpose so that it shares no code path with the library.
uint32_t referenceMurmur(const std::vector<uint8_t>& key, uint32_t seed) {
  // The only rotation amounts used are 13 and 15, so the shift by 32 - r never reaches 32.
  auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  uint32_t h = seed;
  size_t i = 0;
  // Each full 4-byte block is assembled little-endian whatever the host byte order, so the bytes
  // 00 ff 7f 80 give k = 0x807fff00.
  for (; i + 4 <= key.size(); i += 4) {
    uint32_t k = 0;
    for (int b = 3; b >= 0; b--) {
      k = (k << 8) | key[i + b];
    }
    k *= 0xcc9e2d51U;
    k = rotl(k, 15);
    k *= 0x1b873593U;
    h ^= k;
    h = rotl(h, 13);
    h = h * 5 + 0xe6546b64U;
  }
  // The last 1 to 3 bytes are packed the same way, highest byte first, and they skip the
  // rotate-and-add step that full blocks get.
  uint32_t k = 0;
  for (size_t b = key.size(); b > i; b--) {
    k = (k << 8) | key[b - 1];
  }
  if (key.size() > i) {
    k *= 0xcc9e2d51U;
    k = rotl(k, 15);
    k *= 0x1b873593U;
    h ^= k;
  }
  // The length is folded in before the final mixing, and only its low 32 bits are used.
  h ^= static_cast<uint32_t>(key.size());
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

TEST(MurmurHash3Test, MatchesReferenceForShortKeysAndSeveralSeeds) {
  const std::vector<uint8_t> bytes = {0x00, 0xff, 0x7f, 0x80, 0x21, 0x9a, 0x03, 0xe5, 0x44};
  for (uint32_t seed : {0U, 1U, 341U, 0x9747b28cU, 0xffffffffU}) {
    // Lengths 0 to 8 cover the empty key, every tail size, and keys of one and two full blocks.
    for (size_t length = 0; length <= 8; length++) {
      std::vector<uint8_t> key(bytes.begin(), bytes.begin() + length);
      EXPECT_EQ(murmurHash3(key.data(), key.size(), seed), referenceMurmur(key, seed))
          << "length " << length << " seed " << seed;
    }
  }
}

TEST(MurmurHash3Test, MatchesPublishedValues) {
  struct Case {
    std::string key;
    uint32_t seed;
    uint32_t expected;
  };
  // The four-zero-byte key is built with an explicit length because a bare literal would stop at
  // the first NUL.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"aa", 0x9747b28c, 0x5D211726},
      {"aaa", 0x9747b28c, 0x283E0130},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"ab", 0x9747b28c, 0x74875592},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmurHash3(c.key.data(), c.key.size(), c.seed), c.expected) << c.key;
  }
}

TEST(MurmurHash3Test, ReadsUnalignedKeys) {
  // Skipping the leading x gives a 13-byte key one byte into the buffer, and it must hash like the
  // Hello, world! case.
  const char buffer[] = "xHello, world!";
  EXPECT_EQ(murmurHash3(buffer + 1, 13, 0x9747b28c), 0x24884CBAU);
}

}  // namespace
}  // namespace velmora::hashing
