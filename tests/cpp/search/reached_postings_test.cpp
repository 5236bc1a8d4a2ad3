// The pass that picks the postings of reached documents: every form the
// processor supports finds exactly the offsets a direct bit test finds, for
// run lengths around the lane widths (the tails go one slot at a time), all
// bitmap densities, slots at the bitmap's last bit, and never writes past
// the room it is given.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "search/impl/reached_postings.hpp"

namespace velmora::search::impl {
namespace {

TEST(ReachedPostingsTest, EveryFormFindsTheSetSlotsInOrder) {
  struct Case {
    size_t count;
    double density;  // share of the bitmap's bits set
    bool sorted;     // slots ascending, as most posting lists hold them
  };
  const std::vector<Case> cases = {
      {0, 0.5, true},    {1, 1.0, true},     {7, 0.5, false},  {8, 1.0, true},
      {9, 0.3, false},   {15, 0.5, true},    {16, 1.0, false}, {17, 0.0, true},
      {31, 0.05, false}, {33, 0.9, true},    {1000, 0.05, true}, {1024, 0.5, false},
      {1024, 1.0, true}, {1024, 0.0, false},
  };
  constexpr size_t kBits = 4096 + 37;  // a partial last word
  constexpr uint32_t kGuard = 0xDEADBEEF;
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    std::vector<uint64_t> bits((kBits + 63) / 64, 0);
    std::bernoulli_distribution set(c.density);
    for (size_t s = 0; s < kBits; s++) {
      if (set(rng)) {
        bits[s / 64] |= uint64_t{1} << (s % 64);
      }
    }
    std::vector<uint32_t> slots(c.count);
    std::uniform_int_distribution<uint32_t> anySlot(0, kBits - 1);
    for (size_t j = 0; j < c.count; j++) {
      slots[j] = c.sorted ? static_cast<uint32_t>(j * (kBits - 1) / std::max<size_t>(c.count, 2))
                          : anySlot(rng);
    }
    if (c.count > 0) {
      slots.back() = kBits - 1;  // the bitmap's last bit
    }
    std::vector<uint32_t> expected;
    for (size_t j = 0; j < c.count; j++) {
      if ((bits[slots[j] / 64] >> (slots[j] % 64)) & 1) {
        expected.push_back(static_cast<uint32_t>(j));
      }
    }
    for (int form = 0; supportedReachedForm(form); form++) {
      SCOPED_TRACE("count " + std::to_string(c.count) + ", density " +
                   std::to_string(c.density) + ", form " + std::to_string(form));
      std::vector<uint32_t> hits(c.count + kReachedSlack + 8, kGuard);
      const size_t found = findReachedWith(form, slots.data(), c.count, bits.data(), hits.data());
      ASSERT_EQ(found, expected.size());
      EXPECT_EQ(std::vector<uint32_t>(hits.begin(), hits.begin() + static_cast<long>(found)),
                expected);
      for (size_t i = c.count + kReachedSlack; i < hits.size(); i++) {
        EXPECT_EQ(hits[i], kGuard) << "written past the room at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::search::impl
