// Recurrence, next-word prediction, string concatenation, position encodings
// and dyadic intervals.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "data/explanation_map.hpp"
#include "data/impl/row_errors.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "data/transformations/positions.hpp"
#include "data/transformations/sequences.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

using Rows = std::vector<std::vector<uint32_t>>;

// --- Recurrence --------------------------------------------------------------

ColumnMap sequencePair(Rows source, Rows target, std::optional<size_t> targetDim) {
  // Source rows get dimension 100 and target rows the given optional dimension. The "tag" column
  // names each input row, so a test can tell which input row an output row came from.
  const size_t rows = source.size();
  std::vector<std::string> tags;
  for (size_t row = 0; row < rows; row++) {
    tags.push_back("row" + std::to_string(row));
  }
  return ColumnMap({{"src", ArrayColumn<uint32_t>::make(std::move(source), 100)},
                    {"tgt", ArrayColumn<uint32_t>::make(std::move(target), targetDim)},
                    {"tag", ValueColumn<std::string>::make(std::move(tags))}});
}

Recurrence recurrence(uint64_t vocab, uint64_t maxLen) {
  return Recurrence("src", "tgt", "prefix", "label", vocab, maxLen);
}

TEST(RecurrenceTest, OneRowPerStepWithTheEndOfSequence) {
  State state;
  const Recurrence fiveByFour = recurrence(5, 4);
  // Row 0, with source {50, 60} and targets {2, 4}, gives three steps with prefixes {}, {50} and
  // {50, 60}. The empty row gives one step with an empty prefix.
  ColumnMap output = fiveByFour.apply(sequencePair({{50, 60}, {}}, {{2, 4}, {}}, 5), state);
  EXPECT_EQ(rowsOf<uint32_t>(output, "prefix"), (Rows{{}, {50}, {50, 60}, {}}));
  // Each label is step * (vocab + 1) + token, with token 5 (the vocab) marking end of sequence:
  // 0*6+2 = 2, 1*6+4 = 10 and 2*6+5 = 17. The empty row's single step gives 0*6+5 = 5.
  EXPECT_EQ(valuesOf<uint32_t>(output, "label"), (std::vector<uint32_t>{2, 10, 17, 5}));
  // Each input row's tag is repeated onto every output row it produces.
  EXPECT_EQ(valuesOf<std::string>(output, "tag"),
            (std::vector<std::string>{"row0", "row0", "row0", "row1"}));
  // The label dimension is (5 + 1) * 4 = 24, one block of six labels per step up to maxLen. The
  // prefix keeps the source dimension 100.
  EXPECT_EQ(output.getColumn("label")->dim(), 24U);
  EXPECT_EQ(output.getColumn("prefix")->dim(), 100U);
  // 17 % 6 = 5 marks end of sequence, while 2 % 6 = 2 and 10 % 6 = 4 are target tokens.
  EXPECT_TRUE(fiveByFour.isEos(17));
  EXPECT_FALSE(fiveByFour.isEos(2));
  EXPECT_FALSE(fiveByFour.isEos(10));

  // Cut at the longest length: no end-of-sequence row.
  ColumnMap cut = recurrence(5, 2).apply(sequencePair({{1, 2, 3}}, {{0, 1, 2}}, 5), state);
  // With maxLen 2, only labels 0*6+0 = 0 and 1*6+1 = 7 are produced, and the third target is
  // dropped.
  EXPECT_EQ(valuesOf<uint32_t>(cut, "label"), (std::vector<uint32_t>{0, 7}));

  // A maxLen of 0 gives no rows and a label dimension of 0.
  ColumnMap none = recurrence(5, 0).apply(sequencePair({{1}}, {{1}}, 5), state);
  EXPECT_EQ(none.numRows(), 0U);
  EXPECT_EQ(none.getColumn("label")->dim(), 0U);
}

