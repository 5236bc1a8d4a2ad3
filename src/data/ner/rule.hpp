#pragma once

// Rule-based detection of personal data. Given a text, a Rule returns the
// byte ranges it matched, each tagged with an entity name and a score in
// (0, 1]. A rule's patterns and collections are fixed once it is built, so a
// single instance is safe to use concurrently from several threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::data::ner {

// One recognised span of the text given to Rule::apply (offsets in bytes).
struct RuleMatch {
  std::string entity;
  float score = 0;
  uint64_t start = 0;
  uint64_t length = 0;
};

// The part of a candidate a validator confirms, relative to the candidate.
struct ValidatorSubMatch {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Takes the bytes of one candidate; empty rejects it. May be empty itself
// (no validator).
using Validator = std::function<std::optional<ValidatorSubMatch>(const std::string&)>;

// Per token of a sentence: the (entity, score) pairs of the matches that
// touch it, in match order.
using TokenTags = std::vector<std::vector<std::pair<std::string, float>>>;

class Rule {
 public:
  virtual std::vector<RuleMatch> apply(const std::string& text) const = 0;
  // The entity names this rule can report.
  virtual std::vector<std::string> entities() const = 0;
  virtual ~Rule() = default;

  // Joins the tokens with single spaces (no space before the first non-empty
  // text), lower-cases the text by ASCII rules, applies the rule and gives
  // every token the matches whose span touches it, even partly.
  TokenTags applyToTokens(const std::vector<std::string>& tokens) const;
  // applyToTokens of every row, in row order; rows run in parallel.
  std::vector<TokenTags> applyBatch(const std::vector<std::vector<std::string>>& rows) const;
};

using RulePtr = std::shared_ptr<Rule>;

// A regular expression (ECMAScript, case-sensitive) whose matches become
// candidates; each candidate is confirmed or narrowed by the validator, then
// scored: the base score plus the bonus of every keyword found within 30
// bytes of the span, capped at 1. A total of 0 drops the candidate.
class Pattern final : public Rule {
 public:
  // Throws std::regex_error for an invalid expression.
  Pattern(std::string entityName, const std::string& expression, float score,
          std::vector<std::pair<std::string, float>> contextKeywords, Validator validator);

  static std::shared_ptr<Pattern> make(std::string entityName, const std::string& expression,
                                       float score,
                                       std::vector<std::pair<std::string, float>> contextKeywords,
                                       Validator validator);

  std::vector<RuleMatch> apply(const std::string& text) const final;
  std::vector<std::string> entities() const final { return {_entityName}; }

 private:
  std::vector<RuleMatch> applyOnThisStack(const std::string& text) const;

  std::string _entityName;
  std::regex _regex;
  float _score;
  std::vector<std::pair<std::string, float>> _contextKeywords;
  Validator _validator;
};

// The matches of every member, highest score first (the order among equal
// scores is not fixed). Overlaps are all kept.
class RuleCollection final : public Rule {
 public:
  explicit RuleCollection(std::vector<RulePtr> rules) : _rules(std::move(rules)) {}

  static std::shared_ptr<RuleCollection> make(std::vector<RulePtr> rules) {
    return std::make_shared<RuleCollection>(std::move(rules));
  }

  std::vector<RuleMatch> apply(const std::string& text) const final;
  // Each distinct member entity once, in no fixed order.
  std::vector<std::string> entities() const final;

  const std::vector<RulePtr>& rules() const { return _rules; }

 private:
  std::vector<RulePtr> _rules;
};

}  // namespace velmora::data::ner
