/*
 * Tests TextGenerationFeaturizer, which reads JSON lines holding a required "target" string and
 * optional "context" and "prompt" strings of space-separated token ids. Each call returns five
 * batches: the prompt at index 0, encodings of the preceding tokens at 1 to 3, and the label token
 * at 4. The last constructor argument switches between a window sliding over the target and a
 * prefix that grows from the given context. Inference inputs and the errors for malformed lines
 * are checked as well.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/blocks/block_test_helpers.hpp"
#include "dataset/featurizers/text_generation_featurizer.hpp"
#include "dataset/text/token_encoding.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using testing::featuresOf;
using velmora::testing::expectThrowWithMessage;

std::vector<uint32_t> idsOf(const KeshVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

TEST(TextGenerationFeaturizerTest, WindowsMode) {
  TextGenerationFeaturizer featurizer(2, 2, 3, 100, false, true);
  // The four target tokens give two samples, predicting 6 and then 7. Dataset 1 holds the
  // preceding window ({5}, then {5, 6}), dataset 2 holds its unigrams plus pairgrams over a range
  // of 100, and dataset 3 holds the window left-padded with 0 to three ids. The context "1 2" does
  // not appear in these windows.
  const auto datasets = featurizer.featurize({R"({"target": "5 6 7 8", "context": "1 2"})"});
  ASSERT_EQ(datasets.size(), 5U);
  ASSERT_EQ(datasets[4].size(), 2U);
  EXPECT_EQ(idsOf(datasets[1][0]), (std::vector<uint32_t>{5}));
  EXPECT_EQ(idsOf(datasets[4][0]), (std::vector<uint32_t>{6}));
  EXPECT_EQ(idsOf(datasets[1][1]), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(idsOf(datasets[4][1]), (std::vector<uint32_t>{7}));
  EXPECT_EQ(idsOf(datasets[0][0]), (std::vector<uint32_t>{0}));  // no prompt
  const std::vector<uint32_t> window = {5, 6};
  EXPECT_EQ(idsOf(datasets[2][1]), token_encoding::unigramsPlusPairgrams(window.data(), 2, 100));
  EXPECT_EQ(idsOf(datasets[3][1]), (std::vector<uint32_t>{0, 5, 6}));
}

TEST(TextGenerationFeaturizerTest, PrefixMode) {
  TextGenerationFeaturizer featurizer(4, 4, 4, 100, false, false);
  // In prefix mode each context is the given context followed by the target tokens already passed:
  // {1, 2} predicts 3, then {1, 2, 3} predicts 4. The prompt "9 9" passes through as dataset 0.
  const auto datasets =
      featurizer.featurize({R"({"target": "3 4", "context": "1 2", "prompt": "9 9"})",
                            R"({"target": "9"})"});
  ASSERT_EQ(datasets[4].size(), 2U);  // the second line yields nothing
  EXPECT_EQ(idsOf(datasets[4][0]), (std::vector<uint32_t>{3}));
  EXPECT_EQ(idsOf(datasets[1][0]), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(idsOf(datasets[4][1]), (std::vector<uint32_t>{4}));
  EXPECT_EQ(idsOf(datasets[1][1]), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(idsOf(datasets[0][1]), (std::vector<uint32_t>{9, 9}));
}

TEST(TextGenerationFeaturizerTest, PaddedWindowWithPosition) {
  TextGenerationFeaturizer featurizer(2, 2, 4, 100, true, false);
  const std::vector<uint32_t> tokens = {7, 8};
  // Two zeros pad the four slots ahead of tokens 7 and 8. With the fifth constructor argument
  // true, one more id follows; here it is 102, above the fourth argument's 100.
  EXPECT_EQ(idsOf(featurizer.paddedContext(tokens, 0, 2)),
            (std::vector<uint32_t>{0, 0, 7, 8, 102}));
}

TEST(TextGenerationFeaturizerTest, RefusesMalformedLines) {
  TextGenerationFeaturizer featurizer(2, 2, 4, 100, true, false);
  expectThrowWithMessage<std::invalid_argument>([&] { featurizer.featurize({"[1, 2]"}); },
                                                "Expected line to be a json object.");
  expectThrowWithMessage<std::invalid_argument>([&] { featurizer.featurize({R"({"target": 5})"}); },
                                                "Expected field 'target' to be a string.");
  expectThrowWithMessage<std::invalid_argument>([&] { featurizer.featurize({R"({"x": "1"})"}); },
                                                "Expected field 'target' in json object'");
  EXPECT_THROW(featurizer.featurize({"{not json"}), std::exception);
  // This featurizer reports no dimensions, so asking for them throws.
  EXPECT_THROW(featurizer.getDimensions(), std::runtime_error);
}

// A context length of 2^32 - 1 made the piece length wrap to 0.
TEST(TextGenerationFeaturizerTest, LongestContextLengthEndsItsPieces) {
  TextGenerationFeaturizer featurizer(4294967295U, 2, 2, 100, false, true);
  const auto datasets = featurizer.featurize({R"({"target": "1 2 3"})"});
  // Three target tokens still give two samples under the largest context length.
  EXPECT_EQ(datasets[4].size(), 2U);
}

TEST(TextGenerationFeaturizerTest, InferenceInputs) {
  TextGenerationFeaturizer featurizer(2, 2, 3, 100, false, false);
  // The number of returned inputs follows the length of the third argument: three here and four
  // below. The first input holds one row per context, two for {{1, 2, 3}, {4}}.
  const auto three = featurizer.featurizeInferenceSample({5}, {{1, 2, 3}, {4}}, {100, 4294967295U, 100});
  ASSERT_EQ(three.size(), 3U);
  EXPECT_EQ(three[0]->batchSize(), 2U);
  const auto four =
      featurizer.featurizeInferenceSample({5}, {{1, 2, 3}}, {100, 100, 4294967295U, 100});
  EXPECT_EQ(four.size(), 4U);
}

}  // namespace
}  // namespace velmora::dataset
