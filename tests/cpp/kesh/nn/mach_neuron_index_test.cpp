/*
 * Checks the neuron index that answers queries from the buckets of a MachIndex. It returns the
 * non-empty buckets first and tops the output up with a run of consecutive buckets whose start
 * depends on the input. It ignores labels and keeps following the shared MachIndex after
 * construction. It archives only as type "none", and it reads and rewrites its old byte record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"

namespace velmora::kesh {
namespace {

using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

// Written into every output slot before the query, so a slot the index leaves untouched keeps this
// value and fails the distinctness and range checks.
constexpr uint32_t kUnwritten = 0xDEADBEEF;

std::vector<uint32_t> query(NeuronIndex& index, const KeshVector& input, uint32_t k,
                            const KeshVector* labels = nullptr) {
  KeshVector output(k, /*is_dense=*/false, /*has_gradients=*/false);
  std::fill(output.active_neurons, output.active_neurons + k, kUnwritten);
  index.query(input, output, labels);
  // All k slots are returned, written or not, so a skipped slot shows up as kUnwritten rather than
  // vanishing.
  return {output.active_neurons, output.active_neurons + k};
}

// 20 buckets; entities 5 and 6 fill buckets 1, 7 and 12.
std::shared_ptr<dataset::mach::MachIndex> smallMachIndex() {
  // Bucket 7 is shared by both entities, so only three of the 20 buckets are non-empty: 1, 7 and
  // 12.
  auto machIndex = dataset::mach::MachIndex::make(20, 2, 0);
  machIndex->insert(5, {1, 7});
  machIndex->insert(6, {7, 12});
  return machIndex;
}

TEST(MachNeuronIndexTest, NonEmptyBucketsFirst) {
  MachNeuronIndex index(smallMachIndex());
  KeshVector input = KeshVector::makeDenseVector({0.25F, 3.0F});
  EXPECT_THAT(query(index, input, 3), UnorderedElementsAre(1, 7, 12));
  // With k = 2, any two of the three non-empty buckets may come back, so only their count and
  // membership are checked.
  auto two = query(index, input, 2);
  EXPECT_EQ(std::set<uint32_t>(two.begin(), two.end()).size(), 2U);
  for (uint32_t bucket : two) {
    EXPECT_TRUE(bucket == 1 || bucket == 7 || bucket == 12);
  }
  // Labels change nothing.
  KeshVector labels = KeshVector::makeSparseVector({0, 19}, {1, 1});
  // Labels 0 and 19 are empty buckets, so honouring them would have displaced non-empty ones.
  EXPECT_EQ(query(index, input, 3, &labels), query(index, input, 3));
}

TEST(MachNeuronIndexTest, TopsUpWithConsecutiveBucketsFromADrawnStart) {
  MachNeuronIndex index(smallMachIndex());
  const float value = 0.75F;
  KeshVector input = KeshVector::makeSparseVector({4}, {value});
  const uint32_t k = 6;
  // The test expects the start of the top-up run to come from an mt19937 seeded with the bit
  // pattern of the input's only value.
  std::mt19937 generator(std::bit_cast<uint32_t>(value));
  // Taking the draw modulo 20 - k = 14 keeps the start at 13 or below, so at most six steps along
  // the buckets end below bucket 20.
  uint32_t bucket = static_cast<uint32_t>(generator()) % (20 - k);
  std::set<uint32_t> expected = {1, 7, 12};
  // The set skips buckets that are already non-empty, so counting goes on until k = 6 distinct
  // buckets are expected.
  while (expected.size() < k) {
    expected.insert(bucket++);
  }
  EXPECT_THAT(query(index, input, k), UnorderedElementsAreArray(expected));
}

// Every reported position holds a distinct bucket, whatever the input, also
// when every bucket is asked for.
TEST(MachNeuronIndexTest, FillsEveryPosition) {
  MachNeuronIndex index(smallMachIndex());
  // k goes up to 20, the full bucket count, where the top-up must take every empty bucket.
  for (uint32_t k : {4U, 10U, 17U, 19U, 20U}) {
    // Zero, negative, tiny and large values exercise the fill from different inputs.
    for (float value : {0.0F, -1.5F, 1e-30F, 7.0F, 123.25F}) {
      SCOPED_TRACE("k " + std::to_string(k) + " value " + std::to_string(value));
      auto ids = query(index, KeshVector::makeDenseVector({value}), k);
      std::set<uint32_t> unique(ids.begin(), ids.end());
      EXPECT_EQ(unique.size(), k);
      EXPECT_LT(*unique.rbegin(), 20U);
    }
  }
  // An input with no values still gets all 20 buckets.
  EXPECT_EQ(query(index, KeshVector(), 20).size(), 20U);
  // Asking for 21 slots, more than the 20 buckets, is refused.
  EXPECT_THROW(query(index, KeshVector::makeDenseVector({1}), 21), std::invalid_argument);
}

