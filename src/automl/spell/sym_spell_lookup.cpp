// Word lookup and compound lookup over a built SymSpell dictionary. Both only
// read the dictionary; each call uses its thread's queue, sets and distance
// measure, which no other call on that thread uses meanwhile.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "automl/spell/sym_spell.hpp"

namespace velmora::automl::spell {

namespace {

// How many queued deletes a lookup looks up in the delete table at once.
constexpr size_t kListsAhead = 8;

// Word frequencies become probabilities relative to this corpus size.
constexpr double kCorpusSize = 1024908267229.0;

Suggestion unknownWord(const std::string& word, int32_t editDistanceMax) {
  const double count = 10.0 / std::pow(10.0, static_cast<double>(word.size()));
  return {word, editDistanceMax + 1, static_cast<int32_t>(count)};
}

// A set of byte strings viewed in place (the bytes must outlive their
// entries), open addressing with linear probing. Clearing only starts a new
// generation, so a set reused across lookups allocates nothing once grown.
class ViewSet {
 public:
  void clear() {
    if (++_generation == 0) {
      std::fill(_stamps.begin(), _stamps.end(), 0);
      _generation = 1;
    }
    _size = 0;
  }

  // True when `text` was not in the set yet.
  bool insert(std::string_view text) {
    if ((_size + 1) * 2 > _slots.size()) {
      grow();
    }
    const size_t hash = std::hash<std::string_view>{}(text);
    const size_t mask = _slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (_stamps[i] != _generation) {
        _stamps[i] = _generation;
        _hashes[i] = hash;
        _slots[i] = text;
        _size++;
        return true;
      }
      if (_hashes[i] == hash && _slots[i] == text) {
        return false;
      }
    }
  }

 private:
  void grow() {
    std::vector<std::string_view> slots;
    std::vector<size_t> hashes;
    std::vector<uint32_t> stamps;
    slots.swap(_slots);
    hashes.swap(_hashes);
    stamps.swap(_stamps);
    const size_t capacity = std::max<size_t>(64, slots.size() * 2);
    _slots.resize(capacity);
    _hashes.resize(capacity);
    _stamps.assign(capacity, 0);
    const uint32_t generation = _generation;
    _generation = 1;
    _size = 0;
    for (size_t i = 0; i < slots.size(); i++) {
      if (stamps[i] == generation) {
        insert(slots[i]);
      }
    }
  }

  std::vector<std::string_view> _slots;
  std::vector<size_t> _hashes;
  std::vector<uint32_t> _stamps;
  uint32_t _generation = 1;
  size_t _size = 0;
};

// The bytes of a string as a multiset. The bag distance to another string,
// max(|A \ B|, |B \ A|) over the two multisets, bounds both edit distances
// from below (a transposition keeps both bags, any other edit changes each by
// at most one), and so do a lookup's two shortcuts: max(lengths) for a delete
// of length 0, and for a one-byte word the input's length less one when it
// holds the byte, which is that word's bag distance.
class ByteBag {
 public:
  explicit ByteBag(std::string_view text) : _length(static_cast<int64_t>(text.size())) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      _counts[byte]++;
      _present[byte >> 6] |= uint64_t{1} << (byte & 63);
    }
  }

  // Whether the bag distance to `other` exceeds `limit`.
  bool distanceExceeds(std::string_view other, int64_t limit) const {
    const auto otherLength = static_cast<int64_t>(other.size());
    const int64_t longer = std::max(_length, otherLength);
    // Bytes this string lacks altogether are never matched: a quick bound.
    int64_t absent = 0;
    for (char c : other) {
      const auto byte = static_cast<unsigned char>(c);
      absent += static_cast<int64_t>(((_present[byte >> 6] >> (byte & 63)) & 1) ^ 1);
    }
    if (longer - otherLength + absent > limit) {
      return true;
    }
    std::array<uint32_t, 256> used;  // only the other string's bytes are reset and read
    int64_t matched = 0;
    for (char c : other) {
      used[static_cast<unsigned char>(c)] = 0;
    }
    for (char c : other) {
      const auto byte = static_cast<unsigned char>(c);
      if (used[byte] < _counts[byte]) {
        used[byte]++;
        matched++;
      }
    }
    return longer - matched > limit;
  }

 private:
  int64_t _length;
  std::array<uint32_t, 256> _counts{};
  std::array<uint64_t, 4> _present{};
};

}  // namespace

