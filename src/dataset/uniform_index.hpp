#pragma once

#include <cstdint>
#include <random>
#include <vector>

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

// A uniform integer in [0, m) for any 64-bit m: no draw for m <= 1; while m
// fits 32 bits, one draw downscaled, redrawn while it falls into the
// incomplete top block of 2^32; beyond, 64 bits from two draws (high word
// first) downscaled the same way. The balancing stores' selection sampling
// depends on exactly this sequence of draws.
inline uint64_t uniformBelow(std::mt19937& generator, uint64_t m) {
  if (m <= 1) {
    return 0;
  }
  const uint64_t range32 = uint64_t{1} << 32;
  if (m <= range32) {
    const uint64_t scaling = range32 / m;
    const uint64_t past = m * scaling;
    uint64_t draw = 0;
    do {
      draw = generator();
    } while (draw >= past);
    return draw / scaling;
  }
  const uint64_t scaling = UINT64_MAX / m;
  const uint64_t past = m * scaling;
  uint64_t draw = 0;
  do {
    draw = (static_cast<uint64_t>(generator()) << 32) | generator();
  } while (draw >= past);
  return draw / scaling;
}

// Selection sampling: min(wanted, size) distinct elements of `candidates`,
// in their iteration order; each visited element is taken when a uniform
// draw below the number still left (itself included) falls below the number
// still wanted.
template <class Container>
std::vector<typename Container::value_type> selectionSample(std::mt19937& generator,
                                                            const Container& candidates,
                                                            uint64_t wanted) {
  std::vector<typename Container::value_type> chosen;
  uint64_t left = candidates.size();
  for (const auto& candidate : candidates) {
    if (wanted == 0) {
      break;
    }
    if (uniformBelow(generator, left) < wanted) {
      chosen.push_back(candidate);
      wanted--;
    }
    left--;
  }
  return chosen;
}

}  // namespace velmora::dataset
