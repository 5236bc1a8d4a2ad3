/*
 * Tests SymSpell's construction and storage: parameter checks, delete hashing and prefix deletes,
 * counting words against the count threshold, staging and committing delete lists, parsing text
 * into words, and saving to and loading from an archive. Words are added with addEntry into a
 * DeleteStaging and reach the table behind deletes() only when commitStaged runs; until then
 * deletes() is null. words() holds counts at or above the threshold and belowThresholdWords()
 * holds the rest. Archive tests round-trip through roundTrip, then corrupt one entry at a time
 * with withEntry to check each load-time refusal.
 */
#include "automl/spell/sym_spell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::automl::spell {
namespace {

using testing::expectThrowWithMessage;
using testing::messageOf;
using testing::roundTrip;

// Capacity 82765, edit distance 2, prefix 7, threshold 1 and compact level 5, for tests that need
// no particular settings.
SymSpell defaultDictionary() { return SymSpell(82765, 2, 7, 1, 5); }

TEST(SymSpell, ConstructorNamesTheFirstBadParameter) {
  struct Case {
    int32_t initialCapacity, maxEditDistance, prefixLength, countThreshold;
    uint8_t compactLevel;
    std::string message;
  };
  // Prefix length 2 is refused because it must be above the maximum edit distance 2. When every
  // argument is bad, initialCapacity is the one named.
  const std::vector<Case> cases = {
      {-1, 2, 7, 1, 5, "initialCapacity"},
      {82765, -1, 7, 1, 5, "maxDictionaryEditDistance"},
      {82765, 2, 0, 1, 5, "prefixLength"},
      {82765, 2, 2, 1, 5, "prefixLength"},
      {82765, 2, 7, -1, 5, "countThreshold"},
      {82765, 2, 7, 1, 17, "compactLevel"},
      {-1, -1, 0, -1, 17, "initialCapacity"},
  };
  for (const Case& c : cases) {
    expectThrowWithMessage<std::invalid_argument>(
        [&] {
          SymSpell(c.initialCapacity, c.maxEditDistance, c.prefixLength, c.countThreshold,
                   c.compactLevel);
        },
        c.message);
  }
  // The expected masks fit (0xFFFFFFFF >> (3 + level)) << 2: level 16 gives 0x1FFF << 2 = 0x7FFC,
  // level 0 gives 0x7FFFFFFC and level 5 gives 0x03FFFFFC.
  EXPECT_EQ(SymSpell(0, 0, 1, 0, 16).compactMask(), 0x00007FFCU);
  EXPECT_EQ(SymSpell(0, 0, 1, 0, 0).compactMask(), 0x7FFFFFFCU);
  EXPECT_EQ(defaultDictionary().compactMask(), 0x03FFFFFCU);
  EXPECT_EQ(defaultDictionary().distanceAlgorithm(), DistanceAlgorithm::DamerauOSA);
}

TEST(SymSpell, DeleteHashes) {
  const SymSpell dictionary = defaultDictionary();
  // Fixed constants pin the hash, since saved delete tables are keyed by it.
  EXPECT_EQ(dictionary.deleteHash("abc"), 0x0247E90BU);
  EXPECT_EQ(dictionary.deleteHash("a"), 0x000C292DU);
  EXPECT_EQ(dictionary.deleteHash(""), 0x011C9DC4U);
  // Bytes above 0x7F are XOR-ed sign-extended.
  EXPECT_EQ(dictionary.deleteHash("\xC3\xA9"), 0x00FA68C2U);
}

TEST(SymSpell, PrefixDeletes) {
  const SymSpell dictionary = defaultDictionary();
  // With edit distance 2, 'ab' yields itself, both single deletes and the empty double delete.
  const auto ab = dictionary.prefixDeletes("ab");
  EXPECT_EQ(std::set<std::string>(ab.begin(), ab.end()),
            (std::set<std::string>{"", "ab", "a", "b"}));

  // Only the first seven bytes count: the prefix, 7 single and 21 double deletes.
  const auto long1 = dictionary.prefixDeletes("abcdefghij");
  const auto prefix = dictionary.prefixDeletes("abcdefg");
  EXPECT_EQ(long1.size(), 29U);
  EXPECT_EQ(long1, prefix);
  EXPECT_EQ(long1.count("abcdefg"), 1U);
  EXPECT_EQ(long1.count("cdefg"), 1U);
  // 'defg' is three deletes from the prefix, one more than the edit distance allows.
  EXPECT_EQ(long1.count("defg"), 0U);
}

TEST(SymSpell, AddEntryCountsAndThresholds) {
  DeleteStaging staging(16);
  SymSpell threshold1 = defaultDictionary();
  // Count 0 is below threshold 1, and the word is dropped entirely, not even kept among the
  // below-threshold words.
  EXPECT_FALSE(threshold1.addEntry("x", 0, staging));
  EXPECT_TRUE(threshold1.words().empty());
  EXPECT_TRUE(threshold1.belowThresholdWords().empty());

  SymSpell threshold0(16, 2, 7, 0, 5);
  // With threshold 0, a zero count is enough to enter the dictionary.
  EXPECT_TRUE(threshold0.addEntry("x", 0, staging));
  EXPECT_EQ(threshold0.words().at("x"), 0);

  SymSpell threshold3(16, 2, 7, 3, 5);
  // Counts under threshold 3 accumulate in belowThresholdWords, 1 then 2; the third add reaches 3,
  // moves the word to words() with its total and returns true.
  EXPECT_FALSE(threshold3.addEntry("cat", 1, staging));
  EXPECT_FALSE(threshold3.addEntry("cat", 1, staging));
  EXPECT_EQ(threshold3.belowThresholdWords().at("cat"), 2);
  EXPECT_TRUE(threshold3.addEntry("cat", 1, staging));
  EXPECT_EQ(threshold3.words().at("cat"), 3);
  EXPECT_EQ(threshold3.belowThresholdWords().count("cat"), 0U);
  EXPECT_EQ(threshold3.maxDictionaryWordLength(), 3);

  SymSpell dictionary = defaultDictionary();
  EXPECT_TRUE(dictionary.addEntry("word", 5, staging));
  // A second add of a known word returns false and sums the counts: 5 + 7 = 12.
  EXPECT_FALSE(dictionary.addEntry("word", 7, staging));
  EXPECT_EQ(dictionary.words().at("word"), 12);
}

// Counts add in 64 bits: a count past 32 bits is kept whole, and sums stop at
// the largest 64-bit count instead of wrapping.
TEST(SymSpell, CountsAddInSixtyFourBitsAndSaturate) {
  DeleteStaging staging(16);
  SymSpell dictionary = defaultDictionary();
  const int64_t big = int64_t{5} << 32;
  dictionary.addEntry("the", big, staging);
  dictionary.addEntry("the", 3, staging);
  EXPECT_EQ(dictionary.words().at("the"), big + 3);

  const int64_t max = std::numeric_limits<int64_t>::max();
  dictionary.addEntry("of", max - 1000, staging);
  dictionary.addEntry("of", 5000, staging);
  EXPECT_EQ(dictionary.words().at("of"), max);

  SymSpell threshold(16, 2, 7, 10, 5);
  threshold.addEntry("rare", 4, staging);
  // The below-threshold 4 plus max saturates too, and the saturated total clears threshold 10.
  threshold.addEntry("rare", max, staging);
  EXPECT_EQ(threshold.words().at("rare"), max);
}

TEST(SymSpell, StagedWordsFollowTheListNewestFirst) {
  SymSpell dictionary = defaultDictionary();
  // 'ab' is a single delete of 'abx', 'aby' and 'abz' alike, so all three words are filed under
  // this one hash.
  const int32_t hash = static_cast<int32_t>(dictionary.deleteHash("ab"));
  DeleteStaging first(16);
  dictionary.addEntry("abx", 1, first);
  dictionary.addEntry("aby", 1, first);
  EXPECT_EQ(dictionary.deletes(), nullptr);  // nothing is visible before the commit
  dictionary.commitStaged(first);
  // Within one staging the newest word comes first.
  EXPECT_EQ(dictionary.deletes()->at(hash), (std::vector<std::string>{"aby", "abx"}));

  DeleteStaging second(16);
  dictionary.addEntry("abz", 1, second);
  dictionary.commitStaged(second);
  // A later commit appends its words after the lists already committed.
  EXPECT_EQ(dictionary.deletes()->at(hash), (std::vector<std::string>{"aby", "abx", "abz"}));
}

TEST(SymSpell, StagingGrowsPastItsChunks) {
  SymSpell dictionary = defaultDictionary();
  DeleteStaging staging(1);  // one chunk of 4096 nodes to start with
  // 2000 words of 2 to 5 bytes, each with several deletes, need more nodes than the first chunk
  // holds.
  for (int i = 0; i < 2000; i++) {
    dictionary.addEntry("w" + std::to_string(i), 1, staging);
  }
  dictionary.commitStaged(staging);
  // Every 97th word is sampled; each word, as its own zero-edit delete, is filed under its own
  // hash.
  for (int i = 0; i < 2000; i += 97) {
    const std::string word = "w" + std::to_string(i);
    const auto& list = dictionary.deletes()->at(static_cast<int32_t>(dictionary.deleteHash(word)));
    EXPECT_NE(std::find(list.begin(), list.end(), word), list.end()) << word;
  }
}

TEST(SymSpell, ParseWords) {
  // Apostrophes, hyphens, brackets and underscores stay inside words; the two bytes after 'caf'
  // are dropped, while the multi-byte sequence between 'don' and 't' is kept.
  EXPECT_EQ(SymSpell::parseWords("it's a well-known [test]_case, caf\xC3\xA9"),
            (std::vector<std::string>{"it's", "a", "well-known", "[test]_case", "caf"}));
  EXPECT_EQ(SymSpell::parseWords("don\xE2\x80\x99t stop!"),
            (std::vector<std::string>{"don\xE2\x80\x99t", "stop"}));
  // Spaces and punctuation alone give no words.
  EXPECT_TRUE(SymSpell::parseWords(" ,.!").empty());
}

TEST(SymSpell, BuildFromStream) {
  SymSpell dictionary = defaultDictionary();
  std::istringstream text("the cat\nthe hat, the bat\n");
  // 'the' occurs three times across two lines, so newlines separate words just as spaces do.
  EXPECT_TRUE(dictionary.buildFromStream(text));
  EXPECT_EQ(dictionary.words().at("the"), 3);
  EXPECT_EQ(dictionary.words().at("hat"), 1);
  std::istringstream empty("");
  SymSpell nothing = defaultDictionary();
  // An empty stream yields false.
  EXPECT_FALSE(nothing.buildFromStream(empty));
}

SymSpell filledDictionary() {
  // Threshold 3 puts the four words of count 5 into the dictionary and 'rare', with count 1, among
  // the below-threshold words; 'spelling' sets the longest length to 8.
  SymSpell dictionary(100, 2, 7, 3, 5);
  DeleteStaging staging(100);
  for (const char* word : {"bat", "cat", "hat", "spelling"}) {
    dictionary.addEntry(word, 5, staging);
  }
  dictionary.addEntry("rare", 1, staging);
  dictionary.commitStaged(staging);
  return dictionary;
}

TEST(SymSpell, ArchiveRoundTrip) {
  const SymSpell dictionary = filledDictionary();
  // Every parameter, both word maps and the committed delete table must survive the round trip.
  const SymSpell loaded(*roundTrip(dictionary.toArchive()));
  EXPECT_EQ(loaded.initialCapacity(), 100);
  EXPECT_EQ(loaded.maxDictionaryEditDistance(), 2);
  EXPECT_EQ(loaded.prefixLength(), 7);
  EXPECT_EQ(loaded.countThreshold(), 3);
  EXPECT_EQ(loaded.compactMask(), dictionary.compactMask());
  EXPECT_EQ(loaded.distanceAlgorithm(), DistanceAlgorithm::DamerauOSA);
  EXPECT_EQ(loaded.maxDictionaryWordLength(), 8);
  EXPECT_EQ(loaded.words(), dictionary.words());
  EXPECT_EQ(loaded.belowThresholdWords(), dictionary.belowThresholdWords());
  EXPECT_EQ(*loaded.deletes(), *dictionary.deletes());

  // A dictionary that never committed has no delete table, before or after.
  const SymSpell empty(*roundTrip(defaultDictionary().toArchive()));
  // deletes() stays null after loading an archive saved before any commit.
  EXPECT_EQ(empty.deletes(), nullptr);
}

// Rebuilds the archive of filledDictionary() with one entry replaced.
ar::ArchivePtr withEntry(const std::string& key, ar::ArchivePtr value) {
  // A fresh dictionary is archived on each call; a key the archive lacks is added as a new entry.
  const auto original = filledDictionary().toArchive();
  auto map = ar::Map::make();
  for (const auto& [name, child] : original->map()) {
    map->set(name, name == key ? value : child);
  }
  if (!original->contains(key)) {
    map->set(key, value);
  }
  return map;
}

TEST(SymSpell, ArchiveIsCheckedAgainstItsParameters) {
  using WordCounts = std::unordered_map<std::string, int64_t>;
  using Deletes = std::unordered_map<int64_t, std::vector<std::string>>;
  struct Case {
    std::string key;
    ar::ArchivePtr value;
    std::string message;
  };
  // Each case breaks one rule the loader checks: an unknown algorithm name, a prefix length not
  // above the edit distance, a value past int32, a mask not of the level form, a longest length
  // shorter than a stored word, a negative count, a below-threshold count that reaches the
  // threshold, a word in both maps, a delete list naming an unknown word, and a hash past 32 bits.
  const std::vector<Case> cases = {
      {"distance_algorithm", ar::Value<std::string>::make("Hamming"),
       "Invalid distance algorithm in spell checker."},
      {"prefix_length", ar::Value<uint64_t>::make(2),
       "Invalid saved spell checker: prefix length 2 must be at least 1 and above the maximum "
       "edit distance 2."},
      {"max_dictionary_edit_distance", ar::Value<uint64_t>::make(uint64_t{1} << 32),
       "Invalid saved spell checker: 'max_dictionary_edit_distance' is 4294967296, above "
       "2147483647."},
      {"compact_mask", ar::Value<uint64_t>::make(0x12345),
       "Invalid saved spell checker: compact mask 74565 is not the mask of a compact level from "
       "0 to 16."},
      {"max_dictionary_word_length", ar::Value<uint64_t>::make(3),
       "Invalid saved spell checker: word 'spelling' is longer than the longest word length 3."},
      {"words", ar::Value<WordCounts>::make(WordCounts{{"cat", -4}}),
       "Invalid saved spell checker: word 'cat' has the negative count -4."},
      {"below_threshold_words", ar::Value<WordCounts>::make(WordCounts{{"dog", 3}}),
       "Invalid saved spell checker: word 'dog' below the count threshold 3 has the count 3."},
      {"below_threshold_words", ar::Value<WordCounts>::make(WordCounts{{"cat", 1}}),
       "Invalid saved spell checker: word 'cat' is both a dictionary word and below the "
       "threshold."},
      {"deletes", ar::Value<Deletes>::make(Deletes{{7, {"cat", "dog"}}}),
       "Invalid saved spell checker: the delete table files 'dog', which is not a dictionary "
       "word."},
      {"deletes", ar::Value<Deletes>::make(Deletes{{int64_t{1} << 40, {"cat"}}}),
       "Invalid saved spell checker: delete hash 1099511627776 does not fit 32 bits."},
  };
  for (const Case& c : cases) {
    const auto archive = withEntry(c.key, c.value);
    expectThrowWithMessage<std::invalid_argument>([&] { SymSpell loaded(*roundTrip(archive)); },
                                                  c.message);
  }
}

}  // namespace
}  // namespace velmora::automl::spell
