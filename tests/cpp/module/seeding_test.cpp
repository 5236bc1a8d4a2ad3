/*
 * Checks that seeding the global generator makes drawn seeds follow a standard mt19937 with that
 * seed, and that random hex strings use two uppercase digits per byte and do not depend on that
 * seed.
 */
#include "module/seeding.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

TEST(Seeding, DrawsFollowMt19937AfterSetGlobalSeed) {
  for (uint32_t seed : {0u, 42u, 4294967295u}) {
    seeding::setGlobalSeed(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(seeding::drawSeed(), reference()) << "seed " << seed << " draw " << i;
    }
  }
}

TEST(RandomHexString, LengthAndAlphabet) {
  EXPECT_EQ(utils::randomHexString(0), "");
  auto id = utils::randomHexString(16);
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
  }
}

TEST(RandomHexString, IgnoresTheGlobalSeed) {
  seeding::setGlobalSeed(7);
  auto first = utils::randomHexString(16);
  seeding::setGlobalSeed(7);
  // The same global seed before each call still gives a different string.
  EXPECT_NE(utils::randomHexString(16), first);
}

}  // namespace
}  // namespace velmora