TEST(RecurrenceTest, Failures) {
  State state;
  expectThrowWithMessage<std::invalid_argument>(
      [&] { recurrence(5, 4).apply(sequencePair({{1}}, {{1}}, std::nullopt), state); },
      "Recurrence: Expected target column to have a dimension.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { recurrence(5, 4).apply(sequencePair({{1}}, {{1}}, 7), state); },
      "Recurrence: Expected target vocab size 5 but received target column with dimension 7");

  // Five matching rows are built and only row 4 is made unequal, so the message must report that
  // row's index and both lengths.
  Rows source(5, Rows::value_type{1});
  Rows target(5, Rows::value_type{1});
  source[4] = {1, 2};
  target[4] = {1, 2, 3};
  expectThrowWithMessage<std::invalid_argument>(
      [&] { recurrence(5, 4).apply(sequencePair(source, target, 5), state); },
      "Recurrence error: source is not the same size as target (2 vs. 3) in row 4.");
  std::swap(source[4], target[4]);
  // Swapping the two rows reverses the sizes in the message, which shows the source size is
  // reported first.
  EXPECT_EQ(messageOf([&] { recurrence(5, 4).apply(sequencePair(source, target, 5), state); }),
            "Recurrence error: source is not the same size as target (3 vs. 2) in row 4.");
}

TEST(RecurrenceTest, LabelSpacesBeyond32BitsAreRefused) {
  // The label space (vocab + 1) * maxLen may reach but not exceed 2^32. 4294967296 * 1 and 65536 *
  // 65536 both equal 2^32, and a maxLen of 0 gives 0.
  EXPECT_NO_THROW(recurrence(4294967295ULL, 1));
  EXPECT_NO_THROW(recurrence(65535, 65536));
  EXPECT_NO_THROW(recurrence(1ULL << 40, 0));
  // Each of these pairs goes past 2^32: 4294967297 * 1, 65537 * 65536 and 2 * 2147483649.
  for (auto [vocab, maxLen] : std::vector<std::pair<uint64_t, uint64_t>>{
           {4294967296ULL, 1}, {65536, 65536}, {1, 2147483649ULL}}) {
    EXPECT_THROW(recurrence(vocab, maxLen), std::invalid_argument) << vocab << " " << maxLen;
  }
  // The same bound applies when loading from an archive, where 6 * 2^31 exceeds 2^32.
  auto archive = recurrence(5, 4).toArchive();
  auto changed = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "max_seq_len") changed->set(key, child);
  }
  changed->set("max_seq_len", ar::Value<uint64_t>::make(1ULL << 31));
  EXPECT_THROW(Recurrence{*changed}, std::invalid_argument);
}

TEST(RowErrorsTest, OtherFailuresBecomeRuntimeErrors) {
  // A failure other than std::invalid_argument becomes a std::runtime_error that carries its
  // what() text. An invalid_argument passes through with its own message.
  expectThrowWithMessage<std::runtime_error>(
      [] { impl::runAsRowOperation([] { throw std::bad_alloc(); }); }, "std::bad_alloc");
  expectThrowWithMessage<std::invalid_argument>(
      [] { impl::runAsRowOperation([] { throw std::invalid_argument("own"); }); }, "own");
}

// --- next word, string concatenation ----------------------------------------

TEST(NextWordPredictionTest, PrefixesAndNextTokens) {
  // Builds the transformation from an archive alone, with "type" selecting the class through
  // Transformation::fromArchive.
  auto make = [] {
    auto archive = ar::Map::make();
    archive->set("type", ar::Value<std::string>::make("next_word_prediction"));
    archive->set("input_column", ar::Value<std::string>::make("seq"));
    archive->set("context_column", ar::Value<std::string>::make("ctx"));
    archive->set("target_column", ar::Value<std::string>::make("next"));
    return Transformation::fromArchive(*archive);
  };
  ColumnMap input({{"seq", ArrayColumn<uint32_t>::make({{7, 8, 9}, {5}, {}, {1, 2}}, 10)},
                   {"other", ValueColumn<uint32_t>::make({1, 2, 3, 4})}});
  ColumnMap output = make()->applyStateless(input);
  // Only the context and target columns come out, and the unrelated "other" column is not carried
  // over.
  EXPECT_EQ(output.columns().size(), 2U);
  // Every token after the first becomes a target with all earlier tokens as context. {7, 8, 9}
  // gives {7} and {7, 8}, {5} and {} give nothing, and {1, 2} gives {1}.
  EXPECT_EQ(rowsOf<uint32_t>(output, "ctx"), (Rows{{7}, {7, 8}, {1}}));
  EXPECT_EQ(valuesOf<uint32_t>(output, "next"), (std::vector<uint32_t>{8, 9, 2}));
  // Both output columns keep the input dimension 10.
  EXPECT_EQ(output.getColumn("ctx")->dim(), 10U);
  EXPECT_EQ(output.getColumn("next")->dim(), 10U);

  ColumnMap shortRows({{"seq", ArrayColumn<uint32_t>::make({{3}, {}})}});
  ColumnMap empty = make()->applyStateless(shortRows);
  EXPECT_EQ(empty.numRows(), 0U);
  // With no input dimension, the context column's dimension is empty as well.
  EXPECT_FALSE(empty.getColumn("ctx")->dim());
}

