// Token text functions, the feature-enhancement configuration, the token
// processor's featurised sentences and the token-tag counter.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "data/ner/ner_token_processor.hpp"
#include "data/ner/token_tag_counter.hpp"
#include "data/ner/token_text.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using ner::TokenTagCounter;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;
using velmora::testing::roundTrip;

FeatureEnhancementConfig allFlags(bool on) { return {on, on, on, on, on, on, on}; }

std::string featurize(const NerTokenProcessor& processor, const std::vector<std::string>& tokens,
                      uint32_t index) {
  return processor.featurizeToken(tokens, index, ner::normalizeTokens(tokens));
}

// Normalisation lowercases and trims punctuation from both ends, so "-a-b-" keeps its inner hyphen
// as "a-b". "..." and "(555)" come back unchanged, and the empty token stays empty.
TEST(NerTokenTextTest, NormalizeAndStrip) {
  EXPECT_EQ(ner::normalizeTokens({"Hello,", "[WORLD]", "...", "(555)", "-a-b-", ""}),
            (std::vector<std::string>{"hello", "world", "...", "(555)", "a-b", ""}));
  // Here the punctuation goes from both sides of the single letter, and only "x" is left.
  EXPECT_EQ(ner::stripPunctuation("&%x{}"), "x");
  EXPECT_EQ(ner::stripPunctuation("\xC3\x89."), "\xC3\x89");  // non-ASCII bytes stay
}

TEST(NerTokenTextTest, ShapeTests) {
  // A number-like token needs at least one digit and may contain hyphens, so "---" fails. Letters
  // are refused unless they are in the optional allowed set ("12a" passes only with {'a'}), and a
  // space makes a token fail.
  EXPECT_TRUE(ner::isNumberLike("555-1234"));
  EXPECT_FALSE(ner::isNumberLike("---"));
  EXPECT_FALSE(ner::isNumberLike("12a"));
  EXPECT_TRUE(ner::isNumberLike("12a", {'a'}));
  EXPECT_FALSE(ner::isNumberLike("1 2"));
  // These checks report a digit or letter that is not in the excluded set. "R2D2" has '2', which
  // is outside {'1'}, while "B1" holds only the excluded digit.
  EXPECT_TRUE(ner::containsDigitOutside("R2D2", {'1'}));
  EXPECT_FALSE(ner::containsDigitOutside("B1", {'1'}));
  EXPECT_TRUE(ner::containsAlphaOutside("a1", {'b'}));
  EXPECT_FALSE(ner::containsAlphaOutside("b1", {'b'}));
  // digitsOf drops every non-digit character, so "(555) 12-3" gives "555123".
  EXPECT_EQ(ner::digitsOf("(555) 12-3"), "555123");
  // With bounds 1, 2 the set member "b" is found. With equal bounds 2, 2 nothing is found, not
  // even "c" at index 2.
  EXPECT_TRUE(ner::anyInSet({"a", "b", "c"}, 1, 2, {"b"}));
  EXPECT_FALSE(ner::anyInSet({"a", "b", "c"}, 2, 2, {"c"}));
}

// Nine digits, with or without hyphens, give SSN. Five or six digits, or a 5-4 hyphen pair, give a
// zip code. Ten digits, a parenthesised area part or a leading '+' give a phone. Seven digits give
// IS_NUMBER_OR_UIN, and letters followed by five digits give IS_UIN. Four digits, "A12" and
// "ext1234" give the empty class.
TEST(NerTokenTextTest, NumberClassTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", ""},
      {"123-45-6789", "SSN"},
      {"123456789", "SSN"},
      {"12345-6789", "MAYBE_ZIP_CODE"},
      {"(555)1234", "MAYBE_PHONE"},
      {"+12", "MAYBE_PHONE"},
      {"5551234567", "MAYBE_PHONE"},
      {"98765", "MAYBE_ZIP_CODE"},
      {"123456", "MAYBE_ZIP_CODE"},
      {"1234567", "IS_NUMBER_OR_UIN"},
      {"AB12345", "IS_UIN"},
      {"ext1234", ""},
      {"EXT12345", "IS_UIN"},
      {"A12", ""},
      {"1234", ""},
  };
  // The input text is added to each failure message, so a failing case names its token.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ner::numberClass(text), expected) << text;
  }
}

