/*
 * Tests RandomSampler, a neuron index that answers a query for k ids with a window of k
 * consecutive entries from its shuffled list randNeurons. The window starts at mixFillStart of the
 * first input value's bits, modulo the neuron count, and wraps past the end. inputStartingAt
 * searches for a value that places the window at a chosen start. query runs the index into a
 * sparse output and returns its k ids. Labels come first and are not repeated. The archive round
 * trip and the older binary form, built byte by byte, are checked, along with the lists they
 * refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/cereal_archives.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using ::testing::ElementsAre;
using velmora::testing::Bytes;
using velmora::testing::loadLegacy;
using velmora::testing::roundTrip;

// A one-entry input whose first value makes the window start at `start` of n.
KeshVector inputStartingAt(uint32_t start, uint32_t n) {
  // Tries bit patterns 0, 1, 2 and so on in order until one maps to the wanted start, then
  // reinterprets those bits as the float value.
  for (uint32_t bits = 0;; bits++) {
    if (mixFillStart(bits) % n == start) {
      return KeshVector::makeDenseVector({std::bit_cast<float>(bits)});
    }
  }
}

std::vector<uint32_t> query(NeuronIndex& index, const KeshVector& input, uint32_t k,
                            const KeshVector* labels = nullptr) {
  // A sparse output of k slots without gradients, so the query fills k ids.
  KeshVector output(k, /*is_dense=*/false, /*has_gradients=*/false);
  index.query(input, output, labels);
  return {output.active_neurons, output.active_neurons + k};
}

TEST(RandomSamplerTest, WindowWrapsAtTheEnd) {
  RandomSampler sampler(10);
  const auto& r = sampler.randNeurons();
  // The window of 4 starting at 8 of 10 wraps to the start of the list.
  EXPECT_THAT(query(sampler, inputStartingAt(8, 10), 4), ElementsAre(r[8], r[9], r[0], r[1]));

  // Only the bits of the first value count, for dense and sparse inputs.
  KeshVector first = inputStartingAt(3, 10);
  // The ids and the second value differ, but the first value has the same bits, so the window is
  // the same.
  KeshVector sparse = KeshVector::makeSparseVector({7, 2}, {first.activations[0], 5.0F});
  EXPECT_EQ(query(sampler, sparse, 5), query(sampler, first, 5));
  // An empty input starts from the pattern 0.
  EXPECT_EQ(query(sampler, KeshVector(), 3), query(sampler, KeshVector::makeDenseVector({0.0F}), 3));
}

// Here labels come before the window, in their given order.
TEST(RandomSamplerTest, LabelsFirstAndNeverTwice) {
  RandomSampler sampler(10);
  const auto& r = sampler.randNeurons();
  // A window that starts on a label skips it.
  const uint32_t start = std::find(r.begin(), r.end(), 4) - r.begin();
  KeshVector input = inputStartingAt(start, 10);
  KeshVector labels = KeshVector::makeSparseVector({4, 2}, {1, 1});
  auto ids = query(sampler, input, 5, &labels);
  EXPECT_EQ(ids[0], 4U);
  EXPECT_EQ(ids[1], 2U);
  std::vector<uint32_t> expected = {4, 2};
  // Expected: labels 4 and 2, then entries from the start onward that are not labels, until there
  // are 5.
  for (uint32_t i = 0; expected.size() < 5; i++) {
    const uint32_t id = r[(start + i) % 10];
    if (id != 4 && id != 2) {
      expected.push_back(id);
    }
  }
  EXPECT_EQ(ids, expected);

  // 6 is given twice but appears once. With k equal to the neuron count 10, every slot must still
  // be distinct.
  KeshVector repeated = KeshVector::makeSparseVector({6, 6, 1}, {1, 1, 1});
  ids = query(sampler, input, 10, &repeated);
  EXPECT_EQ(ids[0], 6U);
  EXPECT_EQ(ids[1], 1U);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 10U);

  KeshVector many = KeshVector::makeSparseVector({9, 8, 7}, {1, 1, 1});
  // With more labels than k, only the first k labels are returned.
  EXPECT_THAT(query(sampler, input, 2, &many), ElementsAre(9, 8));

  KeshVector dense = KeshVector::makeDenseVector(std::vector<float>(10, 1));
  // A dense label vector gives the same ids as no labels at all.
  EXPECT_EQ(query(sampler, input, 4, &dense), query(sampler, input, 4));

  KeshVector outside = KeshVector::singleElementSparseVector(10, 1);
  // A label id of 10 is outside neurons 0..9, and k=11 exceeds the 10 neurons; both throw.
  EXPECT_THROW(query(sampler, input, 2, &outside), std::invalid_argument);
  EXPECT_THROW(query(sampler, input, 11), std::invalid_argument);
}