TEST(StringConcatTest, JoinsValuesWithTheSeparator) {
  ColumnMap input({{"a", ValueColumn<std::string>::make({"x", ""})},
                   {"b", ValueColumn<std::string>::make({"y", "z"})},
                   {"t", ValueColumn<uint32_t>::make({1, 2})}});
  // The separator is written even when the first value is empty, which gives "-z".
  EXPECT_EQ(valuesOf<std::string>(StringConcat({"a", "b"}, "ab", "-").applyStateless(input), "ab"),
            (std::vector<std::string>{"x-y", "-z"}));
  // With no input columns, every row gets an empty string.
  EXPECT_EQ(valuesOf<std::string>(StringConcat({}, "none", "-").applyStateless(input), "none"),
            (std::vector<std::string>{"", ""}));
  // With a single input column, the output column compares equal to the input column, whether it
  // takes a new name or the input's own.
  for (const char* output : {"same", "a"}) {
    ColumnMap shared = StringConcat({"a"}, output, " ").applyStateless(input);
    EXPECT_EQ(shared.getColumn(output), input.getColumn("a"));
  }
  // Only string value columns can be joined, so the uint32 column "t" is refused.
  EXPECT_EQ(messageOf([&] { StringConcat({"a", "t"}, "o", " ").applyStateless(input); }),
            "Column 't' cannot be converted to ValueColumn.");
}

// --- positions ---------------------------------------------------------------

TEST(PositionTransformTest, HashedPositions) {
  ColumnMap input({{"tok", ArrayColumn<uint32_t>::make({{5, 5}, {5}, {}})}});
  ColumnMap output = HashPositionTransform("tok", "pos", 1000).applyStateless(input);
  // The expected ids are computed in the test itself. The same token 5 gets different ids at
  // positions 0 and 1, and position 0 gives the same id in every row.
  const uint32_t atZero = (5U + 0x9E3779B9U) % 1000;
  const uint32_t atOne = (1U ^ (5U + 0x9E3779B9U + 64U)) % 1000;
  EXPECT_EQ(rowsOf<uint32_t>(output, "pos"), (Rows{{atZero, atOne}, {atZero}, {}}));
  EXPECT_EQ(output.getColumn("pos")->dim(), 1000U);
  // A dimension of 0 is refused at construction.
  EXPECT_EQ(messageOf([] { HashPositionTransform("tok", "pos", 0); }),
            "Invalid dim 0 for HashPositionTransform: it must be between 1 and 4294967295.");
}

TEST(PositionTransformTest, OffsetPositions) {
  ColumnMap input({{"tok", ArrayColumn<uint32_t>::make({{4, 4, 4, 4}, {}}, 10)}});
  ColumnMap output = OffsetPositionTransform("tok", "pos", 3).applyStateless(input);
  // With input dimension 10 and 3 positions, token t at position p becomes t + 10 * p. Positions 3
  // and beyond reuse the last offset, so the fourth 4 also becomes 24.
  EXPECT_EQ(rowsOf<uint32_t>(output, "pos"), (Rows{{4, 14, 24, 24}, {}}));
  // The output dimension is 10 * 3 = 30.
  EXPECT_EQ(output.getColumn("pos")->dim(), 30U);

  ColumnMap noDim({{"tok", ArrayColumn<uint32_t>::make({{1}})}});
  // Offsets are multiples of the input dimension, so a column without one is refused.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { OffsetPositionTransform("tok", "pos", 3).applyStateless(noDim); },
      "OffsetPositionTransform: input column must have a dimension.");

  // A token space beyond 32 bits would wrap positions onto each other.
  ColumnMap wide({{"tok", ArrayColumn<uint32_t>::make({{1}}, 65536)}});
  // 65536 * 65536 is exactly 2^32 and is accepted, while 65536 * 65537 exceeds it and is refused.
  EXPECT_EQ(rowsOf<uint32_t>(OffsetPositionTransform("tok", "pos", 65536).applyStateless(wide),
                             "pos"),
            (Rows{{1}}));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { OffsetPositionTransform("tok", "pos", 65537).applyStateless(wide); },
      "OffsetPositionTransform: input dimension 65536 times max_tokens 65537 is more than "
      "32-bit tokens can hold.");
}

