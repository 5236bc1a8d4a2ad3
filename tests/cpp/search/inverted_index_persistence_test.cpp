/*
 * Tests how InvertedIndex is written and read back. File and stream saves give identical bytes,
 * and each load answers queries like the original. A failed save leaves the earlier file in place
 * with no stray entries beside it. Archives in an older flat layout and a byte-by-byte legacy
 * stream still load. Their odd cases (oversized counts, missing lengths, repeated keys,
 * truncation, bad flags) are either tolerated or refused with a fixed error.
 */
#include <gtest/gtest.h>

#include <cereal/details/helpers.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/inverted_index.hpp"
#include "search_test_support.hpp"
#include "support/bytes.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

using testing::canonical;
using testing::entriesOf;
using testing::expectScores;
using testing::TempDir;
using velmora::testing::Bytes;
using velmora::testing::messageOf;
using velmora::testing::TempFile;

// Queries hitting one token in several documents, several tokens at once, and kiwi, which only
// document 5 holds.
const std::vector<std::string> kQueries = {"apple", "pear plum", "apple fig pear", "kiwi"};

// Two indexes count as equal when their sizes match and each query's top 10, passed through
// canonical, agree; the failing query is named in the message.
void expectSameAnswers(const InvertedIndex& a, const InvertedIndex& b) {
  EXPECT_EQ(a.size(), b.size());
  for (const auto& query : kQueries) {
    EXPECT_EQ(canonical(a.query(query, 10, true)), canonical(b.query(query, 10, true))) << query;
  }
}

// Five documents at two per shard need three shards; removing id 2 does not lower that count, as
// the test below checks. The 0.5 cutoff must also be stored.
InvertedIndexPtr sampleIndex() {
  IndexConfig config;
  config.shard_size = 2;
  auto index = std::make_shared<InvertedIndex>(config);
  index->index({1, 2, 3, 4, 5}, {"apple pear", "apple", "plum pear", "fig apple", "kiwi"});
  index->remove({2});
  index->updateIdfCutoff(0.5F);
  return index;
}

TEST(InvertedIndexPersistenceTest, SaveLoadAndStreamGiveTheSameIndex) {
  auto index = sampleIndex();
  TempFile file;
  index->save(file.path());
  auto loaded = InvertedIndex::load(file.path());
  expectSameAnswers(*index, *loaded);
  // The loaded copy keeps the shard count, the cutoff fraction and the shard size, not only the
  // answers.
  EXPECT_EQ(loaded->numShards(), 3U);
  EXPECT_FLOAT_EQ(loaded->idfCutoffFrac(), 0.5F);
  EXPECT_EQ(loaded->maxShardSize(), 2U);

  std::ostringstream stream;
  index->saveStream(stream);
  // saveStream writes the same bytes as save, so either loader can read either output.
  EXPECT_EQ(stream.str(), file.read());
  std::istringstream input(stream.str());
  expectSameAnswers(*index, *InvertedIndex::loadStream(input));

  // A default index with no documents round-trips to zero shards and stores an empty shards list.
  auto empty = InvertedIndex::fromArchive(*velmora::testing::roundTrip(InvertedIndex().toArchive()));
  EXPECT_EQ(empty->numShards(), 0U);
  EXPECT_TRUE(InvertedIndex().toArchive()->get("shards")->list().size() == 0);
}

TEST(InvertedIndexPersistenceTest, FailedSaveKeepsThePreviousFile) {
  TempDir directory;
  std::filesystem::create_directory(directory.path());
  const std::string path = directory / "index";
  // A good save first, whose bytes must outlast the failing save below.
  sampleIndex()->save(path);
  std::ifstream in(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});

  IndexConfig config;
  // A tokenizer that cannot be archived makes save throw 'cannot archive'.
  config.tokenizer = std::make_shared<testing::UnsaveableTokenizer>();
  InvertedIndex failing(config);
  failing.index({9}, {"apple"});
  EXPECT_EQ(messageOf([&] { failing.save(path); }), "cannot archive");
  std::ifstream again(path, std::ios::binary);
  // The earlier bytes are intact.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), saved);
  // The directory still holds only index, so no partial or temporary file is left beside it.
  EXPECT_EQ(entriesOf(directory.path()), (std::set<std::string>{"index"}));

  // Open failures name the path and the system error text: a missing parent directory, a path that
  // is a directory, and a missing input file.
  EXPECT_EQ(messageOf([&] { sampleIndex()->save(directory / "missing/index"); }),
            "Unable to open output file '" + (directory / "missing/index") + "': No such file or directory");
  EXPECT_EQ(messageOf([&] { sampleIndex()->save(directory.path()); }),
            "Unable to open output file '" + directory.path() + "': Is a directory");
  EXPECT_EQ(messageOf([&] { InvertedIndex::load(directory / "none"); }),
            "Unable to open input file '" + (directory / "none") + "': No such file or directory");
}

