#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/generative/generative_model.hpp"
#include "support/generative_models.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::messageOf;
using Tokens = std::vector<uint32_t>;
using Row = std::vector<float>;

// Scores every candidate with a row given by `rowFor` (its length is the
// output dimension) and keeps the last output and every call's candidates.
class FakeBackend final : public GenerativeBackend {
 public:
  explicit FakeBackend(std::function<Row(const Tokens&)> rowFor) : _rowFor(std::move(rowFor)) {}

  TensorPtr scoreNextTokens(const Tokens& prompt, const std::vector<Tokens>& candidates) final {
    prompts.push_back(prompt);
    calls.push_back(candidates);
    std::vector<float> values;
    size_t dim = 0;
    for (const Tokens& candidate : candidates) {
      const Row row = _rowFor(candidate);
      dim = row.size();
      values.insert(values.end(), row.begin(), row.end());
    }
    last = Tensor::fromArray(nullptr, values.data(), candidates.size(), dim, dim, false);
    return last;
  }

  History train(const GenerativeTrainArguments&) final { return {}; }

  std::vector<Tokens> prompts;
  std::vector<std::vector<Tokens>> calls;
  TensorPtr last;

 private:
  std::function<Row(const Tokens&)> _rowFor;
};

// The same row for every candidate.
std::shared_ptr<FakeBackend> constant(Row row) {
  return std::make_shared<FakeBackend>([row](const Tokens&) { return row; });
}

// Every token equally likely: ties always go to the largest id.
Row uniform(size_t dim) { return Row(dim, 1.0F / static_cast<float>(dim)); }

GenerativeModelPtr modelOf(std::shared_ptr<FakeBackend> backend,
                           std::unordered_set<uint32_t> allowed = {},
                           std::unordered_set<uint32_t> conditional = {}, float threshold = 0.0F) {
  return testing::generative::generativeModel(std::move(backend), std::move(allowed),
                                              std::move(conditional), threshold);
}

TEST(BeamSearchDecoderTest, ChunksGrowTheBestSequenceUntilMaxPredictions) {
  struct Case {
    uint64_t chunk;
    uint64_t max;
    std::vector<size_t> lengths;
  };
  const std::vector<Case> cases = {{4, 10, {4, 8, 10}}, {10, 10, {10}}, {25, 10, {10}},
                                   {0, 10, {}},         {3, 0, {}},     {1, 2, {1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk) + " / " + std::to_string(c.max));
    // All tokens allowed to repeat, so every step finds a token.
    std::unordered_set<uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7};
    auto model = modelOf(constant(uniform(8)), all);
    BeamSearchDecoder decoder = model->streamingGenerate({1, 2}, {}, c.chunk, c.max, 2, {});
    std::vector<size_t> lengths;
    while (auto tokens = decoder.next()) {
      lengths.push_back(tokens->size());
    }
    EXPECT_EQ(lengths, c.lengths);
    // A finished decoder stays finished.
    EXPECT_FALSE(decoder.next());
    EXPECT_FALSE(decoder.next());
  }
}

