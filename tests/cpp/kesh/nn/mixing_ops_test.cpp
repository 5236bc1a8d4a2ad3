// QuantileMixing and WeightedSum: ops that mix the windows or chunks of a row.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/nn/quantile_mixing.hpp"
#include "kesh/nn/weighted_sum.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// Builds the map that QuantileMixing::fromArchive reads, so tests can also swap single fields
// before loading.
ar::ArchivePtr quantileArchive(uint64_t output_dim, uint64_t window_size, float frac) {
  auto map = ar::Map::make();
  map->set("name", ar::Value<std::string>::make("qm"));
  map->set("type", ar::Value<std::string>::make("quantile_mixing"));
  map->set("output_dim", ar::Value<uint64_t>::make(output_dim));
  map->set("window_size", ar::Value<uint64_t>::make(window_size));
  map->set("frac", ar::Value<float>::make(frac));
  return map;
}

// An output_dim of 0 leaves the dimension open until the first input is applied, as
// ApplyChecksInOrder shows with 12.
std::shared_ptr<QuantileMixing> quantileMixing(uint64_t output_dim, uint64_t window_size,
                                               float frac) {
  return QuantileMixing::fromArchive(*quantileArchive(output_dim, window_size, frac));
}

TEST(QuantileMixingTest, KeepsTheValuesAtOrAboveEachWindowsQuantile) {
  struct Case {
    std::vector<float> input;
    uint64_t window;
    float frac;
    std::vector<float> expected;
  };
  // In the first case, frac 0.5 of a window of 4 keeps the two largest values, 0.9 and 0.5. In the
  // last case, 0.2 of a window of 3 still keeps one value per window, 5 and then 6.
  const std::vector<Case> cases = {
      {{0.1F, 0.9F, 0.5F, 0.3F}, 4, 0.5F, {0, 0.9F, 0.5F, 0}},
      {{0.1F, 0.9F, 0.5F, 0.3F}, 4, 1.0F, {0.1F, 0.9F, 0.5F, 0.3F}},
      {{2, 2, 2, 2}, 4, 0.5F, {2, 2, 2, 2}},  // ties are all kept
      {{1, 5, 3, 4, 2, 6}, 3, 0.2F, {0, 5, 0, 0, 0, 6}},
  };
  for (const Case& c : cases) {
    auto out = quantileMixing(0, c.window, c.frac)->applyToInput(denseInput(c.input));
    forwardRow(out);
    EXPECT_EQ(activations(out), c.expected);
  }

  // Backward adds the output gradient where the value was kept.
  auto out = quantileMixing(4, 4, 0.5F)->applyToInput(denseInput({0.1F, 0.9F, 0.5F, 0.3F}));
  forwardRow(out);
  // Input gradients start at 10, so the check can tell adding apart from overwriting.
  std::fill(row(out->inputs()[0]).gradients, row(out->inputs()[0]).gradients + 4, 10.0F);
  backwardRow(out, {1, 2, 3, 4});
  // Only positions 1 and 2 were kept, so they become 10 + 2 and 10 + 3, while positions 0 and 3
  // stay at 10.
  EXPECT_EQ(gradients(out->inputs()[0]), (std::vector<float>{10, 12, 13, 10}));
}

TEST(QuantileMixingTest, ApplyChecksInOrder) {
  auto fresh = quantileMixing(0, 4, 0.5F);
  // A zero-dim input is refused first and leaves the op undimensioned, so the same op can still
  // accept 12 next.
  EXPECT_EQ(messageOf([&] { fresh->applyToInput(Input::make(0)); }),
            "Cannot apply quantile mixing to input with dim=0.");
  fresh->applyToInput(Input::make(12));
  EXPECT_EQ(fresh->dim(), 12U);
  // 10 is not a multiple of the window of 4.
  EXPECT_EQ(messageOf([&] { quantileMixing(10, 4, 0.5F)->applyToInput(Input::make(10)); }),
            "Output dim must be a multiple of window size for QuantileMixing.");
  // 8 is a multiple of 4 but differs from the input's 12.
  EXPECT_EQ(messageOf([&] { quantileMixing(8, 4, 0.5F)->applyToInput(Input::make(12)); }),
            "Cannot apply QuantileMixing with output dim 8 to input with dim 12.");
  EXPECT_EQ(messageOf([&] { fresh->apply({}); }), "QuantileMixing op expects a single input.");
}

TEST(QuantileMixingTest, SettingsThatSelectNothingAreRefusedAtLoad) {
  // The error is raised while loading, before any input is applied.
  EXPECT_EQ(messageOf([] { quantileMixing(8, 0, 0.5F); }),
            "Saved QuantileMixing has window_size 0; it must be at least 1.");
  // Each of these values is refused with a message that contains the allowed range.
  for (float frac : {0.0F, 1e-9F, 1.5F, -0.5F}) {
    EXPECT_NE(messageOf([&] { quantileMixing(8, 4, frac); }).find("frac must lie in (0, 1]"),
              std::string::npos)
        << frac;
  }
  EXPECT_EQ(messageOf([] {
              // Copies every field but swaps the type, so only the type check can fail.
              auto archive = quantileArchive(8, 4, 0.5F);
              auto map = ar::Map::make();
              for (const auto& [key, child] : archive->map()) {
                map->set(key, key == "type" ? ar::Value<std::string>::make("concat") : child);
              }
              QuantileMixing::fromArchive(*map);
            }),
            "Expected op type 'quantile_mixing' but received type 'concat'.");
}

