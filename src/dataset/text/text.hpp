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
namespace velmora::text {

// The white space that callers of strip trim.
inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

bool isSpace(char c);
bool isPunct(char c);
bool isUpper(char c);
char toLower(char c);
char toUpper(char c);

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

// Words (runs of ASCII letters, digits and the bytes 0x80-0xC3, which keeps
// Latin-1 letters inside their word) and single other bytes; white space and
// '[' are dropped.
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
