// Variable-length cold start and the saved form of its configuration.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "../data_test_helpers.hpp"
#include "feature_test_helpers.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/text/text.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::valuesOf;
using Texts = std::vector<std::string>;
using Words = std::vector<std::string>;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

// Little-endian bytes of a value, as the saved form writes them.
template <typename T>
std::string le(T value) {
  // memcpy copies the value's in-memory bytes, which match the saved little-endian form on a
  // little-endian host.
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Saved form of a default-constructed config, 85 bytes in all: two 8-byte values, then flag bytes
// mixed with 8- and 4-byte values, then four 4-byte floats and four 8-byte zeros. The tests below
// patch this layout at fixed offsets: 0 for covering_min_length, 16 for a flag byte and 37 for a
// probability.
std::string defaultBytes() {
  return le<uint64_t>(5) + le<uint64_t>(40) + "\x01" + le<uint64_t>(5) + "\x01" +
         le<uint32_t>(7) + "\x01\x01" + le<uint32_t>(3) + "\x01" + le<float>(0) + le<float>(0) +
         le<float>(0) + le<float>(0) + le<uint64_t>(0) + le<uint64_t>(0) + le<uint64_t>(0) +
         le<uint64_t>(0);
}

// VariableLengthConfig::fromBytes reads from a stream, so the string is wrapped in an
// istringstream.
std::shared_ptr<VariableLengthConfig> fromBytes(const std::string& bytes) {
  std::istringstream input(bytes);
  return VariableLengthConfig::fromBytes(input);
}

TEST(VariableLengthConfigTest, DefaultBytes) {
  const std::string bytes = defaultBytes();
  // 85 = 8 + 8 + 1 + 8 + 1 + 4 + 1 + 1 + 4 + 1 + 4×4 + 4×8, the sum of the pieces of defaultBytes.
  // Asserting the size first makes a layout mismatch fail before the byte comparisons.
  ASSERT_EQ(bytes.size(), 85U);
  // The default constructor, and a load followed by a save of the reference bytes, must both give
  // the same string.
  EXPECT_EQ(VariableLengthConfig().toBytes(), bytes);
  EXPECT_EQ(fromBytes(bytes)->toBytes(), bytes);
  // Bytes after the fields are not read.
  EXPECT_EQ(fromBytes(bytes + "extra")->toBytes(), bytes);
}

TEST(VariableLengthConfigTest, EveryFieldRoundTrips) {
  // Every argument differs from its default, so a field that toBytes or fromBytes skipped would
  // show up as a changed value or a changed byte string.
  const VariableLengthConfig config(2, 9, 4, 3, 8, 11, false, false, 5, 2, 0.25F, 0.5F, 0.125F,
                                    1.0F, 1, 2, 3, 4);
  const std::string bytes = config.toBytes();
  // This is 16 bytes longer than the 85 of the default form.
  ASSERT_EQ(bytes.size(), 101U);
  EXPECT_EQ(bytes.substr(16, 5), std::string("\x00", 1) + le<uint32_t>(4));
  const auto loaded = fromBytes(bytes);
  EXPECT_EQ(loaded->max_covering_samples, 4U);
  EXPECT_EQ(loaded->slice_max_length, 8U);
  EXPECT_EQ(loaded->strong_to_weak_ratio, 2U);
  EXPECT_FALSE(loaded->add_whole_doc);
  EXPECT_EQ(loaded->word_perturbation_probability, 1.0F);
  EXPECT_EQ(loaded->keyboard_typos, 4U);
  // Saving the loaded config must reproduce the exact bytes, not only the fields checked above.
  EXPECT_EQ(loaded->toBytes(), bytes);
}

TEST(VariableLengthConfigTest, DamagedBytesAreRefused) {
  // There are two kinds of refusal. Truncated input raises std::runtime_error from the reader.
  // Readable input with bad values reaches the constructor, which raises std::invalid_argument
  // with its own message.
  const std::string bytes = defaultBytes();
  // Too short: the read error, whichever field is cut.
  for (size_t size : {size_t{0}, size_t{8}, size_t{16}, size_t{84}}) {
    // The cuts fall at 0, at the end of the first 8-byte field, just before the flag byte at 16,
    // and one byte short of the full 85.
    SCOPED_TRACE(size);
    EXPECT_THROW(fromBytes(bytes.substr(0, size)), std::runtime_error);
  }
  // Values the constructor refuses; covering_min_length 0 would make the
  // covering of a row loop forever.
  std::string zeroCovering = bytes;
  // Offset 0 holds covering_min_length, as the expected message shows.
  zeroCovering.replace(0, 8, le<uint64_t>(0));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { fromBytes(zeroCovering); },
      "Invalid parameter: covering_min_length must be greater than 0.");
  std::string minAboveMax = bytes;
  // 41 is above the covering_max_length of 40 stored at offset 8.
  minAboveMax.replace(0, 8, le<uint64_t>(41));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { fromBytes(minAboveMax); }, "covering_min_length must be <= covering_max_length.");
  std::string badProbability = bytes;
  // Bytes 37 to 40 hold the float named in the expected message, and 1.5 is outside the range 0 to
  // 1.
  badProbability.replace(37, 4, le<float>(1.5F));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { fromBytes(badProbability); },
      "Invalid parameter: stopword_removal_probability must be between 0 and 1.0.");
  // A flag byte must be 0 or 1.
  std::string badFlag = bytes;
  // The loader itself checks the flag byte and names the field in its message.
  badFlag[16] = 2;
  EXPECT_EQ(messageOf([&] { fromBytes(badFlag); }),
            "Invalid VariableLengthConfig bytes: the flag byte of max_covering_samples is 2, it "
            "must be 0 or 1.");
}

