/*
 * Tests ThreadSafeVocabulary, which hands out dense ids to strings in first-seen order with an
 * optional maximum size. Covers lookups both ways, overflow errors, construction from a
 * string-to-id map, concurrent inserts with and without a bound, the archive round trip, and the
 * legacy binary form with the inputs its loader must refuse.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataset/thread_safe_vocabulary.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::dataset {
namespace {

using velmora::testing::legacyBytes;
using velmora::testing::loadLegacyInto;
using velmora::testing::messageOf;
using velmora::testing::roundTrip;

TEST(ThreadSafeVocabularyTest, AssignsIdsInFirstSeenOrder) {
  ThreadSafeVocabulary unbounded;
  // Ids start at 0 and a repeated string keeps its id without growing the vocabulary.
  EXPECT_EQ(unbounded.getUid("a"), 0U);
  EXPECT_EQ(unbounded.getUid("b"), 1U);
  EXPECT_EQ(unbounded.getUid("a"), 0U);
  EXPECT_EQ(unbounded.getString(1, "?"), "b");
  // An id never handed out returns the fallback string.
  EXPECT_EQ(unbounded.getString(7, "?"), "?");
  EXPECT_EQ(unbounded.size(), 2U);
}

TEST(ThreadSafeVocabularyTest, BoundedVocabularyRefusesNewStringsWhenFull) {
  ThreadSafeVocabulary vocabulary(2);
  EXPECT_EQ(vocabulary.getUid("a"), 0U);
  EXPECT_EQ(vocabulary.getUid("b"), 1U);
  EXPECT_EQ(vocabulary.getUid("a"), 0U);
  // Once full, a new string throws while known strings still resolve; getUidInCriticalSection has
  // its own message.
  EXPECT_EQ(messageOf([&] { vocabulary.getUid("c"); }),
            "StringBufferOverflow: Cannot assign id to a new string 'c'. The buffer has reached "
            "its maximum size of 2.");
  EXPECT_EQ(messageOf([&] { vocabulary.getUidInCriticalSection("c"); }),
            "Expected 2 unique classes but found new class 'c'.");
  EXPECT_EQ(vocabulary.getUid("b"), 1U);
  EXPECT_EQ(vocabulary.size(), 2U);
}

TEST(ThreadSafeVocabularyTest, GetStringChecksTheBound) {
  ThreadSafeVocabulary vocabulary(4);
  vocabulary.getUid("only");
  // Id 1 lies below the bound but is unassigned, so the fallback is returned; id 4 equals the
  // bound and throws instead.
  EXPECT_EQ(vocabulary.getString(1, "[UNSEEN CLASS]"), "[UNSEEN CLASS]");
  EXPECT_EQ(messageOf([&] { vocabulary.getString(4, "x"); }),
            "[ThreadSafeVocabulary] getString() is called with an invalid uid '4'; uid >= "
            "max_vocab_size (4).");
}

TEST(ThreadSafeVocabularyTest, ConstructionFromAMapChecksIds) {
  // Ids must lie in 0 to size-1, so a single entry with id 1 fails; a bound below the entry count
  // fails too.
  EXPECT_EQ(messageOf([] { ThreadSafeVocabulary({{"a", 1}}, std::nullopt); }),
            "[ThreadSafeVocabulary] The provided string_to_uid_map contains a uid out of the valid "
            "range. Provided uid: 1 but expected a uid in the range 0 to 1 - 1");
  EXPECT_EQ(messageOf([] { ThreadSafeVocabulary({{"a", 0}, {"b", 1}, {"c", 2}}, 2); }),
            "[ThreadSafeVocabulary] Constructed with a vocabulary with more elements (3) than "
            "max_vocab_size (2)");
  // Two strings with one id would leave another id without a string.
  EXPECT_THROW(ThreadSafeVocabulary({{"a", 0}, {"b", 0}}, std::nullopt), std::invalid_argument);

  ThreadSafeVocabulary vocabulary({{"x", 1}, {"y", 0}}, 3);
  EXPECT_EQ(vocabulary.getString(0, ""), "y");
  // Map order does not matter: id 0 is "y", and the next new string gets 2, the map's size.
  EXPECT_EQ(vocabulary.getUid("z"), 2U);
}

TEST(ThreadSafeVocabularyTest, ConcurrentInsertsGiveEachStringOneId) {
  constexpr uint32_t kStrings = 1000;
  ThreadSafeVocabulary vocabulary;
  // Eight threads each request all 1000 strings, even threads ascending and odd ones descending,
  // so threads race on the same new strings from both ends.
  std::vector<std::vector<uint32_t>> seen(8, std::vector<uint32_t>(kStrings));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); t++) {
    threads.emplace_back([&, t] {
      // Different threads walk the strings in different orders.
      for (uint32_t i = 0; i < kStrings; i++) {
        uint32_t s = (t % 2 == 0) ? i : kStrings - 1 - i;
        seen[t][s] = vocabulary.getUid("string " + std::to_string(s));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(vocabulary.size(), kStrings);
  std::set<uint32_t> ids;
  for (uint32_t s = 0; s < kStrings; s++) {
    for (size_t t = 1; t < seen.size(); t++) {
      // Every thread must have seen the same id for each string.
      ASSERT_EQ(seen[t][s], seen[0][s]) << "string " << s;
    }
    ids.insert(seen[0][s]);
    EXPECT_EQ(vocabulary.getString(seen[0][s], ""), "string " + std::to_string(s));
  }
  EXPECT_EQ(ids.size(), kStrings);
  // 1000 distinct ids with a maximum of 999 means the ids are exactly 0 to 999.
  EXPECT_EQ(*ids.rbegin(), kStrings - 1);
}

TEST(ThreadSafeVocabularyTest, ConcurrentInsertsIntoABoundedVocabularyStopAtTheBound) {
  ThreadSafeVocabulary vocabulary(100);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  // Four threads request 100 distinct strings each, 400 in all, against a bound of 100: exactly
  // 100 succeed and 300 throw invalid_argument.
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        try {
          vocabulary.getUid(std::to_string(t) + "-" + std::to_string(i));
        } catch (const std::invalid_argument&) {
          refused++;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(vocabulary.size(), 100U);
  EXPECT_EQ(refused.load(), 300);
}

TEST(ThreadSafeVocabularyTest, ArchiveRoundTripKeepsIdsAndBound) {
  ThreadSafeVocabulary bounded(5);
  for (const char* s : {"p", "q", "r"}) bounded.getUid(s);
  auto archive = roundTrip(bounded.toArchive());
  // The bound is archived only when set, and the rebuilt vocabulary keeps the ids ("r" is 2) and
  // continues at 3.
  EXPECT_EQ(archive->u64("max_vocab_size"), 5U);
  ThreadSafeVocabulary rebuilt(*archive);
  EXPECT_EQ(rebuilt.maxSize(), 5U);
  EXPECT_EQ(rebuilt.getUid("r"), 2U);
  EXPECT_EQ(rebuilt.getUid("s"), 3U);

  ThreadSafeVocabulary unbounded;
  unbounded.getUid("x");
  EXPECT_FALSE(unbounded.toArchive()->contains("max_vocab_size"));
  // An unbounded vocabulary rebuilds with an empty maxSize.
  EXPECT_FALSE(ThreadSafeVocabulary(*unbounded.toArchive()).maxSize());
}

TEST(ThreadSafeVocabularyTest, LegacyFormMatchesHandBuiltBytes) {
  ThreadSafeVocabulary vocabulary(std::optional<uint32_t>(3));
  vocabulary.getUid("hi");
  // The legacy layout is the map (count, then string and id pairs), the strings in id order, a u32
  // count, then a byte that is 0 when a u32 bound follows and 1 when none does.
  const std::string expected =
      testing::Bytes().u64(1).str("hi").u32(0).u64(1).str("hi").u32(1).u8(0).u32(3);
  EXPECT_EQ(legacyBytes(vocabulary), expected);

  ThreadSafeVocabulary loaded;
  // Map entries may come in any order; the list puts "a" at 0 and "b" at 1, so "c" gets 2.
  loadLegacyInto(testing::Bytes()
                     .u64(2).str("b").u32(1).str("a").u32(0)
                     .u64(2).str("a").str("b")
                     .u32(2).u8(1),
                 loaded);
  EXPECT_FALSE(loaded.maxSize());
  EXPECT_EQ(loaded.getUid("b"), 1U);
  EXPECT_EQ(loaded.getUid("c"), 2U);
}

TEST(ThreadSafeVocabularyTest, LegacyLoadRefusesInconsistentOrTruncatedBytes) {
  // Each input breaks one rule: count, id range, id-to-string match, bound, or bytes too few for a
  // declared count or length.
  const std::vector<std::string> corrupt = {
      // count disagrees with the tables
      testing::Bytes().u64(1).str("a").u32(0).u64(1).str("a").u32(5).u8(1),
      // id outside the list
      testing::Bytes().u64(1).str("a").u32(3).u64(1).str("a").u32(1).u8(1),
      // id naming another string
      testing::Bytes().u64(1).str("a").u32(0).u64(1).str("b").u32(1).u8(1),
      // more strings than the bound
      testing::Bytes().u64(1).str("a").u32(0).u64(1).str("a").u32(1).u8(0).u32(0),
      // a count far beyond the bytes present
      testing::Bytes().u64(uint64_t{1} << 60),
      // a string length far beyond the bytes present
      testing::Bytes().u64(1).u64(uint64_t{1} << 50),
      // cut short
      testing::Bytes().u64(1).str("a"),
  };
  for (const auto& bytes : corrupt) {
    ThreadSafeVocabulary vocabulary;
    vocabulary.getUid("kept");
    EXPECT_ANY_THROW(loadLegacyInto(bytes, vocabulary));
    // The vocabulary holds "kept" before each load, so this shows a refused load leaves earlier
    // contents untouched.
    EXPECT_EQ(vocabulary.getUid("kept"), 0U);  // a refused load changes nothing
  }
}

}  // namespace
}  // namespace velmora::dataset