// Index 2 ("123") with reach 3 collects the number-like tokens 1 to 3 and stops at "call" and
// "now". Each token in the run is followed by one space, giving "555 123 4567 ". A non-number-like
// token at the index gives the empty string.
TEST(NerTokenTextTest, NumberRunJoinsNumberLikeNeighbours) {
  const std::vector<std::string> tokens = {"call", "555", "123", "4567", "now"};
  EXPECT_EQ(ner::numberRun(tokens, 2, 3), "555 123 4567 ");
  EXPECT_EQ(ner::numberRun(tokens, 0, 3), "");
  // A run of one token is not reported, so at least two number-like neighbours are needed.
  EXPECT_EQ(ner::numberRun({"x", "42", "y"}, 1, 3), "");  // a lone number
  // From index 5 with reach 3 the run goes back to index 2 and cannot go past the sentence end,
  // giving "3 4 5 6 ".
  EXPECT_EQ(ner::numberRun({"1", "2", "3", "4", "5", "6"}, 5, 3), "3 4 5 6 ");
  EXPECT_EQ(ner::numberRun({"ext1", "12"}, 1, 3), "ext1 12 ");  // 'e', 'x', 't' allowed
  EXPECT_EQ(ner::numberRun({"ext", "12"}, 1, 3), "");  // no digit: not number-like
  // An index past the end gives the empty string instead of failing.
  EXPECT_EQ(ner::numberRun(tokens, 9, 3), "");
}

// An empty archive map turns all seven switches on. A map that sets only find_emails to false
// leaves every other switch on.
TEST(FeatureEnhancementConfigTest, MissingSwitchesAreOnAndSavingKeepsThem) {
  const FeatureEnhancementConfig empty(*ar::Map::make());
  for (bool flag : {empty.enhance_names, empty.enhance_location_features,
                    empty.enhance_organization_features, empty.enhance_case_features,
                    empty.enhance_numerical_features, empty.find_emails, empty.find_phonenumbers}) {
    EXPECT_TRUE(flag);
  }
  auto onlyEmails = ar::Map::make();
  onlyEmails->set("find_emails", ar::Value<bool>::make(false));
  const FeatureEnhancementConfig partial(*onlyEmails);
  EXPECT_FALSE(partial.find_emails);
  EXPECT_TRUE(partial.enhance_names && partial.find_phonenumbers);

  const FeatureEnhancementConfig mixed(true, false, true, false, true, false, true);
  // After a save and reload, all seven keys are written and each switch keeps its position in the
  // mixed pattern.
  const FeatureEnhancementConfig loaded(*roundTrip(mixed.toArchive()));
  EXPECT_EQ(loaded.toArchive()->map().size(), 7U);
  EXPECT_EQ((std::vector<bool>{loaded.enhance_names, loaded.enhance_location_features,
                               loaded.enhance_organization_features, loaded.enhance_case_features,
                               loaded.enhance_numerical_features, loaded.find_emails,
                               loaded.find_phonenumbers}),
            (std::vector<bool>{true, false, true, false, true, false, true}));
  // Keyword lists do not depend on the switches: the reloaded configuration has the same name
  // keywords as an all-off one, and eight identification keywords.
  EXPECT_EQ(loaded.nameKeywords, allFlags(false).nameKeywords);
  EXPECT_EQ(loaded.identificationKeywords.size(), 8U);
  // "may" stands twice in the month alternation; full matches only.
  for (const std::string month : {"may", "january", "dec"}) {
    EXPECT_TRUE(std::regex_match(month, loaded.monthRegex)) << month;
  }
  EXPECT_FALSE(std::regex_match(std::string("mayday"), loaded.monthRegex));
  // The e-mail pattern accepts a domain made of several dotted parts.
  EXPECT_TRUE(std::regex_match(std::string("john@mail.example.com"), loaded.emailRegex));
}

