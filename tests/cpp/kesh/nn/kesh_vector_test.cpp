/*
 * Exercises KeshVector's dense and sparse forms: lookups, highest and thresholded neurons, top-k
 * selection with ties, bounds-checked chunk views, copy and move ownership, and the legacy binary
 * layout including corrupt input. Expected bytes come from the Bytes builder, are compared with
 * legacyBytes and are read back through loadLegacy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "archive/cereal_archives.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;

TEST(KeshVectorTest, DenseAndSparseLookups) {
  KeshVector dense = KeshVector::makeDenseVector({0.5, 0.25, 0.75});
  EXPECT_TRUE(dense.isDense());
  EXPECT_EQ(dense.valueIndexPairs(),
            (std::vector<ValueIndexPair>{{0.5F, 0}, {0.25F, 1}, {0.75F, 2}}));
  auto found = dense.findActiveNeuron(2);
  EXPECT_EQ(found.pos, std::optional<size_t>(2));
  EXPECT_EQ(found.activation, 0.75F);

  // Id 7 appears twice; findActiveNeuron returns the first match, position 0 with 1.0, and an
  // absent id gives no position and activation 0.
  KeshVector sparse = KeshVector::makeSparseVector({7, 3, 7}, {1.0, 2.0, 3.0});
  EXPECT_FALSE(sparse.isDense());
  found = sparse.findActiveNeuron(7);
  EXPECT_EQ(found.pos, std::optional<size_t>(0));
  EXPECT_EQ(found.activation, 1.0F);
  found = sparse.findActiveNeuron(5);
  EXPECT_FALSE(found.pos.has_value());
  EXPECT_EQ(found.activation, 0.0F);

  EXPECT_FALSE(KeshVector().isDense());
  // Neither a default vector nor a dense one built from no values reports isDense.
  EXPECT_FALSE(KeshVector::makeDenseVector({}).isDense());
}

TEST(KeshVectorTest, HighestAndThresholdedNeurons) {
  // Ties go to the earlier entry: ids 5 and 6 both hold 0.9 and 5 wins, and in the dense case
  // index 1 beats index 2. A lone negative activation still wins, and an empty vector throws.
  EXPECT_EQ(KeshVector::makeSparseVector({4, 5, 6}, {0.5, 0.9, 0.9}).getHighestActivationId(), 5U);
  EXPECT_EQ(KeshVector::makeDenseVector({0.5, 0.9, 0.9}).getHighestActivationId(), 1U);
  EXPECT_EQ(KeshVector::singleElementSparseVector(9, -1).getHighestActivationId(), 9U);
  EXPECT_THROW(KeshVector().getHighestActivationId(), std::invalid_argument);

  KeshVector vector = KeshVector::makeSparseVector({10, 11, 12, 13}, {0.2, 0.8, 0.8, 0.1});
  EXPECT_EQ(vector.getThresholdedNeurons(0.5, false, 10), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(vector.getThresholdedNeurons(0.5, false, 1), (std::vector<uint32_t>{11}));
  // With the flag set and no activation reaching 0.9, the first highest neuron, 11, is still
  // returned; without the flag the result is empty, and a limit of 0 gives nothing either way.
  EXPECT_EQ(vector.getThresholdedNeurons(0.9, true, 10), (std::vector<uint32_t>{11}));
  EXPECT_EQ(vector.getThresholdedNeurons(0.9, false, 10), (std::vector<uint32_t>{}));
  EXPECT_EQ(vector.getThresholdedNeurons(0.5, true, 0), (std::vector<uint32_t>{}));
}

TEST(KeshVectorTest, TopKKeepsLargerIdsAmongEqualActivations) {
  KeshVector vector = KeshVector::makeSparseVector({10, 11, 12, 13}, {1, 3, 3, 2});
  // Results ascend, and topKNeurons' top is the smallest kept pair; among equal activations the
  // larger id ranks higher, so in the all-ones case ids 9 and 7 survive and 7 comes first.
  EXPECT_EQ(vector.topKNeuronsAscending(2), (std::vector<ValueIndexPair>{{3, 11}, {3, 12}}));
  EXPECT_EQ(vector.topKNeurons(2).top(), (ValueIndexPair{3, 11}));

  KeshVector ties = KeshVector::makeSparseVector({5, 9, 2, 7}, {1, 1, 1, 1});
  EXPECT_EQ(ties.topKNeuronsAscending(2), (std::vector<ValueIndexPair>{{1, 7}, {1, 9}}));
  EXPECT_EQ(ties.topKNeuronsAscending(10).size(), 4U);
  EXPECT_TRUE(ties.topKNeurons(0).empty());

  KeshVector dense = KeshVector::makeDenseVector({0.1, 0.7, 0.3});
  EXPECT_EQ(dense.topKNeuronsAscending(2), (std::vector<ValueIndexPair>{{0.3F, 2}, {0.7F, 1}}));
}

TEST(KeshVectorTest, ViewChunkChecksBounds) {
  KeshVector vector(8, /*is_dense=*/false, /*has_gradients=*/true);
  for (uint32_t i = 0; i < 8; i++) {
    vector.active_neurons[i] = 100 + i;
    vector.activations[i] = static_cast<float>(i);
  }
  // Chunk 1 of size 4 starts at offset 4 and aliases the parent's arrays, gradients included,
  // without owning them.
  KeshVector chunk = vector.viewChunk(1, 4);
  EXPECT_FALSE(chunk.owns_data);
  EXPECT_EQ(chunk.len, 4U);
  EXPECT_EQ(chunk.active_neurons, vector.active_neurons + 4);
  EXPECT_EQ(chunk.gradients, vector.gradients + 4);
  EXPECT_EQ(chunk.activations[0], 4.0F);

  try {
    // Chunk 2 would start at 8, the full length, so it is refused with this exact message.
    vector.viewChunk(2, 4);
    FAIL() << "expected the chunk error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot access chunk 2 with chunk size 4 in vector of length 8.");
  }
  // Maximal index and size must also be refused, even though their 32-bit product wraps around.
  EXPECT_THROW(vector.viewChunk(0xffffffff, 0xffffffff), std::invalid_argument);
}

