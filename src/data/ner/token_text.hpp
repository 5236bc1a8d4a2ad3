#pragma once

// Byte-wise text tests on NER tokens, shared by the token processor, the
// token-tag counter and the learned-tag checks. Character classes are the
// ASCII ones; bytes outside ASCII belong to none.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora::data::ner {

// Each token lower-cased (ASCII), then stripPunctuation.
std::vector<std::string> normalizeTokens(const std::vector<std::string>& tokens);
// Without leading and trailing characters of ".,?-!;:[]{}&%"; a token made
// only of them (or empty) comes back unchanged.
std::string stripPunctuation(const std::string& token);
// At least one digit, and every byte a digit, an ASCII punctuation mark or
// one of `allowed`.
bool isNumberLike(const std::string& text, const std::unordered_set<char>& allowed = {});
// Some ASCII letter of the text is not in `allowed`.
bool containsAlphaOutside(const std::string& text, const std::unordered_set<char>& allowed);
// Some digit of the text is not in `allowed`.
bool containsDigitOutside(const std::string& text, const std::unordered_set<char>& allowed);
std::string digitsOf(const std::string& text);
// Some token at a position in [begin, end) is in `words`.
bool anyInSet(const std::vector<std::string>& tokens, size_t begin, size_t end,
              const std::unordered_set<std::string>& words);
// The number-like tokens (digits, punctuation and 'e', 'x', 't') within
// `radius` of `index` that run up to it on either side, each followed by a
// space, with the token at `index` in its place; empty when that token is
// not number-like or has no such neighbour.
std::string numberRun(const std::vector<std::string>& normalized, size_t index, size_t radius);
// "IS_UIN", "SSN", "MAYBE_PHONE", "MAYBE_ZIP_CODE", "IS_NUMBER_OR_UIN" or
// "" for the shape of a number.
std::string numberClass(const std::string& text);

}  // namespace velmora::data::ner