TEST(QuantileMixingTest, ArchiveAndSummary) {
  auto op = quantileMixing(0, 4, 0.25F);
  auto input = Input::make(8);
  input->setName("in");
  auto out = op->applyToInput(input);
  out->setName("out");
  // Applying the op to an 8-dim input fixed the 0 it was made with, and the archive keeps 8.
  auto loaded = QuantileMixing::fromArchive(*roundTrip(op->toArchive(false)));
  EXPECT_EQ(loaded->outputDim(), 8U);
  EXPECT_EQ(loaded->windowSize(), 4U);
  EXPECT_EQ(loaded->frac(), 0.25F);
  std::ostringstream summary;
  op->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "QuantileMixing(qm): in -> out[window_size=4, frac=0.25]");
}

// --- WeightedSum -----------------------------------------------------------------------

TEST(WeightedSumTest, WeighsEveryPositionOfEveryChunk) {
  // Two chunks of size 3. The six weights are laid out chunk by chunk, so chunk 0 uses 1, 2, 3 and
  // chunk 1 uses 4, 5, 6.
  auto op = WeightedSum::make(2, 3);
  op->weights() = {1, 2, 3, 4, 5, 6};
  // The loaded op in ArchiveKeepsWeightsAndOptimizer has empty weight gradients until
  // initOptimizer, so this call comes before backward.
  op->initOptimizer(AdamFactory::make(), false);
  auto out = op->applyToInput(denseInput({1, 1, 1, 2, 2, 2}));
  forwardRow(out);
  // Each output j sums weight times input over the chunks: 1*1 + 4*2 = 9, 2*1 + 5*2 = 12, 3*1 +
  // 6*2 = 15.
  EXPECT_EQ(activations(out), (std::vector<float>{9, 12, 15}));
  backwardRow(out, {1, 0, 1});
  // Each weight gradient is the output gradient times the input: chunk 0 gives 1*1, 0, 1*1 and
  // chunk 1 gives 1*2, 0, 1*2.
  EXPECT_EQ(op->weightGradients(), (std::vector<float>{1, 0, 1, 2, 0, 2}));
  // Each input gradient is the output gradient times the weight: 1*1, 0, 1*3, then 1*4, 0, 1*6.
  EXPECT_EQ(gradients(out->inputs()[0]), (std::vector<float>{1, 0, 3, 4, 0, 6}));

  // A numeric gradient check on a 3 x 2 op with inputs of mixed sign.
  checkGradients(WeightedSum::make(3, 2)->applyToInput(denseInput({1, -2, 0.5F, 3, -1, 2})));
}

TEST(WeightedSumTest, NamesApplyAndSummary) {
  auto first = WeightedSum::make(4, 8);
  auto second = WeightedSum::make(4, 8);
  ASSERT_EQ(first->name().rfind("weighted_sum_", 0), 0U);
  // Default names are "weighted_sum_" (13 characters) followed by a counter that grows by one with
  // each op made.
  EXPECT_EQ(std::stoul(second->name().substr(13)), std::stoul(first->name().substr(13)) + 1);
  // Four chunks of size 8 need a 32-dim input, not 30.
  EXPECT_EQ(messageOf([&] { first->applyToInput(Input::make(30)); }),
            "Cannot apply WeightedSum expecting 4 chunks of size 8 to input with dim 30.");
  EXPECT_EQ(messageOf([&] { first->apply({}); }), "Expected WeightedSum op to have one input.");
  auto input = Input::make(32);
  input->setName("in");
  auto out = first->applyToInput(input);
  out->setName("out");
  std::ostringstream summary;
  first->summary(summary, out->inputs(), *out);
  EXPECT_EQ(summary.str(), "WeightedSum(" + first->name() + "): in -> out[n_chunks=4, chunk_size=8]");
}

TEST(WeightedSumTest, ArchiveKeepsWeightsAndOptimizer) {
  auto op = WeightedSum::make(2, 3);
  // Before initOptimizer there is no optimizer state to save.
  EXPECT_FALSE(op->toArchive(true)->contains("optimizer"));
  op->initOptimizer(AdamFactory::make(), false);
  auto out = op->applyToInput(denseInput({1, 2, 3, 4, 5, 6}));
  forwardRow(out);
  backwardRow(out, {1, 1, 1});
  // One update step with non-zero output gradients, so the Adam state holds values worth comparing
  // after loading.
  op->updateParameters(0.1F, 1);

  auto loaded = WeightedSum::fromArchive(*roundTrip(op->toArchive(true)));
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->weights(), op->weights());
  // Gradients are not archived, so the loaded op has none until initOptimizer.
  EXPECT_TRUE(loaded->weightGradients().empty());
  const auto* adam = dynamic_cast<const Adam*>(loaded->optimizer());
  ASSERT_NE(adam, nullptr);
  // Initialising with a fresh factory keeps the loaded Adam state, as the momentum comparison
  // checks, and gives six zeroed gradients.
  loaded->initOptimizer(AdamFactory::make(), false);
  EXPECT_EQ(dynamic_cast<const Adam*>(loaded->optimizer())->momentum(),
            dynamic_cast<const Adam*>(op->optimizer())->momentum());
  EXPECT_EQ(loaded->weightGradients(), std::vector<float>(6, 0.0F));

  // Archiving with false drops the optimizer, so none is loaded.
  auto noOptimizer = WeightedSum::fromArchive(*roundTrip(op->toArchive(false)));
  EXPECT_EQ(noOptimizer->optimizer(), nullptr);

  // An unsaved (never written) archive holds references that were not loaded.
  EXPECT_EQ(messageOf([&] { WeightedSum::fromArchive(*op->toArchive(false)); }),
            "Cannot access the parameter in a ParameterReference before saving and loading.");
}

}  // namespace
}  // namespace velmora::kesh
