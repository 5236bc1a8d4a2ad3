#include "module/mersenne_twister.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

TEST(MersenneTwister, GivesTheNumbersOfTheStandardGenerator) {
  // Several renewals of the state, for seeds at the edges and the default.
  for (uint32_t seed : {0U, 1U, 5489U, 0x80000000U, 0xFFFFFFFFU}) {
    std::mt19937 expected(seed);
    MersenneTwister generator(seed);
    for (int i = 0; i < 624 * 40 + 7; i++) {
      const uint32_t want = expected();
      const uint32_t got = generator();
      ASSERT_EQ(got, want) << "seed " << seed << ", number " << i;
    }
  }
}

}  // namespace
}  // namespace velmora
