/*
 * Checks the DamerauOSA and Levenshtein edit distances and Levenshtein similarity against a table
 * of cases and against a full dynamic programme on random strings. This includes bounded calls
 * that return -1 once the distance exceeds the bound, and the messages for invalid arguments.
 */
#include "automl/spell/edit_distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::automl::spell {
namespace {

using testing::expectThrowWithMessage;

// Textbook dynamic programme over the whole strings, no trimming or bands.
int naiveDistance(const std::string& a, const std::string& b, bool transpositions) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 cost one deletion or insertion per character.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A transposition of two adjacent characters costs 1 and is taken only from d[i-2][j-2], so
      // a transposed pair is never edited again. "ca" to "abc" therefore costs 3 here, where an
      // unrestricted Damerau distance would give 2.
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

struct DistanceCase {
  std::string a;
  std::string b;
  double maxDistance;  // < -100: unbounded
  // Expected results, where -1 means the distance exceeds the bound.
  double osa;
  double levenshtein;
};

TEST(EditDistance, TableOfCases) {
  // Any value below -100 selects the calls made without a bound.
  constexpr double kUnbounded = -1000;
  // "abcdefgh" and "badcfehg" differ by four adjacent swaps: OSA counts 4, within the bound of 4,
  // while Levenshtein needs 8 and so gives -1.
  const std::vector<DistanceCase> cases = {
      {"ab", "ba", kUnbounded, 1, 2},
      {"ca", "abc", kUnbounded, 3, 3},  // no substring is edited twice
      {"kitten", "sitting", 2, -1, -1},
      {"kitten", "sitting", 3, 3, 3},
      {"kitten", "sitting", 2.5, 3, 3},  // the bound is rounded up
      {"abc", "abc", 0, 0, 0},
      {"abc", "abd", 0, -1, -1},
      {"abc", "abd", -1, -1, -1},
      {"", "abc", 3, 3, 3},
      {"", "abc", 2, -1, -1},
      {"", "abc", kUnbounded, 3, 3},
      {"abc", "", kUnbounded, 3, 3},
      {"", "", kUnbounded, 0, 0},
      {"abcdef", "abcxef", kUnbounded, 1, 1},  // trimmed to "d" and "x"
      {"abcdef", "abcxef", 1, 1, 1},
      {"abcdefgh", "badcfehg", 4, 4, -1},
  };
  DamerauOSA osa;
  Levenshtein levenshtein;
  for (const DistanceCase& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b + " max " + std::to_string(c.maxDistance));
    if (c.maxDistance < -100) {
      EXPECT_EQ(osa.distance(c.a, c.b), c.osa);
      EXPECT_EQ(levenshtein.distance(c.a, c.b), c.levenshtein);
    } else {
      EXPECT_EQ(osa.distance(c.a, c.b, c.maxDistance), c.osa);
      EXPECT_EQ(levenshtein.distance(c.a, c.b, c.maxDistance), c.levenshtein);
    }
  }
}

