// The inverted index against a plain model of its definition (posting lists
// in ordered maps, a score map per shard), on random corpora: same ids in the
// same order and the same scores, through index, update, remove, the idf
// cutoff, the scoring cap, several shards, single and batch calls, one and
// several threads, and a save and load.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/impl/top_k.hpp"
#include "search/inverted_index.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::search {
namespace {

// The index as its definition describes it, with nothing made fast.
class ReferenceIndex {
 public:
  // Keeps its own copy of the config, so setCutoff changes only the reference and the real index
  // must be told separately.
  explicit ReferenceIndex(const IndexConfig& config) : _config(config) {}

  // Each document goes into the last shard unless that shard already holds shard_size documents;
  // then a new shard starts. Five ids at shard size 2 give shards of 2, 2 and 1. The length entry
  // is set before tokenizing, so a document with no tokens still counts in n and in its shard's
  // fill.
  void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) {
    _statistics.reset();
    for (size_t i = 0; i < ids.size(); i++) {
      if (_shards.empty() || _shards.back().lengths.size() == _config.shard_size) {
        _shards.emplace_back();
      }
      Shard& shard = _shards.back();
      shard.lengths[ids[i]] = 0;
      add(shard, ids[i], docs[i], true);
    }
  }

  // Only ids already present are touched, in every shard holding them. The new text's tokens are
  // added on top of the stored counts and length rather than replacing them, and unknown ids are
  // ignored.
  void update(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) {
    _statistics.reset();
    for (size_t i = 0; i < ids.size(); i++) {
      for (auto& shard : _shards) {
        if (shard.lengths.contains(ids[i])) {
          add(shard, ids[i], docs[i], false);
        }
      }
    }
  }

  // An id leaves its shard's lengths and every posting list. Tokens keep their possibly empty
  // lists, which scores() skips because their document frequency is 0. Unknown ids, like 3 in the
  // test, match no shard.
  void remove(const std::vector<uint64_t>& ids) {
    _statistics.reset();
    for (uint64_t id : ids) {
      for (auto& shard : _shards) {
        if (shard.lengths.erase(id) == 0) {
          continue;
        }
        for (auto& [token, postings] : shard.lists) {
          std::erase_if(postings, [id](const auto& posting) { return posting.first == id; });
        }
      }
    }
  }

  // Clearing the cache makes the next query recompute the cutoff from the new fraction.
  void setCutoff(float cutoff) {
    _config.max_token_occurrence_frac = cutoff;
    _statistics.reset();
  }

  // Each shard keeps its own top k, then the lists are merged and cut to k again; a single shard's
  // list is returned as it is.
  Results query(const std::string& text, uint32_t k) const {
    std::vector<Results> perShard;
    for (const auto& shard : _shards) {
      perShard.push_back(topK(scores(shard, text), k));
    }
    if (perShard.size() == 1) {
      return perShard.front();
    }
    Results all;
    for (const auto& list : perShard) {
      all.insert(all.end(), list.begin(), list.end());
    }
    return topK(all, k);
  }

  // Unlike query, all shards' candidate pairs are pooled before one top k. Candidates are filtered
  // after scoring, so documents outside the set still use up max_docs_to_score.
  Results rank(const std::string& text, const IdSet& candidates, uint32_t k) const {
    Results kept;
    for (const auto& shard : _shards) {
      for (const auto& pair : scores(shard, text)) {
        if (candidates.contains(pair.first)) {
          kept.push_back(pair);
        }
      }
    }
    return topK(kept, k);
  }

 private:
  struct Shard {
    // Each token's (id, count) pairs, in the order documents were added; lengths holds each
    // document's token total.
    std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> lists;
    std::map<uint64_t, uint64_t> lengths;
  };