TEST(InvertedIndexPersistenceTest, OldArchiveLayoutsLoad) {
  using TokenMap = std::unordered_map<std::string, std::vector<uint64_t>>;
  // An archive in the older layout: flat keys, token_to_docs and token_to_doc_cnts as
  // index-aligned lists per token, and no shard_size.
  auto archive = ar::Map::make();
  archive->set("max_docs_to_score", ar::Value<uint64_t>::make(10000));
  archive->set("idf_cutoff_frac", ar::Value<float>::make(0.2F));
  archive->set("sum_doc_lens", ar::Value<uint64_t>::make(3));
  archive->set("k1", ar::Value<float>::make(1.2F));
  archive->set("b", ar::Value<float>::make(0.75F));
  archive->set("stem", ar::Value<bool>::make(false));
  archive->set("lowercase", ar::Value<bool>::make(true));
  archive->set("token_to_docs", ar::Value<TokenMap>::make({{"apple", {1, 2}}, {"banana", {1}}}));
  // A count above 32 bits keeps its low 32 bits; extra counts are ignored.
  archive->set("token_to_doc_cnts",
               ar::Value<TokenMap>::make({{"apple", {1, (1ULL << 32) + 1, 7}}, {"banana", {1}}}));
  archive->set("doc_lengths",
               ar::Value<std::unordered_map<uint64_t, uint64_t>>::make({{1, 2}, {2, 1}}));

  // Read after a serialization round trip, the whole old index becomes one shard with the default
  // shard size of 10000000.
  InvertedIndex index(*velmora::testing::roundTrip(archive));
  EXPECT_EQ(index.numShards(), 1U);
  EXPECT_EQ(index.maxShardSize(), 10000000U);
  // The stored stem flag reaches the rebuilt DefaultTokenizer.
  auto tokenizer = std::dynamic_pointer_cast<DefaultTokenizer>(index.tokenizer());
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_FALSE(tokenizer->stem());
  // The query is lowercased. With n = 2 and banana in one document, idf = ln(1.5/1.5 + 1) = ln 2 ≈
  // 0.693. Document 1 has length 2 against an average of 1.5, so the score is 2.2·0.693 /
  // ((2·0.75/1.5 + 0.25)·1.2 + 1) = 1.525/2.5 ≈ 0.610.
  expectScores(index.query("Banana", 5, true), {{1, 0.60996950F}});
  // Apple is in both documents, so idf = ln(0.5/2.5 + 1) ≈ 0.182. Document 2's count (1<<32)+1 is
  // read as 1, and its length 1 gives a denominator of 1.9 against document 1's 2.5, so document 2
  // ranks first.
  expectScores(index.query("apple", 5, true), {{2, 0.21110918F}, {1, 0.16044298F}});

  auto missing = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "token_to_doc_cnts") missing->set(key, child);
  }
  // Apple lists two documents here but only one count.
  missing->set("token_to_doc_cnts", ar::Value<TokenMap>::make({{"apple", {1}}, {"banana", {1}}}));
  EXPECT_THROW(InvertedIndex{*missing}, std::out_of_range);  // fewer counts than ids

  auto unknown = ar::Map::make();
  for (const auto& [key, child] : archive->map()) {
    if (key != "token_to_docs") unknown->set(key, child);
  }
  // Document 3 appears in a posting list but not in doc_lengths, which is refused with a message
  // naming both the document and the token.
  unknown->set("token_to_docs", ar::Value<TokenMap>::make({{"apple", {1, 3}}, {"banana", {1}}}));
  EXPECT_EQ(messageOf([&] { InvertedIndex{*unknown}; }),
            "The stored index lists document 3 under the token 'apple' but holds no length for "
            "it.");

  auto noShardSize = ar::Map::make();
  for (const auto& [key, child] : archive->map()) noShardSize->set(key, child);
  // An explicit shard_size of 0 is validated on load and refused.
  noShardSize->set("shard_size", ar::Value<uint64_t>::make(0));
  EXPECT_EQ(messageOf([&] { InvertedIndex{*velmora::testing::roundTrip(noShardSize)}; }),
            "Invalid parameter: shard_size must be greater than 0.");
}

// Every scoring field and the tokenizer survive the archive round trip; the tokenizer comes back
// as a WordKGrams with its k.
TEST(InvertedIndexPersistenceTest, IndexConfigRoundTrip) {
  IndexConfig config;
  config.max_docs_to_score = 7;
  config.max_token_occurrence_frac = 0.5F;
  config.k1 = 2.0F;
  config.b = 0.5F;
  config.shard_size = 3;
  config.tokenizer = std::make_shared<WordKGrams>(3);
  IndexConfig read = IndexConfig::fromArchive(*velmora::testing::roundTrip(config.toArchive()));
  EXPECT_EQ(read.max_docs_to_score, 7U);
  EXPECT_EQ(read.max_token_occurrence_frac, 0.5F);
  EXPECT_EQ(read.k1, 2.0F);
  EXPECT_EQ(read.b, 0.5F);
  EXPECT_EQ(read.shard_size, 3U);
  auto grams = std::dynamic_pointer_cast<WordKGrams>(read.tokenizer);
  ASSERT_NE(grams, nullptr);
  EXPECT_EQ(grams->k(), 3U);
}

