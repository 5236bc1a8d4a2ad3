// NerTokenizerUnigram and NerTokenFromStringArray: rows of token lists to one
// row per token, labels, the token-tag counter, errors and saved forms.

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/ner/ner_token_from_string_array.hpp"
#include "data/ner/ner_tokenizer_unigram.hpp"
#include "data/ner/token_tag_counter.hpp"
#include "data/ner/token_text.hpp"
#include "data/transformation.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "support/test_support.hpp"
#include "../data_test_helpers.hpp"

namespace velmora::data {
namespace {

using testing::valuesOf;
using velmora::testing::expectThrowWithMessage;

using Rows = std::vector<std::vector<std::string>>;
// The labels run from 0 to 2, so a target dimension of 3 covers all of them.
const std::unordered_map<std::string, uint32_t> kTags = {{"O", 0}, {"NAME", 1}, {"PLACE", 2}};

// Builds input rows with a "tokens" string-array column and, only when tags are given, a parallel
// "tags" column.
ColumnMap sentences(const Rows& tokens, const std::optional<Rows>& tags = std::nullopt) {
  ColumnMap::Columns columns = {{"tokens", StringArrayColumn::make(tokens)}};
  if (tags) {
    columns["tags"] = StringArrayColumn::make(*tags);
  }
  return ColumnMap(std::move(columns));
}

// The inference transformation has no target column and no dimension. It uses two context
// intervals, a character 3-gram tokenizer, all seven enhancement switches and an optional shared
// counter.
std::shared_ptr<NerTokenizerUnigram> inference(ner::TokenTagCounterPtr counter = nullptr) {
  return std::make_shared<NerTokenizerUnigram>(
      "tokens", "featurized", std::nullopt, std::nullopt, 2,
      std::vector<dataset::TextTokenizerPtr>{dataset::CharKGramTokenizer::make(3)},
      FeatureEnhancementConfig(true, true, true, true, true, true, true), kTags,
      std::move(counter));
}

// The training transformation reads tags from "tags" and uses one interval. It has no tokenizers
// and no enhancement config; the label column is written only when dim is set.
std::shared_ptr<NerTokenizerUnigram> training(std::optional<uint32_t> dim,
                                              ner::TokenTagCounterPtr counter = nullptr) {
  return std::make_shared<NerTokenizerUnigram>("tokens", "featurized", "tags", dim, 1,
                                               std::vector<dataset::TextTokenizerPtr>{},
                                               std::nullopt, kTags, std::move(counter));
}

// Records OpenMP's current maximum thread count and restores it when the object goes out of scope,
// so a test's thread setting does not affect later tests.
struct ThreadCount {
  explicit ThreadCount(int threads) : _saved(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ThreadCount() { omp_set_num_threads(_saved); }
  int _saved;
};

TEST(NerTokenizerUnigramTest, OneRowPerTokenInOrderOnAnyThreadCount) {
  Rows rows;
  // There are 300 four-token rows, with an empty row after every seventh one (i = 0, 7, …), and a
  // final one-token row. Empty rows produce no lines, so the output has 300 × 4 + 1 lines.
  for (int i = 0; i < 300; i++) {
    rows.push_back({"Row" + std::to_string(i), "lives", "at", std::to_string(i)});
    if (i % 7 == 0) {
      rows.push_back({});
    }
  }
  rows.push_back({"Hi"});
  const auto transformation = inference();

  std::vector<std::string> single;
  {
    ThreadCount one(1);
    single = valuesOf<std::string>(transformation->applyStateless(sentences(rows)), "featurized");
  }
  ThreadCount eight(8);
  const auto output = transformation->applyStateless(sentences(rows));
  EXPECT_EQ(output.columns(), std::vector<std::string>{"featurized"});
  const auto parallel = valuesOf<std::string>(output, "featurized");
  // The output with eight threads must match the single-thread output line for line, so each
  // token's position does not depend on the thread count.
  EXPECT_EQ(parallel, single);
  ASSERT_EQ(parallel.size(), 300U * 4 + 1);

  // Each line is the processor's line for that token.
  const std::vector<std::string> last = {"Hi"};
  EXPECT_EQ(parallel.back(),
            transformation->processor().featurizeToken(last, 0, ner::normalizeTokens(last)));
  const std::vector<std::string> first = rows[0];
  // Index 2 is "at" from row 0, because row 0's four tokens come first and the empty row after it
  // adds nothing.
  EXPECT_EQ(parallel[2],
            transformation->processor().featurizeToken(first, 2, ner::normalizeTokens(first)));
  EXPECT_EQ(parallel[2].rfind("t_at ", 0), 0U);  // inference always adds the pieces

  // Input with no rows still produces the featurised column, with zero rows.
  const auto empty = transformation->applyStateless(sentences({}));
  EXPECT_EQ(empty.columns(), std::vector<std::string>{"featurized"});
  EXPECT_EQ(empty.numRows(), 0U);
}

TEST(NerTokenizerUnigramTest, LabelsAndTheirErrors) {
  const Rows tokens = {{"John", "lives"}, {"Hi"}};
  // Each tag is mapped through kTags: NAME→1, O→0, O→0. There is one label per token and the
  // column has dimension 3.
  const auto labelled = training(3)->applyStateless(sentences(tokens, Rows{{"NAME", "O"}, {"O"}}));
  EXPECT_EQ(valuesOf<uint32_t>(labelled, "tags"), (std::vector<uint32_t>{1, 0, 0}));
  EXPECT_EQ(labelled.getColumn("tags")->dim(), std::optional<size_t>(3));
  EXPECT_EQ(labelled.numRows(), 3U);

  // Without a dimension the labels are checked but not written.
  const auto unlabelled =
      training(std::nullopt)->applyStateless(sentences(tokens, Rows{{"NAME", "O"}, {"O"}}));
  EXPECT_EQ(unlabelled.columns(), std::vector<std::string>{"featurized"});
  // An unknown tag fails even when the labels are not written.
  expectThrowWithMessage<std::out_of_range>(
      [&] {
        training(std::nullopt)->applyStateless(sentences(tokens, Rows{{"NAME", "O"}, {"CITY"}}));
      },
      "String 'CITY' not found in the specified tags list.");

  // Row indices in the message start at 0, so the second row is named row 1.
  expectThrowWithMessage<std::out_of_range>(
      [&] { training(3)->applyStateless(sentences(tokens, Rows{{"NAME", "O"}, {"O", "O"}})); },
      "Mismatch between the number of tokens and tags in row 1:\n"
      "  - Number of tokens: 1\n"
      "  - Number of tags: 2\n"
      "Please ensure each token has a corresponding tag.");

  // A target column with no tag map fails with a logic error as soon as the rows are applied.
  NerTokenizerUnigram noMap("tokens", "featurized", "tags", 3, 1, {}, std::nullopt, std::nullopt,
                            nullptr);
  expectThrowWithMessage<std::logic_error>(
      [&] { noMap.applyStateless(sentences({{"x"}}, Rows{{"O"}})); }, "Tag to Label is None");

  // A label not below the dimension fails in the column.
  EXPECT_THROW(training(2)->applyStateless(sentences({{"x"}}, Rows{{"PLACE"}})),
               std::invalid_argument);
}

TEST(NerTokenizerUnigramTest, TokenTagCounterLearnsThenAddsFeatures) {
  auto counter = std::make_shared<ner::TokenTagCounter>(10, kTags);
  const auto transformation = training(3, counter);
  // "John," is normalised to "john" before counting, so "john" is counted twice as NAME.
  const auto output = transformation->applyStateless(
      sentences({{"John", "John,", "and", "Ann"}}, Rows{{"NAME", "NAME", "O", "NAME"}}));
  EXPECT_EQ(counter->totalTokens(), 4U);  // "John," counts as "john"
  const auto lines = valuesOf<std::string>(output, "featurized");
  const std::string johnFeatures = counter->tokenFeatures("john");
  // There are three labels. O has share 0 (0), NAME has share 1 (10 + 10 = 20) and PLACE has share
  // 0 (20 + 0 = 20).
  EXPECT_EQ(johnFeatures, " ratio_label_0 ratio_label_20 ratio_label_20");
  // The line for "John," ends with the counter's words for "john".
  EXPECT_EQ(lines[1].substr(lines[1].size() - johnFeatures.size()), johnFeatures);

  // A short tag list fails while counting, before the mismatch check.
  expectThrowWithMessage<std::out_of_range>(
      [&] { transformation->applyStateless(sentences({{"a", "b"}}, Rows{{"O"}})); },
      "Cannot access element 1 of Rowreference of length 1.");
  // The pair ("a", "O") was counted before element 1 of the tag list was read, so the total rises
  // from 4 to 5.
  EXPECT_EQ(counter->totalTokens(), 5U);  // the pair before the failure stays

  // Inference reads the counter without feeding it.
  const auto read = inference(counter)->applyStateless(sentences({{"John"}, {"zed"}}));
  const auto readLines = valuesOf<std::string>(read, "featurized");
  EXPECT_EQ(readLines[1].substr(readLines[1].size() - 11), " RARE_TOKEN");
  EXPECT_EQ(counter->totalTokens(), 5U);
}

TEST(NerTokenizerUnigramTest, ArchiveRoundTripThroughTheRegistry) {
  auto counter = std::make_shared<ner::TokenTagCounter>(10, kTags);
  counter->addTokenTag("john", "NAME");
  const auto original = inference(counter);
  const auto loaded = Transformation::deserialize(original->serialize());
  ASSERT_NE(std::dynamic_pointer_cast<NerTokenizerUnigram>(loaded), nullptr);
  const Rows rows = {{"John", "Smith", "lives", "in", "Paris", "since", "12/05/2023"}};
  const auto before = valuesOf<std::string>(original->applyStateless(sentences(rows)), "featurized");
  const auto after = valuesOf<std::string>(loaded->applyStateless(sentences(rows)), "featurized");
  ASSERT_EQ(after.size(), before.size());
  // The counter is not saved: the loaded lines lack only its words.
  for (size_t i = 0; i < before.size(); i++) {
    // Each counter suffix belongs to the normalised form of the token at the same position. Adding
    // it to the reloaded line must give back the original line.
    const std::string counted = counter->tokenFeatures(ner::normalizeTokens(rows[0])[i]);
    EXPECT_EQ(after[i] + counted, before[i]) << i;
  }

  const auto labelled = training(3);
  // fromArchive rebuilds the training transformation with its tag map, so "NAME" still becomes
  // label 1.
  const auto again = Transformation::fromArchive(*labelled->toArchive());
  const auto output = again->applyStateless(sentences({{"John"}}, Rows{{"NAME"}}));
  EXPECT_EQ(valuesOf<uint32_t>(output, "tags"), (std::vector<uint32_t>{1}));

  // Without "target_dim" only the featurised column is written.
  auto withoutDim = ar::Map::make();
  const auto saved = labelled->toArchive();
  for (const auto& [key, child] : saved->map()) {
    if (key != "target_dim") {
      withoutDim->set(key, child);
    }
  }
  // A training transformation reloaded without target_dim still reads the tags but writes only the
  // featurised column.
  EXPECT_EQ(Transformation::fromArchive(*withoutDim)
                ->applyStateless(sentences({{"John"}}, Rows{{"NAME"}}))
                .columns(),
            std::vector<std::string>{"featurized"});
}

TEST(NerTokenFromStringArrayTest, NeighboursAndLabels) {
  const NerTokenFromStringArray plain("tokens", "token", "next", "previous", std::nullopt,
                                      std::nullopt);
  // Each token becomes one row holding its next and previous neighbour. At a sentence edge the
  // neighbour is "198". An empty sentence adds no rows.
  const auto output = plain.applyStateless(sentences({{"a", "b", "c"}, {}, {"x"}, {"d", "e"}}));
  EXPECT_EQ(valuesOf<std::string>(output, "token"),
            (std::vector<std::string>{"a", "b", "c", "x", "d", "e"}));
  EXPECT_EQ(valuesOf<std::string>(output, "next"),
            (std::vector<std::string>{"b", "c", "198", "198", "e", "198"}));
  EXPECT_EQ(valuesOf<std::string>(output, "previous"),
            (std::vector<std::string>{"198", "a", "b", "198", "198", "d"}));
  EXPECT_EQ(output.columns().size(), 3U);
  // Input with no rows still produces all three output columns.
  EXPECT_EQ(plain.applyStateless(sentences({})).columns().size(), 3U);

  const NerTokenFromStringArray labelled("tokens", "token", "next", "previous", "tags",
                                         std::unordered_map<std::string, uint32_t>{{"O", 0},
                                                                                   {"NAME", 3}});
  // Only as many tags as tokens are read, so "extra" is ignored. The dimension is 4 because NAME
  // maps to label 3.
  const auto tagged =
      labelled.applyStateless(sentences({{"John", "ran"}}, Rows{{"NAME", "O", "extra"}}));
  EXPECT_EQ(valuesOf<uint32_t>(tagged, "tags"), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(tagged.getColumn("tags")->dim(), std::optional<size_t>(4));
  // A tag list shorter than its tokens fails when the missing element is read.
  expectThrowWithMessage<std::out_of_range>(
      [&] { labelled.applyStateless(sentences({{"John", "ran"}}, Rows{{"NAME"}})); },
      "Cannot access element 1 of Rowreference of length 1.");
  expectThrowWithMessage<std::out_of_range>(
      [&] { labelled.applyStateless(sentences({{"John"}}, Rows{{"CITY"}})); },
      "String not found in label map: CITY");

  // A target column without a tag map still has to exist.
  const NerTokenFromStringArray noMap("tokens", "token", "next", "previous", "tags", std::nullopt);
  // With a target column but no map, input without a "tags" column fails. A tags column holding
  // empty lists succeeds and produces no label column.
  EXPECT_THROW(noMap.applyStateless(sentences({{"x"}})), std::exception);
  EXPECT_EQ(noMap.applyStateless(sentences({{"x"}}, Rows{{}})).columns().size(), 3U);

  // An empty tag map is refused when the transformation is built.
  EXPECT_THROW(NerTokenFromStringArray("tokens", "token", "next", "previous", "tags",
                                       std::unordered_map<std::string, uint32_t>{}),
               std::invalid_argument);
}

TEST(NerTokenFromStringArrayTest, SavesItsColumnsButIsNotRebuilt) {
  const NerTokenFromStringArray transformation("tokens", "token", "next", "previous", "tags",
                                               kTags);
  // The saved form records the type and the target column but not the tag map. Deserialising it
  // fails because that type cannot be rebuilt.
  const auto archive = transformation.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "ner_token_from_string_array");
  EXPECT_EQ(archive->getAs<std::string>("target_column"), "tags");
  EXPECT_FALSE(archive->contains("tag_to_label"));
  expectThrowWithMessage<std::runtime_error>(
      [&] { Transformation::deserialize(transformation.serialize()); },
      "Invalid transformation type 'ner_token_from_string_array' in fromArchive.");
}

}  // namespace
}  // namespace velmora::data
