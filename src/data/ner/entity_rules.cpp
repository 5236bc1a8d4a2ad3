/*
 * Builds the rule-based entity recognisers by name and supplies the checksum and format validators
 * some of them use. ruleForEntity maps each supported entity name to a Pattern built from its
 * expression, a number, weighted keywords and an optional validator, or to ibanRule for IBAN.
 * makeRuleCollection builds one rule per requested name and wraps them in a RuleCollection. Each
 * validator returns a match spanning the whole candidate when it passes and nothing when it does
 * not.
 */
#include "data/ner/entity_rules.hpp"

#include <stdexcept>
#include <utility>

#include "data/ner/iban.hpp"
#include "data/ner/token_text.hpp"
#include "dataset/text/text.hpp"

namespace velmora::data::ner {

namespace {

using Keywords = std::vector<std::pair<std::string, float>>;

// A submatch starting at 0 and as long as the candidate: every validator here accepts a candidate
// whole or not at all.
ValidatorSubMatch whole(const std::string& candidate) { return {0, candidate.size()}; }

// The expressions are part of what the recognisers report: keep them byte
// for byte (the "\b" inside "[\+\b]" is a backspace, the top-level
// alternation of the licence expression anchors each half at one end only).
const char* const kBankNumber = R"(\b[0-9]{8,17}\b)";
const char* const kCreditCardNumber =
    R"(\b(([24613]\d{3})|(5[0-5]\d{2}))[- ]?(\d{3,4})[- ]?(\d{3,4})[- ]?(\d{3,5})\b)";
const char* const kCreditCardCvv = R"(\b[0-9]{3}\b)";
const char* const kEmail =
    R"(\b((([!#$%&'*+\-/=?^_`{|}~\w])|([!#$%&'*+\-/=?^_`{|}~\w][!#$%&'*+\-/=?^_`{|}~\.\w]{0,}[!#$%&'*+\-/=?^_`{|}~\w]))[@]\w+([-.]\w+)*\.\w+([-.]\w+)*)\b)";
const char* const kIpAddress =
    R"(\b(\d{1,3}(\.\d{1,3}){3}\b)|((::)?[\da-fA-F]{1,4}(:?:[\da-fA-F]{1,4}){0,7}(::|\b)))";
const char* const kMedicalLicense =
    R"(\b[abcdefghjklmprstuxABCDEFGHJKLMPRSTUX][a-zA-Z]\d{7}|[abcdefghjklmprstuxABCDEFGHJKLMPRSTUX]9\d{7}\b)";
const char* const kPhoneNumber =
    R"((([\+\b]\d{1,3}[\.\- \(]\(?)|\b|\()\d{3}\)?[\.\- ]?\d{3}[\.\- ]?\d{4}\b)";
const char* const kSsn = R"(\b([0-9]{3})([- .]?)([0-9]{2})([- .]?)([0-9]{4})\b)";
const char* const kUsDriversLicense =
    R"(\b([a-zA-Z][0-9]{3,6}|[a-zA-Z][0-9]{5,9}|[a-zA-Z][0-9]{6,8}|[a-zA-Z][0-9]{4,8}|[a-zA-Z][0-9]{9,11}|[a-zA-Z]{1,2}[0-9]{5,6}|H[0-9]{8}|V[0-9]{6}|X[0-9]{8}|[a-zA-Z]{2}[0-9]{2,5}|[a-zA-Z]{2}[0-9]{3,7}|[0-9]{2}[a-zA-Z]{3}[0-9]{5,6}|[a-zA-Z][0-9]{13,14}|[a-zA-Z][0-9]{18}|[a-zA-Z][0-9]{6}R|[a-zA-Z][0-9]{9}|[a-zA-Z][0-9]{1,12}|[0-9]{9}[a-zA-Z]|[a-zA-Z]{2}[0-9]{6}[a-zA-Z]|[0-9]{8}[a-zA-Z]{2}|[0-9]{3}[a-zA-Z]{2}[0-9]{4}|[a-zA-Z][0-9][a-zA-Z][0-9][a-zA-Z]|[0-9]{7,8}[a-zA-Z])\b)";
const char* const kUsPassport = R"(\b([A-Za-z][0-9]{8}|[0-9]{9})\b)";

}  // namespace

// Built once on first use and shared by every caller; each name in it has a branch in
// ruleForEntity.
const std::vector<std::string>& defaultRuleEntities() {
  static const std::vector<std::string> entities = {"EMAIL", "PHONENUMBER", "CREDITCARDNUMBER",
                                                    "CREDITCARDCVV", "IBAN"};
  return entities;
}

// Names are compared exactly and case-sensitively, and any other name, including lowercase forms
// of these, throws std::invalid_argument.
std::shared_ptr<Rule> ruleForEntity(const std::string& entity) {
  if (entity == "BANK_NUMBER") {
    return Pattern::make(entity, kBankNumber, 0.3F,
                         Keywords{{"bank", 0.5F},
                                  {"account", 0.2F},
                                  {"check", 0.3F},
                                  {"checking", 0.4F},
                                  {"save", 0.3F},
                                  {"saving", 0.4F},
                                  {"debit", 0.3F}},
                         {});
  }
  // CREDITCARDNUMBER, IPADDRESS and MEDICAL_LICENSE are the only patterns given a validator; the
  // other Pattern branches pass an empty one.
  if (entity == "CREDITCARDNUMBER") {
    return Pattern::make(entity, kCreditCardNumber, 0.8F,
                         Keywords{{"credit", 0.2F},
                                  {"card", 0.2F},
                                  {"visa", 0.2F},
                                  {"mastercard", 0.2F},
                                  {"discover", 0.2F},
                                  {"amex", 0.2F},
                                  {"debit", 0.2F}},
                         luhnValidator);
  }
  if (entity == "CREDITCARDCVV") {
    return Pattern::make(entity, kCreditCardCvv, 0.0F,
                         Keywords{{"cvv", 0.9F},
                                  {"cvc", 0.9F},
                                  {"cvn", 0.9F},
                                  {"credit", 0.6F},
                                  {"card", 0.6F},
                                  {"visa", 0.6F},
                                  {"mastercard", 0.6F},
                                  {"discover", 0.6F},
                                  {"amex", 0.6F},
                                  {"debit", 0.6F},
                                  {"security", 0.3F},
                                  {"code", 0.3F}},
                         {});
  }
  if (entity == "EMAIL") {
    return Pattern::make(entity, kEmail, 0.6F,
                         Keywords{{"email", 0.4F},
                                  {"gmail", 0.3F},
                                  {"outlook", 0.1F},
                                  {"contact", 0.1F},
                                  {"mail", 0.1F}},
                         {});
  }
  if (entity == "IBAN") {
    return ibanRule();
  }
  if (entity == "IPADDRESS") {
    return Pattern::make(entity, kIpAddress, 0.6F,
                         Keywords{{"ip", 0.3F}, {"address", 0.3F}, {"internet", 0.2F}},
                         ipAddressValidator);
  }
  if (entity == "MEDICAL_LICENSE") {
    return Pattern::make(
        entity, kMedicalLicense, 0.3F,
        Keywords{{"medical", 0.5F}, {"license", 0.2F}, {"certificate", 0.3F}, {"dea", 0.4F}},
        medicalLicenseValidator);
  }
  if (entity == "PHONENUMBER") {
    return Pattern::make(entity, kPhoneNumber, 0.6F,
                         Keywords{{"phone", 0.2F},
                                  {"cell", 0.2F},
                                  {"mobile", 0.2F},
                                  {"number", 0.2F},
                                  {"tele", 0.2F},
                                  {"call", 0.2F},
                                  {"text", 0.1F},
                                  {"contact", 0.1F}},
                         {});
  }
  if (entity == "SSN") {
    return Pattern::make(
        entity, kSsn, 0.4F,
        Keywords{{"ssn", 0.6F}, {"social", 0.3F}, {"security", 0.2F}, {"ssid", 0.5F}}, {});
  }
  if (entity == "USDRIVERSLICENSE") {
    return Pattern::make(entity, kUsDriversLicense, 0.1F,
                         Keywords{{"drive", 0.5F},
                                  {"license", 0.5F},
                                  {"permit", 0.4F},
                                  {"driving", 0.3F},
                                  {"id", 0.4F},
                                  {"identification", 0.4F}},
                         {});
  }
  if (entity == "USPASSPORT") {
    return Pattern::make(entity, kUsPassport, 0.1F,
                         Keywords{{"passport", 0.7F},
                                  {"us", 0.3F},
                                  {"travel", 0.3F},
                                  {"united", 0.3F},
                                  {"states", 0.3F}},
                         {});
  }
  throw std::invalid_argument("No rule for entity '" + entity + "'.");
}

// One rule per entry, duplicates included; an unknown name throws from ruleForEntity before any
// collection is built, so a bad list yields no partial collection.
std::shared_ptr<RuleCollection> makeRuleCollection(const std::vector<std::string>& entities) {
  std::vector<RulePtr> rules;
  rules.reserve(entities.size());
  for (const auto& entity : entities) {
    rules.push_back(ruleForEntity(entity));
  }
  return RuleCollection::make(std::move(rules));
}

std::optional<ValidatorSubMatch> luhnValidator(const std::string& candidate) {
  // Only the digits count, so separators the expression allows do not affect the check; 12 to 19
  // digits go on to it.
  const std::string digits = digitsOf(candidate);
  if (digits.size() < 12 || digits.size() > 19) {
    return std::nullopt;
  }
  int sum = 0;
  bool doubled = false;
  // From the rightmost digit every second one is doubled, and a doubled value above 9 loses 9: a
  // doubled 8 is 16 and counts as 7. The sum must be a multiple of 10.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int value = *it - '0';
    if (doubled) {
      value *= 2;
      if (value > 9) {
        value -= 9;
      }
    }
    sum += value;
    doubled = !doubled;
  }
  if (sum % 10 != 0) {
    return std::nullopt;
  }
  return whole(candidate);
}