TEST(KeshVectorTest, CopiesOwnTheirArraysAndMovesEmptyTheSource) {
  std::vector<uint32_t> ids = {1, 2};
  std::vector<float> values = {0.5, 1.5};
  KeshVector view = KeshVector::wrapExternal(ids.data(), values.data(), nullptr, 2);
  // Copying a non-owning view allocates new arrays, and a null gradient array stays null in the
  // copy.
  KeshVector copy = view;
  EXPECT_TRUE(copy.owns_data);
  EXPECT_NE(copy.activations, values.data());
  EXPECT_EQ(copy.toString(), "[(1, 0.5), (2, 1.5)]");
  EXPECT_EQ(copy.gradients, nullptr);

  copy = copy;  // self-assignment keeps the contents
  EXPECT_EQ(copy.toString(), "[(1, 0.5), (2, 1.5)]");

  KeshVector moved = std::move(copy);
  EXPECT_EQ(copy.len, 0U);
  EXPECT_EQ(copy.activations, nullptr);
  EXPECT_EQ(moved.toString(), "[(1, 0.5), (2, 1.5)]");

  // Dense vectors print bare values, sparse ones print (id, value) pairs, and an empty one prints
  // [].
  EXPECT_EQ(KeshVector::makeDenseVector({1, 0.25}).toString(), "[1, 0.25]");
  EXPECT_EQ(KeshVector().toString(), "[]");

  KeshBatch batch({KeshVector::makeDenseVector({1}), view});
  // Copying a batch copies each vector, so the wrapped view inside it becomes an owning copy too.
  KeshBatch batchCopy = batch;
  EXPECT_EQ(batchCopy.getBatchSize(), 2U);
  EXPECT_TRUE(batchCopy[1].owns_data);
  EXPECT_NE(batchCopy[1].activations, values.data());
}

TEST(KeshVectorTest, BinaryFormMatchesHandBuiltBytes) {
  KeshVector sparse(2, /*is_dense=*/false, /*has_gradients=*/true);
  sparse.active_neurons[0] = 3;
  sparse.active_neurons[1] = 9;
  sparse.activations[0] = 0.5;
  sparse.activations[1] = -1;
  sparse.gradients[0] = 2;
  sparse.gradients[1] = 4;

  // Layout: u32 length, two u8 flags, all ids, all activations, then all gradients.
  const std::string expected =
      Bytes().u32(2).u8(1).u8(1).u32(3).u32(9).f32(0.5F).f32(-1).f32(2).f32(4);
  EXPECT_EQ(legacyBytes(sparse), expected);

  KeshVector loaded = loadLegacy<KeshVector>(expected);
  EXPECT_EQ(loaded.toString(), sparse.toString());
  EXPECT_EQ(loaded.gradients[1], 4.0F);

  const std::string empty = Bytes().u32(0).u8(1).u8(0);
  // An empty default vector writes length 0 and flags 1 and 0, with no arrays after them.
  EXPECT_EQ(legacyBytes(KeshVector()), empty);

  KeshVector dense = KeshVector::makeDenseVector({1, 2, 3});
  KeshVector denseLoaded = loadLegacy<KeshVector>(legacyBytes(dense));
  EXPECT_TRUE(denseLoaded.isDense());
  EXPECT_EQ(denseLoaded.gradients, nullptr);
  EXPECT_EQ(denseLoaded.toString(), "[1, 2, 3]");
}

TEST(KeshVectorTest, CorruptBinaryFormFailsCleanly) {
  // A length far beyond the bytes present must fail on reading, not allocate.
  const std::string hostile = Bytes().u32(0xfffffff0).u8(1).u8(0).u32(7);
  EXPECT_THROW(loadLegacy<KeshVector>(hostile), cereal::Exception);

  // Flag value 2 raises invalid_argument rather than the cereal::Exception that read errors give.
  const std::string badFlag = Bytes().u32(0).u8(2).u8(0);
  EXPECT_THROW(loadLegacy<KeshVector>(badFlag), std::invalid_argument);

  std::string truncated = legacyBytes(KeshVector::makeDenseVector({1, 2, 3}));
  // Dropping the last byte cuts the final activation short, which must also throw.
  truncated.pop_back();
  EXPECT_THROW(loadLegacy<KeshVector>(truncated), cereal::Exception);
}

}  // namespace
}  // namespace velmora::kesh
