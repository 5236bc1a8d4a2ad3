/*
 * Tests the in-memory inverted index through its public calls. The covered behaviour is exact BM25
 * scores, the idf cutoff for common tokens, batches that are refused whole, empty inputs, how
 * documents fill shards, the max_docs_to_score cap, update and remove, and tokens left with no
 * documents across a save and load. It also checks the top-k helpers that order and merge ranked
 * lists. Two helpers build a config with a chosen shard size and a fixture index whose token
 * frequencies are set per test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/impl/top_k.hpp"
#include "search/inverted_index.hpp"
#include "search/sharded_retriever.hpp"
#include "search_test_support.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

using testing::canonical;
using testing::expectScores;
using testing::idsOf;
using velmora::testing::expectThrowWithMessage;

// Only shard_size differs from the defaults; a value of 0 is refused by the InvertedIndex
// constructor, as tested below.
IndexConfig configWithShardSize(uint64_t shardSize) {
  IndexConfig config;
  config.shard_size = shardSize;
  return config;
}

// Documents 0..count-1; document i holds "common" when i < withCommon,
// "rare" when i < withRare, and its own word.
InvertedIndex cutoffIndex(uint64_t count, uint64_t withCommon, uint64_t withRare) {
  // All documents go in through one index call. For example, cutoffIndex(1001, 201, 200) gives
  // "common" to documents 0..200 and "rare" to documents 0..199.
  InvertedIndex index;
  std::vector<uint64_t> ids;
  std::vector<std::string> docs;
  for (uint64_t i = 0; i < count; i++) {
    ids.push_back(i);
    std::string doc = "word" + std::to_string(i);
    if (i < withCommon) doc += " common";
    if (i < withRare) doc += " rare";
    docs.push_back(doc);
  }
  index.index(ids, docs);
  return index;
}

// The expected floats are compared as exact BM25 values. Document 2 outscores document 1 for
// "apple" because it is shorter, and length normalisation rewards that.
TEST(InvertedIndexTest, ScoresAreExactSinglePrecisionBm25) {
  InvertedIndex index;
  index.index({1, 2}, {"apple banana", "apple"});
  expectScores(index.query("banana", 5, true), {{1, 0.60996950F}});
  expectScores(index.query("apple", 5, true), {{2, 0.21110918F}, {1, 0.16044298F}});
  // A repeated query token counts once per repetition in the sum and in the
  // normaliser.
  expectScores(index.query("apple apple", 5, true), index.query("apple", 5, true));
  expectScores(index.rank("apple", {1}, 5, true), {{1, 0.16044298F}});
  EXPECT_EQ(index.type(), "in-memory");
}

// The limit is 0.2 * 1001 = 200.2, so a token may be held by at most 200 documents. "rare" is held
// by exactly 200 and passes, while "common" is held by 201 and is dropped.
TEST(InvertedIndexTest, CommonTokensAreCutOffAboveOneThousandDocuments) {
  // 1001 documents at the default fraction 0.2: at most 200 may hold a token.
  InvertedIndex index = cutoffIndex(1001, 201, 200);
  EXPECT_EQ(index.query("rare", 1000, true).size(), 200U);
  EXPECT_TRUE(index.query("common", 1000, true).empty());
  // A fraction of 1.0 lets every token through, so "common" is scored again.
  index.updateIdfCutoff(1.0F);
  EXPECT_EQ(index.query("common", 1000, true).size(), 201U);
  // A fraction of 0.0 drops every token, even "word5", which only one document holds.
  index.updateIdfCutoff(0.0F);
  EXPECT_TRUE(index.query("rare", 1000, true).empty());
  EXPECT_TRUE(index.query("word5", 1000, true).empty());
  EXPECT_FLOAT_EQ(index.idfCutoffFrac(), 0.0F);

  // At 1000 documents every token is scored, however common.
  InvertedIndex small = cutoffIndex(1000, 1000, 0);
  EXPECT_EQ(small.query("common", 2000, true).size(), 1000U);
}

TEST(InvertedIndexTest, RefusedBatchesLeaveTheIndexUnchanged) {
  InvertedIndex index;
  index.index({1}, {"apple"});
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<std::string> docs;
    std::string message;
  };
  // The first case repeats an id inside the batch and the second reuses id 1, which is already
  // indexed. Both must fail before anything is added.
  const std::vector<Case> cases = {
      {{5, 6, 5}, {"pear", "plum", "fig"}, "Document with id 5 is already in InvertedIndex."},
      {{7, 1}, {"pear", "plum"}, "Document with id 1 is already in InvertedIndex."},
  };
  for (const auto& c : cases) {
    expectThrowWithMessage<std::runtime_error>([&] { index.index(c.ids, c.docs); }, c.message);
    // After each refusal, nothing from the batch is visible: the size, the postings and the shard
    // count are all unchanged.
    EXPECT_EQ(index.size(), 1U);
    EXPECT_TRUE(index.query("pear", 5, true).empty());
    EXPECT_EQ(index.numShards(), 1U);
  }
  // Count mismatches are checked for index, update and rankBatch alike.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.index({2, 3}, {"pear"}); },
      "Number of ids must match the number of docs in index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.update({1}, {"pear", "plum"}); },
      "Number of ids must match the number of docs in index.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { index.rankBatch({"a", "b"}, {{1}}, 5); },
      "Number of queries must match number of candidate sets for ranking.");
  EXPECT_EQ(index.size(), 1U);

  // A tokenizer failure inside the parallel tokenisation reaches the caller.
  IndexConfig config;
  // A 0-gram tokenizer throws invalid_argument, both when indexing and when a batch of queries is
  // tokenised.
  config.tokenizer = std::make_shared<WordKGrams>(0);
  InvertedIndex failing(config);
  EXPECT_THROW(failing.index({1, 2, 3}, {"a", "b", "c"}), std::invalid_argument);
  EXPECT_EQ(failing.size(), 0U);
  EXPECT_THROW(failing.queryBatch({"a", "b"}, 3), std::invalid_argument);

  // The lambda is needed because the throw happens in the constructor itself.
  expectThrowWithMessage<std::invalid_argument>(
      [] { InvertedIndex zero(configWithShardSize(0)); },
      "Invalid parameter: shard_size must be greater than 0.");

  // A batch whose tokenisation fails in a later block of documents leaves no
  // trace, not even the tokens its earlier documents brought.
  struct FailsOnBoom : Tokenizer {
    // This tokenizer fails only on the exact text "boom" and otherwise defers to a default
    // tokenizer. Its archive is the default tokenizer's archive.
    std::vector<std::string> tokenize(const std::string& input) const override {
      if (input == "boom") {
        throw std::runtime_error("boom");
      }
      return DefaultTokenizer(false, true).tokenize(input);
    }
    ar::ArchivePtr toArchive() const override { return DefaultTokenizer().toArchive(); }
  };
  config.tokenizer = std::make_shared<FailsOnBoom>();
  InvertedIndex partial(config);
  partial.index({1}, {"kiwi"});
  std::vector<uint64_t> ids;
  std::vector<std::string> docs;
  // 20000 documents, with only the last one failing, so the error comes after many earlier
  // documents were already tokenised.
  for (uint64_t i = 0; i < 20000; i++) {
    ids.push_back(100 + i);
    docs.push_back(i + 1 < 20000 ? "fresh" + std::to_string(i) : "boom");
  }
  expectThrowWithMessage<std::runtime_error>([&] { partial.index(ids, docs); }, "boom");
  EXPECT_EQ(partial.size(), 1U);
  // "fresh0" gets no idf at all, which shows that no document frequency leaked from the failed
  // batch.
  EXPECT_FALSE(partial.idf("fresh0").has_value());
  // Indexing afterwards behaves as if the failed batch never happened: "fresh0" finds only
  // document 2, and "kiwi" finds documents 1 and 2.
  partial.index({2}, {"fresh0 fresh0 kiwi"});
  EXPECT_EQ(idsOf(partial.query("fresh0", 5, true)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(idsOf(partial.query("fresh1", 5, true)), (std::vector<uint64_t>{}));
  EXPECT_EQ(partial.query("kiwi", 5, true).size(), 2U);
}

TEST(InvertedIndexTest, EmptyCasesAnswerWithEmptyLists) {
  InvertedIndex index;
  EXPECT_TRUE(index.query("apple", 5, true).empty());
  EXPECT_TRUE(index.rank("apple", {1}, 5, true).empty());
  EXPECT_EQ(index.size(), 0U);

  // Neither "" nor "?!" yields a token, yet both count as documents.
  index.index({1, 2, 3}, {"apple", "", "?!"});
  EXPECT_EQ(index.size(), 3U);
  // Documents without tokens count in N and in the average length.
  EXPECT_FLOAT_EQ(index.avgDocLen(), 1.0F / 3.0F);
  // Each of these returns an empty list: k of 0, a token no document holds, and an empty candidate
  // set.
  EXPECT_TRUE(index.query("apple", 0, true).empty());
  EXPECT_TRUE(index.query("pear", 5, true).empty());
  EXPECT_TRUE(index.rank("apple", {}, 5, true).empty());
  EXPECT_EQ(idsOf(index.query("apple", 5, true)), (std::vector<uint64_t>{1}));
  // prune does not drop documents that have no tokens.
  index.prune();
  EXPECT_EQ(index.size(), 3U);
}

TEST(InvertedIndexTest, DocumentsFillShardsInOrder) {
  // With shard size 2, ids 1 and 2 fill shard 0 and id 3 starts shard 1.
  InvertedIndex index(configWithShardSize(2));
  index.index({1, 2, 3}, {"apple", "apple pear", "apple plum"});
  ASSERT_EQ(index.numShards(), 2U);
  EXPECT_EQ(index.shardSize(0), 2U);
  EXPECT_EQ(index.shardSize(1), 1U);
  // Removing id 1 leaves shard 0 with 1 document. The new id 4 goes into shard 1, which still has
  // room, rather than into the freed slot. That gives sizes 1 and 2.
  index.remove({1});
  index.index({4}, {"apple fig"});
  EXPECT_EQ(index.shardSize(0), 1U);
  EXPECT_EQ(index.shardSize(1), 2U);
  EXPECT_EQ(index.size(), 3U);

  // Query and rank agree serially and in parallel, and with the batch forms.
  for (const std::string query : {"apple", "apple fig", "pear plum apple"}) {
    // canonical lets results be compared without depending on the order of tied scores. queryBatch
    // and rankBatch are checked at index 1, and rankBatch's first entry pairs "x" with an empty
    // candidate set.
    auto parallel = canonical(index.query(query, 10, true));
    EXPECT_EQ(parallel, canonical(index.query(query, 10, false)));
    EXPECT_EQ(parallel, canonical(index.queryBatch({query, query}, 10)[1]));
    auto ranked = canonical(index.rank(query, {2, 4}, 10, true));
    EXPECT_EQ(ranked, canonical(index.rank(query, {2, 4}, 10, false)));
    EXPECT_EQ(ranked, canonical(index.rankBatch({"x", query}, {{}, {2, 4}}, 10)[1]));
  }
  // k caps the merged result across both shards, not the result of each shard.
  EXPECT_EQ(idsOf(canonical(index.query("apple", 2, true))).size(), 2U);
}

TEST(InvertedIndexTest, MaxDocsToScoreKeepsTheRarestTokensDocuments) {
  IndexConfig config;
  config.max_docs_to_score = 1;
  InvertedIndex index(config);
  index.index({1, 2, 3}, {"apple", "apple", "apple pear"});
  // "pear" is rarer than "apple", so document 3 fills the score map first.
  EXPECT_EQ(idsOf(index.query("apple pear", 5, true)), (std::vector<uint64_t>{3}));
  // With "apple" alone, all three documents tie on rarity and only document 1, the first to hold
  // it, gets scored.
  EXPECT_EQ(idsOf(index.query("apple", 5, true)), (std::vector<uint64_t>{1}));
  // The cap acts before the candidate filter.
  EXPECT_TRUE(index.rank("apple", {2}, 5, true).empty());
}

TEST(InvertedIndexTest, UpdateAndRemoveChangeOnlyKnownDocuments) {
  InvertedIndex index;
  index.index({1, 2}, {"apple", "pear"});
  // update appends the new text's tokens to the document rather than replacing it. The length sum
  // goes 2 → 1 + 2 + 1 = 4, and then 5 after the next update. Id 99 is not in the index, so it is
  // skipped and "fig" finds nothing.
  index.update({1, 99}, {"plum plum", "fig"});
  EXPECT_EQ(idsOf(index.query("plum", 5, true)), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(index.query("fig", 5, true).empty());
  EXPECT_EQ(index.sumDocLens(), 4U);
  index.update({1}, {"plum"});
  EXPECT_EQ(index.sumDocLens(), 5U);

  // A repeated id and an unknown id (42) are both tolerated. Only document 2's single token
  // remains afterwards.
  index.remove({1, 1, 42});
  EXPECT_EQ(index.size(), 1U);
  EXPECT_EQ(index.sumDocLens(), 1U);
  EXPECT_TRUE(index.query("apple", 5, true).empty());
  EXPECT_TRUE(index.query("plum", 5, true).empty());
}

TEST(InvertedIndexTest, RemovalKeepsTheOtherDocumentsIntact) {
  InvertedIndex changed;
  changed.index({1, 2, 3, 4, 5}, {"apple pear", "plum", "apple fig", "pear", "kiwi"});
  changed.remove({4, 2});
  changed.update({5}, {"apple apple"});
  InvertedIndex fresh;
  // Document 5's text here is its first text followed by the update's text, which mirrors the
  // append seen in the changed index.
  fresh.index({1, 3, 5}, {"apple pear", "apple fig", "kiwi apple apple"});
  for (const std::string query : {"apple", "pear", "fig kiwi", "plum", "apple pear kiwi"}) {
    EXPECT_EQ(canonical(changed.query(query, 10, true)), canonical(fresh.query(query, 10, true)))
        << query;
  }
  EXPECT_EQ(changed.sumDocLens(), fresh.sumDocLens());
}

TEST(InvertedIndexTest, EmptiedTokensDoNotCountAndSurviveSaveAndLoad) {
  InvertedIndex index;
  index.index({1, 2, 3}, {"apple pear", "apple", "plum"});
  index.remove({3});
  // "plum" is held by no document now: it gets no idf, so it does not dilute
  // the score of a query that also names "apple".
  EXPECT_FALSE(index.idf("plum").has_value());
  EXPECT_TRUE(index.idf("pear").has_value());
  auto before = canonical(index.query("apple plum", 5, true));
  expectScores(before, canonical(index.query("apple", 5, true)));
  // The emptied token must stay without an idf after the archive round trip too.
  auto reloaded = InvertedIndex::fromArchive(*velmora::testing::roundTrip(index.toArchive()));
  EXPECT_EQ(canonical(reloaded->query("apple plum", 5, true)), before);
}

TEST(InvertedIndexTest, TopKKeepsTheEarlierOfEqualScores) {
  // Both lists are already sorted by score and both end with 0.5.
  const std::vector<Results> lists = {{{1, 0.9F}, {2, 0.5F}}, {{3, 0.7F}, {4, 0.5F}}};
  // Of the tied 0.5 scores, id 2 comes from the earlier list and is kept, so id 4 falls outside k
  // = 3.
  EXPECT_EQ(ShardedRetriever::mergeTopK(lists, 3), (Results{{1, 0.9F}, {3, 0.7F}, {2, 0.5F}}));
  EXPECT_TRUE(ShardedRetriever::mergeTopK(lists, 0).empty());
  // Entries with the same id in two lists are not merged: both are kept, ordered by score.
  EXPECT_EQ(ShardedRetriever::mergeTopK({{{5, 1.0F}}, {{5, 2.0F}}}, 4),
            (Results{{5, 2.0F}, {5, 1.0F}}));
  // topk sorts the candidates by descending score and then keeps the first k.
  EXPECT_EQ(InvertedIndex::topk({{1, 0.5F}, {2, 0.25F}, {3, 1.0F}}, 2),
            (Results{{3, 1.0F}, {1, 0.5F}}));
  // A huge k reserves nothing beyond the candidates.
  EXPECT_EQ(InvertedIndex::topk({{1, 0.5F}}, 4294967295U), (Results{{1, 0.5F}}));
}

}  // namespace
}  // namespace velmora::search
