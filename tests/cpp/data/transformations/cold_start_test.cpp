// Cold-start text augmentation: the phrase functions, the phrase-based
// augmentation and the row expansion shared with the variable-length one.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "feature_test_helpers.hpp"
#include "data/explanation_map.hpp"
#include "data/transformations/cold_start.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using cold_start::Phrase;
using cold_start::PhraseList;
using testing::valuesOf;
using Texts = std::vector<std::string>;
using velmora::testing::expectThrowWithMessage;

// Builds the augmentation with "title" as the strong column, "body" as the weak one and "text" as
// the output; the seed defaults to 11.
ColdStartTextAugmentation augmentation(const ColdStartTextAugmentationConfig& config,
                                       uint32_t seed = 11) {
  return ColdStartTextAugmentation({"title"}, {"body"}, "text", config, seed);
}

// Weak phrases of 2 to 3 words, two-word chunks and strong samples of 3 words; all other settings
// keep their defaults.
ColdStartTextAugmentationConfig exampleConfig() {
  ColdStartTextAugmentationConfig config;
  config.weak_min_len = 2;
  config.weak_max_len = 3;
  config.weak_chunk_len = 2;
  config.strong_sample_num_words = 3;
  return config;
}

TEST(ColdStartTextAugmentationTest, ChunksAndNaturalPhrasesWithTheStrongWords) {
  const auto transform = augmentation(exampleConfig());
  // Strong words lose their punctuation and lead every weak text. "gamma" alone is under
  // weak_min_len 2, so it joins "Delta". Natural phrases and two-word chunks then coincide, so
  // each text appears twice, and every text ends in a space.
  EXPECT_EQ(transform.augmentSingleRow("Red Shoes!", "Alpha beta, gamma. Delta", 0),
            (Texts{"Red Shoes Alpha beta ", "Red Shoes Alpha beta ", "Red Shoes gamma Delta ",
                   "Red Shoes gamma Delta "}));
}

TEST(ColdStartTextAugmentationTest, EmptyTexts) {
  const auto transform = augmentation(exampleConfig());
  // No weak phrase: the strong words alone, not sampled.
  EXPECT_EQ(transform.augmentSingleRow("one, two three four", "", 0),
            (Texts{"one two three four "}));
  // With both texts empty, one empty string still comes back; apply drops it, as a later test
  // shows.
  EXPECT_EQ(transform.augmentSingleRow("", "", 0), (Texts{""}));
}

TEST(ColdStartTextAugmentationTest, ShortPhrasesContinueAndLongOnesAreCut) {
  ColdStartTextAugmentationConfig config;
  config.weak_min_len = 3;
  config.weak_max_len = 4;
  const auto transform = augmentation(config);
  // «a b» is too short and continues; the next segment closes it at 4
  // words; the rest «f» ends the text.
  EXPECT_EQ(transform.augmentSingleRow("", "a b; c d e f", 0), (Texts{"a b c d ", "e f "}));
  // Without weak_min_len a segment closes its phrase even when empty of
  // words after the last cut at weak_max_len.
  ColdStartTextAugmentationConfig closing;
  closing.weak_max_len = 2;
  EXPECT_EQ(augmentation(closing).augmentSingleRow("S", "a b. c", 0),
            (Texts{"S a b ", "S ", "S c "}));
}

TEST(ColdStartTextAugmentationTest, StrongSamplesByRatio) {
  ColdStartTextAugmentationConfig config;
  // With a ratio set, the weak phrases come first without strong words, then one-word strong
  // samples (four here, for two weak phrases at ratio 2), then the whole strong phrase: 2 + 4 + 1
  // = 7 texts.
  config.strong_to_weak_ratio = 2;
  config.strong_sample_num_words = 1;
  const auto texts = augmentation(config).augmentSingleRow("red blue green", "one two. three", 0);
  ASSERT_EQ(texts.size(), 7U);
  EXPECT_EQ(texts[0], "one two ");
  EXPECT_EQ(texts[1], "three ");
  for (size_t i = 2; i < 6; i++) {
    EXPECT_TRUE(texts[i] == "red " || texts[i] == "blue " || texts[i] == "green ") << texts[i];
  }
  EXPECT_EQ(texts[6], "red blue green ");

  // A strong phrase within the sample size: once among the samples, once at
  // the end.
  EXPECT_EQ(augmentation(config).augmentSingleRow("red", "one", 0),
            (Texts{"one ", "red ", "red "}));
}