TEST(MachNeuronIndexTest, SeesLaterChangesOfTheMachIndex) {
  auto machIndex = smallMachIndex();
  MachNeuronIndex index(machIndex);
  KeshVector input = KeshVector::makeDenseVector({2.0F});
  // Entity 8 adds buckets 3 and 19. Erasing entity 5 empties bucket 1 but not bucket 7, which
  // entity 6 still holds.
  machIndex->insert(8, {3, 19});
  machIndex->erase(5);
  // With four non-empty buckets and three slots, any three of them may be chosen.
  for (uint32_t bucket : query(index, input, 3)) {
    EXPECT_TRUE(bucket == 3 || bucket == 7 || bucket == 12 || bucket == 19);
  }
  EXPECT_THAT(query(index, input, 4), UnorderedElementsAre(3, 7, 12, 19));
}

TEST(MachNeuronIndexTest, SavesAsNoneAndSummarises) {
  MachNeuronIndex index(smallMachIndex());
  auto archive = index.toArchive();
  // The archive holds nothing but the type, and fromArchive yields null for it, so the MachIndex
  // is not rebuilt from this archive.
  EXPECT_EQ(archive->getAs<std::string>("type"), "none");
  EXPECT_EQ(archive->map().size(), 1U);
  EXPECT_EQ(NeuronIndex::fromArchive(*archive), nullptr);

  std::ostringstream summary;
  index.summarize(summary);
  EXPECT_EQ(summary.str(), "mach_index");

  // The dimension check compares against the MachIndex's 20 buckets.
  EXPECT_NO_THROW(checkNeuronIndexDim(index, 20));
  EXPECT_THROW(checkNeuronIndexDim(index, 21), std::invalid_argument);
  // An index without a MachIndex is refused at construction.
  EXPECT_THROW(MachNeuronIndex(nullptr), std::invalid_argument);
}

TEST(MachNeuronIndexTest, OldForm) {
  // Entity 5 in buckets 1 and 3 of 4; the MachIndex is a plain shared record.
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::kesh::nn::MachNeuronIndex", 1).u32(0x80000002);
  bytes.u64(1).u32(5).u64(2).u32(1).u32(3);
  bytes.u64(4).u64(0).u64(1).u32(5).u64(0).u64(1).u32(5);
  bytes.u32(2);
  // The cast checks that the polymorphic record comes back as a MachNeuronIndex and not as another
  // index type.
  auto index = std::dynamic_pointer_cast<MachNeuronIndex>(loadLegacy<NeuronIndexPtr>(bytes));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->machIndex()->numBuckets(), 4U);
  // With two slots and only buckets 1 and 3 non-empty, both must be returned.
  EXPECT_THAT(query(*index, KeshVector::makeDenseVector({1}), 2), UnorderedElementsAre(1, 3));

  // Writing the loaded index back must reproduce the input bytes exactly.
  EXPECT_EQ(legacyBytes(std::shared_ptr<NeuronIndex>(index)), bytes.bytes());

  Bytes null;
  // The same header followed by a zero word instead of the MachIndex record must be refused.
  null.newTypeNewNode(1, "velmora::kesh::nn::MachNeuronIndex", 1).u32(0);
  EXPECT_THROW(loadLegacy<NeuronIndexPtr>(null), std::invalid_argument);

  // A bucket id beyond the bucket count is refused by the MachIndex itself.
  Bytes badBucket;
  badBucket.newTypeNewNode(1, "velmora::kesh::nn::MachNeuronIndex", 1).u32(0x80000002);
  // Entity 5 lists bucket 9 where the valid record lists bucket 3.
  badBucket.u64(1).u32(5).u64(2).u32(1).u32(9);
  badBucket.u64(4).u64(0).u64(1).u32(5).u64(0).u64(0);
  badBucket.u32(2);
  EXPECT_THROW(loadLegacy<NeuronIndexPtr>(badBucket), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::kesh