// The older unsharded binary form, built byte by byte.
Bytes legacyIndex(float idf, uint8_t stem = 0) {
  Bytes bytes;
  bytes.u64(2)                                    // two tokens
      .str("apple").u64(1).u64(7).u32(1)          // apple: document 7, once
      .str("apple").u64(1).u64(8).u32(5);         // repeated key: the first wins
  bytes.u64(1).str("apple").f32(idf);             // stored idfs
  bytes.u64(2).u64(7).u64(1).u64(7).u64(9);       // lengths, repeated key
  // Trailing fixed-width fields; the second-to-last byte is the stem flag, which legacyIndex(idf,
  // 2) makes invalid.
  bytes.f32(0.2F).u64(1).f32(1.0F).f32(1.2F).f32(0.75F).u8(stem).u8(1);
  return bytes;
}

TEST(InvertedIndexPersistenceTest, LegacyStreamUsesItsStoredIdfsUntilTheFirstChange) {
  // The stored idf is used as is. With one document its length equals the average, so with k1 1.2
  // the factor (k1+1)·tf / (k1+tf) is 2.2/2.2 = 1, and the score equals the stored 2.0.
  std::istringstream input(legacyIndex(2.0F).bytes());
  auto index = InvertedIndex::loadLegacyStream(input);
  expectScores(index->query("APPLE", 5, true), {{7, 2.0F}});
  // Repeated keys add no documents: document 8 from the second apple entry is dropped, leaving
  // one.
  EXPECT_EQ(index->size(), 1U);
  EXPECT_EQ(index->maxDocsToScore(), 10000U);
  EXPECT_EQ(index->maxShardSize(), 10000000U);

  // Saved and loaded (file or stream), the index answers the same as a
  // pickled copy: both recompute the idf from the postings.
  TempFile file;
  index->save(file.path());
  auto fromFile = InvertedIndex::load(file.path());
  std::istringstream stream(file.read());
  auto fromStream = InvertedIndex::loadStream(stream);
  EXPECT_EQ(fromFile->query("apple", 5, true), fromStream->query("apple", 5, true));

  // Changing the cutoff recomputes the idf from the postings, so the live index now agrees with
  // the reloaded copy and no longer scores 2.0.
  index->updateIdfCutoff(0.2F);
  EXPECT_EQ(index->query("apple", 5, true), fromFile->query("apple", 5, true));
  EXPECT_NE(index->query("apple", 5, true)[0].second, 2.0F);

  // A stored idf of a token without postings still counts the token in the
  // query's normaliser, until the first change.
  Bytes idfOnly;
  // Postings for apple only, but stored idfs for both apple and pear.
  idfOnly.u64(1).str("apple").u64(1).u64(7).u32(1);
  idfOnly.u64(2).str("apple").f32(2.0F).str("pear").f32(3.0F);
  idfOnly.u64(1).u64(7).u64(1);
  idfOnly.f32(0.2F).u64(1).f32(1.0F).f32(1.2F).f32(0.75F).u8(0).u8(1);
  std::istringstream idfOnlyInput(idfOnly.bytes());
  auto withPear = InvertedIndex::loadLegacyStream(idfOnlyInput);
  // Pear has no postings yet still counts in the normaliser, so document 7 gets 2.0/2 = 1.0
  // instead of 2.0.
  EXPECT_EQ(withPear->query("apple pear", 5, true), (Results{{7, 1.0F}}));
  withPear->updateIdfCutoff(0.2F);
  // After the change pear has no idf, so the two-word query scores like apple alone.
  EXPECT_EQ(withPear->query("apple pear", 5, true), withPear->query("apple", 5, true));
}

TEST(InvertedIndexPersistenceTest, MalformedLegacyStreamsAreRefused) {
  const std::string good = legacyIndex(2.0F).bytes();
  // Cuts inside the leading count (7), further in (30) and one byte short of the end all throw.
  for (size_t cut : {size_t{0}, size_t{7}, size_t{30}, good.size() - 1}) {
    std::istringstream input(good.substr(0, cut));
    EXPECT_THROW(InvertedIndex::loadLegacyStream(input), cereal::Exception) << cut;
  }
  // A count far beyond the bytes that remain is refused before allocating.
  std::istringstream huge(Bytes().u64(1).str("a").u64(1ULL << 60).bytes());
  EXPECT_THROW(InvertedIndex::loadLegacyStream(huge), cereal::Exception);

  std::istringstream badFlag(legacyIndex(2.0F, 2).bytes());
  EXPECT_EQ(messageOf([&] { InvertedIndex::loadLegacyStream(badFlag); }),
            "Invalid value 2 for the flag 'stem' in the legacy index stream; expected 0 or 1.");
}

}  // namespace
}  // namespace velmora::search
