// Learned-tag post-processing: type filter, forbidden sizes, run lengths and
// validation patterns; default definitions by name; the saved form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/ner/ner_learned_tag.hpp"
#include "support/test_support.hpp"

namespace velmora::data::ner {
namespace {

using velmora::testing::expectThrowWithMessage;
using velmora::testing::roundTrip;

// One candidate per token, scored 0.5.
PredictedTags predicted(const std::vector<std::string>& tags) {
  // Every candidate starts at 0.5, so a score of 1.0 afterwards shows the tag was rewritten.
  PredictedTags result;
  for (const auto& tag : tags) {
    result.push_back({{tag, 0.5F}});
  }
  return result;
}

// A token with no candidates maps to the empty string.
std::vector<std::string> firstTags(const PredictedTags& tags) {
  std::vector<std::string> result;
  for (const auto& candidates : tags) {
    result.push_back(candidates.empty() ? "" : candidates[0].first);
  }
  return result;
}

std::vector<std::string> processed(const NerTag& tag, const std::vector<std::string>& tags,
                                   const std::vector<std::string>& tokens) {
  // Runs the tag through processTagsChecked, which also checks that tags and tokens have the same
  // length.
  return firstTags(processTagsChecked(tag, predicted(tags), tokens));
}

TEST(NerLearnedTagTest, TypeFilterAndSizes) {
  // "years" is not an int, so its AGE becomes O with score 1.0. "42" keeps AGE with its original
  // 0.5.
  const NerLearnedTag age("AGE", "int", 1, {}, {}, std::nullopt);
  auto tags = predicted({"O", "O", "AGE", "AGE"});
  age.processTags(tags, {"I", "am", "42", "years"});
  EXPECT_EQ(firstTags(tags), (std::vector<std::string>{"O", "O", "AGE", "O"}));
  EXPECT_EQ(tags[3][0], (std::pair<std::string, float>{"O", 1.0F}));
  EXPECT_EQ(tags[2][0].second, 0.5F);

  // "B1" passes because its only non-letter is the allowed '1'. "R2D2" contains '2' and is
  // rejected. Without allowed characters "2B" fails too.
  const NerLearnedTag word("W", "alpha", 1, {'1'}, {}, std::nullopt);
  EXPECT_EQ(processed(word, {"W", "W"}, {"R2D2", "B1"}), (std::vector<std::string>{"O", "W"}));
  const NerLearnedTag strict("W", "alpha", 1, {}, {}, std::nullopt);
  EXPECT_EQ(processed(strict, {"W"}, {"2B"}), (std::vector<std::string>{"O"}));

  // The forbidden size applies to a single token's length: "a" with one byte is rejected and "ab"
  // is kept, although both sit in one run.
  const NerLearnedTag noSingles("W", "alpha", 1, {}, {1}, std::nullopt);
  EXPECT_EQ(processed(noSingles, {"W", "W"}, {"a", "ab"}), (std::vector<std::string>{"O", "W"}));

  // Only the first candidate of this tag is looked at; empty lists are left.
  PredictedTags mixed = {{}, {{"O", 0.9F}, {"AGE", 0.1F}}, {{"AGE", 0.7F}}};
  // The empty list stays empty. Token y's AGE is its second candidate and is left alone. Token z's
  // first candidate is AGE, and "z" is not an int, so it becomes O.
  age.processTags(mixed, {"x", "y", "z"});
  EXPECT_TRUE(mixed[0].empty());
  EXPECT_EQ(mixed[1][1].first, "AGE");
  EXPECT_EQ(mixed[2][0].first, "O");

  // Type names are exact: anything else means no constraint.
  for (const std::string name : {"Int", "integer", "ALPHA", "all", ""}) {
    // Type names are compared case-sensitively, so these five names all fall back to All.
    EXPECT_EQ(NerLearnedTag("X", name, 1, {}, {}, std::nullopt).supportedType(),
              NerSupportedType::All)
        << name;
  }
}

TEST(NerLearnedTagTest, RunsAndValidationPatterns) {
  // With a required run of 2, the lone N at position 0 becomes O and the pair at positions 2 and 3
  // stays.
  const NerLearnedTag pairs("N", "all", 2, {}, {}, std::nullopt);
  EXPECT_EQ(processed(pairs, {"N", "O", "N", "N"}, {"a", "b", "c", "d"}),
            (std::vector<std::string>{"O", "O", "N", "N"}));

  // The run's tokens are joined with single spaces before matching, so "JOHN SMITH" matches. The
  // trailing lone "JOHN" does not.
  const NerLearnedTag upper("N", "all", 1, {}, {}, std::string("[A-Z]+ [A-Z]+"));
  EXPECT_EQ(processed(upper, {"N", "N", "O", "N"}, {"JOHN", "SMITH", "and", "JOHN"}),
            (std::vector<std::string>{"N", "N", "O", "O"}));
  // A present but empty pattern still runs the span check.
  const NerLearnedTag emptyPattern("N", "all", 1, {}, {}, std::string());
  // The pattern must cover the whole span, and an empty pattern matches only an empty one, so "x"
  // fails.
  EXPECT_EQ(processed(emptyPattern, {"N"}, {"x"}), (std::vector<std::string>{"O"}));
  const NerLearnedTag unconstrained("N", "all", 1, {}, {}, std::nullopt);
  EXPECT_EQ(processed(unconstrained, {"N"}, {"x"}), (std::vector<std::string>{"N"}));

  // A run far longer than any thread stack is matched without overflowing.
  const NerLearnedTag letters("N", "all", 1, {}, {}, std::string("(a|b|c)+"));
  EXPECT_EQ(processed(letters, {"N"}, {std::string(200000, 'a')}),
            (std::vector<std::string>{"N"}));

  // One tag against two tokens throws.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { processTagsChecked(unconstrained, predicted({"N"}), {"a", "b"}); },
      "Size of tags and tokens should be the same.");
}

TEST(NerLearnedTagTest, InvalidPatternIsAClearError) {
  // Only the prefix is compared, via rfind at position 0. The rest of the message comes from the
  // regex library.
  const std::string message = velmora::testing::messageOf(
      [] { NerLearnedTag("SSN", "int", 1, {}, {}, std::string("([0-9]{3}")); });
  EXPECT_EQ(message.rfind("Invalid validation pattern '([0-9]{3}' for the tag SSN: ", 0), 0U)
      << message;
  // A bare "[" is also reported as std::invalid_argument.
  EXPECT_THROW(NerLearnedTag("SSN", "int", 1, {}, {}, std::string("[")), std::invalid_argument);
}

TEST(NerLearnedTagTest, PatternLengthIsBoundedFromCallersAndFiles) {
  const size_t limit = NerLearnedTag::kMaxValidationPatternBytes;
  // At the limit, even nested as deep as it allows, a pattern compiles and
  // matches a long run.
  const size_t depth = (limit - 1) / 3;
  const std::string nested = std::string(depth, '(') + "x" + [&] {
    std::string closing;
    for (size_t i = 0; i < depth; i++) {
      closing += ")*";
    }
    return closing;
  }();
  ASSERT_LE(nested.size(), limit);
  const NerLearnedTag deep("N", "all", 1, {}, {}, nested);
  EXPECT_EQ(processed(deep, {"N"}, {std::string(2000, 'x')}), (std::vector<std::string>{"N"}));
  // A plain pattern of exactly the limit is accepted, so the bound is inclusive.
  EXPECT_NO_THROW(NerLearnedTag("N", "all", 1, {}, {}, std::string(limit, 'x')));

  const std::string message =
      "The validation_pattern of the tag EMAIL is 200000 bytes long; validation patterns are at "
      "most 4096 bytes.";
  expectThrowWithMessage<std::invalid_argument>(
      [] { NerLearnedTag("EMAIL", "all", 1, {}, {}, std::string(200000, 'x')); }, message);

  // A saved pattern goes through the same check when it is read back.
  const auto written = NerLearnedTag("EMAIL", "all", 1, {}, {}, std::string("x")).toArchive();
  auto saved = ar::Map::make();
  for (const auto& [key, child] : written->map()) {
    saved->set(key, key == "validation_pattern"
                        ? ar::Value<std::string>::make(std::string(200000, 'x'))
                        : child);
  }
  expectThrowWithMessage<std::invalid_argument>(
      [&] { NerTag::fromArchive(*roundTrip(saved)); }, message);
}

TEST(NerLearnedTagTest, ArchiveFormAndDefaults) {
  const NerLearnedTag plain("AGE", "int", 3, {'-'}, {1, 6}, std::nullopt);
  // The pattern key is written only when a pattern is present, which is why a patterned tag has
  // one more entry.
  EXPECT_EQ(plain.toArchive()->map().size(), 6U);
  const NerLearnedTag patterned("AGE", "int", 3, {'-'}, {1, 6}, std::string("[0-9]+"));
  EXPECT_EQ(patterned.toArchive()->map().size(), 7U);

  auto loaded = NerTag::fromArchive(*roundTrip(patterned.toArchive()));
  auto* tag = dynamic_cast<NerLearnedTag*>(loaded.get());
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->tag(), "AGE");
  EXPECT_EQ(tag->supportedType(), NerSupportedType::Int);
  EXPECT_EQ(tag->consecutiveTagsRequired(), 3U);
  EXPECT_EQ(tag->validationPattern(), std::optional<std::string>("[0-9]+"));
  // The loaded tag must process tokens exactly as the original does.
  EXPECT_EQ(processed(*loaded, {"AGE", "AGE", "AGE"}, {"1-2", "34", "56"}),
            processed(patterned, {"AGE", "AGE", "AGE"}, {"1-2", "34", "56"}));