std::optional<ValidatorSubMatch> medicalLicenseValidator(const std::string& candidate) {
  const std::string digits = digitsOf(candidate);
  if (digits.empty()) {
    return std::nullopt;
  }
  // The last digit is the check digit; the digits before it are weighted 2, 1, 2, and so on,
  // starting from the one next to it.
  const int check = digits.back() - '0';
  int sum = 0;
  int weight = 2;
  // i-- > 0 runs i from size - 2 down to 0 and skips the loop for a single digit. For 1234563, 6*2
  // + 5 + 4*2 + 3 + 2*2 + 1 = 33, and 33 - 3 = 30 passes; ending in 7 instead gives 26 and fails.
  for (size_t i = digits.size() - 1; i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = weight == 2 ? 1 : 2;
  }
  // sum - check may be negative, and then % gives a negative remainder, but only zero passes, so
  // the test is still divisibility by 10.
  if ((sum - check) % 10 != 0) {
    return std::nullopt;
  }
  return whole(candidate);
}

std::optional<ValidatorSubMatch> ipAddressValidator(const std::string& candidate) {
  // A colon marks the candidate as IPv6: a single :: is accepted whatever the rest, two are
  // refused, and without :: it needs eight pieces as text::split returns them.
  if (candidate.find(':') != std::string::npos) {
    const size_t first = candidate.find("::");
    if (first != std::string::npos) {
      if (candidate.find("::", first + 2) != std::string::npos) {
        return std::nullopt;
      }
      return whole(candidate);
    }
    if (text::split(candidate, ':').size() != 8) {
      return std::nullopt;
    }
    return whole(candidate);
  }

  // Otherwise it needs exactly four dot-separated pieces.
  const auto pieces = text::split(candidate, '.');
  if (pieces.size() != 4) {
    return std::nullopt;
  }
  for (const auto& piece : pieces) {
    // A piece longer than one character may not start with 0, so 01 is refused while 0 itself
    // passes.
    if (piece.size() > 1 && piece[0] == '0') {
      return std::nullopt;
    }
    // Leading digits only, as a string-to-int conversion reads them; the
    // expression hands over one to three digits.
    long value = 0;
    for (char ch : piece) {
      // Reading stops at the first non-digit or once the value reaches 256, which bounds it
      // however long the piece is: 300 reads as 300 and is refused, while 255 passes.
      if (ch < '0' || ch > '9' || value >= 256) {
        break;
      }
      value = value * 10 + (ch - '0');
    }
    if (value >= 256) {
      return std::nullopt;
    }
  }
  return whole(candidate);
}

}  // namespace velmora::data::ner