TEST(ColdStartTextAugmentationTest, StrongMaxLenAndWeakSamples) {
  ColdStartTextAugmentationConfig config;
  // strong_max_len 2 cuts the strong words to "a b". The four-word weak phrase is over
  // weak_sample_num_words 2, so it is replaced by weak_sample_reps 3 samples, each one of the six
  // listed pairs in text order; "q" fits and appears once.
  config.strong_max_len = 2;
  config.weak_sample_num_words = 2;
  config.weak_sample_reps = 3;
  const auto texts = augmentation(config).augmentSingleRow("a b c", "w x y z. q", 0);
  ASSERT_EQ(texts.size(), 4U);  // three samples of the long phrase, «q» once
  const Texts samplesOfLong = {"a b w x ", "a b w y ", "a b w z ",
                               "a b x y ", "a b x z ", "a b y z "};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NE(std::find(samplesOfLong.begin(), samplesOfLong.end(), texts[i]),
              samplesOfLong.end())
        << texts[i];
  }
  EXPECT_EQ(texts[3], "a b q ");
}

TEST(ColdStartTextAugmentationTest, SamplesKeepTextOrder) {
  // The fixed seed makes the run repeat. The eight-word phrase is over the sample size 3 and gives
  // 20 samples; the two-word phrase is kept once at the end, for 21.
  std::mt19937 rng(5);
  const Phrase phrase = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
  const PhraseList samples = cold_start::sampleFromPhrases({phrase, {"x", "y"}}, 3, 20, rng);
  ASSERT_EQ(samples.size(), 21U);
  for (size_t i = 0; i < 20; i++) {
    ASSERT_EQ(samples[i].size(), 3U);
    // Words p0 to p7 sort in the order of their positions, so strictly rising words show that each
    // sample keeps text order and never repeats a word.
    EXPECT_LT(samples[i][0], samples[i][1]);
    EXPECT_LT(samples[i][1], samples[i][2]);
  }
  EXPECT_EQ(samples[20], (Phrase{"x", "y"}));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { cold_start::sampleFromPhrases({phrase}, 3, 0, rng); },
      "Invalid number of sampling repetitions: must be greater than 0.");
}

TEST(ColdStartTextAugmentationTest, ConstructorChecks) {
  struct Case {
    const char* name;
    void (*change)(ColdStartTextAugmentationConfig&);
    const char* message;  // nullptr: accepted
  };
  // Bounds checked: 1000 repetitions pass and 1001 fail, equal min and max pass, and a strong
  // sample size equal to strong_max_len fails. With two settings at zero, the strong_max_len error
  // is the one raised, so the checks run in a fixed order.
  const std::vector<Case> cases = {
      {"weak_min_len 0", [](auto& c) { c.weak_min_len = 0; },
       "Invalid length parameter: weak_min_len must be greater than 0."},
      {"weak_max_len 0", [](auto& c) { c.weak_max_len = 0; },
       "Invalid length parameter: weak_max_len must be greater than 0."},
      {"weak_chunk_len 0", [](auto& c) { c.weak_chunk_len = 0; },
       "Invalid length parameter: weak_chunk_len must be greater than 0."},
      {"weak_sample_num_words 0", [](auto& c) { c.weak_sample_num_words = 0; },
       "Invalid length parameter: weak_sample_num_words must be greater than 0."},
      {"strong_max_len 0", [](auto& c) { c.strong_max_len = 0; },
       "Invalid length parameter: strong_max_len must be greater than 0."},
      {"strong_sample_num_words 0", [](auto& c) { c.strong_sample_num_words = 0; },
       "Invalid length parameter: strong_sample_num_words must be greater than 0."},
      {"strong_to_weak_ratio 0", [](auto& c) { c.strong_to_weak_ratio = 0; },
       "Invalid length parameter: strong_to_weak_ratio must be greater than 0."},
      {"reps 0", [](auto& c) { c.weak_sample_reps = 0; },
       "Invalid parameter: weak_sample_reps must be greater than 0."},
      {"reps 1001", [](auto& c) { c.weak_sample_reps = 1001; },
       "Invalid parameter: weak_sample_reps should be smaller than 1000"},
      {"reps 1000", [](auto& c) { c.weak_sample_reps = 1000; }, nullptr},
      {"min above max",
       [](auto& c) {
         c.weak_min_len = 4;
         c.weak_max_len = 3;
       },
       "Invalid length parameter: weak_min_len must not be greater than weak_max_len."},
      {"min equal max",
       [](auto& c) {
         c.weak_min_len = 3;
         c.weak_max_len = 3;
       },
       nullptr},
      {"strong sample equal max",
       [](auto& c) {
         c.strong_sample_num_words = 3;
         c.strong_max_len = 3;
       },
       "Invalid parameter: strong_sample_num_words must be less than strong_max_len."},
      {"first zero wins",
       [](auto& c) {
         c.strong_max_len = 0;
         c.weak_sample_reps = 0;
       },
       "Invalid length parameter: strong_max_len must be greater than 0."},
      // Would make every row with a weak phrase fail at apply.
      {"ratio without sample size", [](auto& c) { c.strong_to_weak_ratio = 2; },
       "Invalid parameter: strong_to_weak_ratio requires strong_sample_num_words."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default config for each case, so edits never carry over between cases.
    ColdStartTextAugmentationConfig config;
    c.change(config);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(augmentation(config));
    } else {
      expectThrowWithMessage<std::invalid_argument>([&] { augmentation(config); }, c.message);
    }
  }
}

