/*
 * Builds a tabulation hash's 2048 words, either drawn from a 64-bit Mersenne Twister seeded with
 * the seed or copied from saved words.
 */
#include "hashing/tabulation_hash.hpp"

#include <random>

namespace velmora::hashing {

TabulationHash::TabulationHash(uint32_t seed) : _seed(seed) {
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  for (uint64_t& word : _table) {
    word = generator();
  }
}

TabulationHash::TabulationHash(uint32_t seed, const Words& words) : _seed(seed), _table(words) {}

}  // namespace velmora::hashing
