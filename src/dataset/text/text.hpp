#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dataset/text/unicode.hpp"

// Stateless string helpers shared by every text path. Character classes are
// those of the "C" locale, byte by byte, whatever the process locale: bytes
// of multi-byte UTF-8 characters are never space, punctuation or upper case.
// The one exception is isBlank, which knows Unicode's white space.
namespace velmora::text {

// The white space that callers of strip trim.
inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// The byte tests sit inline: tokenising loops call them for every byte.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// True when the UTF-8 text holds no character but white space by Unicode's
// White_Space property (the empty text included): the six ASCII blanks of
// isSpace and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Zero-width characters (U+200B, U+FEFF) and the
// ASCII separators U+001C-U+001F are no white space, and text that is not
// valid UTF-8 is not blank. One pass without allocation, stopping at the
// first other character.
bool isBlank(std::string_view text);
bool isPunct(char c);
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpper(char c);
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` is one or more ASCII digits; with `positive`, the first is
// not '0' as well (a positive decimal number written without leading zeros).
// A plain scan, so option and metric names of any length are matched in
// constant stack, unlike a regular expression.
bool isDecimalNumber(std::string_view text, bool positive);

// A byte of a word of tokenizeSentence: ASCII letters and digits, and
// 0x80-0xC3, which holds the lead byte of every Latin-1 letter and all
// continuation bytes.
inline bool isWordByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || (byte >= 0x80 && byte <= 0xC3);
}

// Calls visit(piece) with every piece of `text` between delimiter bytes, in
// order, as views into `text`; no empty pieces.
template <typename Visit>
void forEachPiece(std::string_view text, char delimiter, Visit&& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      visit(text.substr(start, end - start));
    }
    start = end + 1;
  }
}

// Pieces between delimiter bytes; no empty pieces.
std::vector<std::string> split(std::string_view text, char delimiter);
// Maximal runs of non-space bytes.
std::vector<std::string> splitOnWhiteSpace(std::string_view text);
// The text without leading and trailing bytes from `characters`.
std::string strip(std::string_view text, std::string_view characters);
std::string lower(std::string_view text);
std::string replacePunctuation(std::string text, char replacement);
std::string replaceNewlines(std::string text, char replacement);
std::string join(const std::vector<std::string>& strings, const std::string& separator);

// Words (runs of isWordByte bytes, which keeps Latin-1 letters inside their
// word) and single other bytes; white space and '[' are dropped. Calls
// visit(token) for each, in order, as views into `text`.
template <typename Visit>
void forEachSentenceToken(std::string_view text, Visit&& visit) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isWordByte(c)) {
      const size_t start = i;
      while (i < text.size() && isWordByte(text[i])) i++;
      visit(text.substr(start, i - start));
    } else {
      if (!isSpace(c) && c != '[') {
        visit(text.substr(i, 1));
      }
      i++;
    }
  }
}

// The tokens of forEachSentenceToken as strings.
std::vector<std::string> tokenizeSentence(std::string_view text);

// Unicode canonical decomposition (NFD) of the text up to its first NUL;
// the empty string for invalid UTF-8.
std::string normalize(const std::string& text);

// Character k-grams over UTF-16 code units, as UTF-8 strings: every window of
// k consecutive units; a non-empty text of at most k units is one gram.
// Throws std::invalid_argument for k = 0.
std::vector<std::string> charKGrams(std::string_view text, uint32_t k);

// For every word of at least minWordLength bytes: with softStart its
// prefixes of minWordLength .. min(k - 1, length) bytes, then its k-grams.
std::vector<std::string> wordLevelCharKGrams(const std::vector<std::string>& words, uint32_t k,
                                             size_t minWordLength, bool softStart);

// `count` distinct indices in [0, length), drawn uniformly from rng.
std::unordered_set<uint32_t> sampleIndices(size_t count, size_t length, std::mt19937& rng);

std::string replaceRandomCharsWithSpaces(const std::string& text, size_t count, std::mt19937& rng);
std::string deleteRandomChars(const std::string& text, size_t count, std::mt19937& rng);
std::string duplicateRandomChars(const std::string& text, size_t count, std::mt19937& rng);
std::string replaceRandomCharsWithAdjacentKeys(const std::string& text, size_t count,
                                               std::mt19937& rng);

// Applies the four edits above in that order, skipping those with count 0.
std::string perturbCharacters(const std::string& text, size_t charsReplacedWithSpace,
                              size_t charsDeleted, size_t charsDuplicated,
                              size_t charsReplacedWithAdjacentKeys, std::mt19937& rng);

// Lower-case ASCII letter to its QWERTY neighbours.
extern const std::unordered_map<char, std::string> keyboardNeighbours;

}  // namespace velmora::text