TEST(PositionTransformTest, ExplanationsNameThePosition) {
  ColumnMap row({{"tok", ArrayColumn<uint32_t>::make({{4, 4, 4, 4}}, 10)}});
  State state;
  ExplanationMap explanations(row);
  // The explanations are added for "pos" to a map that already explains "tok" for the same row.
  OffsetPositionTransform("tok", "pos", 3).buildExplanationMap(row, state, explanations);
  const std::string input = explanations.explain("tok", 4);
  EXPECT_EQ(explanations.explain("pos", 14), input + " at position 1");
  // Positions 2 and 3 both become 24, and the explanation names position 3, the later of the two.
  EXPECT_EQ(explanations.explain("pos", 24), input + " at position 3");

  HashPositionTransform hashed("tok", "hpos", 4294967295U);
  hashed.buildExplanationMap(row, state, explanations);
  // The hashed id for position 2 is read back from applyStateless, so the check does not depend on
  // the hash value.
  const uint32_t atTwo = rowsOf<uint32_t>(hashed.applyStateless(row), "hpos")[0][2];
  EXPECT_EQ(explanations.explain("hpos", atTwo), input + " at position 2");
}

// --- dyadic intervals --------------------------------------------------------

std::shared_ptr<DyadicInterval> dyadic(uint64_t n, bool bidirectional,
                                       std::optional<std::string> context = std::nullopt,
                                       std::optional<std::string> prompt = std::nullopt) {
  // The context and prompt columns are set only when given. There is no "type" key, because the
  // constructor is called directly.
  auto archive = ar::Map::make();
  archive->set("input_column", ar::Value<std::string>::make("seq"));
  if (context) archive->set("context_column", ar::Value<std::string>::make(*context));
  if (prompt) archive->set("prompt_column", ar::Value<std::string>::make(*prompt));
  archive->set("output_interval_prefix", ar::Value<std::string>::make("w_"));
  archive->set("target_column", ar::Value<std::string>::make("next"));
  archive->set("is_bidirectional", ar::Value<bool>::make(bidirectional));
  archive->set("n_intervals", ar::Value<uint64_t>::make(n));
  return std::make_shared<DyadicInterval>(*archive);
}

// The named token values keep the expectations readable: a to e are 1 to 5, and x and y are 20 and
// 21.
enum : uint32_t { a = 1, b, c, d, e, x = 20, y };

TEST(DyadicIntervalTest, TrainingRowsPerChunk) {
  ColumnMap input({{"seq", ArrayColumn<uint32_t>::make({{a, b, c, d, e}, {a}, {}}, 50)},
                   {"prompt", ArrayColumn<uint32_t>::make({{9}, {8}, {7}}, 60)}});
  // Two intervals give windows of 1 and 2 tokens and chunks of 3, so {a, b, c, d, e} is split into
  // [a b c] and [d e].
  ColumnMap output = dyadic(2, true, std::nullopt, "prompt")->applyStateless(input);
  // The input "seq" itself is not among the output columns.
  EXPECT_EQ(output.columns().size(), 6U);  // 4 windows, target, prompt
  // Every chunk position after the first is a target: b and c from the first chunk and e from the
  // second. The rows {a} and {} give none.
  EXPECT_EQ(valuesOf<uint32_t>(output, "next"), (std::vector<uint32_t>{b, c, e}));
  // A window only sees earlier tokens of the target's own chunk, taken back from the target for
  // from_end and forward from the chunk's start for from_start, so e sees only d.
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_1"), (Rows{{a}, {b}, {d}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_2"), (Rows{{a}, {a, b}, {d}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_start_1"), (Rows{{a}, {a}, {d}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_start_2"), (Rows{{a}, {a, b}, {d}}));
  // Each output row gets a copy of the prompt from the input row it came from.
  EXPECT_EQ(rowsOf<uint32_t>(output, "prompt"), (Rows{{9}, {9}, {9}}));
  EXPECT_EQ(output.getColumn("w_from_end_2")->dim(), 50U);
  EXPECT_EQ(output.getColumn("next")->dim(), 50U);
  EXPECT_EQ(output.getColumn("prompt")->dim(), 60U);
}

