/*
 * Tests SymPreTrainer, which builds a word dictionary from one named column of rows, or from word
 * counts. It turns each query row into candidate rows: corrected phrases followed by the original,
 * with running offsets marking where each query's candidates end. Word candidates and beam-built
 * phrase candidates carry scores, and mergeTopK combines ranked id lists into k distinct ids. The
 * settings survive archiving only when they agree with the dictionary's own.
 */
#include "automl/spell/sym_pretrainer.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace velmora::automl::qvm {
namespace {

using testing::expectThrowWithMessage;
using testing::roundTrip;

// One row per text, holding only the given column.
dataset::MapInputBatch phrases(const std::vector<std::string>& texts,
                               const std::string& column = "phrase") {
  dataset::MapInputBatch rows;
  for (const std::string& text : texts) {
    rows.push_back({{column, text}});
  }
  return rows;
}

// Uses at, so a candidate row without a phrase column throws instead of adding an empty entry.
std::vector<std::string> candidatePhrases(const CandidateBatch& batch) {
  std::vector<std::string> result;
  for (const auto& row : batch.rows) {
    result.push_back(row.at("phrase"));
  }
  return result;
}

// Maximum edit distance 3, prefix length 7 and no word segmentation, as the archive test reads
// back.
SymPreTrainer trained(const std::vector<std::string>& texts) {
  SymPreTrainer pretrainer(3, 7, false);
  pretrainer.pretrain({phrases(texts)}, "phrase");
  return pretrainer;
}

TEST(SymPreTrainer, CorrectsQueriesIntoTwoCandidates) {
  const SymPreTrainer pretrainer = trained({"hello world", "hello there"});
  // "hello" appears in both phrases, so its count is 2.
  EXPECT_EQ(pretrainer.backend().words().at("hello"), 2);

  const CandidateBatch batch =
      pretrainer.correctBatch(phrases({"helo world", "hello world", "", "Hello, wrld!"}), "phrase");
  // Each query yields two candidates, and offsets holds the running end of each query's
  // candidates: 2, 4, 6, 8.
  EXPECT_EQ(batch.offsets, (std::vector<uint32_t>{2, 4, 6, 8}));
  // The correction of "Hello, wrld!" comes out lowercased while the original keeps its case; in
  // both, punctuation becomes separate space-joined tokens.
  EXPECT_EQ(candidatePhrases(batch),
            (std::vector<std::string>{"hello world", "helo world", "hello world", "hello world",
                                      "", "", "hello , world !", "Hello , wrld !"}));
}

TEST(SymPreTrainer, ReadsTheNamedColumnOnly) {
  SymPreTrainer pretrainer(3, 7, false);
  // Only the phrase column is read: "zzzz" in id and the row without a phrase add no word.
  pretrainer.pretrain({{{{"id", "zzzz"}, {"phrase", "hello"}}, {{"id", "x"}}}}, "phrase");
  EXPECT_EQ(pretrainer.backend().words().size(), 1U);

  const dataset::MapInputBatch rows = {{{"id", "7"}, {"phrase", "helo"}}, {{"id", "8"}}};
  const CandidateBatch batch = pretrainer.correctBatch(rows, "phrase");
  // A row lacking the column still gives two candidates, both empty, and candidate rows keep the
  // phrase column alone, dropping id.
  EXPECT_EQ(candidatePhrases(batch), (std::vector<std::string>{"hello", "helo", "", ""}));
  EXPECT_EQ(batch.rows[0].size(), 1U);
}

TEST(SymPreTrainer, WordCandidates) {
  const SymPreTrainer pretrainer = trained({"hello help world"});
  using Result = std::pair<std::vector<std::string>, std::vector<float>>;
  // Unknown and without corrections: itself, scored 1.
  EXPECT_EQ(pretrainer.wordCandidates("qqqqqqq", 3), (Result{{"qqqqqqq"}, {1.0F}}));
  // Known: itself first with the full score.
  EXPECT_EQ(pretrainer.wordCandidates("world", 1), (Result{{"world"}, {3.0F}}));
  // topK 1: the best correction and the word itself at the same score.
  EXPECT_EQ(pretrainer.wordCandidates("helo", 1), (Result{{"hello", "helo"}, {2.0F, 2.0F}}));
  // The word itself gets the median of the kept scores.
  EXPECT_EQ(pretrainer.wordCandidates("helo", 2),
            (Result{{"hello", "help", "helo"}, {2.0F, 2.0F, 2.0F}}));
  // The expected scores here equal 3 minus the edit distance: help is one edit from "hel" and
  // scores 2, hello is two edits away and scores 1, and "hel" gets their median (2 + 1) / 2 = 1.5.
  EXPECT_EQ(pretrainer.wordCandidates("hel", 3),
            (Result{{"help", "hello", "hel"}, {2.0F, 1.0F, 1.5F}}));
}

TEST(SymPreTrainer, PhraseCandidatesBeam) {
  const SymPreTrainer pretrainer = trained({"hello world"});
  // The last candidate is the original phrase, with each word scored 0.5.
  const auto candidates = pretrainer.phraseCandidates({"helo", "wrld"}, 1, 2, false);
  ASSERT_EQ(candidates.size(), 3U);
  EXPECT_EQ(candidates[0].words, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(candidates[0].scores, (std::vector<float>{2.0F, 2.0F}));
  EXPECT_EQ(candidates[1].words, (std::vector<std::string>{"hello", "wrld"}));
  EXPECT_EQ(candidates[2].words, (std::vector<std::string>{"helo", "wrld"}));
  EXPECT_EQ(candidates[2].scores, (std::vector<float>{0.5F, 0.5F}));

  // stopAtOriginal drops the corrections listed after the original word.
  const SymPreTrainer helpful = trained({"hello help"});
  EXPECT_EQ(helpful.phraseCandidates({"help"}, 3, 5, false).size(), 3U);
  const auto stopped = helpful.phraseCandidates({"help"}, 3, 5, true);
  ASSERT_EQ(stopped.size(), 2U);
  EXPECT_EQ(stopped[0].words, (std::vector<std::string>{"help"}));
}

// The ids of all lists are ranked together by score, so 0.9, 0.7 and 0.5 give 2, 3, 1; k = 2 keeps
// two and k = 0 none.
TEST(SymPreTrainer, MergeTopK) {
  const std::vector<std::vector<uint32_t>> ids = {{1, 2}, {3}};
  const std::vector<std::vector<float>> scores = {{0.5F, 0.9F}, {0.7F}};
  auto [top2, scores2] = SymPreTrainer::mergeTopK(ids, scores, 2);
  EXPECT_EQ(top2, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(scores2, (std::vector<float>{0.9F, 0.7F}));
  auto [all, allScores] = SymPreTrainer::mergeTopK(ids, scores, 10);
  EXPECT_EQ(all, (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(allScores, (std::vector<float>{0.9F, 0.7F, 0.5F}));
  EXPECT_TRUE(SymPreTrainer::mergeTopK(ids, scores, 0).first.empty());
}

// Two candidates of one query that find the same ids (a query that needs no
// correction is its own candidate twice): each id comes once, at its best
// score, and the next ids fill the k places.
TEST(SymPreTrainer, MergeTopKNamesEachIdOnce) {
  const std::vector<std::vector<uint32_t>> ids = {{7, 4, 9}, {7, 4, 9}, {4, 5}};
  const std::vector<std::vector<float>> scores = {
      {0.9F, 0.6F, 0.3F}, {0.9F, 0.6F, 0.3F}, {0.8F, 0.2F}};
  const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> cases = {
      {1, {7}}, {2, {7, 4}}, {3, {7, 4, 9}}, {4, {7, 4, 9, 5}}, {10, {7, 4, 9, 5}}};
  for (const auto& [k, expected] : cases) {
    auto [top, topScores] = SymPreTrainer::mergeTopK(ids, scores, k);
    EXPECT_EQ(top, expected) << k;
    ASSERT_EQ(topScores.size(), expected.size()) << k;
    // Each id's best score: 7 at 0.9, 4 at max(0.6, 0.8) = 0.8, 9 at 0.3 and 5 at 0.2.
    const std::vector<float> best = {0.9F, 0.8F, 0.3F, 0.2F};
    EXPECT_EQ(topScores, std::vector<float>(best.begin(), best.begin() + expected.size())) << k;
  }
}

// Words enter the dictionary in order of first appearance, so equally good
// corrections come out the same however the rows are spread over threads.
TEST(SymPreTrainer, ResultsDoNotDependOnThreads) {
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) {
    texts.push_back("word" + std::to_string(i % 37) + " term" + std::to_string(i % 11));
  }
  const SymPreTrainer a = trained(texts);
  const SymPreTrainer b = trained(texts);
  // Two builds from the same rows must give identical delete tables.
  EXPECT_EQ(*a.backend().deletes(), *b.backend().deletes());

  std::vector<std::string> queries;
  for (int i = 0; i < 300; i++) {
    queries.push_back("wrd" + std::to_string(i % 41) + " trm" + std::to_string(i % 13));
  }
  // The thread count is saved and restored so later tests run with the usual setting; the serial
  // and 4-thread runs must give identical offsets and rows.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const CandidateBatch serial = a.correctBatch(phrases(queries), "phrase");
  omp_set_num_threads(4);
  const CandidateBatch parallel = a.correctBatch(phrases(queries), "phrase");
  omp_set_num_threads(threads);
  EXPECT_EQ(serial.offsets, parallel.offsets);
  EXPECT_EQ(serial.rows, parallel.rows);
}

TEST(SymPreTrainer, WordSegmentationUsesCompoundLookup) {
  // With word segmentation on and distance 2, "helloworld" is split into "hello world", ranked
  // before the unsplit word.
  SymPreTrainer pretrainer(2, 7, true);
  pretrainer.pretrainFromCounts({{"hello", 2000000}, {"world", 2000000}});
  EXPECT_EQ(pretrainer.wordCandidates("helloworld", 1).first,
            (std::vector<std::string>{"hello world", "helloworld"}));
}

TEST(SymPreTrainer, ArchiveRoundTrip) {
  const SymPreTrainer pretrainer = trained({"hello world", "query reformulation"});
  const SymPreTrainer loaded(*roundTrip(pretrainer.toArchive()));
  // The settings are read back from the archive.
  EXPECT_EQ(loaded.maxEditDistance(), 3);
  EXPECT_EQ(loaded.prefixLength(), 7);
  EXPECT_FALSE(loaded.useWordSegmentation());
  const auto queries = phrases({"helo wrld", "qery reformlation", "nothing"});
  EXPECT_EQ(loaded.correctBatch(queries, "phrase").rows,
            pretrainer.correctBatch(queries, "phrase").rows);
}

// Each setting in turn is replaced by a value the stored dictionary was not built with, 4 for the
// distance or 8 for the prefix, and loading must refuse the mismatch, naming both pairs.
TEST(SymPreTrainer, ArchiveSettingsMustBeTheDictionarys) {
  const auto original = trained({"hello"}).toArchive();
  for (const char* key : {"max_edit_distance", "prefix_length"}) {
    auto map = ar::Map::make();
    for (const auto& [name, child] : original->map()) {
      map->set(name, name == key ? ar::Value<uint64_t>::make(std::string(key) ==
                                                                      "prefix_length"
                                                                  ? 8
                                                                  : 4)
                                 : child);
    }
    const std::string expected = std::string(key) == "prefix_length"
                                     ? "Invalid saved spell checker: maximum edit distance 3 and "
                                       "prefix length 8 differ from the dictionary's 3 and 7."
                                     : "Invalid saved spell checker: maximum edit distance 4 and "
                                       "prefix length 7 differ from the dictionary's 3 and 7.";
    expectThrowWithMessage<std::invalid_argument>(
        [&] { SymPreTrainer loaded(*roundTrip(map)); }, expected);
  }
  // Prefix length 2 with maximum edit distance 2 is refused at construction, with its message
  // checked against "prefixLength".
  expectThrowWithMessage<std::invalid_argument>([] { SymPreTrainer bad(2, 2, false); },
                                                "prefixLength");
}

}  // namespace
}  // namespace velmora::automl::qvm