// Each interval i adds pp_i_ words for left neighbours and np_i_ words for right neighbours. The
// line ends with the token's letter, digit and punctuation counts ("lives" gives 5_ALPHA). With no
// enhancement config, one space separates the context words from the counts.
TEST(NerTokenProcessorTest, ContextWindowsAndClassCounts) {
  const NerTokenProcessor k1({}, 1, std::nullopt, true);
  EXPECT_EQ(featurize(k1, {"John", "lives", "here"}, 1),
            "pp_0_John np_0_here  5_ALPHA 0_DIGIT 0_PUNCT");
  const NerTokenProcessor k2({}, 2, std::nullopt, true);
  // Interval 1 could reach two tokens on each side, but this sentence has only one neighbour per
  // side, so it repeats the words of interval 0.
  EXPECT_EQ(featurize(k2, {"John", "lives", "here"}, 1),
            "pp_0_John np_0_here pp_1_John np_1_here  5_ALPHA 0_DIGIT 0_PUNCT");
  // Right-hand neighbours come farthest first; windows are cumulative.
  EXPECT_EQ(featurize(k2, {"a", "b", "c", "d"}, 0),
            "np_0_b np_1_c np_1_b  1_ALPHA 0_DIGIT 0_PUNCT");
  const NerTokenProcessor k3({}, 3, std::nullopt, true);
  // A one-token sentence has no neighbours, so only the separator space and the counts remain.
  EXPECT_EQ(featurize(k3, {"alone"}, 0), " 5_ALPHA 0_DIGIT 0_PUNCT");
  // Huge interval counts stop growing at the sentence.
  const NerTokenProcessor k70({}, 70, std::nullopt, true);
  // With 70 intervals the last one (69) still names "b", since every window stops at the sentence
  // edge.
  EXPECT_NE(featurize(k70, {"a", "b"}, 0).find("np_69_b "), std::string::npos);
}

TEST(NerTokenProcessorTest, TokenizersSeeTheDigitMaskedToken) {
  const NerTokenProcessor processor({dataset::NaiveSplitTokenizer::make('-')}, 0, std::nullopt,
                                    true);
  // Tokenizers split the token after its digits are masked as '#', so "A1-b" gives the pieces
  // "t_A#" and "t_b". The character counts still use the raw token: 2 letters, 1 digit and the
  // hyphen. With zero intervals no pp/np words appear.
  EXPECT_EQ(featurize(processor, {"A1-b"}, 0), "t_A# t_b  2_ALPHA 1_DIGIT 1_PUNCT");

  // For training the pieces come on a coin flip: both outcomes occur.
  const NerTokenProcessor training({dataset::NaiveSplitTokenizer::make(' ')}, 0, std::nullopt,
                                   false);
  bool with = false;
  bool without = false;
  // Each run featurises the same token. A line starting with "t_w " marks a run that kept the
  // tokenizer pieces.
  for (int i = 0; i < 64; i++) {
    const std::string line = featurize(training, {"w"}, 0);
    (line.rfind("t_w ", 0) == 0 ? with : without) = true;
  }
  EXPECT_TRUE(with && without);
}

TEST(NerTokenProcessorTest, EnhancementText) {
  const NerTokenProcessor all({}, 0, allFlags(true), true);
  const NerTokenProcessor none({}, 0, allFlags(false), true);
  // Dates end the enhancement text at once.
  EXPECT_EQ(featurize(all, {"on", "12/05/2023"}, 1), " A_VALID_DATE  0_ALPHA 8_DIGIT 2_PUNCT");
  // "May" is still tagged as a date with every switch off, so date detection does not depend on
  // the switches.
  EXPECT_EQ(featurize(none, {"May"}, 0), " A_VALID_DATE  3_ALPHA 0_DIGIT 0_PUNCT");
  // Every switch off: identification keywords still count, else a lone space.
  EXPECT_EQ(featurize(none, {"my", "id", "x"}, 2),
            " CONTAINS_IDENTIFICATION_KEYWORDS  1_ALPHA 0_DIGIT 0_PUNCT");
  // The lone space and the separator space together make the two leading spaces.
  EXPECT_EQ(featurize(none, {"plain"}, 0), "  5_ALPHA 0_DIGIT 0_PUNCT");

  // Numbers: the run of the three tokens is one phone-like text.
  EXPECT_EQ(featurize(all, {"call", "555", "123", "4567"}, 2),
            " MAYBE_PHONE PREVIOUS_UPPER NEXT_UPPER CONTAINS_PHONE_WORDS_LONG  0_ALPHA 3_DIGIT "
            "0_PUNCT");
  // No digits: an empty class, then its space.
  EXPECT_EQ(featurize(all, {"Bob", "is", "Ann"}, 2),
            "  IS_CAPS_LOCK PREVIOUS_LOWER  3_ALPHA 0_DIGIT 0_PUNCT");
  // The first token never gets IS_CAPS_LOCK; keyword windows by switch.
  EXPECT_EQ(featurize(all, {"Ann", "lives", "near", "Acme", "inc"}, 0),
            "  NEXT_LOWER CONTAINS_LOCATION_WORDS  3_ALPHA 0_DIGIT 0_PUNCT");
  // The window ends two tokens right of the token.
  EXPECT_EQ(featurize(all, {"my", "name", "is", "Ann", "of", "corp", "inc"}, 3),
            "  IS_CAPS_LOCK PREVIOUS_LOWER NEXT_LOWER CONTAINS_NAMED_WORDS "
            "CONTAINS_ORGANIZATION_WORDS  3_ALPHA 0_DIGIT 0_PUNCT");
}

