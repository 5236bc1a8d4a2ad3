#pragma once

// The IBAN rule: a generic expression finds candidates of any plausible
// length; the validator checks each against the national format of the
// country its first two letters name and against the check digits (MOD
// 97-10), narrowing the span to what the format covers.

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/ner/rule.hpp"

namespace velmora::data::ner {

enum class IbanSegmentKind : uint32_t { Alpha = 0, Numeric = 1, AlphaNumeric = 2 };

// One run of the national part (after the code and the check digits).
struct IbanSegment {
  uint64_t count;
  IbanSegmentKind kind;
};

struct IbanCountryFormat {
  std::string code;
  std::vector<IbanSegment> segments;
};

// The 84 national formats, in their fixed order (AL first, VG last).
const std::vector<IbanCountryFormat>& ibanCountryFormats();

// The expression text of one country, e.g. for GB
// "(GB|gb)([0-9]{2}( )?)([a-zA-Z]( )?){4}([0-9]( )?){14}". Throws
// std::invalid_argument "Invalid IBAN country code. Must be 2 capital
// letters." unless `code` is exactly two ASCII capitals.
std::string ibanCountryExpression(const std::string& code,
                                  const std::vector<IbanSegment>& segments);
// ibanCountryExpression compiled (ECMAScript, no flags).
std::regex ibanCountryRegex(const std::string& code, const std::vector<IbanSegment>& segments);

// Code to compiled country expression, built from the table on first use
// and read-only afterwards.
const std::unordered_map<std::string, std::regex>& ibanCountryPatterns();

// The generic candidate expression, sized by the shortest and the longest
// national part of the table.
std::string ibanCandidateExpression();

// A new IBAN Pattern: entity "IBAN", base score 0.9, keyword "iban" +0.1.
std::shared_ptr<Rule> ibanRule();

std::optional<ValidatorSubMatch> ibanValidator(const std::string& candidate);

}  // namespace velmora::data::ner