// What one lookup needs besides the dictionary, kept per thread so that a
// lookup allocates little: the queue of deletes (a deque, whose elements stay
// in place while it grows, so the sets may view them), the deletes already
// queued, the words already considered and a distance measure per algorithm.
struct SymSpell::LookupScratch {
  std::deque<std::string> queue;
  // The delete table's list of each queued delete, once looked up (null
  // for none).
  std::vector<const std::vector<std::string>*> filed;
  ViewSet queued;
  ViewSet considered;
  DistanceMeasure damerauOSA{DistanceAlgorithm::DamerauOSA};
  DistanceMeasure levenshtein{DistanceAlgorithm::Levenshtein};

  DistanceMeasure& measure(DistanceAlgorithm algorithm) {
    return algorithm == DistanceAlgorithm::Levenshtein ? levenshtein : damerauOSA;
  }
};

SymSpell::LookupScratch& SymSpell::lookupScratch() {
  thread_local LookupScratch scratch;
  return scratch;
}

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
  std::vector<Suggestion> suggestions =
      search(input, mode, maxEditDistance, std::numeric_limits<size_t>::max());
  if (includeUnknown && suggestions.empty()) {
    suggestions.push_back({input, maxEditDistance + 1, 0});
  }
  return suggestions;
}

std::vector<Suggestion> SymSpell::lookupFirst(const std::string& input, int32_t maxEditDistance,
                                              size_t count) const {
  return search(input, LookupMode::All, maxEditDistance, count);
}