// The banded and trimmed forms against the textbook programme: random pairs
// over a small alphabet (so that affixes, repeats and transpositions occur)
// and every bound from 0 to past the distance. One object serves all pairs,
// so rows left by longer strings must not leak into shorter ones.
TEST(EditDistance, RandomPairsMatchNaiveReference) {
  std::mt19937 generator(7);
  // The two escaped bytes are separate entries, since size() counts bytes, and every distance here
  // is counted byte by byte.
  const std::string alphabet = "abc\xC3\xA9";
  auto randomString = [&] {
    // Lengths run from 0 to 11, so empty strings occur and a bound of 13 can never be exceeded.
    std::string s(generator() % 12, 'a');
    for (char& c : s) c = alphabet[generator() % alphabet.size()];
    return s;
  };
  DamerauOSA osa;
  Levenshtein levenshtein;
  DistanceMeasure osaMeasure(DistanceAlgorithm::DamerauOSA);
  DistanceMeasure levenshteinMeasure(DistanceAlgorithm::Levenshtein);
  for (int pair = 0; pair < 3000; pair++) {
    const std::string a = randomString();
    const std::string b = randomString();
    const int expectedOsa = naiveDistance(a, b, true);
    const int expectedLev = naiveDistance(a, b, false);
    ASSERT_EQ(osa.distance(a, b), expectedOsa) << a << " / " << b;
    ASSERT_EQ(levenshtein.distance(a, b), expectedLev) << a << " / " << b;
    for (int bound = 0; bound <= 13; bound++) {
      ASSERT_EQ(osaMeasure.compare(a, b, bound), expectedOsa <= bound ? expectedOsa : -1)
          << a << " / " << b << " bound " << bound;
      ASSERT_EQ(levenshteinMeasure.compare(a, b, bound), expectedLev <= bound ? expectedLev : -1)
          << a << " / " << b << " bound " << bound;
    }
    const double longer = static_cast<double>(std::max(a.size(), b.size()));
    const double similarity = longer == 0 ? 1 : 1 - expectedLev / longer;
    ASSERT_DOUBLE_EQ(levenshtein.similarity(a, b), similarity) << a << " / " << b;
    for (double minSimilarity : {0.0, 0.3, 0.5, 0.8, 1.0}) {
      // The bound keeps similarities up to (1 - minSimilarity) * longer
      // edits; an empty string is never bounded.
      const double m = std::floor((1 - minSimilarity) * longer + 1e-10);
      const bool within = a.empty() || b.empty() || expectedLev <= m;
      ASSERT_DOUBLE_EQ(levenshtein.similarity(a, b, minSimilarity), within ? similarity : -1)
          << a << " / " << b << " min " << minSimilarity;
    }
  }
}

// "abcd" and "abce" differ in one of four characters, giving 1 - 1/4 = 0.75, and at 0.8 the bound
// is floor(0.2 * 4) = 0 edits. Kitten needs 3 of 7 edits, and at 0.6 the bound floor(0.4 * 7) = 2
// is too small. "abcd" to "cd" is 2 of 4 edits, giving 0.5, and at 0.6 the bound floor(1.6) = 1
// allows only one.
TEST(EditDistance, LevenshteinSimilarity) {
  Levenshtein levenshtein;
  EXPECT_DOUBLE_EQ(levenshtein.similarity("abcd", "abce"), 0.75);
  EXPECT_DOUBLE_EQ(levenshtein.similarity("abcd", "abce", 0.75), 0.75);
  EXPECT_EQ(levenshtein.similarity("abcd", "abce", 0.8), -1);  // bound 0, strings differ
  EXPECT_EQ(levenshtein.similarity("", ""), 1);
  EXPECT_EQ(levenshtein.similarity("", "a"), 0);
  EXPECT_EQ(levenshtein.similarity("", "a", 0.5), 0);
  EXPECT_DOUBLE_EQ(levenshtein.similarity("kitten", "sitting", 0.5), 1 - 3.0 / 7);
  EXPECT_EQ(levenshtein.similarity("kitten", "sitting", 0.6), -1);
  // A string inside a longer one is not the same string.
  EXPECT_DOUBLE_EQ(levenshtein.similarity("ab", "abcd"), 0.5);
  EXPECT_DOUBLE_EQ(levenshtein.similarity("abcd", "cd", 0.5), 0.5);
  EXPECT_EQ(levenshtein.similarity("abcd", "cd", 0.6), -1);
}

TEST(EditDistance, ErrorsAreExceptionObjects) {
  Levenshtein levenshtein;
  // minSimilarity outside 0 to 1 is refused, and so is the algorithm value 2.
  for (double bad : {1.5, -0.1}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { levenshtein.similarity("a", "b", bad); }, "minSimilarity must be in range 0 to 1.0");
  }
  expectThrowWithMessage<std::invalid_argument>(
      [] { DistanceMeasure measure(static_cast<DistanceAlgorithm>(2)); },
      "Unknown distance algorithm.");
}

}  // namespace
}  // namespace velmora::automl::spell
