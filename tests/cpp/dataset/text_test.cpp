/*
 * Tests the byte-string text helpers: splitting, trimming, ASCII lowercasing, joining, punctuation
 * and newline replacement, Unicode white-space detection, tokenizing, conversion to 16-bit units
 * and back, trimming a cut-off final character, character k-grams, normalization, random character
 * perturbation and the stopword set. isBlank is checked both against named cases and against a
 * reference built from utf8proc's category table, with utf8 encoding each code point for that
 * sweep.
 */
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dataset/text/stopwords.hpp"
#include "dataset/text/text.hpp"
#include "dataset/text/unicode.hpp"

namespace velmora::text {
namespace {

using Strings = std::vector<std::string>;

// Repeated, leading and trailing separators produce no empty pieces, so empty or separator-only
// input yields an empty vector.
TEST(TextTest, SplitsWithoutEmptyPieces) {
  EXPECT_EQ(split("  a  b ", ' '), (Strings{"a", "b"}));
  EXPECT_EQ(split(",a,,b,", ','), (Strings{"a", "b"}));
  EXPECT_EQ(split("", ','), Strings{});
  EXPECT_EQ(split(",,,", ','), Strings{});
  // Tab, CR, LF, vertical tab and form feed all count as separators.
  EXPECT_EQ(splitOnWhiteSpace("\t a\r\nb\v\fc "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(splitOnWhiteSpace(" \n "), Strings{});
}

TEST(TextTest, StripLowerJoinReplace) {
  // Only the ends are trimmed: the dot inside "a.b" stays.
  EXPECT_EQ(strip(" \t\n\r\v\f", kWhitespace), "");
  EXPECT_EQ(strip("", kWhitespace), "");
  EXPECT_EQ(strip("..a.b..", "."), "a.b");
  // Only ASCII letters change; the two-byte sequence passes through byte for byte.
  EXPECT_EQ(lower("AbC\xC3\x89"), "abc\xC3\x89");  // non-ASCII bytes unchanged
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a", "b", "c"}, "--"), "a--b--c");
  // Comma and exclamation mark are replaced, while the space and the two-byte character are kept.
  EXPECT_EQ(replacePunctuation("a,b!c d\xC3\xA9", '_'), "a_b_c d\xC3\xA9");
  EXPECT_EQ(replaceNewlines("a\nb\rc", ' '), "a b c");
}

// Unicode's White_Space property as the character database states it: the
// characters of categories Zs, Zl and Zp and the controls U+0009-U+000D and
// U+0085.
bool whiteSpaceByCategory(utf8proc_int32_t c) {
  const auto category = utf8proc_category(c);
  // The controls are listed by value because their category is Cc, not one of the separator
  // categories.
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string utf8(utf8proc_int32_t c) {
  utf8proc_uint8_t bytes[4];
  // utf8proc_encode_char returns the byte count, which sizes the string; four bytes cover any
  // valid code point.
  const auto length = utf8proc_encode_char(c, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

TEST(TextTest, BlankIsUnicodeWhiteSpace) {
  const std::string nul(1, '\0');
  // Zero-width characters, the byte order mark and invalid UTF-8 (overlong, cut, surrogate or
  // out-of-range sequences) are never blank, even among blank characters; the empty string is
  // blank.
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"empty", "", true},
      {"ASCII blanks", " \t\n\r\v\f", true},
      {"next line U+0085", "\xC2\x85", true},
      {"no-break space U+00A0", "\xC2\xA0", true},
      {"ogham space U+1680", "\xE1\x9A\x80", true},
      {"em space U+2003", "\xE2\x80\x83", true},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", true},
      {"narrow no-break, math spaces", "\xE2\x80\xAF\xE2\x81\x9F", true},
      {"ideographic space U+3000", "\xE3\x80\x80", true},
      {"mixed with ASCII", " \xC2\xA0\t\xE3\x80\x80\n\xE2\x80\x8A\xC2\x85 ", true},
      {"zero-width space U+200B", "\xE2\x80\x8B", false},
      {"byte order mark U+FEFF", "\xEF\xBB\xBF", false},
      {"zero-width among blanks", " \xC2\xA0\xE2\x80\x8B\xE3\x80\x80 ", false},
      {"Mongolian vowel separator U+180E", "\xE1\xA0\x8E", false},
      {"ASCII separators U+001C-U+001F", "\x1C\x1D\x1E\x1F", false},
      {"NUL", nul, false},
      {"a letter after blanks", "\xE3\x80\x80 \xC2\xA0x", false},
      {"overlong space", "\xC0\xA0", false},
      {"overlong no-break space", "\xE0\x82\xA0", false},
      {"no-break space cut", " \xC2", false},
      {"ideographic space cut", "\xE3\x80", false},
      {"Latin-1 no-break space byte", " \xA0 ", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& [name, text, blank] : cases) {
    EXPECT_EQ(isBlank(text), blank) << name;
  }
  // Every character alone and between other white space, against the
  // character database.
  for (utf8proc_int32_t c = 0; c <= 0x10FFFF; c++) {
    // Surrogate code points have no valid UTF-8 form, so the sweep skips them.
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const bool expected = whiteSpaceByCategory(c);
    // ASSERT stops at the first mismatch instead of reporting across about 1.1 million code
    // points.
    ASSERT_EQ(isBlank(utf8(c)), expected) << std::hex << c;
    // Surrounding each character with an em space and a space checks that decoding stays in step
    // after multi-byte sequences.
    ASSERT_EQ(isBlank("\xE2\x80\x83" + utf8(c) + " "), expected) << std::hex << c;
  }
}

TEST(TextTest, TokenizeSentenceMatchesTheWordPattern) {
  // Digits join letters ("x1", "2y"), and an opening bracket yields no token while a closing one
  // does; a non-ASCII byte may or may not join a word depending on its value.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Hello, world!", {"Hello", ",", "world", "!"}},
      {"a[b]", {"a", "b", "]"}},
      {"caf\xC3\xA9 ok", {"caf\xC3\xA9", "ok"}},
      // ł is C5 82: C5 is a token of its own, 82 joins the word after it.
      {"\xC5\x82" "ab", {"\xC5", "\x82" "ab"}},
      {"", {}},
      {" \t\n", {}},
      {"x1-2y", {"x1", "-", "2y"}},
  };
  for (const auto& [input, tokens] : cases) {
    EXPECT_EQ(tokenizeSentence(input), tokens) << input;
  }
}

TEST(UnicodeTest, ConvertsToSixteenBitUnitsAndBack) {
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";  // héllo 😀
  std::wstring wide = toUnicode(text);
  // Eight units: "héllo " is six, and the code point above U+FFFF takes two.
  ASSERT_EQ(wide.size(), 8U);
  EXPECT_EQ(static_cast<uint32_t>(wide[1]), 0xE9U);
  // That code point becomes a surrogate pair.
  EXPECT_EQ(static_cast<uint32_t>(wide[6]), 0xD83DU);
  EXPECT_EQ(static_cast<uint32_t>(wide[7]), 0xDE00U);
  EXPECT_EQ(fromUnicode(wide), text);

  // Invalid bytes become U+FFFD; lone surrogates encode as U+FFFD too.
  EXPECT_EQ(toUnicode("a\xFF" "b"), (std::wstring{L'a', wchar_t(0xFFFD), L'b'}));
  // A high surrogate followed by 'x' is lone, so its output is the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(fromUnicode(std::wstring{wchar_t(0xD83D), L'x'}), "\xEF\xBF\xBDx");
}

TEST(UnicodeTest, LengthWithoutCutCharacter) {
  struct Case {
    std::string text;
    size_t length;
  };
  const std::string e = "\xC3\xA9";            // two bytes
  const std::string euro = "\xE2\x82\xAC";    // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  // The result is the byte length once a trailing incomplete sequence is dropped: "ab" plus three
  // of four bytes gives 2, a full four-byte character plus one lead byte gives 4.
  for (const Case& c : std::vector<Case>{
           {"", 0}, {"abc", 3}, {"a" + e, 3}, {"a" + e.substr(0, 1), 1},
           {euro, 3}, {"x" + euro.substr(0, 2), 1}, {euro.substr(0, 1), 0},
           {smile, 4}, {"ab" + smile.substr(0, 3), 2}, {smile + smile.substr(0, 1), 4},
           // Bytes that are no sequence at all are left to the decoder.
           {"a\x80\x80\x80\x80", 5}, {"a\xFF", 2}}) {
    EXPECT_EQ(lengthWithoutCutCharacter(c.text), c.length) << c.text;
  }
}

TEST(TextTest, CharKGramsUseSixteenBitUnits) {
  // Counting in 16-bit units, "héllo" is five units and yields three grams; text shorter than k
  // yields itself, and empty text yields nothing.
  EXPECT_EQ(charKGrams("h\xC3\xA9llo", 3),
            (Strings{"h\xC3\xA9l", "\xC3\xA9ll", "llo"}));
  EXPECT_EQ(charKGrams("ab", 3), (Strings{"ab"}));
  EXPECT_EQ(charKGrams("", 2), Strings{});
  try {
    charKGrams("abc", 0);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Invalid parameter: k for Char-k grams must be greater than 0.");
  }
}

TEST(TextTest, WordLevelCharKGrams) {
  try {
    // A min_word_length of 0 is rejected even with no words.
    wordLevelCharKGrams({}, 3, 0, true);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Invalid parameter: min_word_length must be greater than 0.");
  }
  // "a" is shorter than 2 and dropped; with the last argument true an extra "he" comes before the
  // 3-grams of "hello".
  EXPECT_EQ(wordLevelCharKGrams({"a", "hello"}, 3, 2, true),
            (Strings{"he", "hel", "ell", "llo"}));
  EXPECT_EQ(wordLevelCharKGrams({"a", "hello"}, 3, 2, false), (Strings{"hel", "ell", "llo"}));
  // A minimum length of 5 drops "abcd" altogether.
  EXPECT_EQ(wordLevelCharKGrams({"abcd"}, 3, 5, true), Strings{});
}

TEST(TextTest, NormalizeDecomposes) {
  // The composed é becomes e plus a combining mark; invalid UTF-8 gives the empty string, and
  // output stops at an embedded NUL.
  EXPECT_EQ(normalize("caf\xC3\xA9"), "cafe\xCC\x81");
  EXPECT_EQ(normalize("a\xFF"), "");
  EXPECT_EQ(normalize(std::string("ab\0cd", 5)), "ab");
}

TEST(TextTest, PerturbCharacters) {
  std::mt19937 rng(5);
  // With every rate zero the text is unchanged; the remaining cases show each rate alone:
  // deletion, replacement by spaces, duplication, and neighbour-key replacement that leaves digits
  // alone.
  EXPECT_EQ(perturbCharacters("hello", 0, 0, 0, 0, rng), "hello");
  EXPECT_EQ(perturbCharacters("hello", 0, 10, 0, 0, rng), "");
  EXPECT_EQ(perturbCharacters("abc", 10, 0, 0, 0, rng), "   ");
  EXPECT_EQ(perturbCharacters("ab", 0, 0, 5, 0, rng), "aabb");
  EXPECT_EQ(perturbCharacters("12", 0, 0, 0, 2, rng), "12");

  std::string replaced = perturbCharacters("Aq", 0, 0, 0, 2, rng);
  ASSERT_EQ(replaced.size(), 2U);
  // "A" becomes one of "QWSZ", keeping upper case, and "q" becomes 'w' or 'a'.
  EXPECT_NE(std::string("QWSZ").find(replaced[0]), std::string::npos);
  EXPECT_NE(std::string("wa").find(replaced[1]), std::string::npos);

  std::mt19937 first(11), second(11);
  // Two engines with the same seed give the same output, so results depend only on the engine's
  // state.
  EXPECT_EQ(perturbCharacters("a longer sentence", 2, 2, 2, 2, first),
            perturbCharacters("a longer sentence", 2, 2, 2, 2, second));
}

TEST(TextTest, StopwordsHoldTheFixedSet) {
  // Exactly 209 entries; lookups are case-sensitive, so "The" is absent.
  EXPECT_EQ(stopwords.size(), 209U);
  for (const char* word : {"a", "aren't", "would", "you've", "ought"}) {
    EXPECT_TRUE(stopwords.count(word)) << word;
  }
  EXPECT_FALSE(stopwords.count("The"));
}

}  // namespace
}  // namespace velmora::text