// Every fifth row (i % 5 == 3) has an empty body, and labels are the row numbers, with dimension
// equal to the row count.
ColumnMap documents(size_t rows) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  std::vector<std::string> extra;
  std::vector<uint32_t> labels;
  for (size_t i = 0; i < rows; i++) {
    titles.push_back("title " + std::to_string(i) + " words here");
    bodies.push_back(i % 5 == 3 ? "" : "first part of " + std::to_string(i) +
                                           ", second part. third one here and more words");
    extra.push_back("more " + std::to_string(i));
    labels.push_back(static_cast<uint32_t>(i));
  }
  return ColumnMap({{"title", ValueColumn<std::string>::make(titles)},
                    {"subtitle", ValueColumn<std::string>::make(extra)},
                    {"body", ValueColumn<std::string>::make(bodies)},
                    {"label", ValueColumn<uint32_t>::make(labels, rows)}});
}

TEST(ColdStartTextAugmentationTest, ApplyKeepsOtherColumnsInRowOrder) {
  ColdStartTextAugmentationConfig config = exampleConfig();
  config.strong_sample_num_words = 2;
  // With two strong columns, a row's strong text is the title and subtitle joined by a space, as
  // the expected list below rebuilds.
  const ColdStartTextAugmentation transform({"title", "subtitle"}, {"body"}, "text", config, 99);
  const ColumnMap input = documents(40);

  // Results on 1 and 8 threads must be equal, so row order and per-row output do not depend on the
  // thread count.
  const ColumnMap single = testing::applyOnThreads(transform, input, 1);
  const ColumnMap parallel = testing::applyOnThreads(transform, input, 8);

  EXPECT_EQ(valuesOf<std::string>(single, "text"), valuesOf<std::string>(parallel, "text"));
  EXPECT_EQ(valuesOf<uint32_t>(single, "label"), valuesOf<uint32_t>(parallel, "label"));

  // Every text of row r, in order, carries r's label.
  std::vector<std::string> expected;
  std::vector<uint32_t> labels;
  const auto titles = valuesOf<std::string>(input, "title");
  const auto subtitles = valuesOf<std::string>(input, "subtitle");
  const auto bodies = valuesOf<std::string>(input, "body");
  for (uint32_t row = 0; row < 40; row++) {
    // Each row's texts come from augmentSingleRow with the row number as its third argument, and
    // each text repeats that row's label.
    for (auto& text :
         transform.augmentSingleRow(titles[row] + " " + subtitles[row], bodies[row], row)) {
      expected.push_back(text);
      labels.push_back(row);
    }
  }
  EXPECT_EQ(valuesOf<std::string>(single, "text"), expected);
  EXPECT_EQ(valuesOf<uint32_t>(single, "label"), labels);
  // The label column keeps its dimension of 40 after rows are repeated.
  EXPECT_EQ(single.getColumn("label")->dim(), 40U);

  // Inputs and helper columns are gone; the caller's map is unchanged.
  for (const char* gone : {"title", "subtitle", "body", "strong_text", "weak_text"}) {
    EXPECT_FALSE(single.containsColumn(gone)) << gone;
  }
  EXPECT_EQ(input.columns().size(), 4U);
}