  void add(Shard& shard, uint64_t id, const std::string& text, bool isNew) {
    const auto tokens = _config.tokenizer->tokenize(text);
    // index starts the length at 0, so it becomes the token count; update adds on top of it.
    shard.lengths[id] += tokens.size();
    for (const auto& token : tokens) {
      auto& postings = shard.lists[token];
      // A document being indexed can only be the last posting of a list.
      auto found = isNew ? (!postings.empty() && postings.back().first == id ? postings.end() - 1
                                                                               : postings.end())
                         : std::find_if(postings.begin(), postings.end(),
                                        [id](const auto& posting) { return posting.first == id; });
      if (found != postings.end()) {
        found->second++;
      } else {
        postings.emplace_back(id, 1);
      }
    }
  }

  // BM25's idf ln((n - x + 0.5)/(x + 0.5) + 1) for x documents holding the token out of n. The
  // sums are in double and the ratio in float. n = 2, x = 1 gives ln 2 ≈ 0.693, and the value
  // falls as x grows.
  static float idf(uint64_t n, uint64_t x) {
    const auto p = static_cast<float>(static_cast<double>(n - x) + 0.5);
    const auto q = static_cast<float>(static_cast<double>(x) + 0.5);
    return static_cast<float>(std::log(static_cast<double>(p / q) + 1.0));
  }

  struct Statistics {
    uint64_t n = 0;
    float avg = 0.0F;
    // The lowest float lets every token pass the cutoff test.
    float cutoff = std::numeric_limits<float>::lowest();
    std::map<std::string, uint64_t> docFreqs;
  };

  // The statistics of the whole index, worked out again after each change.
  const Statistics& statistics() const {
    // index, update, remove and setCutoff all reset the cache, so statistics are rebuilt after
    // each change.
    if (_statistics.has_value()) {
      return *_statistics;
    }
    Statistics stats;
    uint64_t sumLengths = 0;
    for (const auto& shard : _shards) {
      stats.n += shard.lengths.size();
      for (const auto& [id, length] : shard.lengths) {
        sumLengths += length;
      }
      for (const auto& [token, postings] : shard.lists) {
        stats.docFreqs[token] += postings.size();
      }
    }
    // The cutoff applies only above 1000 documents: it is the idf of the fraction's share of n,
    // clamped to n. With n = 2500 and 0.05 the share is 125, so tokens in more than 125 documents
    // fall below idf(2500, 125) and are dropped.
    if (stats.n > 1000) {
      const float share = static_cast<float>(stats.n) * _config.max_token_occurrence_frac;
      stats.cutoff =
          idf(stats.n, share >= static_cast<float>(stats.n) ? stats.n
                                                           : static_cast<uint64_t>(share));
    }
    // The average length is over all shards, not per shard.
    stats.avg = static_cast<float>(sumLengths) / static_cast<float>(stats.n);
    return _statistics.emplace(std::move(stats));
  }

  // The scored (id, score) pairs of a shard in the order first reached.
  Results scores(const Shard& target, const std::string& text) const {
    const Statistics& stats = statistics();
    const uint64_t n = stats.n;
    const float cutoff = stats.cutoff;
    const auto& docFreqs = stats.docFreqs;
    std::vector<std::pair<std::string, float>> tokens;
    for (const auto& token : _config.tokenizer->tokenize(text)) {
      auto df = docFreqs.find(token);
      // A token is kept when it has documents and its idf is not below the cutoff; each occurrence
      // in the query is kept, so a repeated word counts each time.
      if (df != docFreqs.end() && df->second > 0 && !(idf(n, df->second) < cutoff)) {
        tokens.emplace_back(token, idf(n, df->second));
      }
    }
    // Highest idf first, stable for ties, so the rarest tokens reach documents first; this decides
    // which documents the cap admits and the order of the returned pairs.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const float avg = stats.avg;
    const float k1 = _config.k1;
    const float b = _config.b;
    // Every term is divided by the number of kept query tokens; dropped tokens do not count.
    const auto nq = static_cast<float>(tokens.size());

    std::unordered_map<uint64_t, float> score;
    Results reached;
    for (const auto& [token, tokenIdf] : tokens) {
      auto list = target.lists.find(token);
      if (list == target.lists.end()) {
        continue;
      }
      for (const auto& [id, count] : list->second) {
        if (!score.contains(id)) {
          // Once max_docs_to_score documents have a score, new documents are skipped, but those
          // already admitted keep collecting terms from later tokens.
          if (score.size() >= _config.max_docs_to_score) {
            continue;
          }
          score[id] = 0.0F;
          reached.emplace_back(id, 0.0F);
        }
        const auto tf = static_cast<float>(count);
        const auto len = static_cast<float>(target.lengths.at(id));
        // The BM25 term, with length normalised by the index-wide average. Results are compared
        // with exact equality, so the grouping of these float operations is part of the
        // definition.
        const float numerator = ((k1 + 1) * tf) * tokenIdf;
        const float denominator = ((((len * b) / avg) + (1 - b)) * k1 + tf) * nq;
        score[id] = numerator / denominator + score[id];
      }
    }
    // reached fixes the first-reached order; the final sums are copied in at the end.
    for (auto& [id, value] : reached) {
      value = score[id];
    }
    return reached;
  }

