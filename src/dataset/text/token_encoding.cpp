/*
 * Hashes words into 32-bit tokens and derives features from token lists: n-grams, pairgrams,
 * unigrams with offset pairgrams, reduction modulo a dimension, and counting of repeated indices.
 * hashWord is the single word hash that every tokenizer and reverse lookup depends on, so changing
 * its seed or algorithm changes every token. The n-gram and pairgram builders chain combineHashes
 * over token values. tokenIds parses already-numeric token lists from text.
 */
#include "dataset/text/token_encoding.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "dataset/text/text.hpp"
#include "hashing/murmur_hash.hpp"

namespace velmora::token_encoding {

uint32_t hashWord(std::string_view word) {
  return hashing::murmurHash3(word.data(), static_cast<uint32_t>(word.size()), kWordHashSeed);
}

std::vector<uint32_t> hashTokens(const std::vector<std::string>& words) {
  std::vector<uint32_t> tokens;
  tokens.reserve(words.size());
  for (const auto& word : words) {
    tokens.push_back(hashWord(word));
  }
  return tokens;
}

std::unordered_map<uint32_t, std::string> buildUnigramHashToWordMap(
    const std::vector<std::string>& words) {
  std::unordered_map<uint32_t, std::string> map;
  for (const auto& word : words) {
    // Assignment rather than insert makes a later word overwrite an earlier one with the same
    // hash.
    map[hashWord(word)] = word;
  }
  return map;
}

void mod(std::vector<uint32_t>& tokens, uint32_t dim) {
  // Throws rather than dividing by zero.
  if (dim == 0) {
    throw std::invalid_argument("Cannot reduce tokens modulo a dimension of 0.");
  }
  for (auto& token : tokens) {
    token %= dim;
  }
}

std::vector<uint32_t> ngrams(std::vector<uint32_t> tokens, uint32_t n) {
  // When there are too few tokens or n is 0 or 1, the input is returned unchanged.
  if (n <= 1 || tokens.size() < n) {
    return tokens;
  }
  size_t numUnigrams = tokens.size();
  // There are numUnigrams - n + 1 windows. Example: 3 tokens and n = 2 give 2 windows and 5 values
  // in all.
  tokens.reserve(numUnigrams + (numUnigrams - n + 1));
  for (size_t start = 0; start + n <= numUnigrams; start++) {
    uint32_t hash = tokens[start];
    for (size_t offset = 1; offset < n; offset++) {
      // Chains left to right. For [a, b, c] and n = 2 the output is [a, b, c, combine(a, b),
      // combine(b, c)].
      hash = combineHashes(hash, tokens[start + offset]);
    }
    tokens.push_back(hash);
  }
  return tokens;
}

std::vector<uint32_t> pairgrams(const uint32_t* tokens, uint32_t count) {
  std::vector<uint32_t> pairs;
  // Example: count 3 gives 6 values, in the order (0,0), (0,1), (1,1), (0,2), (1,2), (2,2),
  // written as (j, i).
  pairs.reserve(static_cast<size_t>(count) * (count + 1) / 2);
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t j = 0; j <= i; j++) {
      pairs.push_back(combineHashes(tokens[j], tokens[i]));
    }
  }
  return pairs;
}

std::vector<uint32_t> unigramsPlusPairgrams(const uint32_t* tokens, uint32_t count,
                                            uint32_t unigramRange) {
  if (unigramRange == std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("The unigram range must be below 4294967295 to leave room for pairgrams.");
  }
  // Pair values land in [unigramRange, 2^32 - 1). unigramRange plus a value below pairRange stays
  // at most 2^32 - 2, so the sum cannot wrap.
  const uint32_t pairRange = std::numeric_limits<uint32_t>::max() - unigramRange;
  // The unigrams are copied as they are and are not reduced to below unigramRange.
  std::vector<uint32_t> features(tokens, tokens + count);
  // There is one pair for each j < i, so count * (count - 1) / 2 pairs. The guard keeps count 0
  // from underflowing.
  features.reserve(count + static_cast<size_t>(count) * (count > 0 ? count - 1 : 0) / 2);
  for (uint32_t i = 1; i < count; i++) {
    for (uint32_t j = 0; j < i; j++) {
      features.push_back(unigramRange + combineHashes(tokens[j], tokens[i]) % pairRange);
    }
  }
  return features;
}

std::vector<CountedFeature> sumRepeatedIndices(std::vector<uint32_t>& tokens) {
  // Sorting groups equal tokens and reorders the caller's vector in place.
  std::sort(tokens.begin(), tokens.end());
  std::vector<CountedFeature> features;
  for (size_t i = 0; i < tokens.size();) {
    size_t end = i;
    while (end < tokens.size() && tokens[end] == tokens[i]) end++;
    // Example: [5, 3, 5] sorts to [3, 5, 5] and gives {3, 1} and {5, 2}. An empty input gives an
    // empty result.
    features.push_back({tokens[i], static_cast<float>(end - i)});
    i = end;
  }
  return features;
}

std::vector<uint32_t> tokenIds(std::string_view text) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> ids;
  size_t i = 0;
  while (true) {
    while (i < text.size() && text::isSpace(text[i])) i++;
    if (i == text.size()) {
      break;  // trailing white space ends the list
    }
    size_t numberStart = i;
    bool negative = false;
    // A sign must be followed directly by digits. A lone "+" or "-" fails the digitsStart check
    // below.
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i] == '-';
      i++;
    }
    size_t digitsStart = i;
    uint64_t value = 0;
    bool saturated = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
      // Clamping on every digit keeps value * 10 from overflowing 64 bits, however long the digit
      // run is.
      if (value > kMax) {
        saturated = true;
        value = kMax;
      }
      i++;
    }
    // This covers a letter and a bare sign alike. The message gives the offset where the number
    // began.
    if (i == digitsStart) {
      throw std::invalid_argument("Expected an unsigned integer token id at position " +
                                  std::to_string(numberStart) + " of '" + std::string(text) +
                                  "'.");
    }
    uint32_t id = static_cast<uint32_t>(value);
    // Example: "-5" gives 0 - 5 = 4294967291. A saturated value stays 4294967295 even when
    // negated.
    if (negative && !saturated) {
      id = static_cast<uint32_t>(0U - id);
    }
    ids.push_back(id);
  }
  return ids;
}

}  // namespace velmora::token_encoding