TEST(ColdStartTextAugmentationTest, OnlyTextColumnsLeaveTheTextsAlone) {
  const auto transform = augmentation(exampleConfig());
  State state;
  const ColumnMap output = transform.apply(
      ColumnMap({{"title", ValueColumn<std::string>::make({"Red Shoes!", ""})},
                 {"body", ValueColumn<std::string>::make({"Alpha beta, gamma. Delta", ""})}}),
      state);
  // The second row makes only an empty text, which is dropped.
  EXPECT_EQ(output.columns(), (std::vector<std::string>{"text"}));
  EXPECT_EQ(valuesOf<std::string>(output, "text"),
            (Texts{"Red Shoes Alpha beta ", "Red Shoes Alpha beta ", "Red Shoes gamma Delta ",
                   "Red Shoes gamma Delta "}));
}

TEST(ColdStartTextAugmentationTest, MapInputIsRowNumberSeed) {
  const auto transform = augmentation(exampleConfig(), 7);
  // The map form matches augmentSingleRow on the strong text plus a space and the weak text plus
  // ". ", with the transformation's seed 7 passed as the row number.
  EXPECT_EQ(transform.augmentMapInput({{"title", "Red Shoes"}, {"body", "a b c d e f g h"}}),
            transform.augmentSingleRow("Red Shoes ", "a b c d e f g h. ", 7));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transform.augmentMapInput({{"body", "x"}}); },
      "Strong column not found in the provided document.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transform.augmentMapInput({{"title", "x"}}); },
      "Weak column not found in the provided document.");
}

TEST(ColdStartTextAugmentationTest, NotSavedNorExplained) {
  const auto transform = augmentation(exampleConfig());
  // This transformation cannot be archived and gives no explanations; both calls throw.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transform.toArchive(); }, "Cannot convert cold start transformation to archive.");
  State state;
  ExplanationMap explanations(documents(1));
  expectThrowWithMessage<std::runtime_error>(
      [&] { transform.buildExplanationMap(documents(1), state, explanations); },
      "RCA is not supported for this transformation.");
}

// Fails on the rows whose weak text is "fail".
class FailingAugmentation final : public cold_start::TextAugmentationBase {
 public:
  // Strong column "title", weak column "body", output "text" and seed 0.
  FailingAugmentation() : TextAugmentationBase({"title"}, {"body"}, "text", 0) {}
  std::vector<std::string> augmentSingleRow(const std::string& strong, const std::string& weak,
                                            uint32_t /*row*/) const final {
    if (weak == "fail") {
      throw std::out_of_range("row failed");
    }
    // Otherwise each row gives its strong and its weak text as two outputs.
    return {strong, weak};
  }
};

TEST(ColdStartTextAugmentationTest, RowFailureReachesTheCaller) {
  // Only row 31 of 50 fails, and its exception must leave apply with its original type and
  // message.
  std::vector<std::string> bodies(50, "fine");
  bodies[31] = "fail";
  const ColumnMap input({{"title", ValueColumn<std::string>::make(std::vector<std::string>(50, "t"))},
                         {"body", ValueColumn<std::string>::make(bodies)}});
  State state;
  expectThrowWithMessage<std::out_of_range>(
      [&] { FailingAugmentation().apply(input, state); }, "row failed");
  // The failed apply leaves the caller's map with both of its columns.
  EXPECT_EQ(input.columns().size(), 2U);
  // A missing column fails in the concatenation.
  EXPECT_THROW(FailingAugmentation().apply(testing::stringMap("title", {"x"}), state),
               std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data
