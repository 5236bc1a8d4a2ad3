// Word lookup and compound lookup over a built SymSpell dictionary. Both only
// read the dictionary; each call owns its queue, sets and distance measure.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "automl/spell/sym_spell.hpp"

namespace velmora::automl::spell {

namespace {

// Word frequencies become probabilities relative to this corpus size.
constexpr double kCorpusSize = 1024908267229.0;

Suggestion unknownWord(const std::string& word, int32_t editDistanceMax) {
  const double count = 10.0 / std::pow(10.0, static_cast<double>(word.size()));
  return {word, editDistanceMax + 1, static_cast<int32_t>(count)};
}

}  // namespace

bool SymSpell::deleteFitsSuggestionPrefix(const std::string& deleteText, int64_t deleteLength,
                                          const std::string& suggestion,
                                          int64_t suggestionLength) const {
  if (deleteLength == 0) {
    return true;
  }
  const int64_t limit = std::min<int64_t>(_prefixLength, suggestionLength);
  int64_t j = 0;
  for (int64_t i = 0; i < deleteLength; i++) {
    const char d = deleteText[static_cast<size_t>(i)];
    while (j < limit && suggestion[static_cast<size_t>(j)] != d) {
      j++;
    }
    if (j == limit) {
      return false;
    }
  }
  return true;
}

std::vector<Suggestion> SymSpell::lookup(const std::string& input, LookupMode mode,
                                         int32_t maxEditDistance, bool includeUnknown) const {
  if (static_cast<uint32_t>(maxEditDistance) > static_cast<uint32_t>(_maxDictionaryEditDistance)) {
    throw std::invalid_argument("maxEditDistance");
  }
  std::vector<Suggestion> suggestions;
  const auto inputLen = static_cast<int64_t>(input.size());

  auto search = [&] {
    if (inputLen > static_cast<int64_t>(maxEditDistance) + _maxDictionaryWordLength) {
      return;
    }
    if (auto exact = _words.find(input); exact != _words.end()) {
      suggestions.push_back({input, 0, exact->second});
      if (mode != LookupMode::All) {
        return;
      }
    }
    if (maxEditDistance == 0) {
      return;
    }

    int32_t bound = maxEditDistance;
    std::unordered_set<std::string> queuedDeletes;
    std::unordered_set<std::string> considered{input};
    const int64_t inputPrefixLen = std::min<int64_t>(inputLen, _prefixLength);
    std::vector<std::string> queue{input.substr(0, static_cast<size_t>(inputPrefixLen))};
    DistanceMeasure measure(_distanceAlgorithm);

    for (size_t next = 0; next < queue.size(); next++) {
      // Copied: the queue grows below.
      const std::string candidate = queue[next];
      const auto candLen = static_cast<int64_t>(candidate.size());
      const int64_t lengthDiff = inputPrefixLen - candLen;
      if (lengthDiff > bound) {
        if (mode == LookupMode::All) {
          continue;
        }
        break;
      }

      const std::vector<std::string>* filed = nullptr;
      if (_deletes) {
        const auto entry = _deletes->find(static_cast<int32_t>(deleteHash(candidate)));
        if (entry != _deletes->end()) {
          filed = &entry->second;
        }
      }
      if (filed != nullptr) {
        for (const std::string& s : *filed) {
          if (s == input) {
            continue;
          }
          const auto sugLen = static_cast<int64_t>(s.size());
          if (std::abs(sugLen - inputLen) > bound || sugLen < candLen ||
              (sugLen == candLen && s != candidate)) {
            continue;
          }
          const int64_t sugPrefixLen = std::min<int64_t>(sugLen, _prefixLength);
          if (sugPrefixLen > inputPrefixLen && sugPrefixLen - candLen > bound) {
            continue;
          }
          int64_t distance = 0;
          if (candLen == 0) {
            distance = std::max(inputLen, sugLen);
            if (!considered.insert(s).second || distance > bound) {
              continue;
            }
          } else if (sugLen == 1) {
            distance = input.find(s[0]) != std::string::npos ? inputLen - 1 : inputLen;
            if (!considered.insert(s).second || distance > bound) {
              continue;
            }
          } else {
            if (_prefixLength - maxEditDistance == candLen) {
              // The prefix is used up: the tails must agree up to one edit.
              const int64_t mn = std::min(inputLen, sugLen) - _prefixLength;
              if (mn > 1 && input.compare(static_cast<size_t>(inputLen + 1 - mn),
                                          std::string::npos, s,
                                          static_cast<size_t>(sugLen + 1 - mn),
                                          std::string::npos) != 0) {
                continue;
              }
              if (mn > 0) {
                const char inLast = input[static_cast<size_t>(inputLen - mn)];
                const char sugLast = s[static_cast<size_t>(sugLen - mn)];
                if (inLast != sugLast &&
                    (input[static_cast<size_t>(inputLen - mn - 1)] != sugLast ||
                     inLast != s[static_cast<size_t>(sugLen - mn - 1)])) {
                  continue;
                }
              }
            }
            if (mode != LookupMode::All &&
                !deleteFitsSuggestionPrefix(candidate, candLen, s, sugLen)) {
              continue;
            }
            if (!considered.insert(s).second) {
              continue;
            }
            distance = measure.compare(input, s, bound);
            if (distance < 0) {
              continue;
            }
          }

          const auto found = _words.find(s);
          Suggestion item{s, static_cast<int32_t>(distance),
                          found == _words.end() ? 0 : found->second};
          if (!suggestions.empty()) {
            if (mode == LookupMode::Closest && distance < bound) {
              suggestions.clear();
            } else if (mode == LookupMode::Best) {
              if (distance < bound || item.count > suggestions[0].count) {
                bound = item.distance;
                suggestions[0] = std::move(item);
              }
              continue;
            }
          }
          if (mode != LookupMode::All) {
            bound = item.distance;
          }
          suggestions.push_back(std::move(item));
        }
      }

      if (lengthDiff < maxEditDistance && candLen <= _prefixLength) {
        if (mode != LookupMode::All && lengthDiff >= bound) {
          continue;
        }
        for (int64_t i = 0; i < candLen; i++) {
          std::string shorter = candidate;
          shorter.erase(static_cast<size_t>(i), 1);
          if (queuedDeletes.insert(shorter).second) {
            queue.push_back(std::move(shorter));
          }
        }
      }
    }
    if (suggestions.size() > 1) {
      std::sort(suggestions.begin(), suggestions.end());
    }
  };
  search();

  if (includeUnknown && suggestions.empty()) {
    suggestions.push_back({input, maxEditDistance + 1, 0});
  }
  return suggestions;
}

std::vector<Suggestion> SymSpell::lookupCompound(const std::string& input,
                                                 int32_t editDistanceMax) const {
  const std::vector<std::string> terms = parseWords(input);
  std::vector<Suggestion> parts;
  bool joinedLast = false;
  DistanceMeasure measure(_distanceAlgorithm);

  for (size_t i = 0; i < terms.size(); i++) {
    const std::string& term = terms[i];
    std::vector<Suggestion> suggestions = lookup(term, LookupMode::Best, editDistanceMax);

    if (i > 0 && !joinedLast) {
      std::vector<Suggestion> combined =
          lookup(terms[i - 1] + term, LookupMode::Best, editDistanceMax);
      if (!combined.empty()) {
        const Suggestion& best1 = parts.back();
        const Suggestion best2 =
            suggestions.empty() ? unknownWord(term, editDistanceMax) : suggestions[0];
        const int64_t d1 = static_cast<int64_t>(best1.distance) + best2.distance;
        const int64_t joinedDistance = static_cast<int64_t>(combined[0].distance) + 1;
        if (d1 >= 0 &&
            (joinedDistance < d1 ||
             (joinedDistance == d1 &&
              static_cast<double>(combined[0].count) >
                  static_cast<double>(best1.count) / kCorpusSize *
                      static_cast<double>(best2.count)))) {
          combined[0].distance++;
          parts.back() = std::move(combined[0]);
          joinedLast = true;
          continue;
        }
      }
    }
    joinedLast = false;

    if (!suggestions.empty() && (suggestions[0].distance == 0 || term.size() == 1)) {
      parts.push_back(std::move(suggestions[0]));
      continue;
    }

    // A best with count 0 stands for "no correction".
    Suggestion best = suggestions.empty() ? Suggestion{} : suggestions[0];
    if (term.size() > 1) {
      for (size_t j = 1; j < term.size(); j++) {
        const std::vector<Suggestion> s1 =
            lookup(term.substr(0, j), LookupMode::Best, editDistanceMax);
        if (s1.empty()) {
          continue;
        }
        const std::vector<Suggestion> s2 =
            lookup(term.substr(j), LookupMode::Best, editDistanceMax);
        if (s2.empty()) {
          continue;
        }
        std::string splitTerm = s1[0].term + " " + s2[0].term;
        int32_t d2 = measure.compare(term, splitTerm, editDistanceMax);
        if (d2 == -1) {
          d2 = editDistanceMax + 1;
        }
        if (best.count != 0) {
          if (d2 > best.distance) {
            continue;
          }
          if (d2 < best.distance) {
            best.count = 0;
          }
        }
        const auto splitCount = static_cast<int64_t>(static_cast<double>(s1[0].count) /
                                                     kCorpusSize *
                                                     static_cast<double>(s2[0].count));
        if (best.count < splitCount) {
          best = {std::move(splitTerm), d2, splitCount};
        }
      }
    }
    parts.push_back(best.count != 0 ? std::move(best) : unknownWord(term, editDistanceMax));
  }

  std::string joined;
  double count = kCorpusSize;
  for (const Suggestion& part : parts) {
    joined += part.term;
    joined += ' ';
    count *= static_cast<double>(part.count) / kCorpusSize;
  }
  while (!joined.empty() && std::isspace(static_cast<unsigned char>(joined.back()))) {
    joined.pop_back();
  }
  const int64_t joinedCount =
      (count >= -2147483648.0 && count < 2147483648.0) ? static_cast<int32_t>(count)
                                                        : std::numeric_limits<int32_t>::min();
  const int32_t distance = measure.compare(input, joined, std::numeric_limits<int32_t>::max());
  return {Suggestion{std::move(joined), distance, joinedCount}};
}

}  // namespace velmora::automl::spell