  auto other = ar::Map::make();
  // Type 1 is not a type NerTag::fromArchive accepts.
  other->set("type", ar::Value<uint64_t>::make(1));
  expectThrowWithMessage<std::runtime_error>([&] { NerTag::fromArchive(*other); },
                                             "Unknown Tag Type 1 found.");

  // With the default SSN definition, "123-45-6789" stays SSN and "123456" is turned to O.
  const auto ssn = nerTagFromName("SSN");
  EXPECT_EQ(processed(*ssn, {"SSN", "SSN"}, {"123-45-6789", "123456"}),
            (std::vector<std::string>{"SSN", "O"}));
  // The shared pointers are kept: a pointer into a temporary one would dangle.
  const auto nameTag = nerTagFromName("NAME");
  const auto* name = dynamic_cast<NerLearnedTag*>(nameTag.get());
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->supportedType(), NerSupportedType::Alpha);
  EXPECT_EQ(name->consecutiveTagsRequired(), 2U);
  // The default LOCATION definition requires runs of three tags.
  EXPECT_EQ(dynamic_cast<NerLearnedTag*>(nerTagFromName("LOCATION").get())
                ->consecutiveTagsRequired(),
            3U);
  // Names are matched case-sensitively: "ssn" gets an unconstrained tag with type All and no
  // pattern.
  const auto lowerTag = nerTagFromName("ssn");
  const auto* lower = dynamic_cast<NerLearnedTag*>(lowerTag.get());
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->supportedType(), NerSupportedType::All);
  EXPECT_FALSE(lower->validationPattern().has_value());
}

}  // namespace
}  // namespace velmora::data::ner