TEST(BeamSearchDecoderTest, GenerateIsOneChunkOfAllPredictions) {
  auto model = modelOf(constant(uniform(8)), {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(model->generate({1}, {}, 3, 1, {}), (Tokens{7, 7, 7}));
  EXPECT_TRUE(model->generate({1}, {}, 0, 1, {}).empty());
}

TEST(BeamSearchDecoderTest, GreedyTakesTheLargerIdOnATieAndNeverRepeatsInTheWindow) {
  // Tokens 2 and 5 tie at the top; 5 wins, then is suppressed, so 2 follows,
  // then 3 (the next best) and so on.
  auto backend = constant({0.05F, 0.1F, 0.3F, 0.15F, 0.05F, 0.3F, 0.0F, 0.05F});
  auto model = modelOf(backend);
  EXPECT_EQ(model->generate({}, {}, 4, 1, {}), (Tokens{5, 2, 3, 1}));
}

TEST(BeamSearchDecoderTest, RepetitionPolicy) {
  // Token 5 is the best by far; which token follows the input {5} shows
  // whether 5 stays suppressed in the window.
  const Row row = {0.0F, 0.1F, 0.2F, 0.0F, 0.0F, 0.6F, 0.0F, 0.1F};
  struct Case {
    std::unordered_set<uint32_t> allowed;
    std::unordered_set<uint32_t> conditional;
    float threshold;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, 0.0F, 2},    // generated once: probability 0
      {{5}, {}, 0.0F, 5},   // allowed: keeps its probability
      {{}, {5}, 0.5F, 5},   // conditional, 0.6 >= 0.5: kept
      {{}, {5}, 0.6F, 5},   // exactly at the threshold: kept
      {{}, {5}, 0.7F, 2},   // conditional below the threshold: zeroed
      {{5}, {5}, 0.7F, 2},  // in both sets: treated as conditional
  };
  for (const Case& c : cases) {
    auto model = modelOf(constant(row), c.allowed, c.conditional, c.threshold);
    EXPECT_EQ(model->generate({5}, {}, 1, 1, {}), Tokens{c.expected});
  }
}

TEST(BeamSearchDecoderTest, RepetitionWindowIsTheLastMaxPredictionsTokens) {
  // Input tokens 5, 6, 7 are all inside a window of 5 at the first step.
  const Row row = {0.0F, 0.05F, 0.05F, 0.0F, 0.0F, 0.3F, 0.3F, 0.3F};
  EXPECT_EQ(modelOf(constant(row))->generate({5, 6, 7}, {}, 5, 1, {}).front(), 2U);
  // With a window of 1 only the last input token (7) is suppressed.
  EXPECT_EQ(modelOf(constant(row))->generate({5, 6, 7}, {}, 1, 1, {}), Tokens{6});
}

TEST(BeamSearchDecoderTest, TemperatureRenormalisesTheRow) {
  const Row row = {0.1F, 0.2F, 0.3F, 0.4F};
  auto backend = constant(row);
  auto model = modelOf(backend);
  const float temperature = 0.5F;
  // Input token 3 is zeroed by the repetition filter, then the rest are
  // sharpened and renormalised.
  model->generate({3}, {}, 1, 1, temperature);
  const KeshVector& result = backend->last->getVector(0);
  float sum = 0.0F;
  float expectedSum = 0.0F;
  for (uint32_t j = 0; j < 3; j++) {
    expectedSum += std::exp(std::log(row[j]) / temperature);
  }
  for (uint32_t j = 0; j < 4; j++) {
    sum += result.activations[j];
  }
  EXPECT_NEAR(sum, 1.0F, 1e-6F);
  EXPECT_EQ(result.activations[3], 0.0F);
  EXPECT_NEAR(result.activations[2], std::exp(std::log(0.3F) / temperature) / expectedSum, 1e-6F);

  // Without a temperature the zeroed row is used as it is.
  model->generate({3}, {}, 1, 1, {});
  EXPECT_FLOAT_EQ(backend->last->getVector(0).activations[2], 0.3F);
}

TEST(BeamSearchDecoderTest, BeamKeepsTheBestSequencesWorstFirst) {
  // After token 1 the model is sure of token 2 (0.9); after token 3 it is
  // unsure. Greedy takes 3 (0.5) and ends at 0.5 * 0.4; a beam of 2 finds
  // 1 then 2, 0.45 * 0.9.
  auto backend = std::make_shared<FakeBackend>([](const Tokens& candidate) -> Row {
    if (candidate.empty()) {
      return {0.05F, 0.45F, 0.0F, 0.5F};
    }
    if (candidate.back() == 1) {
      return {0.05F, 0.0F, 0.9F, 0.05F};
    }
    return {0.3F, 0.0F, 0.4F, 0.3F};
  });
  auto model = modelOf(backend);
  EXPECT_EQ(model->generate({}, {}, 2, 1, {}), (Tokens{3, 2}));
  BeamSearchDecoder decoder = model->streamingGenerate({}, {}, 2, 2, 2, {});
  EXPECT_EQ(decoder.next(), (Tokens{1, 2}));
  ASSERT_EQ(decoder.candidates().size(), 2U);
  EXPECT_EQ(decoder.candidates()[0], (Tokens{3, 2}));
  const double best = -static_cast<double>(std::log(0.45F)) - std::log(0.9F);
  const double second = -static_cast<double>(std::log(0.5F)) - std::log(0.4F);
  EXPECT_DOUBLE_EQ(decoder.scores()[1], best);
  EXPECT_DOUBLE_EQ(decoder.scores()[0], second);
  // One scoring call per step, for the whole beam.
  EXPECT_EQ(backend->calls.size(), 2U + 2U);
  EXPECT_EQ(backend->calls.back().size(), 2U);
}

TEST(BeamSearchDecoderTest, PromptReachesEveryScoringCall) {
  auto backend = constant(uniform(4));
  auto model = modelOf(backend, {0, 1, 2, 3});
  model->generate({1}, {9, 8}, 3, 2, {});
  ASSERT_EQ(backend->prompts.size(), 3U);
  for (const Tokens& prompt : backend->prompts) {
    EXPECT_EQ(prompt, (Tokens{9, 8}));
  }
}

TEST(BeamSearchDecoderTest, CopiesAdvanceIndependently) {
  auto model = modelOf(constant(uniform(8)), {0, 1, 2, 3, 4, 5, 6, 7});
  BeamSearchDecoder first = model->streamingGenerate({1}, {}, 2, 6, 1, {});
  ASSERT_EQ(first.next()->size(), 2U);
  BeamSearchDecoder copy = first;
  EXPECT_EQ(copy.next()->size(), 4U);
  EXPECT_EQ(copy.next()->size(), 6U);
  EXPECT_FALSE(copy.next());
  EXPECT_EQ(first.candidates().front().size(), 3U);
  EXPECT_EQ(first.next()->size(), 4U);
}

TEST(BeamSearchDecoderTest, RefusesBadSettings) {
  auto model = modelOf(constant(uniform(4)));
  EXPECT_EQ(messageOf([&] { model->generate({1}, {}, 3, 0, {}); }),
            "The beam width must be at least 1.");
  EXPECT_THROW(model->streamingGenerate({1}, {}, 1, 3, 0, {}), std::invalid_argument);
  for (float temperature : {0.0F, -1.0F, std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity()}) {
    EXPECT_THROW(model->generate({1}, {}, 3, 1, temperature), std::invalid_argument);
  }
  EXPECT_EQ(messageOf([] { testing::generative::generativeModel(nullptr); }),
            "A generative model needs a backend.");
}

TEST(BeamSearchDecoderTest, TokenIdsOutsideTheOutputAreRefusedBeforeTheRowIsWritten) {
  auto backend = constant(uniform(8));
  auto model = modelOf(backend);
  EXPECT_EQ(messageOf([&] { model->generate({1, 8}, {}, 3, 1, {}); }),
            "Invalid token id 8 for a generative model whose output has dimension 8.");
  EXPECT_EQ(messageOf([&] { model->generate({4000000000U}, {}, 3, 1, {}); }),
            "Invalid token id 4000000000 for a generative model whose output has dimension 8.");

  // Checked at every chunk: a backend whose output shrank between chunks
  // is caught before the filter indexes the row with an earlier token.
  size_t dim = 8;
  auto shrinking = std::make_shared<FakeBackend>([&dim](const Tokens&) { return uniform(dim); });
  auto other = modelOf(shrinking, {0, 1, 2, 3, 4, 5, 6, 7});
  BeamSearchDecoder decoder = other->streamingGenerate({1}, {}, 1, 3, 1, {});
  EXPECT_EQ(decoder.next(), Tokens{7});
  dim = 4;
  EXPECT_EQ(messageOf([&] { decoder.next(); }),
            "Invalid token id 7 for a generative model whose output has dimension 4.");
  // The beam is that of the last completed step.
  EXPECT_EQ(decoder.candidates(), (std::vector<Tokens>{{1, 7}}));
  dim = 8;
  EXPECT_EQ(decoder.next(), (Tokens{7, 7}));
}

}  // namespace
}  // namespace velmora::kesh