  // Both query and rank rank through impl::TopK, so ordering and ties follow TopK itself rather
  // than a separate sort.
  static Results topK(const Results& pairs, uint32_t k) {
    impl::TopK best(k, pairs.size());
    for (const auto& [id, value] : pairs) {
      best.push(id, value);
    }
    return std::move(best).finish();
  }

  IndexConfig _config;
  std::vector<Shard> _shards;
  // Mutable so the const query methods can fill the cache.
  mutable std::optional<Statistics> _statistics;
};

// One random corpus and the settings it is tested under.
struct Scenario {
  uint64_t docs;
  uint32_t vocabulary;
  uint64_t shardSize;
  uint64_t maxDocsToScore;
  float cutoff;  // NaN: the default fraction
  bool change;   // remove, update and index more after the first batch
  int queries = 60;
  uint32_t maxWords = 30;
};

std::string randomText(std::mt19937& rng, uint32_t vocabulary, uint32_t maxWords) {
  // Low word numbers far more often, so lists of very different lengths.
  std::uniform_int_distribution<uint32_t> words(0, maxWords);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string text;
  // The word count is drawn from 0 to maxWords inclusive, so empty texts occur.
  for (uint32_t i = words(rng); i > 0; i--) {
    // pow(u, 2.5) pulls u toward 0: u = 0.5 gives about 0.177, so with vocabulary 40 the word is
    // w7.
    const auto word = static_cast<uint32_t>(std::pow(unit(rng), 2.5) * vocabulary);
    text += "w" + std::to_string(word) + " ";
  }
  return text;
}

