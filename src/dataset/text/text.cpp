/*
 * Implements the byte-level text helpers: character tests, splitting and joining, ASCII case
 * mapping, utf8proc-based decomposition and blank detection, character k-grams, and random
 * typo-like edits. The four edit functions share editAt, which samples distinct byte positions
 * with sampleIndices and copies the text while rewriting those bytes. perturbCharacters chains the
 * edits, so each call advances the shared generator, and the result depends on the call order and
 * the generator state.
 */
#include "dataset/text/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include "dataset/uniform_index.hpp"

namespace velmora::text {

bool isDecimalNumber(std::string_view text, bool positive) {
  // Without positive, "0" and "12" pass; with it, "0" and "012" fail.
  if (text.empty() || (positive && text.front() == '0')) {
    return false;
  }
  for (char c : text) {
    if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

bool isPunct(char c) {
  // The ranges are the printable ASCII symbols '!'-'/', ':'-'@', '['-'`' and '{'-'~'. Bytes of
  // 0x80 and above never match, whether char is signed or not.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

namespace {

// Unicode's White_Space characters beyond ASCII; the list has not changed
// since Unicode 6.3.
bool isWhiteSpaceBeyondAscii(utf8proc_int32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool isBlank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    // ASCII bytes are tested one at a time; a byte of 0x80 or above starts a multi-byte sequence,
    // which is decoded whole.
    if (bytes[at] < 0x80) {
      if (!isSpace(text[at])) {
        return false;
      }
      at++;
      continue;
    }
    // utf8proc_iterate refuses overlong forms, surrogates and cut sequences.
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    // U+00A0, the two bytes C2 A0, decodes with length 2 and passes; a stray continuation byte
    // gives a negative length and ends the scan with false.
    if (length <= 0 || !isWhiteSpaceBeyondAscii(c)) {
      return false;
    }
    at += static_cast<size_t>(length);
  }
  return true;
}

char toUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string> split(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  forEachPiece(text, delimiter, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> splitOnWhiteSpace(std::string_view text) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) i++;
    if (i > start) {
      pieces.emplace_back(text.substr(start, i - start));
    }
  }
  return pieces;
}

std::string strip(std::string_view text, std::string_view characters) {
  // Text made only of the given bytes, or empty text, gives ""; strip("  ab ", kWhitespace) is
  // "ab".
  size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) {
    return "";
  }
  size_t last = text.find_last_not_of(characters);
  return std::string(text.substr(first, last - first + 1));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

std::string replacePunctuation(std::string text, char replacement) {
  for (char& c : text) {
    if (isPunct(c)) c = replacement;
  }
  return text;
}

std::string replaceNewlines(std::string text, char replacement) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = replacement;
  }
  return text;
}

std::string join(const std::vector<std::string>& strings, const std::string& separator) {
  if (strings.empty()) {
    return "";
  }
  // No separator follows the last piece: {"a", "b"} with ", " gives "a, b".
  std::string out = strings.front();
  for (size_t i = 1; i < strings.size(); i++) {
    out += separator;
    out += strings[i];
  }
  return out;
}

std::vector<std::string> tokenizeSentence(std::string_view text) {
  std::vector<std::string> tokens;
  forEachSentenceToken(text, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

std::string normalize(const std::string& text) {
  utf8proc_uint8_t* result = nullptr;
  // UTF8PROC_NULLTERM makes utf8proc read only up to the first NUL of c_str, and a negative length
  // is an error code.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str()), 0, &result,
                   static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_STABLE |
                                                  UTF8PROC_DECOMPOSE));
  if (length < 0) {
    return "";
  }
  // utf8proc allocates result with malloc, and the owner frees it once the copy below is made.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(result, &std::free);
  return std::string(reinterpret_cast<const char*>(result), static_cast<size_t>(length));
}

std::vector<std::string> charKGrams(std::string_view text, uint32_t k) {
  if (k == 0) {
    throw std::invalid_argument(std::string("Invalid parameter: ") + "k for Char-k grams" +
                                " must be greater than 0.");
  }
  std::wstring units = toUnicode(text);
  std::vector<std::string> grams;
  if (units.empty()) {
    return grams;
  }
  // With k = 4, "hello" (5 units) gives 5 - 4 + 1 = 2 grams, "hell" and "ello", while "hi" gives
  // the single gram "hi".
  if (units.size() <= k) {
    grams.push_back(fromUnicode(units));
    return grams;
  }
  grams.reserve(units.size() - k + 1);
  for (size_t start = 0; start + k <= units.size(); start++) {
    grams.push_back(fromUnicode(units.substr(start, k)));
  }
  return grams;
}

std::vector<std::string> wordLevelCharKGrams(const std::vector<std::string>& words, uint32_t k,
                                             size_t minWordLength, bool softStart) {
  // This throws even for an empty word list. Word length here is counted in bytes, while the
  // k-grams count UTF-16 units.
  if (minWordLength == 0) {
    throw std::invalid_argument(std::string("Invalid parameter: ") + "min_word_length" +
                                " must be greater than 0.");
  }
  std::vector<std::string> grams;
  for (const auto& word : words) {
    if (word.size() < minWordLength) {
      continue;
    }
    if (softStart && k > 0) {
      // With k = 4 and minWordLength 2, "table" gives the prefixes "ta" and "tab" (longest =
      // min(3, 5) = 3), then "tabl" and "able". When minWordLength exceeds k - 1, no prefix is
      // added; with k = 0 the prefixes are skipped and charKGrams throws.
      size_t longest = std::min<size_t>(k - 1, word.size());
      for (size_t length = minWordLength; length <= longest; length++) {
        grams.push_back(word.substr(0, length));
      }
    }
    auto wordGrams = charKGrams(word, k);
    grams.insert(grams.end(), std::make_move_iterator(wordGrams.begin()),
                 std::make_move_iterator(wordGrams.end()));
  }
  return grams;
}

std::unordered_set<uint32_t> sampleIndices(size_t count, size_t length, std::mt19937& rng) {
  if (count > length) {
    throw std::invalid_argument("Cannot sample " + std::to_string(count) +
                                " distinct indices from " + std::to_string(length) + ".");
  }
  // Indices are stored as uint32_t, so longer text cannot be sampled.
  if (length > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Text of " + std::to_string(length) +
                                " bytes is too long to perturb.");
  }
  std::unordered_set<uint32_t> indices;
  // Draws repeat until count distinct values are held; near count = length most late draws are
  // duplicates, needing roughly length times ln(length) draws.
  while (indices.size() < count) {
    indices.insert(dataset::uniformIndex(rng, static_cast<uint32_t>(length)));
  }
  return indices;
}

