#pragma once

#include <cstdint>
#include <random>

namespace velmora::dataset {

// A uniform index in [0, n) from one or more 32-bit draws, by multiplying and
// rejecting: m = x * n; the index is m >> 32, redrawn while the low half of m
// is below (2^32 - n) mod n. Saved results (MACH buckets, shuffles) depend on
// exactly this sequence of draws. n must be at least 1.
inline uint32_t uniformIndex(std::mt19937& generator, uint32_t n) {
  uint64_t product = static_cast<uint64_t>(generator()) * n;
  uint32_t low = static_cast<uint32_t>(product);
  if (low < n) {
    uint32_t threshold = static_cast<uint32_t>(-n) % n;
    while (low < threshold) {
      product = static_cast<uint64_t>(generator()) * n;
      low = static_cast<uint32_t>(product);
    }
  }
  return static_cast<uint32_t>(product >> 32);
}

}  // namespace velmora::dataset
