// Large arrays take a different allocation path (advised for huge pages);
// what they hold must be exactly what std::vector::assign gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "module/large_arrays.hpp"

namespace velmora {
namespace {

TEST(LargeArraysTest, AssignLargeHoldsWhatAssignHolds) {
  struct Case {
    size_t n;
    size_t before;  // elements the vector held first
  };
  // Small, just past the large threshold from empty and from a smaller
  // array, and shrinking a large array (its buffer is kept).
  const Case cases[] = {{0, 0}, {1000, 5}, {(size_t{8} << 20) / 4 + 3, 0},
                        {(size_t{9} << 20) / 4, 1000}, {100, (size_t{9} << 20) / 4}};
  for (const Case& c : cases) {
    std::vector<float> v(c.before, 7.0F);
    assignLarge(v, c.n, 0.5F);
    ASSERT_EQ(v.size(), c.n) << c.n;
    for (size_t i = 0; i < v.size(); i++) {
      ASSERT_EQ(v[i], 0.5F) << c.n << " element " << i;
    }
  }
  std::vector<uint32_t> words((size_t{16} << 20) / 4, 3U);
  const uint32_t* buffer = words.data();
  assignLarge(words, words.size() - 1, 0U);
  EXPECT_EQ(words.data(), buffer);
  EXPECT_EQ(words.size(), (size_t{16} << 20) / 4 - 1);
  EXPECT_EQ(words.back(), 0U);
}

}  // namespace
}  // namespace velmora
