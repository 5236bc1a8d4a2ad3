/*
 * Tests QVMNer, the token-tagging model built from one text column and a token-tags target column.
 * Helpers build small models (1000 input dims, 8-dim embeddings, a space-splitting target
 * tokenizer) and pass archives through bytes. The tests cover tag-candidate choice, where the
 * input dimension comes from, and rule-handled tags dropped from the learned labels. They also
 * check construction and option-type errors, a pretrained model's settings overriding options,
 * archive keys and reloading with a shared token tag counter, and prediction's column check and
 * byte offsets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/serialize.hpp"
#include "automl/qvm/qvm_ner.hpp"
#include "data/ner/ner_tokenizer_unigram.hpp"
#include "data/transformations/pipeline.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;
using Candidates = std::vector<std::pair<std::string, float>>;

// An archive tree written to bytes and read back, as a model file does.
ar::ArchivePtr throughBytes(const ar::ArchivePtr& archive) {
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  return ar::deserialize(bytes);
}

// The default tag is "O" unless given; the listed tags become the learned or rule tags.
ColumnDataTypes textAndTags(std::vector<TokenTagsDataType::Tag> tags,
                            const std::string& default_tag = "O") {
  return {{"text", std::make_shared<TextDataType>()},
          {"tags", std::make_shared<TokenTagsDataType>(std::move(tags), default_tag)}};
}

// Tests that check the input dimension erase input_dim from this map first.
ParameterMap smallOptions() {
  ParameterMap options;
  options.set("input_dim", uint32_t{1000});
  options.set("embedding_dimension", uint32_t{8});
  options.set("target_tokenizers",
              std::vector<dataset::TextTokenizerPtr>{dataset::NaiveSplitTokenizer::make(' ')});
  return options;
}

std::unique_ptr<QVMNer> makeNer(const ColumnDataTypes& types, const ParameterMap& options,
                                const QVMNer* pretrained = nullptr) {
  // A "tags" column that is not a TokenTagsDataType casts to null; a null pretrained builds a
  // fresh model.
  auto target = std::dynamic_pointer_cast<TokenTagsDataType>(types.at("tags"));
  return std::make_unique<QVMNer>(types, target, "tags", pretrained, options);
}

// Names come out in label order; the tests show the default tag at index 0.
std::vector<std::string> labelNames(const QVMNer& ner) {
  std::vector<std::string> names;
  for (const auto& tag : ner.labelToTag()) {
    names.push_back(tag->tag());
  }
  return names;
}

TEST(QVMNerTest, CandidateChoiceFollowsThresholdAndRunnerUp) {
  struct Case {
    Candidates ascending;
    float threshold;
    Candidates expected;
  };
  const float nearest005 = 0.05F;  // slightly above 0.05 in double precision
  // Lists arrive in ascending score order and leave in descending order. Case one: O's 0.6 is
  // below 0.75 and the runner-up NAME's 0.3 is above 0.05, so O goes. Case three: NAME has only
  // 0.04, so O stays despite the threshold. When the best tag is not the default, only the lowest
  // entry is dropped.
  const std::vector<Case> cases{
      // The default tag below the threshold gives way to a runner-up above 0.05.
      {{{"X", 0.1F}, {"NAME", 0.3F}, {"O", 0.6F}}, 0.75F, {{"NAME", 0.3F}, {"X", 0.1F}}},
      {{{"X", 0.1F}, {"NAME", 0.3F}, {"O", 0.6F}}, 0.5F, {{"O", 0.6F}, {"NAME", 0.3F}}},
      {{{"X", 0.01F}, {"NAME", 0.04F}, {"O", 0.6F}}, 0.75F, {{"O", 0.6F}, {"NAME", 0.04F}}},
      {{{"NAME", nearest005}, {"O", 0.6F}}, 0.75F, {{"NAME", nearest005}}},
      // A forced default tag (1.0) with a threshold above 1.
      {{{"NAME", 0.2F}, {"O", 1.0F}}, 1.5F, {{"NAME", 0.2F}}},
      // Another best tag: the lowest entry goes.
      {{{"O", 0.2F}, {"NAME", 0.7F}}, 0.75F, {{"NAME", 0.7F}}},
      // One entry (top_k 0) stays.
      {{{"O", 0.3F}}, 0.75F, {{"O", 0.3F}}},
  };
  for (const auto& c : cases) {
    Candidates list = c.ascending;
    // The list is changed in place, with "O" as the default tag.
    chooseTagCandidates(list, "O", c.threshold);
    EXPECT_EQ(list, c.expected) << c.threshold;
  }
}

TEST(QVMNerTest, InputDimensionComesFromInputDimOrFhr) {
  struct Case {
    std::optional<uint32_t> input_dim;
    std::optional<uint32_t> fhr;
    uint32_t expected;
  };
  // When both are set, fhr wins (7000 over 5000); each alone is used; with neither, the input
  // dimension is 100000.
  for (const auto& c : std::vector<Case>{{5000, 7000, 7000},
                                         {std::nullopt, 7000, 7000},
                                         {5000, std::nullopt, 5000},
                                         {std::nullopt, std::nullopt, 100000}}) {
    ParameterMap options = smallOptions();
    // smallOptions sets input_dim, so it is removed for every case to start from neither.
    options.erase("input_dim");
    if (c.input_dim) {
      options.set("input_dim", *c.input_dim);
    }
    if (c.fhr) {
      options.set("fhr", *c.fhr);
    }
    auto ner = makeNer(textAndTags({std::string("NAME")}), options);
    EXPECT_EQ(ner->model()->inputDims(), std::vector<uint32_t>{c.expected});
  }
}

TEST(QVMNerTest, RuleTagsAreLeftToTheRulesUnlessIgnoringIsOff) {
  auto types = textAndTags({std::string("EMAIL"), std::string("NAME")});
  ParameterMap options = smallOptions();
  options.set("rules", true);
  auto ner = makeNer(types, options);
  // With rules on, EMAIL goes to the rules and leaves the labels, giving two outputs: O and NAME.
  EXPECT_EQ(labelNames(*ner), (std::vector<std::string>{"O", "NAME"}));
  EXPECT_EQ(ner->useRulesFor(), std::unordered_set<std::string>{"EMAIL"});
  EXPECT_EQ(ner->model()->labelDims(), std::vector<uint32_t>{2});

  // With ignoring turned off, EMAIL is learned as a label and no tag is left to the rules.
  options.set("ignore_rule_tags", false);
  auto learned = makeNer(types, options);
  EXPECT_EQ(labelNames(*learned), (std::vector<std::string>{"O", "EMAIL", "NAME"}));
  EXPECT_TRUE(learned->useRulesFor().empty());

  // Without rules the option is still read and checked, with no effect.
  ParameterMap plain = smallOptions();
  auto unruled = makeNer(types, plain);
  EXPECT_EQ(labelNames(*unruled), (std::vector<std::string>{"O", "EMAIL", "NAME"}));
  EXPECT_FALSE(unruled->rules());
  // A uint32 value for a boolean option is still refused when rules are off.
  plain.set("ignore_rule_tags", uint32_t{1});
  expectThrowWithMessage<std::invalid_argument>(
      [&] { makeNer(types, plain); },
      "Expected parameter 'ignore_rule_tags' to have type boolean.");

  // A learned tag object keeps its own settings even under a known name.
  data::ner::NerLearnedTag own("NAME", "all", 1, {}, {}, std::nullopt);
  auto kept = makeNer(textAndTags({own}), smallOptions());
  // Index 1 because index 0 holds the default tag. The passed tag keeps 1, while the tag looked up
  // by the same name requires 2.
  auto name = std::dynamic_pointer_cast<data::ner::NerLearnedTag>(kept->labelToTag().at(1));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->consecutiveTagsRequired(), 1U);
  EXPECT_EQ(std::dynamic_pointer_cast<data::ner::NerLearnedTag>(
                data::ner::nerTagFromName("NAME"))->consecutiveTagsRequired(),
            2U);

  // With no tags, only the default tag remains, so the model has one output.
  auto empty = makeNer(textAndTags({}), smallOptions());
  EXPECT_EQ(empty->model()->labelDims(), std::vector<uint32_t>{1});
}

TEST(QVMNerTest, ConstructionFailures) {
  auto tags = std::make_shared<TokenTagsDataType>(std::vector<TokenTagsDataType::Tag>{}, "O");
  struct Case {
    ColumnDataTypes types;
    std::string message;
  };
  // A missing target column fails first. Two text inputs, or a numerical column in place of text,
  // both fail the single-text-input check.
  const std::vector<Case> cases{
      {{{"text", std::make_shared<TextDataType>()}},
       "Target column must be specified in the data types."},
      {{{"a", std::make_shared<TextDataType>()},
        {"b", std::make_shared<TextDataType>()},
        {"tags", tags}},
       "Token classification models must have a single text input."},
      {{{"a", std::make_shared<NumericalDataType>(std::make_pair(0.0, 1.0))}, {"tags", tags}},
       "Token classification models must have a single text input."},
  };
  for (const auto& c : cases) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { QVMNer(c.types, tags, "tags", nullptr, smallOptions()); }, c.message);
  }

  struct OptionCase {
    std::string key;
    std::string message;
  };
  for (const auto& c : std::vector<OptionCase>{
           {"use_token_tag_counter", "Expected parameter 'use_token_tag_counter' to have type bool."},
           {"rules", "Expected parameter 'rules' to have type boolean."},
           {"token_counter_bins",
            "Expected parameter 'token_counter_bins' to have type uint32_t."}}) {
    ParameterMap options = smallOptions();
    // The counter is turned on so its bin option is read. For the use_token_tag_counter case, the
    // next line overwrites this true with a string.
    options.set("use_token_tag_counter", true);
    options.set(c.key, std::string("yes"));
    expectThrowWithMessage<std::invalid_argument>(
        [&] { makeNer(textAndTags({std::string("NAME")}), options); }, c.message);
  }
}

TEST(QVMNerTest, PretrainedSettingsWinOverOptions) {
  auto types = textAndTags({std::string("NAME")});
  ParameterMap options = smallOptions();
  options.set("input_dim", uint32_t{700});
  auto base = makeNer(types, options);

  ParameterMap wrong;
  // Every option here has the wrong type. Construction still succeeds because the pretrained
  // model's settings are used, keeping input_dim 700 from the base.
  wrong.set("input_dim", std::string("x"));
  wrong.set("embedding_dimension", std::string("x"));
  wrong.set("target_tokenizers", true);
  wrong.set("feature_config", true);
  auto moreTags = textAndTags({std::string("NAME"), std::string("CITY")});
  auto transferred = makeNer(moreTags, wrong, base.get());
  EXPECT_EQ(transferred->model()->inputDims(), std::vector<uint32_t>{700});
  // Label dimensions follow the new column types (O, NAME, CITY), not the base model's.
  EXPECT_EQ(transferred->model()->labelDims(), std::vector<uint32_t>{3});
}

TEST(QVMNerTest, ArchiveKeysAndSharedCounterSurviveLoading) {
  auto types = textAndTags({std::string("NAME")});
  auto plain = makeNer(types, smallOptions());
  auto archive = plain->toArchive(false);
  const auto& map = archive->map();
  // Without rules the archive has eight keys and no use_rules_for entry.
  EXPECT_EQ(map.size(), 8U);
  EXPECT_FALSE(map.contains("use_rules_for"));
  QVMNer loadedPlain(*throughBytes(plain->toArchive(true)));
  EXPECT_FALSE(loadedPlain.rules());
  EXPECT_FALSE(loadedPlain.tokenTagCounter());

  ParameterMap options = smallOptions();
  options.set("rules", true);
  options.set("use_token_tag_counter", true);
  auto full = makeNer(types, options);
  QVMNer loaded(*throughBytes(full->toArchive(false)));
  ASSERT_TRUE(loaded.rules());
  // These five rule tags come from turning rules on, not from the column types, and are saved in
  // this order.
  EXPECT_EQ(loaded.toArchive(false)->getAs<std::vector<std::string>>("use_rules_for"),
            (std::vector<std::string>{"EMAIL", "PHONENUMBER", "CREDITCARDNUMBER",
                                      "CREDITCARDCVV", "IBAN"}));
  ASSERT_TRUE(loaded.tokenTagCounter());
  auto supervised = std::dynamic_pointer_cast<data::Pipeline>(loaded.supervisedTransform());
  auto inference = std::dynamic_pointer_cast<data::Pipeline>(loaded.inferenceTransform());
  // The labelled featuriser is the third step of the supervised pipeline, and the unlabelled one
  // is the first step of the inference pipeline.
  auto labelled =
      std::dynamic_pointer_cast<data::NerTokenizerUnigram>(supervised->transformations()[2]);
  auto unlabelled =
      std::dynamic_pointer_cast<data::NerTokenizerUnigram>(inference->transformations()[0]);
  // After loading, each featuriser's counter must equal the model's own.
  EXPECT_EQ(labelled->tokenTagCounter(), loaded.tokenTagCounter());
  EXPECT_EQ(unlabelled->tokenTagCounter(), loaded.tokenTagCounter());

  // A saved counter with a pipeline lacking the featuriser cannot be attached.
  auto saved = throughBytes(full->toArchive(false));
  auto broken = ar::Map::make();
  for (const auto& [key, child] : saved->map()) {
    // Only supervised_transform is replaced, with an empty pipeline; every other key is kept as
    // saved.
    broken->set(key, key == "supervised_transform" ? data::Pipeline::make({})->toArchive() : child);
  }
  expectThrowWithMessage<std::logic_error>([&] { QVMNer{*broken}; },
                                           "could not extract the supervised transform");

  // A tag list that does not cover the model's outputs is refused on loading.
  auto again = throughBytes(full->toArchive(false));
  auto fewerTags = ar::Map::make();
  for (const auto& [key, child] : again->map()) {
    // An empty tag list replaces label_to_tag while the model still has its outputs.
    fewerTags->set(key, key == "label_to_tag" ? ar::List::make({}) : child);
  }
  expectThrowWithMessage<std::invalid_argument>(
      [&] { QVMNer{*fewerTags}; },
      "The saved tags of a token classification model do not match its model's output.");
}

TEST(QVMNerTest, PredictionChecksTheInputColumnAndGivesByteOffsets) {
  auto ner = makeNer(textAndTags({std::string("NAME")}), smallOptions());
  expectThrowWithMessage<std::invalid_argument>(
      [&] { ner->predictSentences({{{"text", "a b"}}, {{"other", "c"}}}, false, 1, 0.75F); },
      "Expected input to contain column 'text'.");
  auto result = ner->predictTokens({"abcd  efghi", "", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC x"},
                                   false, 1, 0.75F);
  using Offsets = TokenOffsets;
  // Offsets are start and end byte positions. The double space puts the second token at 6, not 5;
  // the third string's offsets count its escaped bytes.
  EXPECT_EQ(result.offsets[0], (Offsets{{0, 4}, {6, 11}}));
  EXPECT_TRUE(result.tags[1].empty());
  EXPECT_EQ(result.offsets[2], (Offsets{{0, 5}, {6, 9}, {10, 11}}));
  ASSERT_EQ(result.tags[2].size(), 3U);
  // top_k 0: one candidate, kept.
  auto single = ner->predictTokens({"abcd efghi"}, false, 0, 0.75F);
  for (const auto& candidates : single.tags[0]) {
    EXPECT_EQ(candidates.size(), 1U);
  }
}

}  // namespace
}  // namespace velmora::automl::qvm
