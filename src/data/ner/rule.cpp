/*
 * Finds personal-data spans with regular expressions and maps them onto tokens. A Pattern compiles
 * its expression once, and apply scans the text inside impl::withStackFor, given the text size.
 * Each match may be narrowed or rejected by the validator, then scored from the base score and
 * nearby keywords. A RuleCollection concatenates its members' matches and sorts them by score.
 * Rule::applyToTokens builds one lower-cased, space-joined text, runs the subclass's apply on it
 * and maps each byte span back to the tokens it overlaps.
 */
#include "data/ner/rule.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "data/ner/impl/regex.hpp"
#include "dataset/text/text.hpp"
#include "module/parallel.hpp"

namespace velmora::data::ner {

namespace {

// Bytes on each side of a span searched for context keywords.
constexpr uint64_t kContextWindow = 30;

}  // namespace

Pattern::Pattern(std::string entityName, const std::string& expression, float score,
                 std::vector<std::pair<std::string, float>> contextKeywords, Validator validator)
    : _entityName(std::move(entityName)),
      _regex(impl::compileEcmaScript(expression)),
      _score(score),
      _contextKeywords(std::move(contextKeywords)),
      _validator(std::move(validator)) {}

std::shared_ptr<Pattern> Pattern::make(std::string entityName, const std::string& expression,
                                       float score,
                                       std::vector<std::pair<std::string, float>> contextKeywords,
                                       Validator validator) {
  return std::make_shared<Pattern>(std::move(entityName), expression, score,
                                   std::move(contextKeywords), std::move(validator));
}

std::vector<RuleMatch> Pattern::apply(const std::string& text) const {
  // The scan itself is in applyOnThisStack; this wrapper only hands it to impl::withStackFor along
  // with the text length.
  return impl::withStackFor(text.size(), [&] { return applyOnThisStack(text); });
}

std::vector<RuleMatch> Pattern::applyOnThisStack(const std::string& text) const {
  std::vector<RuleMatch> matches;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // The iterator runs over the raw byte range, so position(0) and length(0) are byte offsets from
  // the start of the text.
  for (std::cregex_iterator it(begin, end, _regex), last; it != last; ++it) {
    uint64_t start = static_cast<uint64_t>(it->position(0));
    uint64_t length = static_cast<uint64_t>(it->length(0));
    if (_validator) {
      // The validator sees only the candidate's bytes, so its offset is relative to the candidate.
      // For example, a candidate at 10 of length 12 confirmed as {2, 8} becomes start 12, length
      // 8.
      const auto confirmed = _validator(it->str(0));
      if (!confirmed) {
        continue;
      }
      start += confirmed->offset;
      length = confirmed->length;
    }

    // The window is clamped to the text. For example, start 10 and length 5 in a 100-byte text
    // give the window [0, 45).
    const uint64_t windowStart = start > kContextWindow ? start - kContextWindow : 0;
    const uint64_t windowEnd = std::min<uint64_t>(start + length + kContextWindow, text.size());
    const std::string_view window(begin + windowStart,
                                  windowEnd > windowStart ? windowEnd - windowStart : 0);
    float total = _score;
    for (const auto& [keyword, bonus] : _contextKeywords) {
      // Keywords match as exact, case-sensitive bytes. Each keyword adds its bonus at most once,
      // however often it occurs in the window.
      if (keyword.size() <= window.size() && window.find(keyword) != std::string_view::npos) {
        total += bonus;
      }
    }
    // Only an exact total of 0 is dropped; the cap below applies only above 1.
    if (total == 0) {
      continue;
    }
    matches.push_back({_entityName, std::min(total, 1.0F), start, length});
  }
  return matches;
}

std::vector<RuleMatch> RuleCollection::apply(const std::string& text) const {
  // Each member's apply enters withStackFor again on its own call.
  return impl::withStackFor(text.size(), [&] {
    std::vector<RuleMatch> matches;
    for (const auto& rule : _rules) {
      auto found = rule->apply(text);
      matches.insert(matches.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
    }
    // std::sort is not stable, so matches with equal scores come out in no fixed order, and
    // overlapping matches from different members are all kept.
    std::sort(matches.begin(), matches.end(),
              [](const RuleMatch& a, const RuleMatch& b) { return a.score > b.score; });
    return matches;
  });
}

std::vector<std::string> RuleCollection::entities() const {
  // The set removes names shared by several members, so its iteration order decides the result's
  // order.
  std::unordered_set<std::string> names;
  for (const auto& rule : _rules) {
    for (auto& name : rule->entities()) {
      names.insert(std::move(name));
    }
  }
  return {names.begin(), names.end()};
}

TokenTags Rule::applyToTokens(const std::vector<std::string>& tokens) const {
  // The text gets one space between tokens, and tokenEnds holds each token's exclusive end offset
  // in it. For example, ["Ab", "cd"] gives "ab cd" and tokenEnds [2, 5]. An empty first token adds
  // no space.
  std::string text;
  std::vector<uint64_t> tokenEnds;
  tokenEnds.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    for (char c : token) {
      // Lower-casing byte by byte keeps every token the same length, so the offsets in tokenEnds
      // line up with the original tokens.
      text.push_back(text::toLower(c));
    }
    tokenEnds.push_back(text.size());
  }

  TokenTags tags(tokens.size());
  for (const auto& match : apply(text)) {
    const uint64_t matchEnd = match.start + match.length;
    // This finds the first token that ends after the match starts. A token ending exactly at
    // match.start is skipped. With tokenEnds [2, 5] and start 3, the scan begins at token 1.
    auto first = std::upper_bound(tokenEnds.begin(), tokenEnds.end(), match.start);
    for (size_t t = static_cast<size_t>(first - tokenEnds.begin()); t < tokens.size(); t++) {
      // Token starts only grow, so once a token starts at or past the match end no later token can
      // overlap. A match covering only a joining space tags no token.
      const uint64_t tokenStart = tokenEnds[t] - tokens[t].size();
      if (tokenStart >= matchEnd) {
        break;
      }
      tags[t].emplace_back(match.entity, match.score);
    }
  }
  return tags;
}

std::vector<TokenTags> Rule::applyBatch(const std::vector<std::vector<std::string>>& rows) const {
  std::vector<TokenTags> results(rows.size());
  if (rows.size() > 1) {
    // Each task writes only its own results slot and applyToTokens is const. A single row, or
    // none, runs inline.
    parallelFor<size_t>(0, rows.size(), [&](size_t i) { results[i] = applyToTokens(rows[i]); });
  } else {
    for (size_t i = 0; i < rows.size(); i++) {
      results[i] = applyToTokens(rows[i]);
    }
  }
  return results;
}

}  // namespace velmora::data::ner