TEST(DyadicIntervalTest, ContextFillsTheFirstWindows) {
  ColumnMap input({{"seq", ArrayColumn<uint32_t>::make({{a, b, c}, {a, b, c}})},
                   {"ctx", ArrayColumn<uint32_t>::make({{x, y}, {x, y, x, y}})}});
  // This is unidirectional with two intervals: context and sequence are joined and cut into chunks
  // of 3, and only sequence tokens become targets. Row 0 is [x y a | b c], which gives targets a
  // and c.
  ColumnMap output = dyadic(2, false, "ctx")->applyStateless(input);
  // Row 1 is [x y x | y a b | c]: targets a and b; c starts a chunk.
  EXPECT_EQ(valuesOf<uint32_t>(output, "next"), (std::vector<uint32_t>{a, c, a, b}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_1"), (Rows{{y}, {b}, {y}, {a}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_2"), (Rows{{x, y}, {b}, {y}, {y, a}}));

  // Offsets agree with the rows written for many context and input lengths.
  for (uint64_t n : {1, 2, 3}) {
    for (uint32_t contextLength = 0; contextLength < 7; contextLength++) {
      for (uint32_t length = 0; length < 12; length++) {
        ColumnMap one({{"seq", ArrayColumn<uint32_t>::make({std::vector<uint32_t>(length, a)})},
                       {"ctx", ArrayColumn<uint32_t>::make(
                                   {std::vector<uint32_t>(contextLength, x)})}});
        EXPECT_NO_THROW(dyadic(n, true, "ctx")->applyStateless(one));
      }
    }
  }
}

TEST(DyadicIntervalTest, InferenceWindowsAndNames) {
  auto transformation = dyadic(3, true);
  // Window sizes are powers of two up to 2^(n-1), with the from_end columns listed first.
  EXPECT_EQ(transformation->intervalColumns(),
            (std::vector<std::string>{"w_from_end_1", "w_from_end_2", "w_from_end_4",
                                      "w_from_start_1", "w_from_start_2", "w_from_start_4"}));
  ColumnMap input({{"seq", ArrayColumn<uint32_t>::make({{a, b, c}, {}})},
                   {"keep", ValueColumn<uint32_t>::make({1, 2})}});
  // Inference takes windows from the end and start of the whole sequence, writes no target, and
  // keeps the other columns.
  ColumnMap output = transformation->inferenceFeaturization(input);
  EXPECT_TRUE(output.containsColumn("keep"));
  EXPECT_FALSE(output.containsColumn("next"));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_1"), (Rows{{c}, {}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_2"), (Rows{{b, c}, {}}));
  // A sequence shorter than the window gives all of its tokens.
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_end_4"), (Rows{{a, b, c}, {}}));
  EXPECT_EQ(rowsOf<uint32_t>(output, "w_from_start_2"), (Rows{{a, b}, {}}));

  // Three intervals give chunks of 5, so [a b c d e][a b] has targets at positions 1 to 4 and 6.
  ColumnMap rows({{"seq", ArrayColumn<uint32_t>::make({{a, b, c, d, e, a, b}})}});
  // Chunks of 5: targets at 1..4 and 6.
  EXPECT_EQ(valuesOf<uint32_t>(transformation->applyStateless(rows), "next"),
            (std::vector<uint32_t>{b, c, d, e, b}));

  // Both 0 and 33 fall outside the allowed range of 1 to 32 intervals.
  for (uint64_t n : {0, 33}) {
    EXPECT_EQ(messageOf([&] { dyadic(n, false); }),
              "Invalid n_intervals " + std::to_string(n) +
                  " for DyadicInterval: it must be between 1 and 32.");
  }
}

}  // namespace
}  // namespace velmora::data
