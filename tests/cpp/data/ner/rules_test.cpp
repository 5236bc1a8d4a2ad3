// Rule recognisers: patterns with context keywords and validators, the
// collection, the projection onto tokens, the entity rules and the IBAN rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/ner/entity_rules.hpp"
#include "data/ner/iban.hpp"
#include "data/ner/rule.hpp"
#include "support/test_support.hpp"

namespace velmora::data::ner {
namespace {

using velmora::testing::expectThrowWithMessage;

struct Found {
  std::string entity;
  float score;
  uint64_t start;
  uint64_t length;
  bool operator==(const Found&) const = default;
};

void PrintTo(const Found& found, std::ostream* out) {
  *out << "{" << found.entity << ", " << found.score << ", " << found.start << ", "
       << found.length << "}";
}

using Matches = std::vector<Found>;

Matches found(const Rule& rule, const std::string& text) {
  Matches result;
  for (const auto& match : rule.apply(text)) {
    result.push_back({match.entity, match.score, match.start, match.length});
  }
  return result;
}

Matches foundFor(const std::string& entity, const std::string& text) {
  return found(*makeRuleCollection({entity}), text);
}

using Tags = std::vector<std::pair<std::string, float>>;

// A validator that keeps `length` bytes from `offset` of every candidate.
Validator narrowTo(uint64_t offset, uint64_t length) {
  return [=](const std::string&) { return ValidatorSubMatch{offset, length}; };
}

TEST(PatternTest, ScoresCandidatesByKeywordsWithinThirtyBytes) {
  auto cvv = ruleForEntity("CREDITCARDCVV");
  EXPECT_EQ(found(*cvv, "cvv 123"), (Matches{{"CREDITCARDCVV", 0.9F, 4, 3}}));
  // Base score 0: without a keyword nearby there is no match at all.
  EXPECT_TRUE(found(*cvv, "123").empty());
  EXPECT_TRUE(found(*cvv, "").empty());
  // 0.6 + 0.3 + 0.3, capped.
  EXPECT_EQ(found(*cvv, "card security code 123"), (Matches{{"CREDITCARDCVV", 1.0F, 19, 3}}));

  // The keyword's first byte 30 bytes before the span counts; 31 does not.
  const std::string at30 = "cvv" + std::string(27, ' ') + "123";
  const std::string at31 = "cvv" + std::string(28, ' ') + "123";
  EXPECT_EQ(found(*cvv, at30), (Matches{{"CREDITCARDCVV", 0.9F, 30, 3}}));
  EXPECT_TRUE(found(*cvv, at31).empty());
  // Behind the span the window ends 30 bytes after it.
  EXPECT_EQ(found(*cvv, "123" + std::string(27, ' ') + "cvv").size(), 1U);
  EXPECT_TRUE(found(*cvv, "123" + std::string(28, ' ') + "cvv").empty());

  // Each keyword counts once however often it occurs; 0.8 + 0.2 + 0.2 is 1.
  auto twice = Pattern::make("T", "x", 0.5F, {{"k", 0.25F}}, {});
  EXPECT_EQ(found(*twice, "k k x k"), (Matches{{"T", 0.75F, 4, 1}}));
  auto full = Pattern::make("T", "x", 0.8F, {{"a", 0.2F}, {"b", 0.2F}}, {});
  EXPECT_EQ(found(*full, "a b x"), (Matches{{"T", 1.0F, 4, 1}}));
  // A keyword longer than the whole text never counts; an empty one always.
  auto shortText = Pattern::make("T", "x", 0.0F, {{"xxxxxxxx", 1.0F}}, {});
  EXPECT_TRUE(found(*shortText, "x").empty());
  auto empty = Pattern::make("T", "x", 0.0F, {{"", 0.5F}}, {});
  EXPECT_EQ(found(*empty, "x"), (Matches{{"T", 0.5F, 0, 1}}));
}

TEST(PatternTest, NarrowingValidatorMovesSpanAndWindow) {
  // "k" sits at byte 1, the candidate "abbb" at 31: its window starts at 1,
  // the window of the narrowed span (from 32) at 2.
  const std::string text = " k" + std::string(29, ' ') + "abbb";
  auto whole = Pattern::make("T", "ab+", 0.0F, {{"k", 1.0F}}, narrowTo(0, 4));
  EXPECT_EQ(found(*whole, text), (Matches{{"T", 1.0F, 31, 4}}));
  auto narrowed = Pattern::make("T", "ab+", 0.0F, {{"k", 1.0F}}, narrowTo(1, 1));
  EXPECT_TRUE(found(*narrowed, text).empty());
  auto narrowedScored = Pattern::make("T", "ab+", 0.5F, {}, narrowTo(1, 2));
  EXPECT_EQ(found(*narrowedScored, text), (Matches{{"T", 0.5F, 32, 2}}));

  auto rejecting = Pattern::make("T", "ab+", 1.0F, {},
                                 [](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(found(*rejecting, text).empty());
}

TEST(PatternTest, InvalidExpressionFailsToConstruct) {
  EXPECT_THROW(Pattern::make("T", "(unclosed", 1.0F, {}, {}), std::regex_error);
}

TEST(RuleCollectionTest, KeepsOverlapsSortedByScore) {
  auto low = Pattern::make("LOW", "abc", 0.6F, {}, {});
  auto high = Pattern::make("HIGH", "bcd", 0.9F, {}, {});
  auto collection = RuleCollection::make({low, high});
  EXPECT_EQ(found(*collection, "abcd"),
            (Matches{{"HIGH", 0.9F, 1, 3}, {"LOW", 0.6F, 0, 3}}));

  auto nested = RuleCollection::make({collection, low});
  auto names = nested->entities();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HIGH", "LOW"}));
  EXPECT_TRUE(RuleCollection::make({})->apply("abcd").empty());
}

TEST(RuleTest, ApplyToTokensAttachesMatchesToEveryTouchedToken) {
  auto ssn = makeRuleCollection({"SSN"});
  // Lower-cased before matching, so "SSN" counts as the keyword "ssn".
  EXPECT_EQ(ssn->applyToTokens({"My", "SSN", "is", "123-45-6789"}),
            (TokenTags{{}, {}, {}, Tags{{"SSN", 1.0F}}}));

  // A span across the spaces between tokens touches all of them.
  EXPECT_EQ(makeRuleCollection({"CREDITCARDNUMBER"})->applyToTokens({"4111", "1111", "1111", "1111"}),
            (TokenTags(4, Tags{{"CREDITCARDNUMBER", 0.8F}})));

  // A span that begins right after a token does not touch it.
  auto space = Pattern::make("S", " b", 1.0F, {}, {});
  EXPECT_EQ(space->applyToTokens({"a", "b"}), (TokenTags{{}, Tags{{"S", 1.0F}}}));

  // Empty leading tokens add no space; offsets stay on the joined text.
  auto b = Pattern::make("B", "b", 1.0F, {}, {});
  EXPECT_EQ(b->applyToTokens({"", "", "b"}), (TokenTags{{}, {}, Tags{{"B", 1.0F}}}));
  EXPECT_TRUE(b->applyToTokens({}).empty());

  // Capital-only alternatives never match lower-cased tokens.
  auto capitals = Pattern::make("C", "H[0-9]{2}", 1.0F, {}, {});
  EXPECT_EQ(capitals->applyToTokens({"H12"}), (TokenTags{{}}));
}

TEST(RuleTest, ApplyBatchMatchesApplyToTokensPerRow) {
  auto rules = makeRuleCollection(defaultRuleEntities());
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 40; i++) {
    rows.push_back({"mail", "user" + std::to_string(i) + "@example.com", "or", "call",
                    "555-123-" + std::to_string(1000 + i)});
  }
  rows.push_back({});
  const auto batch = rules->applyBatch(rows);
  ASSERT_EQ(batch.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(batch[i], rules->applyToTokens(rows[i])) << i;
  }
  EXPECT_EQ(batch[0][1], (Tags{{"EMAIL", 0.6F + 0.1F}}));  // "mail"
  EXPECT_EQ(batch[0][4], (Tags{{"PHONENUMBER", 0.8F}}));
  EXPECT_TRUE(rules->applyBatch({}).empty());
  EXPECT_EQ(rules->applyBatch({rows[3]}), (std::vector<TokenTags>{rules->applyToTokens(rows[3])}));
}

// The matcher recurses once per consumed byte: a token far longer than any
// thread's stack still matches, on the OpenMP workers too.
TEST(RuleTest, VeryLongTokenDoesNotExhaustTheStack) {
  const std::string local(300000, 'a');
  const std::vector<std::vector<std::string>> rows = {
      {"write", "to", local + "@example.com"}, {"nothing", "here"}, {local}};
  const auto batch = makeRuleCollection({"EMAIL", "PHONENUMBER"})->applyBatch(rows);
  ASSERT_EQ(batch.size(), 3U);
  EXPECT_EQ(batch[0][2], (Tags{{"EMAIL", 0.6F}}));
  EXPECT_TRUE(batch[2][0].empty());
  EXPECT_EQ(found(*ruleForEntity("EMAIL"), "mail " + local + "@x.org"),
            (Matches{{"EMAIL", 0.6F + 0.1F, 5, local.size() + 6}}));
}

TEST(EntityRulesTest, CreditCardNumbersNeedTheLuhnSumAndGainFromKeywords) {
  EXPECT_EQ(foundFor("CREDITCARDNUMBER", "4111 1111 1111 1111"),
            (Matches{{"CREDITCARDNUMBER", 0.8F, 0, 19}}));
  EXPECT_EQ(foundFor("CREDITCARDNUMBER", "credit card 4111 1111 1111 1111"),
            (Matches{{"CREDITCARDNUMBER", 1.0F, 12, 19}}));
  EXPECT_TRUE(foundFor("CREDITCARDNUMBER", "4111 1111 1111 1112").empty());

  // Failing the Luhn sum, sixteen digits are still a bank number.
  EXPECT_TRUE(foundFor("CREDITCARDNUMBER", "4111111111111112").empty());
  EXPECT_EQ(foundFor("BANK_NUMBER", "4111111111111112"), (Matches{{"BANK_NUMBER", 0.3F, 0, 16}}));

  EXPECT_EQ(luhnValidator("79927398713"), std::nullopt);  // valid sum, 11 digits
  EXPECT_TRUE(luhnValidator("4111-1111-1111-1111").has_value());
}

TEST(EntityRulesTest, IpAddressesAreCheckedByTheValidator) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.1", true},      {"2001:db8::1", true}, {"1:2:3:4:5:6:7:8", true},
      {"10.0.0.256", false},      {"01.2.3.4", false},   {"1::2::3", false},
      {"2024", false},            {"0.0.0.0", true},
  };
  for (const auto& [text, accepted] : cases) {
    const auto matches = foundFor("IPADDRESS", text);
    if (accepted) {
      EXPECT_EQ(matches, (Matches{{"IPADDRESS", 0.6F, 0, text.size()}})) << text;
    } else {
      EXPECT_TRUE(matches.empty()) << text;
    }
  }
  EXPECT_EQ(ipAddressValidator("1:2:3:4:5:6:7"), std::nullopt);
}

TEST(EntityRulesTest, MedicalLicenseCheckDigit) {
  EXPECT_EQ(foundFor("MEDICAL_LICENSE", "AB1234563"), (Matches{{"MEDICAL_LICENSE", 0.3F, 0, 9}}));
  EXPECT_TRUE(foundFor("MEDICAL_LICENSE", "AB1234564").empty());
  EXPECT_EQ(foundFor("MEDICAL_LICENSE", "medical license AB1234563"),
            (Matches{{"MEDICAL_LICENSE", 1.0F, 16, 9}}));
  EXPECT_EQ(medicalLicenseValidator("no digits"), std::nullopt);
  // The second alternative: a letter, the digit 9 (part of the sum), seven digits.
  // 9123456 weighted from the right 2, 1, 2, ...: 12+5+8+3+4+1+18 = 51.
  EXPECT_EQ(foundFor("MEDICAL_LICENSE", "A91234561"), (Matches{{"MEDICAL_LICENSE", 0.3F, 0, 9}}));
  EXPECT_TRUE(foundFor("MEDICAL_LICENSE", "A91234562").empty());
}

TEST(EntityRulesTest, PhoneSsnEmailPassportAndLicense) {
  EXPECT_EQ(foundFor("PHONENUMBER", "call 555-123-4567"),
            (Matches{{"PHONENUMBER", 0.8F, 5, 12}}));
  EXPECT_EQ(foundFor("PHONENUMBER", "+1 (555) 123-4567"), (Matches{{"PHONENUMBER", 0.6F, 0, 17}}));
  EXPECT_EQ(foundFor("SSN", "123-45-6789"), (Matches{{"SSN", 0.4F, 0, 11}}));
  EXPECT_EQ(foundFor("SSN", "ssn social 123-45-6789"), (Matches{{"SSN", 1.0F, 11, 11}}));
  EXPECT_EQ(foundFor("EMAIL", "john.doe@example.com"), (Matches{{"EMAIL", 0.6F, 0, 20}}));
  EXPECT_EQ(foundFor("USPASSPORT", "passport A12345678"), (Matches{{"USPASSPORT", 0.8F, 9, 9}}));
  // The capital-only alternatives match text given to apply as it is.
  EXPECT_EQ(foundFor("USDRIVERSLICENSE", "license H12345678").front(),
            (Found{"USDRIVERSLICENSE", 0.6F, 8, 9}));
  // In the bracket expression "[\+\b]" the \b is a backspace.
  EXPECT_EQ(foundFor("PHONENUMBER", "\b1 555 123 4567"), (Matches{{"PHONENUMBER", 0.6F, 0, 15}}));
}

TEST(EntityRulesTest, FactoryKnowsElevenNamesExactly) {
  const std::vector<std::string> names = {
      "BANK_NUMBER", "CREDITCARDNUMBER", "CREDITCARDCVV", "EMAIL", "IBAN", "IPADDRESS",
      "MEDICAL_LICENSE", "PHONENUMBER", "SSN", "USDRIVERSLICENSE", "USPASSPORT"};
  for (const auto& name : names) {
    EXPECT_EQ(ruleForEntity(name)->entities(), std::vector<std::string>{name});
  }
  expectThrowWithMessage<std::invalid_argument>([] { makeRuleCollection({"EMAIL", "Phone"}); },
                                                "No rule for entity 'Phone'.");
  expectThrowWithMessage<std::invalid_argument>([] { ruleForEntity("email"); },
                                                "No rule for entity 'email'.");
  EXPECT_EQ(defaultRuleEntities(), (std::vector<std::string>{"EMAIL", "PHONENUMBER",
                                                              "CREDITCARDNUMBER", "CREDITCARDCVV",
                                                              "IBAN"}));
  // A repeated name gives two members and every match twice.
  EXPECT_EQ(foundFor("SSN", "123-45-6789").size(), 1U);
  EXPECT_EQ(found(*makeRuleCollection({"SSN", "SSN"}), "123-45-6789").size(), 2U);
}

TEST(IbanTest, ValidNumbersMatchWholeInEveryWriting) {
  const std::string iban = "GB82WEST12345698765432";
  EXPECT_EQ(foundFor("IBAN", iban), (Matches{{"IBAN", 0.9F, 0, 22}}));
  EXPECT_EQ(foundFor("IBAN", "GB82 WEST 1234 5698 7654 32"), (Matches{{"IBAN", 0.9F, 0, 27}}));
  EXPECT_EQ(foundFor("IBAN", "gb82west12345698765432"), (Matches{{"IBAN", 0.9F, 0, 22}}));
  EXPECT_EQ(foundFor("IBAN", "iban: " + iban), (Matches{{"IBAN", 1.0F, 6, 22}}));

  EXPECT_TRUE(foundFor("IBAN", "GB82WEST12345698765433").empty());  // one digit changed
  EXPECT_TRUE(foundFor("IBAN", "Gb82WEST12345698765432").empty());  // mixed-case code
  EXPECT_TRUE(foundFor("IBAN", "US82WEST12345698765432").empty());  // no such country
  EXPECT_TRUE(foundFor("IBAN", "GB82WEST1234569876543").empty());   // one short

  // Run on into the next word, the span is narrowed back to the national
  // length and keeps the space that followed.
  EXPECT_EQ(foundFor("IBAN", iban + " ABC"), (Matches{{"IBAN", 0.9F, 0, 23}}));

  // Other countries of the table, with their own check digits.
  EXPECT_EQ(foundFor("IBAN", "DE89370400440532013000").size(), 1U);
  EXPECT_EQ(foundFor("IBAN", "NO9386011117947").size(), 1U);
  EXPECT_EQ(foundFor("IBAN", "FR1420041010050500013M02606").size(), 1U);
  EXPECT_EQ(foundFor("IBAN", "BR1800360305000010009795493C1").size(), 1U);

  const auto tags = makeRuleCollection({"IBAN"})->applyToTokens({"Pay", "GB82", "WEST", "1234",
                                                                 "5698", "7654", "32", "now"});
  EXPECT_EQ(tags, (TokenTags{{}, Tags{{"IBAN", 0.9F}}, Tags{{"IBAN", 0.9F}}, Tags{{"IBAN", 0.9F}},
                            Tags{{"IBAN", 0.9F}}, Tags{{"IBAN", 0.9F}}, Tags{{"IBAN", 0.9F}}, {}}));
}

TEST(IbanTest, CountryTableAndExpressions) {
  const auto& formats = ibanCountryFormats();
  ASSERT_EQ(formats.size(), 84U);
  EXPECT_EQ(formats.front().code, "AL");
  EXPECT_EQ(formats.back().code, "VG");
  size_t shortest = 1000;
  size_t longest = 0;
  std::string shortestCode;
  std::string longestCode;
  for (const auto& format : formats) {
    size_t length = 4;
    for (const auto& segment : format.segments) {
      length += segment.count;
    }
    if (length < shortest) {
      shortest = length;
      shortestCode = format.code;
    }
    if (length > longest) {
      longest = length;
      longestCode = format.code;
    }
    if (format.code == "OM") {
      EXPECT_EQ(length, 23U);  // the registry's length for Oman
    }
    EXPECT_EQ(ibanCountryPatterns().count(format.code), 1U);
  }
  EXPECT_EQ(std::make_pair(shortestCode, shortest), std::make_pair(std::string("NO"), size_t{15}));
  EXPECT_EQ(std::make_pair(longestCode, longest), std::make_pair(std::string("RU"), size_t{33}));
  EXPECT_EQ(ibanCountryPatterns().size(), 84U);

  const auto gb = std::find_if(formats.begin(), formats.end(),
                               [](const auto& format) { return format.code == "GB"; });
  EXPECT_EQ(ibanCountryExpression(gb->code, gb->segments),
            "(GB|gb)([0-9]{2}( )?)([a-zA-Z]( )?){4}([0-9]( )?){14}");
  EXPECT_EQ(ibanCandidateExpression(),
            R"(\b[a-zA-Z]{2}([0-9]( )?){2}([a-zA-Z0-9]( )?){11,29}\b)");
  // Runs of one kind listed apart give the same length as one run.
  EXPECT_EQ(ibanCountryExpression("IE", {{4, IbanSegmentKind::Alpha},
                                         {6, IbanSegmentKind::Numeric},
                                         {8, IbanSegmentKind::Numeric}}),
            "(IE|ie)([0-9]{2}( )?)([a-zA-Z]( )?){4}([0-9]( )?){6}([0-9]( )?){8}");

  for (const std::string code : {"gb", "G", "GBR", "G1"}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { ibanCountryRegex(code, {}); },
        "Invalid IBAN country code. Must be 2 capital letters.");
  }
}

}  // namespace
}  // namespace velmora::data::ner