TEST(VariableLengthConfigTest, ConstructorChecks) {
  using Config = VariableLengthConfig;
  // Each case changes one argument to a bad value. {} value-initializes the arguments in between
  // so that a later parameter can be reached.
  struct Case {
    const char* name;
    Config (*make)();
    // nullptr marks a case that must construct without throwing.
    const char* message;  // nullptr: accepted
  };
  // "zero before range" breaks both covering_min_length and a probability (3), yet expects the
  // zero-length message, so that check comes first. NaN is refused like any value outside the
  // range. The last case shows that equal min and max, and probabilities of exactly 0 and 1, are
  // accepted, so every bound is inclusive.
  const std::vector<Case> cases = {
      {"covering min 0", [] { return Config(0); },
       "Invalid parameter: covering_min_length must be greater than 0."},
      {"covering max 0", [] { return Config(5, 0); },
       "Invalid parameter: covering_max_length must be greater than 0."},
      {"slice min 0", [] { return Config(5, 40, {}, 0); },
       "Invalid parameter: slice_min_length must be greater than 0."},
      {"slice max 0", [] { return Config(5, 40, {}, 5, 0); },
       "Invalid parameter: slice_max_length must be greater than 0."},
      {"removal below 0", [] { return Config(5, 40, {}, 5, {}, 7, true, true, 3, {}, -0.1F); },
       "Invalid parameter: stopword_removal_probability must be between 0 and 1.0."},
      {"insertion above 1",
       [] { return Config(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 1.01F); },
       "Invalid parameter: stopword_insertion_probability must be between 0 and 1.0."},
      {"word removal NaN",
       [] { return Config(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 0, std::nanf("")); },
       "Invalid parameter: word_removal_probability must be between 0 and 1.0."},
      {"perturbation above 1",
       [] { return Config(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 0, 0, 2); },
       "Invalid parameter: word_perturbation_probability must be between 0 and 1.0."},
      {"covering min above max", [] { return Config(6, 5); },
       "covering_min_length must be <= covering_max_length."},
      {"slice min above max", [] { return Config(5, 40, {}, 6, 5); },
       "slice_min_length must be <= slice_max_length."},
      {"zero before range", [] { return Config(0, 5, {}, 5, {}, 7, true, true, 3, {}, 3); },
       "Invalid parameter: covering_min_length must be greater than 0."},
      {"equal lengths and edge probabilities",
       [] { return Config(5, 5, 0, 4, 4, 0, true, true, 0, {}, 0, 1, 0, 1); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(c.make());
    } else {
      expectThrowWithMessage<std::invalid_argument>([&] { c.make(); }, c.message);
    }
  }
}

TEST(VariableLengthColdStartTest, Stopwords) {
  // The built-in stopword list has 209 entries and no duplicates, since the set built from it
  // keeps all 209, and it includes contractions and single letters.
  const auto& words = coldStartStopwords();
  EXPECT_EQ(words.size(), 209U);
  EXPECT_EQ(std::unordered_set<std::string>(words.begin(), words.end()).size(), 209U);
  for (const auto& word : {"a", "aren't", "should've", "y", "let's", "would"}) {
    EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word;
  }
}

// Builds the transform with column lists {"title"} and {"body"} and output column "text". The
// default seed 3 makes calls without a seed repeatable.
VariableLengthColdStart coldStart(const VariableLengthConfig& config, uint32_t seed = 3) {
  return VariableLengthColdStart({"title"}, {"body"}, "text", config, seed);
}

// Every word is distinct (w0, w1, …), so a phrase's position in the source can be found by looking
// up its first word.
Words numberedWords(size_t n) {
  Words words;
  for (size_t i = 0; i < n; i++) {
    words.push_back("w" + std::to_string(i));
  }
  return words;
}

// Words of a text produced without noise (single blanks).
Words wordsOf(const std::string& text) { return text::splitOnWhiteSpace(text); }

// Across 60 seeds, the covering phrases must tile the words in order from the first word, and each
// phrase must have at least covering_min_length (5) words.
TEST(VariableLengthColdStartTest, CoveringIsConsecutiveFromTheStart) {
  // Only the covering: no strong text, no slices, no whole document.
  const VariableLengthConfig config(5, 40, {}, 5, {}, 0, false);
  const Words words = numberedWords(12);
  const std::string weak = text::join(words, " ");
  std::unordered_set<size_t> coveredCounts;
  for (uint32_t seed = 0; seed < 60; seed++) {
    const Texts texts = coldStart(config, seed).augmentSingleRow("", weak, 0);
    Words covered;
    for (const auto& text : texts) {
      const Words phrase = wordsOf(text);
      EXPECT_GE(phrase.size(), 5U);
      covered.insert(covered.end(), phrase.begin(), phrase.end());
    }
    ASSERT_LE(covered.size(), 12U);
    EXPECT_EQ(covered, Words(words.begin(), words.begin() + covered.size()));
    // For example, phrases of 5 and 5 words cover 10 of the 12 words and leave 2. The test accepts
    // this because 2 is less than 5.
    EXPECT_LT(12 - covered.size(), 5U);  // fewer than lo words stay uncovered
    coveredCounts.insert(covered.size());
  }
  // Both a whole covering and a shorter one occur.
  EXPECT_TRUE(coveredCounts.count(12));
  // More than one covered count across the seeds shows that the covering length depends on the
  // seed.
  EXPECT_GT(coveredCounts.size(), 1U);

  // A text shorter than covering_min_length is one covering phrase.
  EXPECT_EQ(coldStart(config).augmentSingleRow("", "alpha beta gamma", 0),
            (Texts{"alpha beta gamma"}));
}

TEST(VariableLengthColdStartTest, MaxCoveringSamples) {
  // Covering lengths of 1 to 1 make every covering phrase a single word. max_covering_samples 3
  // keeps three distinct phrases out of the seven words. With 0, nothing is returned, because
  // slices and the whole document are off.
  const VariableLengthConfig config(1, 1, 3, 5, {}, 0, false);
  const Texts texts = coldStart(config).augmentSingleRow("", "a b c d e f g", 0);
  ASSERT_EQ(texts.size(), 3U);
  std::unordered_set<std::string> distinct(texts.begin(), texts.end());
  EXPECT_EQ(distinct.size(), 3U);
  EXPECT_TRUE(coldStart(VariableLengthConfig(1, 1, 0, 5, {}, 0, false))
                  .augmentSingleRow("", "a b", 0)
                  .empty());
}

// The check runs for both an unlimited and a 9-word slice_max_length. Every slice must be a
// contiguous run of the source words.
TEST(VariableLengthColdStartTest, SlicesLieInsideTheText) {
  const Words words = numberedWords(30);
  const std::string weak = text::join(words, " ");
  for (const std::optional<uint64_t> sliceMax : {std::optional<uint64_t>(), std::optional<uint64_t>(9)}) {
    // Covering phrases of all 30 words, then 50 slices.
    const VariableLengthConfig config(40, 40, {}, 4, sliceMax, 50, false);
    const Texts texts = coldStart(config).augmentSingleRow("", weak, 0);
    ASSERT_EQ(texts.size(), 51U);
    EXPECT_EQ(wordsOf(texts[0]), words);
    size_t longest = 0;
    for (size_t i = 1; i < texts.size(); i++) {
      const Words slice = wordsOf(texts[i]);
      ASSERT_GE(slice.size(), 4U);
      // With no slice_max_length, the upper bound is the text length, 30.
      ASSERT_LE(slice.size(), sliceMax.value_or(30));
      const auto first = std::find(words.begin(), words.end(), slice[0]);
      ASSERT_LE(static_cast<size_t>(words.end() - first), 30U);
      // The run of words starting at the slice's first word must be long enough to hold the slice.
      // A missing first word makes find return end and the distance 0, so this check fails.
      ASSERT_GE(static_cast<size_t>(words.end() - first), slice.size());
      EXPECT_EQ(slice, Words(first, first + static_cast<std::ptrdiff_t>(slice.size())));
      longest = std::max(longest, slice.size());
    }
    // A slice longer than 8 shows that the lengths spread well past the minimum of 4 in both
    // settings.
    EXPECT_GT(longest, 8U);
  }
}

TEST(VariableLengthColdStartTest, DefaultsGiveStrongPrefixedPhrasesAndTheWholeDocument) {
  // With the defaults, every text but the last starts with the strong text "Big News ". The last
  // text is the whole document, with the strong words followed by the weak words and punctuation
  // stripped.
  const auto transform = coldStart(VariableLengthConfig());
  const std::string weak = "The quick brown fox jumps over the lazy dog, twice. Then it rests";
  const Texts texts = transform.augmentSingleRow("Big News", weak, 4);
  ASSERT_GE(texts.size(), 9U);
  for (size_t i = 0; i + 1 < texts.size(); i++) {
    EXPECT_EQ(texts[i].rfind("Big News ", 0), 0U) << texts[i];
  }
  EXPECT_EQ(texts.back(),
            "Big News The quick brown fox jumps over the lazy dog twice Then it rests");
  // The same row gives the same texts.
  EXPECT_EQ(transform.augmentSingleRow("Big News", weak, 4), texts);
  // No weak text: the strong words alone, and no whole document.
  EXPECT_EQ(transform.augmentSingleRow("Big, News", "", 4), (Texts{"Big News"}));
}

TEST(VariableLengthColdStartTest, WordNoise) {
  // Strong text only (as one phrase), so the phrase is known.
  const VariableLengthConfig removeStopwords(5, 40, {}, 5, {}, 7, true, true, 3, {}, 1.0F);
  // "and" and lowercase "the" are removed but "The" stays, so stopword matching is case-sensitive.
  EXPECT_EQ(coldStart(removeStopwords).augmentSingleRow("The cat and the dog", "", 0),
            (Texts{"The cat dog"}));

  const VariableLengthConfig removeWords(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 0, 1.0F);
  // With word removal at 1 every word is dropped, and the empty phrase yields no text at all.
  EXPECT_TRUE(coldStart(removeWords).augmentSingleRow("a b c", "", 0).empty());

  // With perturbation at 1, each word loses one character, either its first or its last. Seeds 0
  // to 4 must produce both sides.
  const VariableLengthConfig clip(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 0, 0, 1.0F);
  const Words original = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::unordered_set<bool> sides;
  for (uint32_t seed = 0; seed < 5; seed++) {
    const Words clipped = wordsOf(coldStart(clip, seed).augmentSingleRow(text::join(original, " "), "", 0)[0]);
    ASSERT_EQ(clipped.size(), original.size());
    for (size_t i = 0; i < original.size(); i++) {
      const bool first = clipped[i] == original[i].substr(1);
      const bool last = clipped[i] == original[i].substr(0, original[i].size() - 1);
      EXPECT_TRUE(first || last) << original[i] << " -> " << clipped[i];
      sides.insert(first);
    }
  }
  EXPECT_EQ(sides.size(), 2U);

  const VariableLengthConfig insert(5, 40, {}, 5, {}, 7, true, true, 3, {}, 0, 1.0F);
  // With insertion at 1, a stopword goes before each word, so three words become six, with the
  // stopwords at the even positions.
  const Words inserted = wordsOf(coldStart(insert).augmentSingleRow("red green blue", "", 0)[0]);
  ASSERT_EQ(inserted.size(), 6U);
  const auto& stopwords = coldStartStopwords();
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_NE(std::find(stopwords.begin(), stopwords.end(), inserted[i]), stopwords.end());
  }
  EXPECT_EQ((Words{inserted[1], inserted[3], inserted[5]}), (Words{"red", "green", "blue"}));
}