TEST(NerTokenProcessorTest, ArchiveRoundTripAndDefaults) {
  const NerTokenProcessor processor({dataset::CharKGramTokenizer::make(3)}, 2, allFlags(true),
                                    true);
  // The reloaded processor must featurise every token exactly as the original does, which includes
  // the 3-gram pieces and all enhancement words.
  const NerTokenProcessor loaded(*roundTrip(processor.toArchive()));
  const std::vector<std::string> tokens = {"Call", "555-1234", "today"};
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(featurize(loaded, tokens, i), featurize(processor, tokens, i));
  }

  auto archive = NerTokenProcessor({}, 1, std::nullopt, false).toArchive();
  auto withoutFlag = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "for_inference") {
      withoutFlag->set(key, child);
    }
  }
  // An archive without for_inference loads as an inference processor, even though this one was
  // saved with false. It also loads with no enhancement config, as saved.
  EXPECT_TRUE(NerTokenProcessor(*withoutFlag).forInference());
  EXPECT_FALSE(NerTokenProcessor(*withoutFlag).featureEnhancementConfig().has_value());

  auto withoutPrefix = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "target_prefix") {
      withoutPrefix->set(key, child);
    }
  }
  // target_prefix is required; without it, loading fails while the key is read.
  EXPECT_THROW(NerTokenProcessor{*withoutPrefix}, std::out_of_range);

  // Each window adds tokens to every token's features: a damaged count
  // (8323075 made one prediction take seconds, 2^32-1 exhausted memory) is
  // refused at load; 32 windows still load.
  for (const uint64_t intervals : {uint64_t{32}, uint64_t{33}, uint64_t{8323075}}) {
    auto windows = ar::Map::make();
    for (const auto& [key, child] : archive->map()) {
      windows->set(key, key == "dyadic_num_intervals" ? ar::Value<uint64_t>::make(intervals)
                                                      : child);
    }
    // 32 is the largest count that loads; 33 already fails.
    if (intervals == 32) {
      EXPECT_EQ(NerTokenProcessor(*windows).dyadicNumIntervals(), 32U);
    } else {
      EXPECT_EQ(messageOf([&] { NerTokenProcessor{*windows}; }),
                "Saved 'dyadic_num_intervals' is " + std::to_string(intervals) +
                    ", above the largest accepted 32.");
    }
  }
}

TEST(TokenTagCounterTest, FeatureWordsFromTagShares) {
  // With 10 buckets the outputs fit label × 10 + floor(share × 10). For "john", O has share 1/3
  // and gives 0 + 3 = 3, and NAME has share 2/3 and gives 10 + 6 = 16. For "ann", O has share 0
  // and gives 0, and NAME has share 1 and gives 10 + 10 = 20.
  TokenTagCounter counter(10, {{"O", 0}, {"NAME", 1}});
  counter.addTokenTag("john", "NAME");
  counter.addTokenTag("john", "NAME");
  counter.addTokenTag("john", "O");
  for (int i = 0; i < 3; i++) {
    counter.addTokenTag("ann", "NAME");
  }
  EXPECT_EQ(counter.tokenFeatures("john"), " ratio_label_3 ratio_label_16");
  EXPECT_EQ(counter.tokenFeatures("ann"), " ratio_label_0 ratio_label_20");
  // A token that was never counted is reported as rare.
  EXPECT_EQ(counter.tokenFeatures("nobody"), " RARE_TOKEN");
  counter.addTokenTag("2023", "NAME");      // number-like: ignored
  counter.addTokenTag("555-1234", "NAME");  // ignored too
  EXPECT_EQ(counter.tokenFeatures("2023"), " RARE_TOKEN");
  // Only the three "john" and three "ann" tags are counted; the number-like tokens are not.
  EXPECT_EQ(counter.totalTokens(), 6U);

  // An unknown tag is refused before anything is counted: the total stays 6 and the ratios for
  // "john" do not change.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { counter.addTokenTag("john", "PLACE"); },
      "The tag PLACE is not present in the tag to label map.");
  EXPECT_EQ(counter.totalTokens(), 6U);
  EXPECT_EQ(counter.tokenFeatures("john"), " ratio_label_3 ratio_label_16");

  // An empty tag map still yields one counter and accepts no tag.
  TokenTagCounter empty(4, {});
  EXPECT_EQ(empty.numUniqueCounters(), 1U);
  EXPECT_THROW(empty.addTokenTag("x", "O"), std::invalid_argument);
}

