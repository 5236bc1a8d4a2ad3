/*
 * Byte-wise ASCII helpers for NER tokens. normalizeTokens lower-cases and trims punctuation;
 * isNumberLike and the contains tests classify characters; numberRun joins a token with its
 * number-like neighbours; numberClass names the shape of a number. The functions share no state
 * apart from the fixed allowed-letter set inside numberRun.
 */
#include "data/ner/token_text.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "dataset/text/text.hpp"

namespace velmora::data::ner {

namespace {

// Only leading and trailing characters from this set are removed; interior ones stay, so "--a.b,"
// becomes "a.b".
constexpr std::string_view kStrippedPunctuation = ".,?-!;:[]{}&%";

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

}  // namespace

std::vector<std::string> normalizeTokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> normalized;
  normalized.reserve(tokens.size());
  for (const auto& token : tokens) {
    normalized.push_back(stripPunctuation(text::lower(token)));
  }
  return normalized;
}

std::string stripPunctuation(const std::string& token) {
  // A token made only of these characters, or an empty one, is returned unchanged instead of
  // becoming empty.
  const size_t first = token.find_first_not_of(kStrippedPunctuation);
  if (first == std::string::npos) {
    return token;
  }
  const size_t last = token.find_last_not_of(kStrippedPunctuation);
  return token.substr(first, last - first + 1);
}

// For example, "(555)-12" is number-like, while "" and "..." are not, because no digit is seen.
bool isNumberLike(const std::string& text, const std::unordered_set<char>& allowed) {
  bool sawDigit = false;
  for (char ch : text) {
    if (isDigit(ch)) {
      sawDigit = true;
    } else if (!text::isPunct(ch) && allowed.count(ch) == 0) {
      return false;
    }
  }
  return sawDigit;
}

bool containsAlphaOutside(const std::string& text, const std::unordered_set<char>& allowed) {
  return std::any_of(text.begin(), text.end(),
                     [&](char ch) { return isAlpha(ch) && allowed.count(ch) == 0; });
}

bool containsDigitOutside(const std::string& text, const std::unordered_set<char>& allowed) {
  return std::any_of(text.begin(), text.end(),
                     [&](char ch) { return isDigit(ch) && allowed.count(ch) == 0; });
}

std::string digitsOf(const std::string& text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), isDigit);
  return digits;
}

bool anyInSet(const std::vector<std::string>& tokens, size_t begin, size_t end,
              const std::unordered_set<std::string>& words) {
  // end is clamped to the token count, so a begin at or past the end simply returns false.
  for (size_t i = begin; i < end && i < tokens.size(); i++) {
    if (words.count(tokens[i]) > 0) {
      return true;
    }
  }
  return false;
}

std::string numberRun(const std::vector<std::string>& normalized, size_t index, size_t radius) {
  // Besides digits and punctuation, only these lower-case letters may appear; a token still needs
  // a digit to qualify.
  static const std::unordered_set<char> kAllowed = {'e', 'x', 't'};
  const size_t count = normalized.size();
  if (index >= count || !isNumberLike(normalized[index], kAllowed)) {
    return "";
  }
  std::vector<const std::string*> left;
  // The left scan runs from index-1 down to leftEnd inclusive and stops at the first token that is
  // not number-like. Tokens are collected nearest first, so they are reversed when joined. For
  // example, index 5 with radius 2 checks tokens 4 and then 3.
  const size_t leftEnd = index > radius ? index - radius : 0;
  for (size_t j = index; j-- > leftEnd;) {
    if (!isNumberLike(normalized[j], kAllowed)) {
      break;
    }
    left.push_back(&normalized[j]);
  }
  std::vector<const std::string*> right;
  // count is at least 1 here because index < count, so count - 1 cannot wrap.
  const size_t rightEnd = std::min(index + radius, count - 1);
  for (size_t j = index + 1; j <= rightEnd; j++) {
    if (!isNumberLike(normalized[j], kAllowed)) {
      break;
    }
    right.push_back(&normalized[j]);
  }
  if (left.empty() && right.empty()) {
    return "";
  }
  std::string run;
  // For example, ["call", "555", "12", "34"] with index 2 and radius 1 gives "555 12 34 ", each
  // token followed by one space.
  for (auto it = left.rbegin(); it != left.rend(); ++it) {
    run += **it + " ";
  }
  run += normalized[index] + " ";
  for (const auto* token : right) {
    run += *token + " ";
  }
  return run;
}

std::string numberClass(const std::string& text) {
  const size_t digits = static_cast<size_t>(std::count_if(text.begin(), text.end(), isDigit));
  const size_t length = text.size();
  if (digits == 0) {
    return "";
  }
  // Only lower-case e, x and t are exempt, so an upper-case 'E' counts as another letter.
  const bool otherLetter = std::any_of(text.begin(), text.end(), [](char ch) {
    return isAlpha(ch) && ch != 'e' && ch != 'x' && ch != 't';
  });
  if (otherLetter && length >= 6) {
    return "IS_UIN";
  }
  // The checks run in order and the first match wins. For example, "ab1234" is IS_UIN,
  // "123-45-6789" is SSN (9 digits, length 11) and "5551234567" is MAYBE_PHONE.
  if (digits == 9 && (length == 9 || length == 11)) {
    return "SSN";
  }
  if (digits >= 10 && digits <= 16) {
    return "MAYBE_PHONE";
  }
  // front and back are safe here because at least one digit was found, so the text is not empty.
  if (text.front() == '+' || text.front() == '(' || text.back() == ')') {
    return "MAYBE_PHONE";
  }
  if (digits == 5 || digits == 6 || (digits == 9 && length == 10)) {
    return "MAYBE_ZIP_CODE";
  }
  // Because the earlier branches catch 5, 6, 9 and 10 to 16 all-digit lengths, this branch is
  // reached by all-digit texts of 7, 8, or 17 or more digits.
  if (digits == length && digits >= 5) {
    return "IS_NUMBER_OR_UIN";
  }
  return "";
}

}  // namespace velmora::data::ner
