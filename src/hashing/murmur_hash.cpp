/*
 * Computes the 32-bit x86 MurmurHash3 of a byte string. Whole four-byte blocks are read
 * little-endian, scrambled by mixBlock and folded into the running state; the one to three tail
 * bytes get one more mixBlock; the length and finalMix then spread every input bit over the
 * result.
 */
#include "hashing/murmur_hash.hpp"

namespace velmora::hashing {

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

// r must lie in 1 .. 31, since a shift by 32 is undefined; the callers only pass 15 and 13.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Blocks are assembled byte by byte so that the result does not depend on the
// host's byte order or on the alignment of the key.
inline uint32_t loadLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline uint32_t mixBlock(uint32_t k1) {
  k1 *= kC1;
  k1 = rotl32(k1, 15);
  k1 *= kC2;
  return k1;
}

inline uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t murmurHash3(const void* key, uint32_t length, uint32_t seed) {
  const auto* data = static_cast<const uint8_t*>(key);
  const uint32_t numBlocks = length / 4;

  uint32_t h1 = seed;
  for (uint32_t block = 0; block < numBlocks; block++) {
    h1 ^= mixBlock(loadLittleEndian(data + 4 * block));
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64;
  }

  const uint8_t* tail = data + 4 * numBlocks;
  uint32_t k1 = 0;
  // Tail bytes are combined in little-endian positions; when length is a multiple of 4, this whole
  // step is skipped.
  switch (length & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      h1 ^= mixBlock(k1);
      break;
    default:
      break;
  }

  // Mixing in the length keeps keys that differ only by trailing zero bytes apart.
  h1 ^= length;
  return finalMix(h1);
}

}  // namespace velmora::hashing
