/*
 * Checks SymSpell lookups against fixed expectations and against a brute-force scan. Small
 * dictionaries come from dictionaryOf, which stages every word's deletes and commits them once so
 * that lookup can see the delete table; animals() shares one such dictionary across tests. Results
 * are compared as whole ordered vectors of Suggestion, so both which words match and their order
 * (distance, then higher count, then term) are checked. lookupFirst is held to the head of the All
 * result, and lookupCompound to one whole-string suggestion per input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/spell/edit_distance.hpp"
#include "automl/spell/sym_spell.hpp"
#include "support/test_support.hpp"

namespace velmora::automl::spell {
namespace {

using testing::expectThrowWithMessage;

// Capacity 100, count threshold 1 and compact level 5 are fixed; only edit distance and prefix
// length vary. Repeated words add their counts. Without commitStaged the deletes would stay in
// staging and only exact matches could be found.
SymSpell dictionaryOf(const std::vector<std::pair<std::string, int64_t>>& words,
                      int32_t maxEditDistance = 2, int32_t prefixLength = 7) {
  SymSpell dictionary(100, maxEditDistance, prefixLength, 1, 5);
  DeleteStaging staging(100);
  for (const auto& [word, count] : words) {
    dictionary.addEntry(word, count, staging);
  }
  dictionary.commitStaged(staging);
  return dictionary;
}

// Built on first use and reused by every test below, which only call const methods on it.
const SymSpell& animals() {
  static const SymSpell dictionary = dictionaryOf({{"bat", 5}, {"cat", 5}, {"hat", 9}});
  return dictionary;
}

TEST(SymSpellLookup, Modes) {
  using S = Suggestion;
  struct Case {
    std::string input;
    LookupMode mode;
    int32_t bound;
    std::vector<Suggestion> expected;
  };
  // 'hat' (count 9) leads its distance ties with 'bat' and 'cat' (count 5), and 'bat' precedes
  // 'cat' by term. Best keeps one entry and Closest keeps only the smallest distance, so for 'bat'
  // at bound 2 Closest drops the distance-1 words that All keeps.
  const std::vector<Case> cases = {
      {"xat", LookupMode::All, 1, {S{"hat", 1, 9}, S{"bat", 1, 5}, S{"cat", 1, 5}}},
      {"xat", LookupMode::Closest, 1, {S{"hat", 1, 9}, S{"bat", 1, 5}, S{"cat", 1, 5}}},
      {"xat", LookupMode::Best, 1, {S{"hat", 1, 9}}},
      {"bat", LookupMode::Best, 2, {S{"bat", 0, 5}}},
      {"bat", LookupMode::Closest, 2, {S{"bat", 0, 5}}},
      {"bat", LookupMode::All, 2, {S{"bat", 0, 5}, S{"hat", 1, 9}, S{"cat", 1, 5}}},
      {"bat", LookupMode::All, 0, {S{"bat", 0, 5}}},
      {"xat", LookupMode::All, 0, {}},
      {"bt", LookupMode::Closest, 2, {S{"bat", 1, 5}}},
      {"at", LookupMode::Closest, 2, {S{"hat", 1, 9}, S{"bat", 1, 5}, S{"cat", 1, 5}}},
      {"b", LookupMode::All, 2, {S{"bat", 2, 5}}},
      {"batxx", LookupMode::All, 2, {S{"bat", 2, 5}}},
      {"zzzzzz", LookupMode::All, 2, {}},
  };
  // Edge rows: bound 0 allows only exact matches; 'bt' is one insertion from 'bat' but two edits
  // from 'cat' and 'hat'; 'b' needs two insertions to reach 'bat'; 'zzzzzz' is three bytes longer
  // than any word, above the bound 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " mode " + std::to_string(static_cast<int>(c.mode)) + " bound " +
                 std::to_string(c.bound));
    EXPECT_EQ(animals().lookup(c.input, c.mode, c.bound), c.expected);
  }
}

TEST(SymSpellLookup, BoundsAndUnknownInputs) {
  // 3 is above the dictionary's maximum edit distance of 2 and -1 is negative; both are refused
  // with the parameter named.
  for (int32_t bad : {3, -1}) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] { animals().lookup("cat", LookupMode::Best, bad); }, "maxEditDistance");
  }
  // Longer than the bound plus the longest word: nothing, even for a known word.
  const SymSpell dictionary = dictionaryOf({{"a", 1}, {"abcdef", 3}});
  // 9 bytes against the longest word's 6 is a gap of 3, above the bound 2.
  EXPECT_TRUE(dictionary.lookup("abcdefghi", LookupMode::All, 2).empty());
  // With the extra true argument an input with no match comes back as itself with count 0 and
  // distance bound + 1: 3 here for bound 2, and 2 for 'zzz' at bound 1.
  EXPECT_EQ(dictionary.lookup("abcdefghi", LookupMode::All, 2, true),
            (std::vector<Suggestion>{{"abcdefghi", 3, 0}}));
  EXPECT_EQ(animals().lookup("zzz", LookupMode::Best, 1, true),
            (std::vector<Suggestion>{{"zzz", 2, 0}}));

  // Without a delete table only the exact word can be found.
  SymSpell uncommitted(10, 2, 7, 1, 5);
  DeleteStaging staging(10);
  // addEntry puts the word in the dictionary at once, but its deletes stay in staging, so the
  // exact lookup succeeds and 'cot' finds nothing.
  uncommitted.addEntry("cat", 4, staging);
  EXPECT_EQ(uncommitted.lookup("cat", LookupMode::All, 2),
            (std::vector<Suggestion>{{"cat", 0, 4}}));
  EXPECT_TRUE(uncommitted.lookup("cot", LookupMode::All, 2).empty());
}

// Arguments are a delete and a suggestion, each followed by its byte length; the expectations show
// that byte order matters, since 'ba' is refused against 'ab' where 'aa' is accepted.
TEST(SymSpellLookup, DeleteFitsSuggestionPrefix) {
  const SymSpell& dictionary = animals();
  EXPECT_TRUE(dictionary.deleteFitsSuggestionPrefix("aa", 2, "ab", 2));
  EXPECT_FALSE(dictionary.deleteFitsSuggestionPrefix("ba", 2, "ab", 2));
  EXPECT_TRUE(dictionary.deleteFitsSuggestionPrefix("", 0, "ab", 2));
  EXPECT_FALSE(dictionary.deleteFitsSuggestionPrefix("h", 1, "abcdefgh", 8));  // past the prefix
}

// Mode All against every dictionary word measured directly, on random words
// no longer than the prefix (where the delete index misses nothing), with
// both distances.
TEST(SymSpellLookup, AllModeMatchesBruteForce) {
  // Fixed seed, so a failure reproduces with the same words.
  std::mt19937 generator(11);
  // Lengths run from minLength up to 7, the prefix length, over four letters, which makes
  // duplicate and near words common.
  auto randomWord = [&](size_t minLength) {
    std::string s(minLength + generator() % (7 - minLength + 1), 'a');
    for (char& c : s) c = "abcd"[generator() % 4];
    return s;
  };
  std::vector<std::pair<std::string, int64_t>> words;
  for (int i = 0; i < 300; i++) {
    // Duplicates merge by adding counts, which is why the expected list is read from words()
    // instead of this vector.
    words.emplace_back(randomWord(1), 1 + generator() % 50);
  }
  const SymSpell dictionary = dictionaryOf(words, 2, 7);
  DistanceMeasure measure(DistanceAlgorithm::DamerauOSA);
  for (int q = 0; q < 300; q++) {
    const std::string input = randomWord(0);
    for (int32_t bound = 0; bound <= 2; bound++) {
      std::vector<Suggestion> expected;
      for (const auto& [word, count] : dictionary.words()) {
        // A negative result marks a word beyond bound, so only words within the bound are kept.
        const int32_t d = measure.compare(input, word, bound);
        if (d >= 0) {
          expected.push_back({word, d, count});
        }
      }
      // Sorting by Suggestion's own ordering must reproduce the order lookup returns.
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(dictionary.lookup(input, LookupMode::All, bound), expected)
          << input << " bound " << bound;
      std::vector<Suggestion> closest;
      // After sorting, the smallest distance is at the front, and Closest keeps every entry tied
      // with it.
      for (const Suggestion& s : expected) {
        if (s.distance == expected.front().distance) closest.push_back(s);
      }
      ASSERT_EQ(dictionary.lookup(input, LookupMode::Closest, bound), closest) << input;
      const auto best = dictionary.lookup(input, LookupMode::Best, bound);
      // Best returns one entry when anything matches; only its distance and count are compared
      // with the sorted head, not its term.
      ASSERT_EQ(best.size(), std::min<size_t>(1, expected.size())) << input;
      if (!best.empty()) {
        EXPECT_EQ(best[0].distance, expected[0].distance) << input;
        EXPECT_EQ(best[0].count, expected[0].count) << input;
      }
    }
  }
}

TEST(SymSpellLookup, LookupFirstIsTheHeadOfModeAll) {
  // Settings that reach every branch of the search: short prefixes (the
  // prefix is used up), words of one byte and inputs the deletes shrink to
  // nothing, and a compact level so high that delete hashes collide and words
  // are met through unrelated deletes first.
  struct Setting {
    int32_t maxEditDistance;
    int32_t prefixLength;
    uint8_t compactLevel;
  };
  for (const Setting& setting : {Setting{2, 7, 5}, Setting{3, 7, 5}, Setting{3, 4, 5},
                                 Setting{2, 3, 16}, Setting{3, 7, 16}}) {
    // The seed differs per setting: prefix 7 with level 5 gives 7 * 31 + 5 = 222.
    std::mt19937 generator(static_cast<uint32_t>(setting.prefixLength * 31 + setting.compactLevel));
    auto randomWord = [&](size_t minLength, size_t maxLength) {
      std::string s(minLength + generator() % (maxLength - minLength + 1), 'a');
      for (char& c : s) c = "abcdef"[generator() % 6];
      return s;
    };
    SymSpell dictionary(100, setting.maxEditDistance, setting.prefixLength, 1,
                        setting.compactLevel);
    DeleteStaging staging(100);
    // Words of 1 to 11 bytes run past prefix lengths 3, 4 and 7, so part of many words lies beyond
    // the prefix.
    for (int i = 0; i < 600; i++) {
      // Few distinct counts, so that ties fall to the term order.
      dictionary.addEntry(randomWord(1, 11), 1 + generator() % 3, staging);
    }
    dictionary.commitStaged(staging);
    for (int q = 0; q < 300; q++) {
      // Every fifth input is a dictionary word so exact hits are covered; the rest run from 0 to
      // 12 bytes, the empty string included.
      const std::string input = q % 5 == 0 ? dictionary.words().begin()->first : randomWord(0, 12);
      for (int32_t bound = 0; bound <= setting.maxEditDistance; bound++) {
        const std::vector<Suggestion> all = dictionary.lookup(input, LookupMode::All, bound);
        // Count 0 and counts above the result size check both stopping early and asking for more
        // than exists.
        for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{1000}}) {
          const std::vector<Suggestion> head(
              all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(count, all.size())));
          ASSERT_EQ(dictionary.lookupFirst(input, bound, count), head)
              << input << " bound " << bound << " count " << count << " prefix "
              << setting.prefixLength << " level " << int(setting.compactLevel);
        }
      }
    }
    // As with lookup, a bound above maxEditDistance or below zero is refused.
    expectThrowWithMessage<std::invalid_argument>(
        [&] { dictionary.lookupFirst("abc", setting.maxEditDistance + 1, 1); }, "maxEditDistance");
    expectThrowWithMessage<std::invalid_argument>(
        [&] { dictionary.lookupFirst("abc", -1, 0); }, "maxEditDistance");
  }
}

TEST(SymSpellCompound, JoinsSplitsAndKeeps) {
  using S = Suggestion;
  const SymSpell frequent = dictionaryOf({{"hello", 2000000}, {"world", 2000000}});
  const SymSpell rare = dictionaryOf({{"hello", 1000}, {"world", 1000}});
  const SymSpell onlyWorld = dictionaryOf({{"world", 5000}});
  // kN only reproduces the expected counts: 2000000 * 2000000 / kN is about 3.9, which the int32
  // cast truncates to 3 for bothWords.
  constexpr double kN = 1024908267229.0;
  const auto bothWords = static_cast<int64_t>(
      static_cast<int32_t>(kN * (2000000 / kN) * (2000000 / kN)));
  struct Case {
    const SymSpell* dictionary;
    std::string input;
    Suggestion expected;
  };
  // 'helloworld' is split only when both words are frequent; with rare counts it is kept whole
  // with count 0. '!!!' yields an empty term at distance 3 with the smallest int32 count.
  const std::vector<Case> cases = {
      {&frequent, "helloworld", S{"hello world", 1, 3}},
      {&rare, "helloworld", S{"helloworld", 0, 0}},
      {&frequent, "hello world", S{"hello world", 0, bothWords}},
      {&onlyWorld, "wor ld", S{"world", 1, static_cast<int32_t>(kN * (5000 / kN))}},
      {&frequent, "!!!", S{"", 3, -2147483648LL}},
      {&frequent, "hello", S{"hello", 0, 2000000}},
      {&frequent, "helo, wrld!", S{"hello world", 4, 3}},
  };
  // Each call uses edit distance 2 and must return exactly one suggestion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.dictionary->lookupCompound(c.input, 2), std::vector<Suggestion>{c.expected});
  }
}

}  // namespace
}  // namespace velmora::automl::spell
