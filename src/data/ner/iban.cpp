/*
 * The table of national formats feeds two things. Each format becomes a country expression,
 * compiled once into a map keyed by code. The lengths of all formats size the generic candidate
 * expression that the IBAN rule searches with. The validator upper-cases a candidate's first two
 * letters and looks up that country's expression. It takes the first match inside the candidate
 * and accepts it only if the MOD 97 check over the matched characters leaves 1, returning the
 * match's position and length.
 */
#include "data/ner/iban.hpp"

#include <algorithm>
#include <stdexcept>

#include "data/ner/impl/regex.hpp"

namespace velmora::data::ner {

namespace {

// Builders for the table: a is a run of letters, n a run of digits, c a run of letters or digits,
// each of `count` characters.
IbanSegment a(uint64_t count) { return {count, IbanSegmentKind::Alpha}; }
IbanSegment n(uint64_t count) { return {count, IbanSegmentKind::Numeric}; }
IbanSegment c(uint64_t count) { return {count, IbanSegmentKind::AlphaNumeric}; }

// ASCII-only tests, independent of the locale, in step with the ASCII-only classes of the compiled
// expressions.
bool isAsciiDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAsciiUpper(char ch) { return ch >= 'A' && ch <= 'Z'; }
bool isAsciiLower(char ch) { return ch >= 'a' && ch <= 'z'; }

}  // namespace

const std::vector<IbanCountryFormat>& ibanCountryFormats() {
  // Adjacent runs of one kind stay as listed (IE, SO, XK, TR, AE, VA, MN, GT,
  // MD): they give the same expression as a merged run.
  static const std::vector<IbanCountryFormat> formats = {
      {"AL", {n(8), c(16)}},        {"AD", {n(8), c(12)}},        {"AT", {n(16)}},
      {"AZ", {a(4), c(20)}},        {"BH", {a(4), c(14)}},        {"BY", {c(4), n(4), c(16)}},
      {"BE", {n(12)}},              {"BA", {n(16)}},              {"BR", {n(23), a(1), c(1)}},
      {"BG", {a(4), n(6), c(8)}},   {"CR", {n(18)}},              {"HR", {n(17)}},
      {"CY", {n(8), c(16)}},        {"CZ", {n(20)}},              {"DK", {n(14)}},
      {"DO", {c(4), n(20)}},        {"TL", {n(19)}},              {"EG", {n(25)}},
      {"SV", {a(4), n(20)}},        {"EE", {n(16)}},              {"FK", {a(2), n(12)}},
      {"FO", {n(14)}},              {"FI", {n(14)}},              {"FR", {n(10), c(11), n(2)}},
      {"GE", {a(2), n(16)}},        {"DE", {n(18)}},              {"GI", {a(4), c(15)}},
      {"GR", {n(7), c(16)}},        {"GL", {n(14)}},              {"GT", {c(4), c(20)}},
      {"HU", {n(24)}},              {"IS", {n(22)}},              {"IQ", {a(4), n(15)}},
      {"IE", {a(4), n(6), n(8)}},   {"IL", {n(19)}},              {"IT", {a(1), n(10), c(12)}},
      {"JO", {a(4), n(4), c(18)}},  {"KZ", {n(3), c(13)}},        {"XK", {n(4), n(10), n(2)}},
      {"KW", {a(4), c(22)}},        {"LV", {a(4), c(13)}},        {"LB", {n(4), c(20)}},
      {"LY", {n(21)}},              {"LI", {n(5), c(12)}},        {"LT", {n(16)}},
      {"LU", {n(3), c(13)}},        {"MT", {a(4), n(5), c(18)}},  {"MR", {n(23)}},
      {"MU", {a(4), n(19), a(3)}},  {"MC", {n(10), c(11), n(2)}}, {"MD", {c(2), c(18)}},
      {"MN", {n(4), n(12)}},        {"ME", {n(18)}},              {"NL", {a(4), n(10)}},
      {"MK", {n(3), c(10), n(2)}},  {"NO", {n(11)}},              {"OM", {n(3), c(16)}},
      {"PK", {a(4), c(16)}},        {"PS", {a(4), c(21)}},        {"PL", {n(24)}},
      {"PT", {n(21)}},              {"QA", {a(4), c(21)}},        {"RO", {a(4), c(16)}},
      {"RU", {n(14), c(15)}},       {"LC", {a(4), c(24)}},        {"SM", {a(1), n(10), c(12)}},
      {"ST", {n(21)}},              {"SA", {n(2), c(18)}},        {"RS", {n(18)}},
      {"SC", {a(4), n(20), a(3)}},  {"SK", {n(20)}},              {"SI", {n(15)}},
      {"SO", {n(4), n(3), n(12)}},  {"ES", {n(20)}},              {"SD", {n(14)}},
      {"SE", {n(20)}},              {"CH", {n(5), c(12)}},        {"TN", {n(20)}},
      {"TR", {n(5), n(1), c(16)}},  {"UA", {n(6), c(19)}},        {"AE", {n(3), n(16)}},
      {"GB", {a(4), n(14)}},        {"VA", {n(3), n(15)}},        {"VG", {a(4), n(16)}},
  };
  return formats;
}

std::string ibanCountryExpression(const std::string& code,
                                  const std::vector<IbanSegment>& segments) {
  // Checked first because the lower-casing below assumes each character is in 'A'..'Z'.
  if (code.size() != 2 || !isAsciiUpper(code[0]) || !isAsciiUpper(code[1])) {
    throw std::invalid_argument("Invalid IBAN country code. Must be 2 capital letters.");
  }
  std::string lower = code;
  for (char& ch : lower) {
    ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Either case of the code is accepted, then two check digits. Each character may be followed by
  // one optional space, so space-grouped text matches too. For AT {n(16)} the result is
  // "(AT|at)([0-9]{2}( )?)([0-9]( )?){16}".
  std::string expression = "(" + code + "|" + lower + ")([0-9]{2}( )?)";
  for (const auto& segment : segments) {
    switch (segment.kind) {
      case IbanSegmentKind::Alpha:
        expression += "([a-zA-Z]( )?){";
        break;
      case IbanSegmentKind::Numeric:
        expression += "([0-9]( )?){";
        break;
      case IbanSegmentKind::AlphaNumeric:
        expression += "([a-zA-Z0-9]( )?){";
        break;
      // A kind outside the three adds no quantifier.
      default:
        continue;
    }
    expression += std::to_string(segment.count) + "}";
  }
  return expression;
}

std::regex ibanCountryRegex(const std::string& code, const std::vector<IbanSegment>& segments) {
  return impl::compileEcmaScript(ibanCountryExpression(code, segments));
}

const std::unordered_map<std::string, std::regex>& ibanCountryPatterns() {
  // Filled by a lambda in the static initializer, so the map is built once even under concurrent
  // first calls. With insert_or_assign, a repeated code would keep its later format.
  static const std::unordered_map<std::string, std::regex> patterns = [] {
    std::unordered_map<std::string, std::regex> built;
    for (const auto& format : ibanCountryFormats()) {
      built.insert_or_assign(format.code, ibanCountryRegex(format.code, format.segments));
    }
    return built;
  }();
  return patterns;
}

std::string ibanCandidateExpression() {
  // Starts above any national length so the first format sets it. Over the table, NO {n(11)} gives
  // 11 and RU {n(14), c(15)} gives 29, so candidates have 11 to 29 characters after the code and
  // the check digits.
  uint64_t shortest = 100000000;
  uint64_t longest = 0;
  for (const auto& format : ibanCountryFormats()) {
    uint64_t length = 0;
    for (const auto& segment : format.segments) {
      length += segment.count;
    }
    shortest = std::min(shortest, length);
    longest = std::max(longest, length);
  }
  // The national part accepts any letters and digits. Checking it against the country's layout is
  // left to ibanValidator.
  return "\\b[a-zA-Z]{2}([0-9]( )?){2}([a-zA-Z0-9]( )?){" + std::to_string(shortest) + "," +
         std::to_string(longest) + "}\\b";
}

std::shared_ptr<Rule> ibanRule() {
  return Pattern::make("IBAN", ibanCandidateExpression(), 0.9F, {{"iban", 0.1F}}, ibanValidator);
}

std::optional<ValidatorSubMatch> ibanValidator(const std::string& candidate) {
  // Candidates from the generic expression start with two letters. Lower-case ones are raised so
  // "gb..." finds the "GB" entry.
  std::string code = candidate.substr(0, 2);
  for (char& ch : code) {
    if (isAsciiLower(ch)) {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  const auto& patterns = ibanCountryPatterns();
  const auto country = patterns.find(code);
  if (country == patterns.end()) {
    return std::nullopt;
  }
  std::smatch found;
  // The country expression is unanchored, so its first match anywhere in the candidate is used.
  // The returned span narrows to that match, which can be shorter than the candidate.
  if (!std::regex_search(candidate, found, country->second)) {
    return std::nullopt;
  }

  const std::string iban = found.str(0);
  // MOD 97-10 moves the code and check digits, the first four characters, to the end. A space
  // after the check digits lands in substr(4) and is skipped below.
  const std::string rearranged = iban.substr(4) + iban.substr(0, 4);
  uint64_t remainder = 0;
  for (char ch : rearranged) {
    if (isAsciiDigit(ch)) {
      remainder = remainder * 10 + static_cast<uint64_t>(ch - '0');
    } else if (isAsciiUpper(ch)) {
      // A letter counts as two decimal digits, A=10 through Z=35, hence the shift by 100.
      remainder = remainder * 100 + static_cast<uint64_t>(ch - 'A' + 10);
    } else if (isAsciiLower(ch)) {
      remainder = remainder * 100 + static_cast<uint64_t>(ch - 'a' + 10);
    } else {
      continue;
    }
    // Reducing once the value reaches 10^6 keeps it below about 10^8, far from overflow. The
    // result is unchanged because (r mod 97)*100 + d ≡ r*100 + d (mod 97). The final % 97 covers a
    // value still between 97 and 10^6.
    if (remainder >= 1000000) {
      remainder %= 97;
    }
  }
  if (remainder % 97 != 1) {
    return std::nullopt;
  }
  // The position is relative to `candidate`, not to the text it came from.
  return ValidatorSubMatch{static_cast<uint64_t>(found.position(0)),
                           static_cast<uint64_t>(found.length(0))};
}

}  // namespace velmora::data::ner
