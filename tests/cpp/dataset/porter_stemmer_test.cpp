/*
 * Tests a Porter-style stemmer through the two-argument stem, whose boolean asks for lowercasing,
 * on single words and on lists, and tests the measure, consonant, consonant-vowel-consonant and
 * suffix helpers it exposes. Words of two letters or fewer ("at", "IS" once lowercased, "AB") come
 * back unstemmed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/text/porter_stemmer.hpp"

namespace velmora::text::porter_stemmer {
namespace {

// "Skies" reaches "sky" only because lowercasing lets it match an exception entry first; the empty
// word maps to the empty word.
TEST(PorterStemmerTest, StemsTheReferenceWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caresses", "caress"},      {"ponies", "poni"},        {"ties", "tie"},
      {"cats", "cat"},             {"feed", "feed"},          {"agreed", "agre"},
      {"plastered", "plaster"},    {"bled", "bled"},          {"motoring", "motor"},
      {"sing", "sing"},            {"conflated", "conflat"},  {"troubled", "troubl"},
      {"sized", "size"},           {"hopping", "hop"},        {"falling", "fall"},
      {"hissing", "hiss"},         {"fizzed", "fizz"},        {"failing", "fail"},
      {"filing", "file"},          {"died", "die"},           {"cried", "cri"},
      {"happy", "happi"},          {"say", "say"},            {"relational", "relat"},
      {"conditional", "condit"},   {"valenci", "valenc"},     {"digitizer", "digit"},
      {"radicalli", "radic"},      {"generalization", "gener"}, {"oscillators", "oscil"},
      {"adjustment", "adjust"},    {"adoption", "adopt"},     {"probate", "probat"},
      {"rate", "rate"},            {"cease", "ceas"},         {"controll", "control"},
      {"roll", "roll"},            {"Skies", "sky"},          {"dying", "die"},
      {"at", "at"},                {"", ""},                  {"IS", "is"},
  };
  for (const auto& [word, expected] : cases) {
    // Streaming the word names the failing input in the report.
    EXPECT_EQ(stem(word, true), expected) << word;
  }
}

TEST(PorterStemmerTest, WithoutLowercasingTheExceptionTableIsMissed) {
  // Left capitalised, "Skies" goes through the ordinary rules, where "ies" becomes "i".
  EXPECT_EQ(stem("Skies", false), "Ski");
  EXPECT_EQ(stem("AB", false), "AB");
}

TEST(PorterStemmerTest, ListFormKeepsOrderAndLength) {
  // Each word is stemmed on its own, so duplicates and order survive and "Cats" lowercases to
  // match "cats".
  EXPECT_EQ(stem(std::vector<std::string>{"Cats", "a", "hopping", "cats"}, true),
            (std::vector<std::string>{"cat", "a", "hop", "cat"}));
  EXPECT_TRUE(stem(std::vector<std::string>{}, true).empty());
}

TEST(PorterStemmerTest, Helpers) {
  // measure counts VC pairs in [C](VC)^m[V]: "tr" has none, "trouble" splits as tr-ou-bl-e for 1,
  // "oaten" as oa-t-e-n for 2.
  EXPECT_EQ(measure("tr"), 0U);
  EXPECT_EQ(measure("trouble"), 1U);
  EXPECT_EQ(measure("oaten"), 2U);
  // Index 2 is the final 'y'; in "syzygy" index 1 is the 'y' after 's'.
  EXPECT_TRUE(isConsonant("toy", 2));      // y after a vowel
  EXPECT_FALSE(isConsonant("syzygy", 1));  // y after a consonant
  // A final 'w' breaks the pattern in "how", while the two-letter "at" is still expected to pass.
  EXPECT_TRUE(endsCvc("hop"));
  EXPECT_FALSE(endsCvc("how"));
  EXPECT_TRUE(endsCvc("at"));
  // Only the given suffix is swapped, so the doubled 'p' stays.
  EXPECT_EQ(replaceSuffix("hopping", "ing", "e"), "hoppe");
}

}  // namespace
}  // namespace velmora::text::porter_stemmer