// More labels than the few searched in place switch to a set.
TEST(RandomSamplerTest, ManyLabelsStayDistinct) {
  RandomSampler sampler(200);
  std::vector<uint32_t> labelIds;
  for (uint32_t i = 0; i < 80; i++) {
    // 7 and 200 share no factor, so i*7 mod 200 is distinct for i<80. Each label is given twice,
    // making 160 labels and 80 distinct ids.
    labelIds.push_back((i * 7) % 200);
    labelIds.push_back((i * 7) % 200);
  }
  KeshVector labels = KeshVector::makeSparseVector(labelIds, std::vector<float>(labelIds.size(), 1));
  auto ids = query(sampler, inputStartingAt(5, 200), 150, &labels);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 150U);
  for (uint32_t i = 0; i < 80; i++) {
    // The first 80 ids are the labels in first-seen order, with each duplicate dropped.
    EXPECT_EQ(ids[i], (i * 7) % 200);
  }
}

TEST(RandomSamplerTest, ArchiveAndOldFormRoundTrips) {
  auto sampler = std::make_shared<RandomSampler>(12);
  auto loaded = std::dynamic_pointer_cast<RandomSampler>(
      NeuronIndex::fromArchive(*roundTrip(sampler->toArchive())));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->randNeurons(), sampler->randNeurons());
  // The same window starts must give the same ids from the loaded copy.
  EXPECT_EQ(query(*loaded, inputStartingAt(7, 12), 6), query(*sampler, inputStartingAt(7, 12), 6));

  std::ostringstream summary;
  sampler->summarize(summary);
  EXPECT_EQ(summary.str(), "random");

  auto bad = ar::Map::make();
  bad->set("type", ar::Value<std::string>::make("random_sampler"));
  // A list of two entries that holds 2 but not 1 is refused.
  bad->set("rand_neurons", ar::Value<std::vector<uint32_t>>::make({0, 2}));
  EXPECT_THROW(NeuronIndex::fromArchive(*bad), std::invalid_argument);
}

TEST(RandomSamplerTest, ReadsHandBuiltOldForm) {
  Bytes bytes;
  // After the type header, a u64 count of 3 is followed by three u32 entries, read back as the
  // list (2, 0, 1).
  bytes.newTypeNewNode(1, "velmora::kesh::nn::RandomSampler", 1).u64(3).u32(2).u32(0).u32(1);
  auto sampler = std::dynamic_pointer_cast<RandomSampler>(loadLegacy<NeuronIndexPtr>(bytes));
  ASSERT_NE(sampler, nullptr);
  EXPECT_THAT(sampler->randNeurons(), ElementsAre(2, 0, 1));

  Bytes duplicate;
  duplicate.newTypeNewNode(1, "velmora::kesh::nn::RandomSampler", 1).u64(2).u32(1).u32(1);
  // A count of 2 with the same entry twice is refused as invalid_argument.
  EXPECT_THROW(loadLegacy<NeuronIndexPtr>(duplicate), std::invalid_argument);

  Bytes hostile;
  // A count of 2^62 followed by a single entry fails inside cereal with its own exception type.
  hostile.newTypeNewNode(1, "velmora::kesh::nn::RandomSampler", 1).u64(uint64_t{1} << 62).u32(0);
  EXPECT_THROW(loadLegacy<NeuronIndexPtr>(hostile), cereal::Exception);
}

}  // namespace
}  // namespace velmora::kesh
