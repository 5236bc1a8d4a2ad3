// The buckets that introduction with load balancing sets aside: those the
// model ranks among its best for most texts.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "automl/qvm/mach_common.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::automl::qvm::mach {
namespace {

using dataset::mach::MachIndex;

// Dense rows over `buckets` buckets: 1 at each row's named buckets, 0
// elsewhere, so that a row's best `candidates` are exactly the ones named.
kesh::TensorPtr rowsNaming(uint32_t buckets, const std::vector<std::vector<uint32_t>>& named) {
  std::vector<float> values(named.size() * buckets, 0.0F);
  for (size_t row = 0; row < named.size(); row++) {
    for (uint32_t bucket : named[row]) {
      values[row * buckets + bucket] = 1.0F;
    }
  }
  return std::make_shared<kesh::Tensor>(nullptr, values.data(), named.size(), buckets, buckets,
                                        /*withGradients=*/false);
}

// Eight texts of three named buckets each: 7 named by all, 3 by six, 5 by
// five, 6 by two, the rest by one.
std::vector<std::vector<uint32_t>> eightTexts() {
  return {{7, 3, 5}, {7, 3, 5}, {7, 3, 5}, {7, 3, 5},   {7, 3, 5},
          {7, 3, 6}, {7, 6, 11}, {7, 12, 13}};
}

TEST(MachCommonTest, HubBucketsAreNamedByManyMoreTextsThanChance) {
  struct Case {
    std::string what;
    uint32_t buckets;
    uint32_t hashes;
    std::vector<std::vector<uint32_t>> texts;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases{
      // Chance gives one text per bucket; four are needed: 7, 3, 5 qualify.
      {"at most num_hashes, the most named first", 100, 2, eightTexts(), {7, 3}},
      {"only those named often enough", 100, 4, eightTexts(), {7, 3, 5}},
      // 3 x 8 / 20 rounds up to 2 by chance, so eight texts are needed.
      {"a narrow index asks for more", 20, 2, eightTexts(), {7}},
      {"equal counts: the smaller bucket first", 100, 2,
       {{9, 7, 1}, {9, 7, 2}, {9, 7, 3}, {9, 7, 4}}, {7, 9}},
      {"one text names nothing often", 100, 2, {{7, 3, 5}}, {}},
      {"no texts", 100, 2, {}, {}},
      // 4 buckets cannot leave 3 candidates besides 2 set aside.
      {"too few buckets to set any aside", 4, 2, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}}, {}},
  };
  for (const auto& c : cases) {
    MachIndex index(c.buckets, c.hashes, 0, 1);
    auto rows = c.texts.empty() ? kesh::Tensor::make(0, c.buckets, c.buckets)
                                : rowsNaming(c.buckets, c.texts);
    EXPECT_EQ(hubBuckets(*rows, index, /*candidates=*/3), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velmora::automl::qvm::mach
