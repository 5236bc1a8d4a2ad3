/*
 * Tests RobeZ, whose kernel EmbeddingLayer turns each token id of a sparse row into several
 * lookups of lookupSize floats. Each lookup is read at a hashed offset into one shared embedding
 * block, and the lookups are then summed, averaged or concatenated. lookup reads one such slice
 * straight from the block so that outputs can be compared with it. withKey swaps one entry of a
 * saved archive to build malformed ones. The tests cover block and chunk sizes, each reduction,
 * setting checks, finite-difference gradients, the chunk bookkeeping of an update and archive
 * round trips.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// Returns the i-th lookup for token: lookupSize floats from the block at offset(token, i).
std::vector<float> lookup(const EmbeddingLayer& layer, uint32_t token, uint64_t i) {
  const uint64_t offset = layer.offset(token, i);
  const auto& block = layer.embeddingBlock();
  return {block.begin() + static_cast<std::ptrdiff_t>(offset),
          block.begin() + static_cast<std::ptrdiff_t>(offset + layer.lookupSize())};
}

// The op's archive with `key` replaced (not yet written).
ar::ArchivePtr withKey(const std::shared_ptr<RobeZ>& op, const std::string& key,
                       ar::ArchivePtr value) {
  // Every key of the saved archive except key is copied, then key is set to value, giving an
  // archive that differs in one entry.
  auto saved = op->toArchive(false);
  auto map = ar::Map::make();
  for (const auto& [k, child] : saved->map()) {
    if (k != key) {
      map->set(k, child);
    }
  }
  map->set(key, std::move(value));
  return map;
}

TEST(RobeZTest, BlockCoversEveryOffsetPlusOneLookupInWholeChunks) {
  struct Case {
    uint64_t chunk;
    uint64_t chunks;
  };
  // Block size is 2^20 + 128, so that an offset near 2^20 still fits a full 128-float lookup.
  // Chunks round up: with chunk 4 it is exact, with chunk 3 it is (2^20+128+2)/3.
  for (const Case& c : {Case{4, ((uint64_t{1} << 20) + 128) / 4},
                        Case{3, ((uint64_t{1} << 20) + 130) / 3}}) {
    auto op = RobeZ::make(4, 128, 20, "sum", std::nullopt, c.chunk, 7);
    EXPECT_EQ(op->kernel().numChunks(), c.chunks);
    EXPECT_EQ(op->kernel().embeddingBlockSize(), (uint64_t{1} << 20) + 128);
    EXPECT_EQ(op->kernel().embeddingBlock().size(), (uint64_t{1} << 20) + 128);
    // dim is 4 lookups * 128 floats = 512.
    EXPECT_EQ(op->dim(), 512U);
  }
}

TEST(RobeZTest, ReductionsCombineTheLookups) {
  // The reduction name is matched without regard to case. Both ops use seed 11 and equal settings,
  // and the average op is checked against the sum op's block.
  auto sum = RobeZ::make(2, 4, 8, "SUM", std::nullopt, 4, 11);
  auto average = RobeZ::make(2, 4, 8, "Avg", std::nullopt, 4, 11);
  const EmbeddingLayer& layer = sum->kernel();
  for (auto& op : {sum, average}) {
    auto out = op->applyToInput(sparseInput({5, 5}, {1.0F, 9.0F}, 100));
    forwardRow(out);
    for (uint64_t i = 0; i < 2; i++) {
      std::vector<float> expected = lookup(layer, 5, i);
      // Token 5 appears twice: sum doubles one lookup, and average leaves it unchanged.
      if (op == sum) {
        for (float& value : expected) {
          value *= 2;  // two identical tokens; their values play no part
        }
      }
      const std::vector<float> all = activations(out);
      // Lookup i fills output positions 4i..4i+3.
      expectNear({all.begin() + 4 * i, all.begin() + 4 * i + 4}, expected, 1e-6F);
    }
  }

  // Average over no tokens is zeros.
  auto empty = Input::make(100, 1);
  empty->setTensor(Tensor::sparse({}, {}, {0}, 100));
  auto out = average->applyToInput(empty);
  forwardRow(out);
  EXPECT_EQ(activations(out), std::vector<float>(8, 0.0F));
}

TEST(RobeZTest, ConcatLaysTokensOutInOrder) {
  // 3 tokens * 2 lookups * 4 floats gives dim 24. Token at position t, lookup i starts at
  // (2t+i)*4.
  auto op = RobeZ::make(2, 4, 8, "concatenation", 3, 4, 5);
  EXPECT_EQ(op->dim(), 24U);
  const EmbeddingLayer& layer = op->kernel();
  auto out = op->applyToInput(sparseInput({3, 8, 1}, {1, 1, 1}, 10));
  forwardRow(out);
  const std::vector<float> all = activations(out);
  // Token 2's (position 1's) second lookup at 12 to 15.
  expectNear({all.begin() + 12, all.begin() + 16}, lookup(layer, 8, 1), 0.0F);
  // Token 3 at position 0, lookup 0 starts at 0. Token 1 at position 2, lookup 1 starts at
  // (4+1)*4=20.
  expectNear({all.begin(), all.begin() + 4}, lookup(layer, 3, 0), 0.0F);
  expectNear({all.begin() + 20, all.begin() + 24}, lookup(layer, 1, 1), 0.0F);

  // Fewer tokens leave zeros, not the previous row's values.
  auto shorter = op->applyToInput(sparseInput({3}, {1}, 10));
  forwardRow(shorter);
  const std::vector<float> partial = activations(shorter);
  // One token fills 0..7, and the remaining 16 entries must be zero.
  EXPECT_EQ(std::vector<float>(partial.begin() + 8, partial.end()), std::vector<float>(16, 0.0F));

  // More tokens than there is room for are refused.
  auto longer = op->applyToInput(sparseInput({1, 2, 3, 4}, {1, 1, 1, 1}, 10));
  // 4 tokens exceed num_tokens_per_input 3, which is caught when the row is run.
  EXPECT_EQ(messageOf([&] { forwardRow(longer); }),
            "Cannot concatenate 4 tokens in an embedding layer with room for 3 tokens per "
            "input.");
}

TEST(RobeZTest, SettingsAreChecked) {
  EXPECT_EQ(messageOf([] { RobeZ::make(2, 4, 8, "max", std::nullopt, 4, 1); }),
            "Invalid embedding reduction time 'max', supported options are 'sum', "
            "'average'/'avg', or 'concat'/'concatenation'");
  EXPECT_EQ(messageOf([] { RobeZ::make(2, 4, 8, "Concat", std::nullopt, 4, 1); }),
            "Cannot construct embedding layer with concatenation reduction without specifying "
            "num_tokens_per_input.");
  EXPECT_EQ(messageOf([] { RobeZ::make(2, 4, 8, "sum", std::nullopt, 0, 1); }),
            "Embedding layer needs update_chunk_size of at least 1, but found 0.");
  // The log size must be between 1 and 63, so 64 is refused.
  EXPECT_EQ(messageOf([] { RobeZ::make(2, 4, 64, "sum", std::nullopt, 4, 1); }),
            "Embedding layer needs log_embedding_block_size between 1 and 63, but found 64.");
  auto op = RobeZ::make(2, 4, 8, "sum", std::nullopt, 4, 1);
  EXPECT_EQ(messageOf([&] { op->apply({}); }), "Expected RobeZ op to have one input.");
  // A dense row passes apply but is refused at forward time.
  auto dense = op->applyToInput(denseInput({1, 2, 3}));
  EXPECT_EQ(messageOf([&] { forwardRow(dense); }),
            "Cannot pass dense KeshVector as tokens in EmbeddingLayer.");
}

TEST(RobeZTest, GradientsMatchFiniteDifferences) {
  for (const char* reduction : {"sum", "avg", "concat"}) {
    auto op = RobeZ::make(2, 3, 6, reduction, 3, 2, 13);
    // Token 4 is repeated so that its gradient must accumulate. Three tokens fit concat's limit of
    // 3.
    checkGradients(op->applyToInput(sparseInput({4, 9, 4}, {1, 1, 1}, 20)));
  }
}

TEST(RobeZTest, BackpropagateMarksEveryChunkALookupOverlaps) {
  // Lookups of 3 floats in chunks of 4: a lookup starting at 2 mod 4 or 3
  // mod 4 spans two chunks, and both must be stepped.
  auto op = RobeZ::make(1, 3, 10, "sum", std::nullopt, 4, 3);
  const EmbeddingLayer& layer = op->kernel();
  uint32_t token = 0;
  // Finds the first token whose lookup starts at 2 or 3 mod 4. For example, offset 6 covers 6, 7
  // and 8, which lie in chunks 1 and 2.
  while (layer.offset(token, 0) % 4 < 2) {
    token++;
  }
  const uint64_t offset = layer.offset(token, 0);
  op->initOptimizer(AdamFactory::make(), false);
  auto out = op->applyToInput(sparseInput({token}, {1.0F}, 1000));
  forwardRow(out);
  backwardRow(out, {1.0F, 1.0F, 1.0F});
  EXPECT_TRUE(layer.chunksUsed().test(offset / 4));
  EXPECT_TRUE(layer.chunksUsed().test(offset / 4 + 1));

  const std::vector<float> before = layer.embeddingBlock();
  // One update must step all three floats and then clear the block gradients and the used-chunk
  // marks.
  op->updateParameters(0.1F, 1);
  for (uint64_t k = 0; k < 3; k++) {
    EXPECT_NE(layer.embeddingBlock()[offset + k], before[offset + k]) << k;
  }
  EXPECT_EQ(layer.embeddingBlockGradients(), std::vector<float>(before.size(), 0.0F));
  EXPECT_FALSE(layer.chunksUsed().any());
}

TEST(RobeZTest, ArchiveRoundTripGivesIdenticalOutputs) {
  auto op = RobeZ::make(3, 4, 9, "concat", 2, 4, 99);
  op->setName("robez_saved");
  op->initOptimizer(AdamFactory::make(), false);
  // With toArchive(true), the optimizer is restored along with the name, seed, token limit,
  // reduction and block.
  auto loaded = RobeZ::fromArchive(*roundTrip(op->toArchive(true)));
  EXPECT_EQ(loaded->name(), "robez_saved");
  EXPECT_EQ(loaded->kernel().hashSeed(), 99U);
  EXPECT_EQ(loaded->kernel().numTokensPerInput(), std::optional<uint64_t>(2));
  EXPECT_EQ(loaded->kernel().reduction(), EmbeddingReduction::Concat);
  EXPECT_NE(loaded->kernel().optimizer(), nullptr);
  EXPECT_EQ(loaded->kernel().embeddingBlock(), op->kernel().embeddingBlock());

  auto a = op->applyToInput(sparseInput({17, 4}, {1, 1}, 50));
  auto b = loaded->applyToInput(sparseInput({17, 4}, {1, 1}, 50));
  forwardRow(a);
  forwardRow(b);
  EXPECT_EQ(activations(a), activations(b));

  std::vector<float> longer = op->kernel().embeddingBlock();
  longer.push_back(0.0F);
  // The block is held in a shared vector so the parameter reference keeps it alive through the
  // round trip.
  auto holder = std::make_shared<std::vector<float>>(longer);
  auto altered = roundTrip(withKey(op, "embeddings", ar::ParameterReference::make(*holder, holder)));
  // A block one float longer than 2^9 + 4 is refused on load.
  EXPECT_EQ(messageOf([&] { RobeZ::fromArchive(*altered); }),
            "Embedding block does not have expected size in fromArchive.");
  // fromArchive repeats make's chunk-size check.
  auto zeroChunk = roundTrip(withKey(op, "update_chunk_size", ar::Value<uint64_t>::make(0)));
  EXPECT_EQ(messageOf([&] { RobeZ::fromArchive(*zeroChunk); }),
            "Embedding layer needs update_chunk_size of at least 1, but found 0.");
}

TEST(RobeZTest, SummaryAndNorms) {
  auto op = RobeZ::make(2, 4, 8, "avg", 5, 4, 1);
  auto input = Input::make(10);
  input->setName("tokens");
  auto out = op->applyToInput(input);
  out->setName("emb");
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "RobeZ(" + op->name() +
                               "): tokens -> emb [ num_embedding_lookups=2, lookup_size=4, "
                               "log_embedding_block_size=8, reduction=avg, "
                               "num_tokens_per_input=5]");
  // The count of norms grows from 3 to 6 once an optimizer exists.
  EXPECT_EQ(op->parameterAndGradNorms().size(), 3U);
  op->initOptimizer(AdamFactory::make(), false);
  EXPECT_EQ(op->parameterAndGradNorms().size(), 6U);
}

}  // namespace
}  // namespace velmora::kesh
