#pragma once

// The rule of each kind of personal data, by entity name, and the collection
// built from a list of names.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/ner/rule.hpp"

namespace velmora::data::ner {

// The entities a NER backend recognises by rule unless told otherwise:
// EMAIL, PHONENUMBER, CREDITCARDNUMBER, CREDITCARDCVV, IBAN.
const std::vector<std::string>& defaultRuleEntities();

// A new, freshly compiled rule for one of "BANK_NUMBER", "CREDITCARDNUMBER",
// "CREDITCARDCVV", "EMAIL", "IBAN", "IPADDRESS", "MEDICAL_LICENSE",
// "PHONENUMBER", "SSN", "USDRIVERSLICENSE", "USPASSPORT" (exact case).
// Throws std::invalid_argument "No rule for entity '<name>'." otherwise.
std::shared_ptr<Rule> ruleForEntity(const std::string& entity);

// ruleForEntity of every name, in order (a repeated name gives two members).
std::shared_ptr<RuleCollection> makeRuleCollection(const std::vector<std::string>& entities);

// Card numbers: 12 to 19 digits (other bytes ignored) with a valid Luhn sum.
std::optional<ValidatorSubMatch> luhnValidator(const std::string& candidate);
// Licence numbers: the digits weighted 2, 1, 2, ... from the right, the last
// digit excluded, sum to that last digit modulo 10.
std::optional<ValidatorSubMatch> medicalLicenseValidator(const std::string& candidate);
// Dotted IPv4 (four pieces below 256 without leading zeros) or IPv6 (at most
// one "::", or exactly eight pieces).
std::optional<ValidatorSubMatch> ipAddressValidator(const std::string& candidate);

}  // namespace velmora::data::ner