TEST(InvertedIndexReferenceTest, ScoresAndOrderMatchTheDefinition) {
  const std::vector<Scenario> scenarios = {
      {300, 40, 10000000, 10000, NAN, false},   // every token scored (at most 1000 documents)
      {2500, 400, 10000000, 10000, NAN, true},  // the default cutoff, removals and updates
      {2500, 400, 10000000, 60, NAN, true},     // the cap binds in most queries
      {3000, 300, 700, 150, 0.05F, true},       // several shards, a tight cutoff
      {1800, 2000, 500, 10000, 1.0F, false},    // no cutoff, many rare words
      // More than 65536 documents scored in one shard: wider positions.
      {70000, 3000, 10000000, 100000, 1.0F, false, 6, 8},
  };
  // A fixed seed, so corpora and queries repeat on each run.
  std::mt19937 rng(20261214);
  for (size_t s = 0; s < scenarios.size(); s++) {
    const Scenario& scenario = scenarios[s];
    SCOPED_TRACE("scenario " + std::to_string(s));
    IndexConfig config;
    config.shard_size = scenario.shardSize;
    config.max_docs_to_score = scenario.maxDocsToScore;
    auto index = std::make_shared<InvertedIndex>(config);
    ReferenceIndex reference(config);

    std::vector<uint64_t> ids;
    std::vector<std::string> docs;
    for (uint64_t i = 0; i < scenario.docs; i++) {
      // Ids 1000 + 7i never collide with the later ids 5 + 2i, which stay below 404.
      ids.push_back(1000 + 7 * i);
      docs.push_back(randomText(rng, scenario.vocabulary, scenario.maxWords));
    }
    index->index(ids, docs);
    reference.index(ids, docs);
    if (scenario.change) {
      std::vector<uint64_t> gone;
      std::vector<uint64_t> changed;
      std::vector<std::string> added;
      for (uint64_t i = 0; i < scenario.docs; i++) {
        // About a fifth of the documents are removed and a ninth get a short text added.
        if (rng() % 5 == 0) gone.push_back(ids[i]);
        if (rng() % 9 == 0) {
          changed.push_back(ids[i]);
          added.push_back(randomText(rng, scenario.vocabulary, 6));
        }
      }
      gone.push_back(3);  // unknown: skipped
      index->remove(gone);
      reference.remove(gone);
      index->update(changed, added);
      reference.update(changed, added);
      std::vector<uint64_t> moreIds;
      std::vector<std::string> more;
      for (uint64_t i = 0; i < 200; i++) {
        moreIds.push_back(5 + 2 * i);
        // The wider vocabulary can bring tokens unseen in the first batch.
        more.push_back(randomText(rng, scenario.vocabulary + 50, 30));
      }
      index->index(moreIds, more);
      reference.index(moreIds, more);
    }
    // NaN keeps the default fraction on both sides.
    if (!std::isnan(scenario.cutoff)) {
      index->updateIdfCutoff(scenario.cutoff);
      reference.setCutoff(scenario.cutoff);
    }

    std::vector<std::string> queries;
    std::vector<IdSet> candidates;
    for (int q = 0; q < scenario.queries; q++) {
      // Queries draw from 60 more word numbers than the corpus, so some tokens are unknown and
      // must be skipped.
      queries.push_back(randomText(rng, scenario.vocabulary + 60, 22));
      IdSet some;
      for (int c = 0; c < 300; c++) {
        // Candidates come from first-batch ids only, which may include documents removed since.
        some.insert(1000 + 7 * (rng() % scenario.docs));
      }
      candidates.push_back(some);
    }
    std::vector<Results> expected;
    std::vector<Results> expectedRanks;
    // The reference answers are computed once and serve for both the built index and its loaded
    // copy.
    for (size_t q = 0; q < queries.size(); q++) {
      expected.push_back(reference.query(queries[q], 10));
      expectedRanks.push_back(reference.rank(queries[q], candidates[q], 5));
    }

    // The loaded copy comes from an archive round trip and is checked against the same
    // expectations.
    auto loaded = InvertedIndex::fromArchive(*velmora::testing::roundTrip(index->toArchive()));
    for (const auto& [name, tested] : {std::pair{"built", index}, std::pair{"loaded", loaded}}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(std::string(name) + ", threads " + std::to_string(threads));
        // Each thread count checks batch calls and single calls; single calls set the parallel
        // flag only when threads > 1.
        velmora::testing::Threads scope(threads);
        const std::vector<Results> batch = tested->queryBatch(queries, 10);
        const std::vector<Results> ranks = tested->rankBatch(queries, candidates, 5);
        for (size_t q = 0; q < queries.size(); q++) {
          EXPECT_EQ(batch[q], expected[q]) << queries[q];
          EXPECT_EQ(tested->query(queries[q], 10, threads > 1), expected[q]) << queries[q];
          EXPECT_EQ(ranks[q], expectedRanks[q]) << queries[q];
          EXPECT_EQ(tested->rank(queries[q], candidates[q], 5, threads > 1), expectedRanks[q]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::search