TEST(VariableLengthColdStartTest, PunctuationAndCharacterNoise) {
  // With the eighth argument false, punctuation is kept as its own token ("end ."). The default
  // config drops it.
  const VariableLengthConfig keep(5, 40, {}, 5, {}, 7, true, false);
  EXPECT_EQ(coldStart(keep).augmentSingleRow("the end.", "", 0), (Texts{"the end ."}));
  EXPECT_EQ(coldStart(VariableLengthConfig()).augmentSingleRow("the end.", "", 0),
            (Texts{"the end"}));

  VariableLengthConfig deleting;
  deleting.char_deletions = 3;
  // Three deletions take "abcdefghij" from 10 characters to 7.
  const Texts texts = coldStart(deleting).augmentSingleRow("abcdefghij", "", 0);
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_EQ(texts[0].size(), 7U);
  VariableLengthConfig doubling;
  // More duplications than characters stops at doubling each character once, so "abc" becomes
  // "aabbcc".
  doubling.char_duplications = 100;  // more than the text has
  EXPECT_EQ(coldStart(doubling).augmentSingleRow("abc", "", 0), (Texts{"aabbcc"}));
}

// Builds 64 rows of title, body and id. Running on 1 and on 8 threads must give identical text and
// id columns, with the ids still in order. The transform cannot be saved to an archive.
TEST(VariableLengthColdStartTest, ApplyIsTheSameOnAnyThreadCount) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 64; i++) {
    titles.push_back("Item " + std::to_string(i) + " title");
    bodies.push_back("words " + std::to_string(i) +
                     " of a description that goes on for a while, with more words after it. "
                     "And a second sentence with several more words in it");
    ids.push_back(i);
  }
  const ColumnMap input({{"title", ValueColumn<std::string>::make(titles)},
                         {"body", ValueColumn<std::string>::make(bodies)},
                         {"id", ValueColumn<uint32_t>::make(ids, 64)}});
  VariableLengthConfig config;
  config.stopword_insertion_probability = 0.2F;
  config.char_deletions = 1;
  const auto transform = coldStart(config, 1234);
  const ColumnMap single = testing::applyOnThreads(transform, input, 1);
  const ColumnMap parallel = testing::applyOnThreads(transform, input, 8);
  EXPECT_EQ(valuesOf<std::string>(single, "text"), valuesOf<std::string>(parallel, "text"));
  const auto idColumn = valuesOf<uint32_t>(single, "id");
  EXPECT_EQ(idColumn, valuesOf<uint32_t>(parallel, "id"));
  EXPECT_TRUE(std::is_sorted(idColumn.begin(), idColumn.end()));
  // The 64 rows together must yield at least 576 output rows.
  EXPECT_GE(idColumn.size(), 64U * 9);
  expectThrowWithMessage<std::invalid_argument>(
      [&] { transform.toArchive(); }, "Cannot convert cold start transformation to archive.");
}

}  // namespace
}  // namespace velmora::data
