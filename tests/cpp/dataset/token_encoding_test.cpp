/*
 * Pins the token_encoding functions to hand-computed values: word hashes by murmurHash3 with seed
 * 341, n-gram and pair-gram combination through the local combine, in-place modulo, and counting
 * of repeated indices. It also covers whitespace parsing of numeric token ids, with saturation and
 * errors. The combine and murmur helpers restate these formulas so the expectations stay readable.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/text/token_encoding.hpp"
#include "hashing/murmur_hash.hpp"

namespace velmora::token_encoding {
namespace {

using Tokens = std::vector<uint32_t>;

// Restates the combine step the n-gram and pair-gram functions are checked against; the
// expectations only hold if this formula matches theirs bit for bit.
uint32_t combine(uint32_t h, uint32_t t) { return h ^ (t + 0x9E3779B9U + (h << 6) + (h >> 2)); }

uint32_t murmur(const std::string& word) {
  return hashing::murmurHash3(word.data(), static_cast<uint32_t>(word.size()), 341);
}

TEST(TokenEncodingTest, HashesWordsWithSeed341) {
  EXPECT_EQ(hashTokens({"a", "", "b"}), (Tokens{murmur("a"), murmur(""), murmur("b")}));
  // "x" appears twice but yields one entry, so the map keeps one word per hash.
  auto map = buildUnigramHashToWordMap({"x", "y", "x"});
  EXPECT_EQ(map.size(), 2U);
  EXPECT_EQ(map.at(murmur("y")), "y");
}

TEST(TokenEncodingTest, NGramsAppendWindowHashes) {
  const uint32_t a = 11, b = 22, c = 33;
  // The output keeps the unigrams, then appends one hash per window folded left to right: for n =
  // 3 that is combine(combine(a, b), c).
  EXPECT_EQ(ngrams({a, b, c}, 2), (Tokens{a, b, c, combine(a, b), combine(b, c)}));
  EXPECT_EQ(ngrams({a, b, c}, 3), (Tokens{a, b, c, combine(combine(a, b), c)}));
  EXPECT_EQ(ngrams({a, b, c}, 1), (Tokens{a, b, c}));
  // With fewer tokens than n there is no window, so only the unigrams remain.
  EXPECT_EQ(ngrams({a, b}, 3), (Tokens{a, b}));
  EXPECT_EQ(ngrams({}, 2), Tokens{});
}

TEST(TokenEncodingTest, PairgramsAndUnigramsPlusPairgrams) {
  const Tokens one = {7};
  EXPECT_EQ(pairgrams(one.data(), 1), (Tokens{combine(7, 7)}));
  const Tokens three = {1, 2, 3};
  // Pairs run with j outer and i <= j inner, self pairs included, which gives n(n+1)/2 = 6 hashes
  // for three tokens.
  EXPECT_EQ(pairgrams(three.data(), 3),
            (Tokens{combine(1, 1), combine(1, 2), combine(2, 2), combine(1, 3), combine(2, 3),
                    combine(3, 3)}));
  EXPECT_EQ(unigramsPlusPairgrams(one.data(), 1, 100), (Tokens{7}));
  const uint32_t range = 100;
  auto features = unigramsPlusPairgrams(three.data(), 3, range);
  const uint32_t modulus = 0xFFFFFFFFU - range;
  // Unigrams pass through unchanged. Only pairs with i < j are added, each mapped by range +
  // combine % modulus into [range, 0xFFFFFFFF); for example, range 100 gives modulus 4294967195.
  EXPECT_EQ(features, (Tokens{1, 2, 3, range + combine(1, 2) % modulus,
                              range + combine(1, 3) % modulus, range + combine(2, 3) % modulus}));
}

TEST(TokenEncodingTest, ModAndSumRepeatedIndices) {
  Tokens tokens = {10, 23, 7};
  mod(tokens, 10);
  EXPECT_EQ(tokens, (Tokens{0, 3, 7}));
  EXPECT_THROW(mod(tokens, 0), std::invalid_argument);

  Tokens repeated = {5, 7, 5};
  // Results follow order of first appearance and counts are floats: {5, 7, 5} gives 5 counted
  // twice, then 7 once.
  EXPECT_EQ(sumRepeatedIndices(repeated),
            (std::vector<CountedFeature>{{5, 2.0F}, {7, 1.0F}}));
  Tokens empty;
  EXPECT_TRUE(sumRepeatedIndices(empty).empty());
}

TEST(TokenEncodingTest, TokenIdsReadLikeStrtoulOnThirtyTwoBits) {
  EXPECT_EQ(tokenIds("1 2\t3\n4"), (Tokens{1, 2, 3, 4}));
  // A leading plus is read, and a negative value or one above 32 bits saturates to 4294967295.
  EXPECT_EQ(tokenIds("  +5 -1 4294967295 4294967296 99999999999 -99999999999"),
            (Tokens{5, 4294967295U, 4294967295U, 4294967295U, 4294967295U, 4294967295U}));
  EXPECT_EQ(tokenIds(""), Tokens{});
  EXPECT_EQ(tokenIds("7 8  "), (Tokens{7, 8}));
}

TEST(TokenEncodingTest, TokenIdsRefuseACharacterThatStartsNoNumber) {
  // Each of these used to spin forever on the first character that is not
  // part of a number.
  for (const char* text : {"1 x", "abc", "1,2", "12abc", "-", "3 + 4"}) {
    EXPECT_THROW(tokenIds(text), std::invalid_argument) << text;
  }
  try {
    tokenIds("4 x");
  } catch (const std::invalid_argument& error) {
    // The position is the zero-based byte offset of the offending 'x' in '4 x'.
    EXPECT_EQ(std::string(error.what()),
              "Expected an unsigned integer token id at position 2 of '4 x'.");
  }
}

}  // namespace
}  // namespace velmora::token_encoding
