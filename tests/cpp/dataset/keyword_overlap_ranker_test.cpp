/*
 * Tests KeywordOverlapRanker, which turns the query and each document into the set of distinct
 * k-grams of their long enough words. It ranks documents by how many of those k-grams they share
 * with the query. The constructor arguments, in order, set lowercasing, punctuation replacement, k
 * and the minimum word length; the error checks on the last two run only when ranking.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/text/keyword_overlap_ranker.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset::ranking {
namespace {

TEST(KeywordOverlapRankerTest, RanksBySharedKGrams) {
  KeywordOverlapRanker ranker;  // lowercase, punctuation replaced, 4-grams, words of 5+
  const auto ranked = ranker.rank("Machine learning",
                                  {"cooking recipes", "MACHINE parts", "machine learning course"});
  // Ranking goes by score, highest first: 9 shared k-grams, then 4 from "MACHINE" once lowercased,
  // then none.
  EXPECT_EQ(ranked.indices, (std::vector<uint32_t>{2, 1, 0}));
  // "machine" has 4 four-grams and "learning" 5.
  EXPECT_EQ(ranked.scores, (std::vector<float>{9, 4, 0}));

  const auto empty = ranker.rank("anything", {});
  EXPECT_TRUE(empty.indices.empty());
  EXPECT_TRUE(empty.scores.empty());
}

TEST(KeywordOverlapRankerTest, RepeatedKGramsCountOnce) {
  KeywordOverlapRanker ranker;
  const auto ranked = ranker.rank("hello", {"hello hello hello", "hello"});
  // "hello" has two 4-grams, hell and ello, and repeats within a document add nothing, so both
  // documents score 2.
  EXPECT_EQ(ranked.scores, (std::vector<float>{2, 2}));
}

TEST(KeywordOverlapRankerTest, ShortWordsAndPunctuation) {
  KeywordOverlapRanker ranker;
  // Both words are shorter than five letters, so nothing is kept and the score is 0.
  EXPECT_EQ(ranker.rank("a cat", {"a cat"}).scores, (std::vector<float>{0}));
  // The comma separates the words only when punctuation is replaced.
  EXPECT_EQ(ranker.keywords("apple,pears").count("pear"), 1U);
  KeywordOverlapRanker keepPunctuation(true, false, 4, 5);
  EXPECT_EQ(keepPunctuation.keywords("apple,pears").count("e,pe"), 1U);
  KeywordOverlapRanker caseSensitive(false, true, 4, 5);
  // Without lowercasing, "HELLO" and "hello" share no k-gram.
  EXPECT_EQ(caseSensitive.rank("HELLO", {"hello"}).scores, (std::vector<float>{0}));
}

TEST(KeywordOverlapRankerTest, RefusesAZeroMinimumWordLength) {
  KeywordOverlapRanker ranker(true, true, 4, 0);
  const std::string message = velmora::testing::messageOf([&] { ranker.rank("query", {"doc"}); });
  // Only the prefix of the message is fixed, and the check fires when ranking rather than at
  // construction.
  EXPECT_EQ(message.rfind("Invalid parameter: min_word_length", 0), 0U) << message;
  KeywordOverlapRanker zeroK(true, true, 0, 5);
  // A k of 0 only fails once a word reaches the minimum length and must be cut into k-grams; "ab"
  // is too short for that.
  EXPECT_NO_THROW(zeroK.rank("ab", {"cd"}));
  EXPECT_THROW(zeroK.rank("abcdef", {"cd"}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::dataset::ranking
