#include "mach/text_windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::mach {
namespace {

using testing::FloatNear;
using testing::Pointwise;

std::string words(size_t count, size_t from = 0) {
  std::string text;
  for (size_t i = 0; i < count; i++) {
    text += (i ? " w" : "w") + std::to_string(from + i);
  }
  return text;
}

std::vector<std::string> windowTexts(const std::string& text, WindowLengths lengths) {
  std::vector<std::string> pieces;
  for (const auto& [begin, end] : textWindows(text, lengths)) {
    pieces.push_back(text.substr(begin, end - begin));
  }
  return pieces;
}

TEST(TextWindowsTest, SplitsOnlyTextsLongerThanTheLimitIntoEvenRunsOfWholeWords) {
  struct Case {
    std::string text;
    WindowLengths lengths;
    std::vector<std::string> windows;
  };
  const std::vector<Case> cases = {
      {"", {2, 2}, {}},
      {" \t\n ", {0, 2}, {}},
      {"a b", {2, 1}, {}},
      // White space around and between words is no word; the windows keep
      // the bytes between their words as written.
      {"\n a\t\tb  c \r", {2, 2}, {"a", "b  c"}},
      {"a b c d e", {2, 2}, {"a", "b c", "d e"}},
      {"a b c d e f", {3, 3}, {"a b c", "d e f"}},
      {"a b c d e f g", {3, 3}, {"a b", "c d", "e f g"}},
      // A text as long as the longest scored whole has no windows; one word
      // more and it has windows of the window length.
      {"a b c d", {4, 2}, {}},
      {"a b c d e", {4, 2}, {"a", "b c", "d e"}},
      // A window of 0 counts as 1: every word its own window.
      {"a b c", {0, 0}, {"a", "b", "c"}},
      // Bytes of other characters belong to their word.
      {"caf\xC3\xA9 na\xC3\xAFve x", {2, 2}, {"caf\xC3\xA9", "na\xC3\xAFve x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowTexts(c.text, c.lengths), c.windows)
        << "'" << c.text << "' by " << c.lengths.longest_whole << " and " << c.lengths.window;
  }
  // 1,001 words by the default lengths and room for all their windows: 51
  // windows of 19 or 20 words, covering every word once, in order.
  const std::string text = words(1001);
  const auto windows = windowTexts(text, {40, 20, 51});
  ASSERT_EQ(windows.size(), 51U);
  std::string joined;
  for (const auto& window : windows) {
    const size_t count = std::count(window.begin(), window.end(), ' ') + 1;
    EXPECT_TRUE(count == 19 || count == 20) << count;
    joined += (joined.empty() ? "" : " ") + window;
  }
  EXPECT_EQ(joined, text);
}

TEST(TextWindowsTest, ATextOfMoreWindowsThanTheMostTakesThatManySpreadFromItsStartToItsEnd) {
  struct Case {
    std::string text;
    WindowLengths lengths;
    std::vector<std::string> windows;
  };
  const std::vector<Case> cases = {
      // Windows of the window length, the first at the first word, the last
      // ending at the last, the others at equal steps (rounded down).
      {"a b c d e f g h i j", {2, 2, 3}, {"a b", "e f", "i j"}},
      {"a b c d e f g h i j k", {2, 2, 3}, {"a b", "e f", "j k"}},
      {"a b c d e f g h i j", {4, 3, 2}, {"a b c", "h i j"}},
      {"a b c d e f g h i j", {2, 2, 4}, {"a b", "c d", "f g", "i j"}},
      // As many windows as the most: the text is covered as before.
      {"a b c d e f", {2, 2, 3}, {"a b", "c d", "e f"}},
      // White space inside a window is kept; around windows it is not.
      {"a  b\tc d e\n f ", {1, 1, 2}, {"a", "f"}},
      // One window at most (and 0 taken as 1): the start of the text.
      {"a b c d e", {2, 2, 1}, {"a b"}},
      {"a b c d e", {2, 2, 0}, {"a b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowTexts(c.text, c.lengths), c.windows)
        << "'" << c.text << "' by " << c.lengths.longest_whole << ", " << c.lengths.window
        << " and at most " << c.lengths.most_windows;
  }
}

// A scorer for texts: the row of a text holds its number of words at bucket
// (words % dim) and 1 at bucket dim - 1 (dense), or just those buckets
// (sparse). It records the size of every pass.
struct WordCountScorer {
  size_t dim = 8;
  bool dense = true;
  std::vector<size_t> passes;
  // The first and last word of every text scored, and its number of words.
  std::vector<std::tuple<std::string, std::string, size_t>> scored;
  std::shared_ptr<kesh::Tensor> last;

  std::shared_ptr<kesh::Tensor> operator()(const data::ColumnMap& columns) {
    auto texts = columns.getValueColumn<std::string>("text");
    const size_t rows = texts->numRows();
    passes.push_back(rows);
    std::vector<uint32_t> indices;
    std::vector<float> values;
    std::vector<size_t> lengths;
    for (size_t row = 0; row < rows; row++) {
      const std::string text = texts->value(row);
      const size_t count = text.empty() ? 0 : std::count(text.begin(), text.end(), ' ') + 1;
      scored.emplace_back(text.substr(0, text.find(' ')), text.substr(text.rfind(' ') + 1),
                          count);
      std::vector<float> dense(dim, 0.0F);
      dense[count % dim] += static_cast<float>(count);
      dense[dim - 1] += 1.0F;
      if (this->dense) {
        values.insert(values.end(), dense.begin(), dense.end());
        continue;
      }
      // Sparse rows list bucket dim - 1 first, as a sampler may.
      indices.push_back(static_cast<uint32_t>(dim - 1));
      values.push_back(dense[dim - 1]);
      lengths.push_back(1);
      if (count % dim != dim - 1) {
        indices.push_back(static_cast<uint32_t>(count % dim));
        values.push_back(dense[count % dim]);
        lengths.back()++;
      }
    }
    last = this->dense ? kesh::Tensor::fromArray(nullptr, values.data(), rows, dim, dim, false)
                       : kesh::Tensor::sparse(std::move(indices), std::move(values), lengths, dim);
    return last;
  }
};

data::ColumnMap textsMap(const std::vector<std::string>& texts) {
  return data::ColumnMap({{"text", data::ValueColumn<std::string>::make(texts)},
                          {"other", data::ValueColumn<uint32_t>::make(
                                        std::vector<uint32_t>(texts.size(), 0), 10)}});
}

// Row `row` as a dense vector of dim values.
std::vector<float> denseRow(const kesh::Tensor& tensor, size_t row) {
  const auto& vector = tensor.getVector(row);
  std::vector<float> values(tensor.dim(), 0.0F);
  for (uint32_t i = 0; i < vector.len; i++) {
    values[vector.isDense() ? i : vector.active_neurons[i]] += vector.activations[i];
  }
  return values;
}

TEST(TextWindowsTest, ShortTextsGoToTheScorerAsTheyAre) {
  WordCountScorer scorer;
  const auto map = textsMap({words(3), "", words(40)});
  auto output = scoreInWindows(map, "text", 1, std::ref(scorer));
  // One pass over the caller's map, whatever the pass size: the scorer's own
  // tensor comes back.
  EXPECT_EQ(scorer.passes, std::vector<size_t>{3});
  EXPECT_EQ(output, scorer.last);
}

TEST(TextWindowsTest, ALongTextScoresAsTheMeanOfItsWholeTextAndItsWindows) {
  for (const bool dense : {true, false}) {
    for (const size_t perPass : {size_t{1}, size_t{3}, size_t{100}}) {
      SCOPED_TRACE(std::string(dense ? "dense" : "sparse") + ", passes of " +
                   std::to_string(perPass));
      WordCountScorer scorer;
      scorer.dense = dense;
      // 10 words in windows of at most 4: 3 windows of 3, 3 and 4 words.
      const auto map = textsMap({words(2), words(10), words(5, 50)});
      auto output = scoreInWindows(map, "text", perPass, std::ref(scorer), {4, 4});
      ASSERT_EQ(output->batchSize(), 3U);
      EXPECT_EQ(output->dim(), 8U);
      EXPECT_EQ(output->getVector(0).isDense(), dense);
      for (size_t pass : scorer.passes) {
        EXPECT_LE(pass, perPass);
      }
      // 1 + 1 + 3 + 1 + 2 texts and windows scored.
      size_t scored = 0;
      for (size_t pass : scorer.passes) {
        scored += pass;
      }
      EXPECT_EQ(scored, 8U);

      // A short text: its row as the scorer gave it.
      EXPECT_EQ(denseRow(*output, 0), (std::vector<float>{0, 0, 2, 0, 0, 0, 0, 1}));
      // 10 words: half of the whole text's row (10 at bucket 2) and half of
      // the mean of the windows' rows (3, 3 and 4 at buckets 3, 3 and 4).
      EXPECT_THAT(denseRow(*output, 1),
                  Pointwise(FloatNear(1e-6F), std::vector<float>{0, 0, 5, 1, 4.0F / 6, 0, 0, 1}));
      // 5 words: whole 5 at bucket 5, windows of 2 and 3 at buckets 2 and 3.
      EXPECT_THAT(denseRow(*output, 2),
                  Pointwise(FloatNear(1e-6F), std::vector<float>{0, 0, 0.5, 0.75, 0, 2.5, 0, 1}));
      if (!dense) {
        // A short text's sparse row keeps the scorer's order of buckets.
        EXPECT_EQ(output->getVector(0).len, 2U);
        EXPECT_EQ(output->getVector(0).active_neurons[0], 7U);
      }
    }
  }
}

TEST(TextWindowsTest, ATextOfAnyLengthCostsAtMostSeventeenScoredRows) {
  // 100,000 words by the default lengths: the whole text and 16 windows of
  // 20 words, from its first word to its last; short texts one row each.
  for (const size_t perPass : {size_t{1}, size_t{5}, size_t{1000}}) {
    SCOPED_TRACE("passes of " + std::to_string(perPass));
    WordCountScorer scorer;
    auto output = scoreInWindows(textsMap({words(3), words(100000), words(41)}), "text", perPass,
                                 std::ref(scorer));
    ASSERT_EQ(output->batchSize(), 3U);
    ASSERT_EQ(scorer.scored.size(), 1U + (1 + 16) + (1 + 3));
    // The rows of the long text follow the short one's: whole, then windows.
    EXPECT_EQ(scorer.scored[1], std::make_tuple(std::string("w0"), std::string("w99999"),
                                                size_t{100000}));
    for (size_t k = 0; k < 16; k++) {
      // Window k starts at word 99,980 * k / 15.
      const size_t start = 99980 * k / 15;
      EXPECT_EQ(scorer.scored[2 + k], std::make_tuple("w" + std::to_string(start),
                                                      "w" + std::to_string(start + 19),
                                                      size_t{20}))
          << k;
    }
  }
}

TEST(TextWindowsTest, TheCheckBeforeEveryPassCanEndTheScoring) {
  struct Interrupted {};
  for (const size_t texts : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(std::to_string(texts) + " long texts");
    // Passes of 5 rows over 17 rows a text: 4 or 7 passes, each checked
    // first.
    const std::vector<std::string> long_texts(texts, words(1000));
    WordCountScorer scorer;
    size_t checks = 0;
    scoreInWindows(textsMap(long_texts), "text", 5, std::ref(scorer), {}, [&] { checks++; });
    EXPECT_EQ(checks, scorer.passes.size());
    EXPECT_EQ(checks, (17 * texts + 4) / 5);
    // A check that throws at the third pass: two passes ran, and the
    // exception reaches the caller.
    WordCountScorer stopped;
    size_t calls = 0;
    EXPECT_THROW(scoreInWindows(textsMap(long_texts), "text", 5, std::ref(stopped), {},
                                [&] {
                                  if (++calls == 3) {
                                    throw Interrupted{};
                                  }
                                }),
                 Interrupted);
    EXPECT_EQ(stopped.passes.size(), 2U);
  }
  // Short texts alone: one check before their one pass.
  WordCountScorer scorer;
  size_t checks = 0;
  scoreInWindows(textsMap({words(3)}), "text", 5, std::ref(scorer), {}, [&] { checks++; });
  EXPECT_EQ(checks, 1U);
}

TEST(TextWindowsTest, AMissingOrMistypedTextColumnIsRefusedBeforeAnythingIsScored) {
  WordCountScorer scorer;
  const auto map = textsMap({words(3)});
  EXPECT_THROW(scoreInWindows(map, "absent", 4, std::ref(scorer)), std::invalid_argument);
  EXPECT_THROW(scoreInWindows(map, "other", 4, std::ref(scorer)), std::invalid_argument);
  EXPECT_TRUE(scorer.passes.empty());
}

}  // namespace
}  // namespace velmora::mach