std::vector<Suggestion> SymSpell::search(const std::string& input, LookupMode mode,
                                         int32_t maxEditDistance, size_t keep) const {
  if (static_cast<uint32_t>(maxEditDistance) > static_cast<uint32_t>(_maxDictionaryEditDistance)) {
    throw std::invalid_argument("maxEditDistance");
  }
  std::vector<Suggestion> suggestions;
  const auto inputLen = static_cast<int64_t>(input.size());
  // In mode All a caller may want only the first `keep` suggestions of the
  // sorted list: they are kept sorted as they are found, and a word farther
  // than the last of them can no longer get in, so it is measured against
  // that distance instead of the bound. Everything else runs as in mode All.
  const bool firstOnly = mode == LookupMode::All && keep != std::numeric_limits<size_t>::max();
  if (keep == 0 || inputLen > static_cast<int64_t>(maxEditDistance) + _maxDictionaryWordLength) {
    return suggestions;
  }
  if (auto exact = _words.find(input); exact != _words.end()) {
    suggestions.push_back({input, 0, exact->second});
    // Nothing else is at distance 0, so the exact word heads any sorted list.
    if (mode != LookupMode::All || (firstOnly && keep == 1)) {
      return suggestions;
    }
  }
  if (maxEditDistance == 0) {
    return suggestions;
  }

  int32_t bound = maxEditDistance;
  LookupScratch& scratch = lookupScratch();
  scratch.queue.clear();
  scratch.filed.clear();
  scratch.queued.clear();
  scratch.considered.clear();
  scratch.considered.insert(input);
  const int64_t inputPrefixLen = std::min<int64_t>(inputLen, _prefixLength);
  scratch.queue.push_back(input.substr(0, static_cast<size_t>(inputPrefixLen)));
  DistanceMeasure& measure = scratch.measure(_distanceAlgorithm);
  const ByteBag inputBytes(input);

  for (size_t next = 0; next < scratch.queue.size(); next++) {
    // The queue is a deque: the reference stays valid while it grows below.
    const std::string& candidate = scratch.queue[next];
    const auto candLen = static_cast<int64_t>(candidate.size());
    const int64_t lengthDiff = inputPrefixLen - candLen;
    if (lengthDiff > bound) {
      if (mode == LookupMode::All) {
        continue;
      }
      break;
    }

    if (next >= scratch.filed.size()) {
      // The lists of the next queued deletes are looked up together: the
      // table reads are independent, so the processor overlaps their misses.
      const size_t until = std::min(scratch.queue.size(), next + kListsAhead);
      for (size_t d = scratch.filed.size(); d < until; d++) {
        const std::vector<std::string>* list = nullptr;
        if (_deletes) {
          const auto entry = _deletes->find(static_cast<int32_t>(deleteHash(scratch.queue[d])));
          if (entry != _deletes->end()) {
            list = &entry->second;
            __builtin_prefetch(list->data());
          }
        }
        scratch.filed.push_back(list);
      }
    }
    const std::vector<std::string>* filed = scratch.filed[next];
    if (filed != nullptr) {
      // Every test up to the marking only skips a word, so the cheap ones
      // on lengths go first and the byte comparisons after them.
      for (const std::string& s : *filed) {
        const auto sugLen = static_cast<int64_t>(s.size());
        const int32_t limit =
            firstOnly && suggestions.size() == keep ? suggestions.back().distance : bound;
        // Every distance below (the two shortcuts included) is at least the
        // bag distance, of which the length difference is a part: a word that
        // cannot get in is left unmarked, since the limit only shrinks and it
        // would be refused at every later meeting too.
        if (std::abs(sugLen - inputLen) > limit || sugLen < candLen) {
          continue;
        }
        const int64_t sugPrefixLen = std::min<int64_t>(sugLen, _prefixLength);
        if (sugPrefixLen > inputPrefixLen && sugPrefixLen - candLen > bound) {
          continue;
        }
        if ((sugLen == candLen && s != candidate) || s == input) {
          continue;
        }
        if (firstOnly && limit < bound && inputBytes.distanceExceeds(s, limit)) {
          continue;
        }
        int64_t distance = 0;
        if (candLen == 0) {
          distance = std::max(inputLen, sugLen);
          if (!scratch.considered.insert(s) || distance > limit) {
            continue;
          }
        } else if (sugLen == 1) {
          distance = input.find(s[0]) != std::string::npos ? inputLen - 1 : inputLen;
          if (!scratch.considered.insert(s) || distance > limit) {
            continue;
          }
        } else {
          if (_prefixLength - maxEditDistance == candLen) {
            // The prefix is used up: the tails must agree up to one edit.
            const int64_t mn = std::min(inputLen, sugLen) - _prefixLength;
            if (mn > 1 && input.compare(static_cast<size_t>(inputLen + 1 - mn), std::string::npos,
                                        s, static_cast<size_t>(sugLen + 1 - mn),
                                        std::string::npos) != 0) {
              continue;
            }
            if (mn > 0) {
              const char inLast = input[static_cast<size_t>(inputLen - mn)];
              const char sugLast = s[static_cast<size_t>(sugLen - mn)];
              if (inLast != sugLast && (input[static_cast<size_t>(inputLen - mn - 1)] != sugLast ||
                                        inLast != s[static_cast<size_t>(sugLen - mn - 1)])) {
                continue;
              }
            }
          }
          if (mode != LookupMode::All &&
              !deleteFitsSuggestionPrefix(candidate, candLen, s, sugLen)) {
            continue;
          }
          if (!scratch.considered.insert(s)) {
            continue;
          }
          distance = measure.compare(input, s, limit);
          if (distance < 0) {
            continue;
          }
        }

        const auto found = _words.find(s);
        Suggestion item{s, static_cast<int32_t>(distance),
                        found == _words.end() ? 0 : found->second};
        if (firstOnly) {
          // Terms are distinct, so the order is total and the place unique.
          auto place = std::upper_bound(suggestions.begin(), suggestions.end(), item);
          if (suggestions.size() == keep) {
            if (place == suggestions.end()) {
              continue;
            }
            suggestions.pop_back();
          }
          suggestions.insert(place, std::move(item));
          continue;
        }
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
        scratch.queue.push_back(std::move(shorter));
        if (!scratch.queued.insert(scratch.queue.back())) {
          scratch.queue.pop_back();
        }
      }
    }
  }
  if (!firstOnly && suggestions.size() > 1) {
    std::sort(suggestions.begin(), suggestions.end());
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
