#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Words to 32-bit tokens and tokens to features. All hash arithmetic is
// unsigned 32-bit with wrap-around.
namespace velmora::token_encoding {

// The seed every word, item and sequence element is hashed with.
inline constexpr uint32_t kWordHashSeed = 341;

// h XOR (t + 0x9E3779B9 + (h << 6) + (h >> 2)): the step that combines
// tokens into n-gram and pairgram hashes.
inline uint32_t combineHashes(uint32_t h, uint32_t t) {
  return h ^ (t + 0x9E3779B9U + (h << 6) + (h >> 2));
}

uint32_t hashWord(std::string_view word);

// One murmur hash (seed 341) per word, in order.
std::vector<uint32_t> hashTokens(const std::vector<std::string>& words);

// Token to word; of two words with one token the later wins.
std::unordered_map<uint32_t, std::string> buildUnigramHashToWordMap(
    const std::vector<std::string>& words);

// Replaces every token by token mod dim (dim > 0).
void mod(std::vector<uint32_t>& tokens, uint32_t dim);

// The tokens followed, when n > 1 and there are at least n tokens, by the
// hash of every window of n consecutive tokens.
std::vector<uint32_t> ngrams(std::vector<uint32_t> tokens, uint32_t n);

// combine(tokens[j], tokens[i]) for i in [0, count), j in [0, i]:
// count * (count + 1) / 2 values, self-pairs included.
std::vector<uint32_t> pairgrams(const uint32_t* tokens, uint32_t count);

// The tokens, then for every pair j < i the value
// unigramRange + combine(tokens[j], tokens[i]) mod (0xFFFFFFFF - unigramRange).
std::vector<uint32_t> unigramsPlusPairgrams(const uint32_t* tokens, uint32_t count,
                                            uint32_t unigramRange);

struct CountedFeature {
  uint32_t index;
  float count;

  bool operator==(const CountedFeature& other) const = default;
};

// Sorts the tokens and gives each distinct token with its number of
// occurrences, ascending.
std::vector<CountedFeature> sumRepeatedIndices(std::vector<uint32_t>& tokens);

// White-space separated unsigned decimal ids, read as strtoul reads them on a
// 32-bit unsigned long (a leading '+' or '-' is accepted, '-' negates modulo
// 2^32, values above 4294967295 saturate). Throws std::invalid_argument at a
// character that starts no number.
std::vector<uint32_t> tokenIds(std::string_view text);

}  // namespace velmora::token_encoding
