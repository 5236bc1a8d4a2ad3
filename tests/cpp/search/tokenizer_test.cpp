/*
 * Tests the search tokenizers: DefaultTokenizer's splitting, stemming and lowercasing, the memo of
 * stems it keeps across calls, WordKGrams' whole words, prefixes and grams, and the archive form
 * from which Tokenizer::fromArchive rebuilds each tokenizer. Expected stems come from the Porter
 * stemmer itself rather than a fixed list, so these tests follow whatever that stemmer gives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/text/porter_stemmer.hpp"
#include "search/tokenizer.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

using Strings = std::vector<std::string>;
using velmora::testing::messageOf;
using velmora::testing::roundTrip;

// One row of the table: the two DefaultTokenizer flags, the input text and the tokens it must
// give.
struct TokenizeCase {
  bool stem;
  bool lowercase;
  std::string text;
  Strings expected;
};

// Punctuation and whitespace split tokens, so the hyphen in e-mail and the apostrophe in don't cut
// words in two, and runs of separators give no empty tokens; stemming without lowercasing keeps
// the case, as Running becomes Run.
TEST(SearchTokenizerTest, DefaultTokenizerSplitsStemsAndLowercases) {
  const std::vector<TokenizeCase> cases = {
      {false, true, "Hello, World! e-mail\tto be  or not to be",
       {"hello", "world", "e", "mail", "to", "be", "or", "not", "to", "be"}},
      {false, false, "Hello, World!", {"Hello", "World"}},
      {false, true, "don't\nstop", {"don", "t", "stop"}},
      {true, true, "Running CATS", {"run", "cat"}},
      {true, false, "Running", {"Run"}},
      // Bytes outside ASCII are neither split on nor lowercased.
      {false, true, "\xC3\x84pfel K\xC3\xA4se", {"\xC3\x84pfel", "k\xC3\xA4se"}},
      {true, true, "", {}},
      {true, true, " ,.;!? \t\n", {}},
  };
  for (const auto& c : cases) {
    // The input text is streamed after a failure so that the failing row is named.
    EXPECT_EQ(DefaultTokenizer(c.stem, c.lowercase).tokenize(c.text), c.expected) << c.text;
  }
}

TEST(SearchTokenizerTest, StemsMatchTheStemmerOnEveryCall) {
  const Strings words = {"Running", "running", "RUNNING", "Cats",     "generalizations",
                         "Hopeful", "hopefulness", "agreed", "Agreed", "skies"};
  std::string text;
  for (const auto& word : words) {
    text += word + " ";
  }
  // The stemmer takes the lowercase flag too, so the expected list is made separately for each
  // setting.
  for (bool lowercase : {true, false}) {
    const Strings expected = text::porter_stemmer::stem(words, lowercase);
    for (int call = 0; call < 2; call++) {  // the second call meets remembered stems
      EXPECT_EQ(DefaultTokenizer(true, lowercase).tokenize(text), expected) << lowercase;
    }
  }
  // More distinct words than a thread remembers (32768), twice over: the
  // memo empties on the way and its stems stay right before and after.
  Strings many;
  std::string manyText;
  // Each word is w, a number and one of three endings picked by i mod 3; for example, i = 4 gives
  // w4s, so all 40000 words are distinct.
  for (int i = 0; i < 40000; i++) {
    many.push_back("w" + std::to_string(i) + (i % 3 == 0 ? "ing" : i % 3 == 1 ? "s" : "ed"));
    manyText += many.back() + " ";
  }
  const Strings expected = text::porter_stemmer::stem(many, /*lowercase=*/true);
  // The first call fills the memo past its limit, emptying it on the way, and the second meets
  // whatever it kept; both must match the stemmer.
  for (int call = 0; call < 2; call++) {
    EXPECT_EQ(DefaultTokenizer(true, true).tokenize(manyText), expected) << "call " << call;
  }
}

// On Hello, WordKGrams(3) gives the lowercased whole word, then soft-start prefixes of one and two
// characters, then each 3-gram; with all flags off the case stays, and it, shorter than k, is kept
// whole.
TEST(SearchTokenizerTest, WordKGramsAddGramsAfterTheWords) {
  EXPECT_EQ(WordKGrams(3).tokenize("Hello"), (Strings{"hello", "h", "he", "hel", "ell", "llo"}));
  EXPECT_EQ(WordKGrams(3, false, false, false, false).tokenize("Hello it"),
            (Strings{"Hel", "ell", "llo", "it"}));
  // Soft-start prefixes are cut by byte length, also inside a character:
  // saved indexes hold these keys, so they stay as they are.
  EXPECT_EQ(WordKGrams(4, true, false, false, false).tokenize("na\xC3\xAFve"),
            (Strings{"n", "na", "na\xC3", "na\xC3\xAFv", "a\xC3\xAFve"}));
  // Empty texts never reach the k check.
  EXPECT_EQ(WordKGrams(0).tokenize(" !? "), Strings{});
  // A WordKGrams with k 0 constructs, and only throws once a nonempty text is tokenized.
  EXPECT_EQ(messageOf([] { WordKGrams(0).tokenize("word"); }),
            "Invalid parameter: k for Char-k grams must be greater than 0.");
}

// The accessors after the round trip show the flag order k, soft start, whole words, stem,
// lowercase; fromArchive must also rebuild the same subclass.
TEST(SearchTokenizerTest, ArchiveRoundTripKeepsClassAndSettings) {
  auto defaults = Tokenizer::fromArchive(*roundTrip(DefaultTokenizer(false, true).toArchive()));
  auto asDefault = std::dynamic_pointer_cast<DefaultTokenizer>(defaults);
  ASSERT_NE(asDefault, nullptr);
  EXPECT_FALSE(asDefault->stem());
  EXPECT_TRUE(asDefault->lowercase());

  auto grams =
      Tokenizer::fromArchive(*roundTrip(WordKGrams(5, false, true, false, true).toArchive()));
  auto asGrams = std::dynamic_pointer_cast<WordKGrams>(grams);
  ASSERT_NE(asGrams, nullptr);
  EXPECT_EQ(asGrams->k(), 5U);
  EXPECT_FALSE(asGrams->softStart());
  EXPECT_TRUE(asGrams->includeWholeWords());
  EXPECT_FALSE(asGrams->stem());
  EXPECT_TRUE(asGrams->lowercase());
  // A default-built WordKGrams archives k as 4.
  EXPECT_EQ(WordKGrams().toArchive()->getAs<uint64_t>("k"), 4U);
}

// Type names match exactly: another case, another spelling, an empty name and a trailing space are
// all refused.
TEST(SearchTokenizerTest, UnknownTypeIsRefused) {
  for (const std::string type : {"Default", "word-k-grams", "", "default "}) {
    auto archive = ar::Map::make();
    archive->set("type", ar::Value<std::string>::make(type));
    velmora::testing::expectThrowWithMessage<std::invalid_argument>(
        [&] { Tokenizer::fromArchive(*archive); }, "Invalid tokenizer type '" + type + "'.");
  }
  // A known type with a setting left out throws out_of_range rather than the invalid type message.
  auto incomplete = ar::Map::make();
  incomplete->set("type", ar::Value<std::string>::make("default"));
  incomplete->set("stem", ar::Value<bool>::make(true));
  EXPECT_THROW(Tokenizer::fromArchive(*incomplete), std::out_of_range);
}

}  // namespace
}  // namespace velmora::search