TEST(TokenTagCounterTest, RareShareThreshold) {
  // With 2 buckets, "once" with label 0 and share 1 gives 0 × 2 + 2 = ratio_label_2.
  TokenTagCounter counter(2, {{"O", 0}});
  counter.addTokenTag("once", "O");
  for (int i = 0; i < 999999; i++) {
    counter.addTokenTag("common", "O");
  }
  // One occurrence in 1,000,000 tokens is still given its ratio. After one more token, 1 in
  // 1,000,001 falls to RARE_TOKEN.
  EXPECT_EQ(counter.tokenFeatures("once"), " ratio_label_2");
  counter.addTokenTag("common", "O");
  EXPECT_EQ(counter.tokenFeatures("once"), " RARE_TOKEN");
}

TEST(TokenTagCounterTest, ArchiveRoundTripAndCrossChecks) {
  TokenTagCounter counter(10, {{"O", 0}, {"NAME", 1}});
  counter.addTokenTag("john", "NAME");
  counter.addTokenTag("john", "O");
  counter.addTokenTag("kim", "NAME");
  const auto saved = counter.toArchive();
  // A save and reload keeps the per-token ratios and the total of three tokens.
  const TokenTagCounter loaded(*roundTrip(saved));
  EXPECT_EQ(loaded.tokenFeatures("john"), counter.tokenFeatures("john"));
  EXPECT_EQ(loaded.tokenFeatures("kim"), counter.tokenFeatures("kim"));
  EXPECT_EQ(loaded.totalTokens(), 3U);

  // Sizes that index the count vectors must agree with each other.
  using Counts = std::unordered_map<std::string, std::vector<uint64_t>>;
  // Each altered copy replaces a single key's value and keeps the rest, so every broken archive
  // fails exactly one consistency check.
  auto altered = [&](const std::string& key, ar::ArchivePtr value) {
    auto map = ar::Map::make();
    for (const auto& [name, child] : saved->map()) {
      map->set(name, name == key ? value : child);
    }
    return map;
  };
  // In order, the broken archives give: 5 counters where the two tags need 2; "john" with one
  // count instead of two; "kim" with counts adding to 2 against a token count of 1; tag counts for
  // one token against token counts for two; and a total of 4 against the 3 tokens counted.
  const std::vector<std::pair<ar::ArchivePtr, std::string>> broken = {
      {altered("num_unique_counters", ar::Value<uint64_t>::make(5)),
       "Invalid saved token tag counter: num_unique_counters is 5 but its tag map needs 2."},
      {altered("token_tag_counts",
               ar::Value<Counts>::make(Counts{{"john", {1}}, {"kim", {0, 1}}})),
       "Invalid saved token tag counter: the token 'john' has 1 tag counts, expected 2."},
      {altered("token_tag_counts",
               ar::Value<Counts>::make(Counts{{"john", {1, 1}}, {"kim", {0, 2}}})),
       "Invalid saved token tag counter: the tag counts of the token 'kim' do not add up to "
       "its token count."},
      {altered("token_tag_counts", ar::Value<Counts>::make(Counts{{"john", {1, 1}}})),
       "Invalid saved token tag counter: 1 tokens have tag counts but 2 have token counts."},
      {altered("total_tokens", ar::Value<uint64_t>::make(4)),
       "Invalid saved token tag counter: total_tokens is 4 but the tokens add up to 3."},
  };
  for (const auto& [archive, message] : broken) {
    expectThrowWithMessage<std::invalid_argument>([&] { TokenTagCounter{*archive}; }, message);
  }
  // A label must be below UINT32_MAX, so the largest value is refused as soon as the counter is
  // built.
  expectThrowWithMessage<std::invalid_argument>(
      [] { TokenTagCounter(2, {{"X", UINT32_MAX}}); },
      "Invalid label 4294967295 of the tag X: labels must be below 4294967295.");
}

}  // namespace
}  // namespace velmora::data