namespace {

template <typename Edit>
std::string editAt(const std::string& text, size_t count, std::mt19937& rng, Edit edit) {
  // The count is clamped to the text length, so asking for more edits than bytes edits every byte,
  // and empty text comes back empty. Positions are byte offsets, so an edit can land inside a
  // multi-byte UTF-8 character.
  auto indices = sampleIndices(std::min(count, text.size()), text.size(), rng);
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size(); i++) {
    if (indices.count(static_cast<uint32_t>(i))) {
      edit(out, text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::string replaceRandomCharsWithSpaces(const std::string& text, size_t count, std::mt19937& rng) {
  return editAt(text, count, rng, [](std::string& out, char) { out.push_back(' '); });
}

std::string deleteRandomChars(const std::string& text, size_t count, std::mt19937& rng) {
  return editAt(text, count, rng, [](std::string&, char) {});
}

std::string duplicateRandomChars(const std::string& text, size_t count, std::mt19937& rng) {
  return editAt(text, count, rng, [](std::string& out, char c) {
    out.push_back(c);
    out.push_back(c);
  });
}

std::string replaceRandomCharsWithAdjacentKeys(const std::string& text, size_t count,
                                               std::mt19937& rng) {
  return editAt(text, count, rng, [&rng](std::string& out, char c) {
    // Bytes without an entry in keyboardNeighbours, such as digits and spaces, are copied
    // unchanged yet still use up one of the count edits. The neighbour is drawn from the same rng,
    // after this call's index sampling.
    bool upper = isUpper(c);
    auto found = keyboardNeighbours.find(toLower(c));
    if (found == keyboardNeighbours.end()) {
      out.push_back(c);
      return;
    }
    const std::string& neighbours = found->second;
    char neighbour = neighbours[dataset::uniformIndex(rng, static_cast<uint32_t>(neighbours.size()))];
    out.push_back(upper ? toUpper(neighbour) : neighbour);
  });
}

std::string perturbCharacters(const std::string& text, size_t charsReplacedWithSpace,
                              size_t charsDeleted, size_t charsDuplicated,
                              size_t charsReplacedWithAdjacentKeys, std::mt19937& rng) {
  // Each edit samples positions in the output of the one before, so deletions shorten the text
  // before duplication picks its bytes.
  std::string out = text;
  if (charsReplacedWithSpace > 0) out = replaceRandomCharsWithSpaces(out, charsReplacedWithSpace, rng);
  if (charsDeleted > 0) out = deleteRandomChars(out, charsDeleted, rng);
  if (charsDuplicated > 0) out = duplicateRandomChars(out, charsDuplicated, rng);
  if (charsReplacedWithAdjacentKeys > 0) {
    out = replaceRandomCharsWithAdjacentKeys(out, charsReplacedWithAdjacentKeys, rng);
  }
  return out;
}

// Keys are lower-case letters only; callers lower-case the byte before lookup and restore upper
// case afterwards.
const std::unordered_map<char, std::string> keyboardNeighbours = {
    {'a', "qwsz"},   {'b', "vghn"},   {'c', "xdfv"},   {'d', "erfcxs"}, {'e', "wsdr"},
    {'f', "rtgvcd"}, {'g', "tyhbvf"}, {'h', "yujnbg"}, {'i', "ujko"},   {'j', "uikmnh"},
    {'k', "iolmj"},  {'l', "opk"},    {'m', "njk"},    {'n', "bhjm"},   {'o', "iklp"},
    {'p', "ol"},     {'q', "wa"},     {'r', "edft"},   {'s', "wedxza"}, {'t', "rfgy"},
    {'u', "yhji"},   {'v', "cfgb"},   {'w', "qase"},   {'x', "zsdc"},   {'y', "tghu"},
    {'z', "asx"},
};

}  // namespace velmora::text
