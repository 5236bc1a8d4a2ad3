/*
 * Tests FinetunableRetriever, which answers from a document InvertedIndex and, once enough past
 * queries are stored, blends in the scores of an index of past queries, each tied to document ids
 * through an id map and weighted by lambda. The cases cover the blend arithmetic and its lambda
 * extremes, finetune with few or many past queries, pruning on remove, index sharing through
 * trainFrom, and persistence. Persistence covers the four-entry save directory, failed and
 * read-only cases, sharded document indexes, damaged metadata and the single-tree stream form.
 * makeRetriever and finetuneSweet build the shared state, and the persistence tests edit saved
 * metadata through the archive module.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/serialize.hpp"
#include "search/finetunable_retriever.hpp"
#include "search/sharded_retriever.hpp"
#include "search_test_support.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

namespace fs = std::filesystem;
using testing::canonical;
using testing::entriesOf;
using testing::expectScores;
using testing::idsOf;
using testing::TempDir;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::messageOf;

using Ids = std::vector<uint64_t>;
using Texts = std::vector<std::string>;

// Only documents 1 and 4 contain "apple", and no document contains "sweet" or "baking", so matches
// on those words can only come from past queries.
const Ids kDocIds = {1, 2, 3, 4, 5};
const Texts kDocs = {"apple pie recipe", "banana bread", "cherry tart", "apple cider",
                     "grape juice"};

// A fresh retriever over the five kDocs under ids 1 to 5, with the given lambda.
std::shared_ptr<FinetunableRetriever> makeRetriever(float lambda = 0.6F) {
  auto retriever = std::make_shared<FinetunableRetriever>(lambda, 20, 10, IndexConfig());
  retriever->index(kDocIds, kDocs);
  return retriever;
}

// `count` past queries "sweet baking w<i>", all tied to `docs`, in one call.
void finetuneSweet(FinetunableRetriever& retriever, size_t count, const Ids& docs = {3},
                   size_t first = 0) {
  // Every query is tied to the same document list.
  std::vector<Ids> docIds(count, docs);
  Texts queries;
  for (size_t i = 0; i < count; i++) {
    // The `first` offset lets a later call keep the texts distinct from earlier ones, e.g. first 9
    // adds "sweet baking w9".
    queries.push_back("sweet baking w" + std::to_string(first + i));
  }
  retriever.finetune(docIds, queries);
}

// Nine past queries leave the answers equal to the document index's; the tenth, added below, makes
// "apple sweet" differ.
TEST(FinetunableRetrieverTest, AnswersBlendOnceTenPastQueriesExist) {
  auto retriever = makeRetriever();
  finetuneSweet(*retriever, 9);
  for (const std::string query : {"apple sweet", "sweet baking", "cherry"}) {
    EXPECT_EQ(retriever->query(query, 5, true), retriever->docIndex()->query(query, 5, true));
  }
  finetuneSweet(*retriever, 1, {3}, 9);
  EXPECT_EQ(retriever->queryIndex()->size(), 10U);
  EXPECT_NE(retriever->query("apple sweet", 5, true),
            retriever->docIndex()->query("apple sweet", 5, true));
}

TEST(FinetunableRetrieverTest, BlendWeighsDocumentAndPastQueryScores) {
  auto retriever = makeRetriever(0.6F);
  finetuneSweet(*retriever, 10);
  const std::string query = "apple sweet";
  std::unordered_map<uint64_t, float> expected;
  // The document side contributes 0.6 times each score, read to depth 20.
  for (const auto& [id, score] : retriever->docIndex()->query(query, 20, false)) {
    expected[id] += 0.6F * score;
  }
  auto pastQueries = retriever->queryIndex()->query(query, 10, false);
  ASSERT_EQ(pastQueries.size(), 10U);
  // Every past query is tied only to document 3, so each of the ten scores adds 0.4 times itself
  // to document 3.
  for (const auto& [queryId, score] : pastQueries) {
    expected[3] += (1.0F - 0.6F) * score;
  }
  // canonical puts both lists in one order, so ties cannot make the comparison fail.
  expectScores(canonical(retriever->query(query, 5, true)),
               canonical(InvertedIndex::topk(expected, 5)));
  // Ranking is limited to the candidates given: two of them give two results, one gives one.
  EXPECT_EQ(idsOf(canonical(retriever->rank(query, {3, 4}, 5, true))).size(), 2U);
  EXPECT_EQ(retriever->rank(query, {4}, 5, true).size(), 1U);

  // lambda 0: past-query shares alone; documents found only by the document
  // index score 0 and still fill the remaining places.
  auto shares = makeRetriever(0.0F);
  finetuneSweet(*shares, 10);
  auto answer = shares->query("apple sweet", 5, true);
  ASSERT_EQ(answer.size(), 3U);
  EXPECT_EQ(answer[0].first, 3U);
  EXPECT_GT(answer[0].second, 0.0F);
  EXPECT_EQ(answer[1].second, 0.0F);
  EXPECT_EQ(answer[2].second, 0.0F);

  // lambda 1: document scores alone; documents reached only through past
  // queries score 0.
  auto documents = makeRetriever(1.0F);
  finetuneSweet(*documents, 10);
  auto plain = documents->docIndex()->query("apple sweet", 5, true);
  auto blended = documents->query("apple sweet", 5, true);
  // With lambda 1 the answer is the document index's, plus document 3, reached only through past
  // queries, at score 0 in last place.
  ASSERT_EQ(blended.size(), plain.size() + 1);
  expectScores(canonical(Results(blended.begin(), blended.begin() + 2)), canonical(plain));
  EXPECT_EQ(blended.back(), (DocScore{3, 0.0F}));

  // Batch forms answer like the single forms.
  auto batch = retriever->query(Texts{"apple sweet", "cherry"}, 5);
  EXPECT_EQ(batch[0], retriever->query("apple sweet", 5, false));
  EXPECT_EQ(batch[1], retriever->query("cherry", 5, false));
  // Each query of the batch is ranked against its own candidate set.
  auto ranked = retriever->rank(Texts{"apple sweet", "cherry"}, {{3, 4}, {3}}, 5);
  EXPECT_EQ(ranked[1], retriever->rank("cherry", {3}, 5, false));
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever->rank(Texts{"a", "b"}, {{1}}, 5); },
      "Number of queries must match number of candidate sets for ranking.");
}

TEST(FinetunableRetrieverTest, FewPastQueriesAreWrittenIntoTheirDocuments) {
  auto few = makeRetriever();
  // Three past queries tie "yellow" to document 2 and "purple" to document 5, neither of which
  // contains those words.
  few->finetune({{2}, {2, 5}, {5}}, {"tasty yellow", "tasty", "purple"});
  EXPECT_EQ(idsOf(canonical(few->query("purple", 5, true))), (Ids{5}));
  EXPECT_EQ(idsOf(canonical(few->query("yellow", 5, true))), (Ids{2}));
  // The three queries took ids 0, 1 and 2.
  EXPECT_EQ(few->nextQueryId(), 3U);

  auto many = makeRetriever();
  // With twelve past queries, "sweet" still finds nothing in the document index itself, but the
  // blend finds document 2.
  finetuneSweet(*many, 12, {2});
  EXPECT_TRUE(many->docIndex()->query("sweet", 5, true).empty());
  EXPECT_EQ(idsOf(many->query("sweet", 5, true)), (Ids{2}));

  // Unequal counts are refused before anything changes.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { few->finetune({{1}, {2}}, {"only one"}); },
      "Number of ids must match the number of docs in index.");
  // The refused call changed neither the query index, the next id nor the map.
  EXPECT_EQ(few->queryIndex()->size(), 3U);
  EXPECT_EQ(few->nextQueryId(), 3U);
  EXPECT_EQ(few->queryToDocs().maxKey(), 2U);
}

TEST(FinetunableRetrieverTest, RemoveDropsPastQueriesLeftWithoutDocuments) {
  auto retriever = makeRetriever();
  retriever->finetune({{3}, {3, 4}}, {"first", "second"});
  // Query 0 was tied only to document 3, so it is dropped; query 1 keeps document 4.
  retriever->remove({3});
  EXPECT_EQ(retriever->size(), 4U);
  EXPECT_EQ(retriever->queryIndex()->size(), 1U);
  EXPECT_THROW(retriever->queryToDocs().get(0), std::out_of_range);
  EXPECT_EQ(retriever->queryToDocs().get(1), (Ids{4}));

  // A third argument of 0 gives query id 2 an empty document list, and 1 gives query id 3 one
  // document.
  retriever->associate({"orchard"}, {"apple"}, 0);
  EXPECT_TRUE(retriever->queryToDocs().get(2).empty());
  retriever->associate({"orchard fruit"}, {"apple"}, 1);
  EXPECT_EQ(retriever->queryToDocs().get(3).size(), 1U);
  retriever->prune();
  // Pruning leaves the document count at 4.
  EXPECT_EQ(retriever->size(), 4U);
}

TEST(FinetunableRetrieverTest, TrainFromSharesTheIndexAndOnDiskIsRefused) {
  auto index = std::make_shared<InvertedIndex>();
  // trainFrom holds the same index object, so additions through either side show in both.
  index->index({1}, {"apple"});
  auto retriever = FinetunableRetriever::trainFrom(index);
  retriever->index({2}, {"pear"});
  EXPECT_EQ(index->size(), 2U);
  index->index({3}, {"plum"});
  EXPECT_EQ(retriever->size(), 3U);
  // trainFrom yields lambda 0.6, 20 minimum top documents and 10 top queries.
  EXPECT_FLOAT_EQ(retriever->lambda(), 0.6F);
  EXPECT_EQ(retriever->minTopDocs(), 20U);
  EXPECT_EQ(retriever->topQueries(), 10U);

  expectThrowWithMessage<std::invalid_argument>(
      [] { FinetunableRetriever(0.6F, 20, 10, IndexConfig(), std::string("/tmp/x")); },
      "on-disk is not supported for windows.");
}

// --- Persistence -------------------------------------------------------------

void expectSameAnswers(const FinetunableRetriever& a, const FinetunableRetriever& b) {
  EXPECT_EQ(a.size(), b.size());
  for (const std::string query : {"apple sweet", "sweet baking", "cherry", "apple"}) {
    EXPECT_EQ(canonical(a.query(query, 5, true)), canonical(b.query(query, 5, true))) << query;
  }
}

TEST(FinetunableRetrieverPersistenceTest, SaveWritesFourEntriesAndReloads) {
  TempDir directory;
  auto retriever = makeRetriever();
  finetuneSweet(*retriever, 11);
  // The parent directories do not exist yet; the save creates them.
  const std::string path = directory / "a/b/retriever";
  retriever->save(path);
  EXPECT_EQ(entriesOf(path), (std::set<std::string>{"primary", "secondary", "id_map", "metadata"}));
  auto loaded = FinetunableRetriever::load(path, false);
  expectSameAnswers(*retriever, *loaded);
  // Eleven past queries took ids 0 to 10.
  EXPECT_EQ(loaded->nextQueryId(), 11U);

  // A second save into the same directory replaces every entry.
  auto second = makeRetriever(0.3F);
  // Saving a retriever without past queries into the same directory leaves exactly the four
  // entries, now holding its values.
  second->save(path);
  EXPECT_EQ(entriesOf(path), (std::set<std::string>{"primary", "secondary", "id_map", "metadata"}));
  auto reloaded = FinetunableRetriever::load(path, true);
  EXPECT_FLOAT_EQ(reloaded->lambda(), 0.3F);
  EXPECT_EQ(reloaded->queryIndex()->size(), 0U);
  EXPECT_EQ(reloaded->nextQueryId(), 1U);  // an empty map gives 1

  // A regular file at the save path is refused and keeps its contents.
  std::ofstream(directory / "file") << "keep";
  expectThrowWithMessage<std::invalid_argument>(
      [&] { retriever->save(directory / "file"); },
      "Invalid save_path='" + (directory / "file") +
          "'. It must be a directory or not exist and cannot be a file.");
  std::ifstream kept(directory / "file");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
  // A load names the path it was given, not the file inside it.
  EXPECT_EQ(messageOf([&] { FinetunableRetriever::load(directory / "none", false); }),
            "The path '" + (directory / "none") +
                "' is not a FinetunableRetriever save directory: it does not exist.");
}

TEST(FinetunableRetrieverPersistenceTest, FailedSaveLeavesThePreviousSaveLoadable) {
  TempDir directory;
  auto retriever = makeRetriever();
  retriever->save(directory.path());

  IndexConfig config;
  // A tokenizer that cannot be archived makes the save fail partway.
  config.tokenizer = std::make_shared<testing::UnsaveableTokenizer>();
  auto index = std::make_shared<InvertedIndex>(config);
  index->index({9}, {"other"});
  auto failing = FinetunableRetriever::trainFrom(index);
  EXPECT_EQ(messageOf([&] { failing->save(directory.path()); }), "cannot archive");
  // The earlier save's four entries remain and still load with the same answers.
  EXPECT_EQ(entriesOf(directory.path()),
            (std::set<std::string>{"primary", "secondary", "id_map", "metadata"}));
  expectSameAnswers(*retriever, *FinetunableRetriever::load(directory.path(), false));
}

TEST(FinetunableRetrieverPersistenceTest, ReadOnlyRefusesChanges) {
  TempDir directory;
  makeRetriever()->save(directory.path());
  auto retriever = FinetunableRetriever::load(directory.path(), true);
  struct Case {
    std::string operation;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"index", [&] { retriever->index({9}, {"kiwi"}); }},
      {"finetune", [&] { retriever->finetune({{1}}, {"kiwi"}); }},
      {"associate", [&] { retriever->associate({"kiwi"}, {"apple"}, 2); }},
      {"remove", [&] { retriever->remove({1}); }},
  };
  // Each changing call throws logic_error naming itself; the retriever keeps its five documents
  // and still answers and saves.
  for (const auto& c : cases) {
    expectThrowWithMessage<std::logic_error>(
        c.call, "Cannot " + c.operation + ": the retriever was loaded with read_only=True.");
  }
  EXPECT_EQ(retriever->size(), 5U);
  EXPECT_EQ(idsOf(retriever->query("cherry", 5, true)), (Ids{3}));
  retriever->save(directory / "copy");  // saving stays allowed
}

// Copies every entry of a map except `key`; the callers then set `key` anew.
ar::ArchivePtr without(const ar::Map& map, const std::string& key) {
  auto copy = ar::Map::make();
  for (const auto& [name, child] : map) {
    if (name != key) copy->set(name, child);
  }
  return copy;
}

TEST(FinetunableRetrieverPersistenceTest, ShardedPartsAndBadTypes) {
  TempDir directory;
  auto retriever = makeRetriever();
  retriever->save(directory.path());

  // Turn "primary" into a sharded directory holding the same documents.
  fs::remove(directory / "primary");
  // The two shards together hold the five documents, split 1-3 and 4-5.
  fs::create_directory(directory / "primary");
  testing::writeShardedMetadata(directory / "primary", 3);
  {
    InvertedIndex first, second;
    first.index({1, 2, 3}, {kDocs[0], kDocs[1], kDocs[2]});
    second.index({4, 5}, {kDocs[3], kDocs[4]});
    first.save((fs::path(directory / "primary") / "shard_0").string());
    second.save((fs::path(directory / "primary") / "shard_1").string());
  }
  // Reads the metadata archive, rebuilds it with `key` set to a string value, and writes it back
  // in place.
  auto edit = [&](const std::string& key, const std::string& value) {
    std::ifstream input(fs::path(directory.path()) / "metadata", std::ios::binary);
    auto tree = ar::deserialize(input);
    input.close();
    auto copy = std::dynamic_pointer_cast<ar::Map>(without(tree->map(), key));
    copy->set(key, ar::Value<std::string>::make(value));
    std::ofstream output(fs::path(directory.path()) / "metadata", std::ios::binary);
    ar::serialize(copy, output);
  };
  // Changing only the recorded type makes load read "primary" as a sharded directory.
  edit("doc_index_type", "sharded-retriever");
  auto sharded = FinetunableRetriever::load(directory.path(), false);
  EXPECT_EQ(sharded->docIndex()->type(), "sharded-retriever");
  // Each shard scores with its own statistics: the same documents match.
  for (const std::string query : {"apple", "cherry tart", "grape"}) {
    auto expected = idsOf(retriever->query(query, 5, true));
    auto actual = idsOf(sharded->query(query, 5, true));
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected) << query;
  }
  // The added document must survive saving both to a new directory and back into the directory it
  // was loaded from.
  sharded->index({6}, {"apple crumble"});
  // Saved into a new directory and back into its own.
  sharded->save(directory / "elsewhere");
  EXPECT_EQ(FinetunableRetriever::load(directory / "elsewhere", false)->size(), 6U);
  sharded->save(directory.path());
  EXPECT_EQ(FinetunableRetriever::load(directory.path(), false)->size(), 6U);

  // A type no loader knows is a fault of the metadata file, which is named.
  const std::string metadataRefusal = "The file '" + std::string(directory / "metadata") +
                                      "' is not a FinetunableRetriever's metadata file: it is "
                                      "cut short or damaged (";
  // A type no loader knows is reported against the metadata file, wrapped in the refusal prefix.
  edit("query_index_type", "on-disk");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { FinetunableRetriever::load(directory.path(), false); },
      metadataRefusal + "Invalid retriever type 'on-disk'.).");
  // Each edit is undone before the next, so every refusal has a single cause.
  edit("query_index_type", "in-memory");
  edit("query_to_docs_map_type", "rocksdb");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { FinetunableRetriever::load(directory.path(), false); },
      metadataRefusal + "Invalid id map type 'rocksdb'.).");
  edit("query_to_docs_map_type", "in-memory");
  // A 32-bit setting past 32 bits is damage, not a smaller number.
  {
    std::ifstream input(fs::path(directory.path()) / "metadata", std::ios::binary);
    auto tree = ar::deserialize(input);
    input.close();
    auto copy = std::dynamic_pointer_cast<ar::Map>(without(tree->map(), "min_top_docs"));
    // 2^32 + 5 does not fit the 32-bit setting and must be refused, naming both numbers.
    copy->set("min_top_docs", ar::Value<uint64_t>::make((uint64_t{1} << 32) + 5));
    std::ofstream output(fs::path(directory.path()) / "metadata", std::ios::binary);
    ar::serialize(copy, output);
  }
  expectThrowWithMessage<std::invalid_argument>(
      [&] { FinetunableRetriever::load(directory.path(), false); },
      metadataRefusal +
          "Saved 'min_top_docs' is 4294967301, above the largest accepted 4294967295.).");
}

TEST(FinetunableRetrieverPersistenceTest, SingleTreeFormLoadsFromAStream) {
  auto docs = std::make_shared<InvertedIndex>();
  docs->index(kDocIds, kDocs);
  auto queries = std::make_shared<InvertedIndex>();
  queries->index({4, 7}, {"sweet", "sour"});
  auto tree = ar::Map::make();
  tree->set("doc_index", docs->toArchive());
  tree->set("query_index", queries->toArchive());
  // Past queries 4 and 7 are tied to documents {3} and {5, 1}; the order 5, 1 is kept on load.
  tree->set("query_to_docs",
            ar::Value<InMemoryIdMap::KeyToValues>::make({{4, {3}}, {7, {5, 1}}}));
  tree->set("lambda", ar::Value<float>::make(0.25F));
  tree->set("min_top_docs", ar::Value<uint64_t>::make((1ULL << 32) + 5));
  tree->set("top_queries", ar::Value<uint64_t>::make(3));
  std::istringstream input(velmora::testing::toBytes(tree));
  auto retriever = FinetunableRetriever::loadStream(input);
  EXPECT_EQ(retriever->size(), 5U);
  EXPECT_FLOAT_EQ(retriever->lambda(), 0.25F);
  EXPECT_EQ(retriever->minTopDocs(), 5U);
  // The next id is one past the largest key, 7; an empty map gives 1, as the reload test above
  // shows.
  EXPECT_EQ(retriever->nextQueryId(), 8U);
  EXPECT_EQ(retriever->queryToDocs().get(7), (Ids{5, 1}));

  auto wrong = std::dynamic_pointer_cast<ar::Map>(without(*tree, "lambda"));
  // A lambda stored as an integer instead of a float is refused with runtime_error.
  wrong->set("lambda", ar::Value<uint64_t>::make(1));
  std::istringstream bad(velmora::testing::toBytes(wrong));
  EXPECT_THROW(FinetunableRetriever::loadStream(bad), std::runtime_error);
}

}  // namespace
}  // namespace velmora::search
