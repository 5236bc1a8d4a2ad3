#include "search/inverted_index.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "archive/serialize.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "search/impl/loops.hpp"
#include "search/impl/top_k.hpp"

namespace velmora::search {

namespace {

// Below this many documents every token is scored, however common.
constexpr uint64_t kMinDocsForCutoff = 1000;

float inverseDocFrequency(uint64_t numDocs, uint64_t docFreq) {
  const uint64_t rest = numDocs >= docFreq ? numDocs - docFreq : 0;
  const auto p = static_cast<float>(static_cast<double>(rest) + 0.5);
  const auto q = static_cast<float>(static_cast<double>(docFreq) + 0.5);
  const float r = p / q;
  return static_cast<float>(std::log(static_cast<double>(r) + 1.0));
}

}  // namespace

void InvertedIndex::checkShardSize(uint64_t shardSize) {
  if (shardSize == 0) {
    throw std::invalid_argument("Invalid parameter: shard_size must be greater than 0.");
  }
}

InvertedIndex::InvertedIndex(const IndexConfig& config)
    : _shard_size(config.shard_size),
      _max_docs_to_score(config.max_docs_to_score),
      _idf_cutoff_frac(config.max_token_occurrence_frac),
      _k1(config.k1),
      _b(config.b),
      _tokenizer(config.tokenizer) {
  checkShardSize(_shard_size);
  if (!_tokenizer) {
    throw std::invalid_argument("An InvertedIndex needs a tokenizer.");
  }
}

bool InvertedIndex::contains(uint64_t id) const {
  return std::any_of(_shards.begin(), _shards.end(),
                     [id](const Shard& shard) { return shard.doc_lens.contains(id); });
}

uint64_t InvertedIndex::size() const {
  uint64_t total = 0;
  for (const auto& shard : _shards) {
    total += shard.doc_lens.size();
  }
  return total;
}

std::vector<InvertedIndex::TokenizedDoc> InvertedIndex::tokenizeBatch(
    const std::vector<std::string>& docs, const std::vector<bool>* only) const {
  std::vector<TokenizedDoc> batch(docs.size());
  parallelFor<size_t>(0, docs.size(), [&](size_t i) {
    if (only != nullptr && !(*only)[i]) {
      return;
    }
    std::vector<std::string> tokens = _tokenizer->tokenize(docs[i]);
    std::unordered_map<std::string, uint32_t> counts;
    for (auto& token : tokens) {
      counts[std::move(token)]++;
    }
    batch[i].length = tokens.size();
    batch[i].counts.reserve(counts.size());
    for (auto& [token, count] : counts) {
      batch[i].counts.emplace_back(token, count);
    }
  });
  return batch;
}

void InvertedIndex::index(const std::vector<uint64_t>& ids,
                          const std::vector<std::string>& docs) {
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // Every id is checked before any is added, so a refused batch changes
  // nothing.
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids) {
    if (!seen.insert(id).second || contains(id)) {
      throw std::runtime_error("Document with id " + std::to_string(id) +
                               " is already in InvertedIndex.");
    }
  }

  std::vector<TokenizedDoc> batch = tokenizeBatch(docs, nullptr);

  for (size_t i = 0; i < ids.size(); i++) {
    if (_shards.empty() || _shards.back().doc_lens.size() == _shard_size) {
      _shards.emplace_back();
    }
    Shard& shard = _shards.back();
    for (auto& [token, count] : batch[i].counts) {
      shard.token_to_docs[token].push_back(DocCount{ids[i], count});
    }
    shard.doc_lens[ids[i]] = batch[i].length;
    _sum_doc_lens += batch[i].length;
  }

  recomputeStatistics();
}

void InvertedIndex::update(const std::vector<uint64_t>& ids,
                           const std::vector<std::string>& docs) {
  if (ids.size() != docs.size()) {
    throw std::invalid_argument("Number of ids must match the number of docs in index.");
  }
  // Only the documents of ids this index holds are tokenised.
  std::vector<bool> known(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    known[i] = contains(ids[i]);
  }
  std::vector<TokenizedDoc> batch = tokenizeBatch(docs, &known);

  for (size_t i = 0; i < ids.size(); i++) {
    if (!known[i]) {
      continue;
    }
    for (auto& shard : _shards) {
      auto length = shard.doc_lens.find(ids[i]);
      if (length == shard.doc_lens.end()) {
        continue;
      }
      for (const auto& [token, count] : batch[i].counts) {
        auto& postings = shard.token_to_docs[token];
        auto posting = std::find_if(postings.begin(), postings.end(),
                                    [&](const DocCount& doc) { return doc.doc_id == ids[i]; });
        if (posting != postings.end()) {
          posting->count += count;
        } else {
          postings.push_back(DocCount{ids[i], count});
        }
      }
      length->second += batch[i].length;
      _sum_doc_lens += batch[i].length;
    }
  }

  recomputeStatistics();
}

void InvertedIndex::remove(const std::vector<uint64_t>& ids) {
  for (auto& shard : _shards) {
    std::unordered_set<uint64_t> removed;
    for (uint64_t id : ids) {
      auto length = shard.doc_lens.find(id);
      if (length != shard.doc_lens.end()) {
        _sum_doc_lens -= length->second;
        shard.doc_lens.erase(length);
        removed.insert(id);
      }
    }
    if (removed.empty()) {
      continue;
    }
    // One pass over the shard's posting lists for all removed ids. Lists left
    // empty are dropped: an empty list scores nothing and gets no idf.
    for (auto entry = shard.token_to_docs.begin(); entry != shard.token_to_docs.end();) {
      std::erase_if(entry->second,
                    [&](const DocCount& doc) { return removed.contains(doc.doc_id); });
      if (entry->second.empty()) {
        entry = shard.token_to_docs.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  recomputeStatistics();
}

void InvertedIndex::recomputeStatistics() {
  recomputeIdfs();
  const uint64_t numDocs = size();
  _avg_doc_len = static_cast<float>(_sum_doc_lens) / static_cast<float>(numDocs);
}

void InvertedIndex::recomputeIdfs() {
  const uint64_t numDocs = size();

  float cutoff = std::numeric_limits<float>::lowest();
  if (numDocs > kMinDocsForCutoff) {
    const float share = static_cast<float>(numDocs) * _idf_cutoff_frac;
    uint64_t maxDocFreq = 0;
    if (share >= static_cast<float>(numDocs)) {
      maxDocFreq = numDocs;
    } else if (share > 0.0F) {  // also false for NaN
      maxDocFreq = static_cast<uint64_t>(share);
    }
    cutoff = inverseDocFrequency(numDocs, maxDocFreq);
  }

  std::unordered_map<std::string, uint64_t> docFreqs;
  if (_shards.size() == 1) {
    docFreqs.reserve(_shards.front().token_to_docs.size());
  }
  for (const auto& shard : _shards) {
    for (const auto& [token, postings] : shard.token_to_docs) {
      docFreqs[token] += postings.size();
    }
  }

  _token_to_idf.clear();
  _token_to_idf.reserve(docFreqs.size());
  for (const auto& [token, docFreq] : docFreqs) {
    // A token held by no document (its list emptied) is not scored, so it
    // counts in no query's normaliser, as after a save and load.
    if (docFreq == 0) {
      continue;
    }
    const float value = inverseDocFrequency(numDocs, docFreq);
    if (!(value < cutoff)) {
      _token_to_idf.emplace(token, value);
    }
  }
}

void InvertedIndex::updateIdfCutoff(float cutoff) {
  _idf_cutoff_frac = cutoff;
  recomputeIdfs();
}

InvertedIndex::QueryTokens InvertedIndex::queryTokens(const std::string& query) const {
  QueryTokens tokens;
  for (auto& token : _tokenizer->tokenize(query)) {
    auto idf = _token_to_idf.find(token);
    if (idf != _token_to_idf.end()) {
      tokens.emplace_back(std::move(token), idf->second);
    }
  }
  // Rarest first, so the documents kept under max_docs_to_score are those
  // matching the most selective tokens.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return tokens;
}

InvertedIndex::ScoreMap InvertedIndex::scoreShard(const Shard& shard,
                                                  const QueryTokens& tokens) const {
  ScoreMap scores;
  const auto numQueryTokens = static_cast<float>(tokens.size());
  for (const auto& [token, idf] : tokens) {
    auto postings = shard.token_to_docs.find(token);
    if (postings == shard.token_to_docs.end()) {
      continue;
    }
    for (const DocCount& doc : postings->second) {
      float* score = nullptr;
      if (scores.size() < _max_docs_to_score) {
        score = &scores[doc.doc_id];
      } else {
        auto found = scores.find(doc.doc_id);
        if (found == scores.end()) {
          continue;
        }
        score = &found->second;
      }
      auto length = shard.doc_lens.find(doc.doc_id);
      const float len =
          length == shard.doc_lens.end() ? 0.0F : static_cast<float>(length->second);
      const auto tf = static_cast<float>(doc.count);
      const float numerator = ((_k1 + 1) * tf) * idf;
      const float denominator =
          ((((len * _b) / _avg_doc_len) + (1 - _b)) * _k1 + tf) * numQueryTokens;
      *score = numerator / denominator + *score;
    }
  }
  return scores;
}

Results InvertedIndex::topk(const std::unordered_map<uint64_t, float>& scores, uint32_t k) {
  impl::TopK best(k, scores.size());
  for (const auto& [id, score] : scores) {
    best.push(id, score);
  }
  return std::move(best).finish();
}

Results InvertedIndex::query(const std::string& query, uint32_t k, bool parallelize) const {
  const QueryTokens tokens = queryTokens(query);
  if (_shards.empty()) {
    return {};
  }
  if (_shards.size() == 1) {
    return topk(scoreShard(_shards.front(), tokens), k);
  }
  std::vector<Results> perShard(_shards.size());
  impl::forEach(_shards.size(), parallelize, [&](size_t i) {
    perShard[i] = topk(scoreShard(_shards[i], tokens), k);
  });
  uint64_t total = 0;
  for (const auto& results : perShard) {
    total += results.size();
  }
  impl::TopK best(k, total);
  for (const auto& results : perShard) {
    for (const auto& [id, score] : results) {
      best.push(id, score);
    }
  }
  return std::move(best).finish();
}

Results InvertedIndex::rank(const std::string& query, const IdSet& candidates, uint32_t k,
                            bool parallelize) const {
  const QueryTokens tokens = queryTokens(query);
  std::vector<ScoreMap> perShard(_shards.size());
  impl::forEach(_shards.size(), parallelize && _shards.size() >= 2,
                [&](size_t i) { perShard[i] = scoreShard(_shards[i], tokens); });
  impl::TopK best(k, candidates.size());
  for (const auto& scores : perShard) {
    for (const auto& [id, score] : scores) {
      if (candidates.contains(id)) {
        best.push(id, score);
      }
    }
  }
  return std::move(best).finish();
}

std::vector<Results> InvertedIndex::queryBatch(const std::vector<std::string>& queries,
                                               uint32_t k) const {
  std::vector<Results> results(queries.size());
  impl::forEach(queries.size(), queries.size() >= 2,
                [&](size_t i) { results[i] = query(queries[i], k, /*parallelize=*/false); });
  return results;
}

std::vector<Results> InvertedIndex::rankBatch(const std::vector<std::string>& queries,
                                              const std::vector<IdSet>& candidates,
                                              uint32_t k) const {
  if (queries.size() != candidates.size()) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets for ranking.");
  }
  std::vector<Results> results(queries.size());
  impl::forEach(queries.size(), queries.size() >= 2, [&](size_t i) {
    results[i] = rank(queries[i], candidates[i], k, /*parallelize=*/false);
  });
  return results;
}

// --- Persistence -------------------------------------------------------------

ar::ArchivePtr InvertedIndex::toArchive() const {
  auto shards = ar::List::make({});
  for (const auto& shard : _shards) {
    std::unordered_map<std::string, std::vector<uint64_t>> tokenToDocs;
    std::unordered_map<std::string, std::vector<uint64_t>> tokenToCounts;
    tokenToDocs.reserve(shard.token_to_docs.size());
    tokenToCounts.reserve(shard.token_to_docs.size());
    for (const auto& [token, postings] : shard.token_to_docs) {
      if (postings.empty()) {
        continue;
      }
      auto& docs = tokenToDocs[token];
      auto& counts = tokenToCounts[token];
      docs.reserve(postings.size());
      counts.reserve(postings.size());
      for (const DocCount& doc : postings) {
        docs.push_back(doc.doc_id);
        counts.push_back(doc.count);
      }
    }
    auto map = ar::Map::make();
    map->set("token_to_docs", ar::Value<decltype(tokenToDocs)>::make(std::move(tokenToDocs)));
    map->set("token_to_doc_cnts",
             ar::Value<decltype(tokenToCounts)>::make(std::move(tokenToCounts)));
    map->set("doc_lens", ar::Value<std::unordered_map<uint64_t, uint64_t>>::make(shard.doc_lens));
    shards->append(map);
  }

  auto map = ar::Map::make();
  map->set("shards", shards);
  map->set("shard_size", ar::Value<uint64_t>::make(_shard_size));
  map->set("max_docs_to_score", ar::Value<uint64_t>::make(_max_docs_to_score));
  map->set("idf_cutoff_frac", ar::Value<float>::make(_idf_cutoff_frac));
  map->set("sum_doc_lens", ar::Value<uint64_t>::make(_sum_doc_lens));
  map->set("k1", ar::Value<float>::make(_k1));
  map->set("b", ar::Value<float>::make(_b));
  map->set("tokenizer", _tokenizer->toArchive());
  return map;
}

InvertedIndex::InvertedIndex(const ar::Archive& archive)
    : _shard_size(archive.contains("shard_size") ? archive.getAs<uint64_t>("shard_size")
                                                 : IndexConfig().shard_size),
      _max_docs_to_score(archive.getAs<uint64_t>("max_docs_to_score")),
      _idf_cutoff_frac(archive.getAs<float>("idf_cutoff_frac")),
      _sum_doc_lens(archive.getAs<uint64_t>("sum_doc_lens")),
      _k1(archive.getAs<float>("k1")),
      _b(archive.getAs<float>("b")) {
  if (archive.contains("tokenizer")) {
    const auto& tokenizer = archive.get("tokenizer");
    if (!tokenizer) {
      throw std::runtime_error("The archive holds no tokenizer under 'tokenizer'.");
    }
    _tokenizer = Tokenizer::fromArchive(*tokenizer);
  } else {
    _tokenizer = std::make_shared<DefaultTokenizer>(archive.getAs<bool>("stem"),
                                                    archive.getAs<bool>("lowercase"));
  }

  auto readShard = [this](const ar::Archive& map, const std::string& lengthsKey) {
    using TokenMap = std::unordered_map<std::string, std::vector<uint64_t>>;
    const auto& tokenToDocs = map.getAs<TokenMap>("token_to_docs");
    const auto& tokenToCounts = map.getAs<TokenMap>("token_to_doc_cnts");
    Shard shard;
    shard.token_to_docs.reserve(tokenToDocs.size());
    for (const auto& [token, docs] : tokenToDocs) {
      auto counts = tokenToCounts.find(token);
      if (counts == tokenToCounts.end()) {
        throw std::out_of_range("The index archive holds no counts for the token '" + token +
                                "'.");
      }
      if (counts->second.size() < docs.size()) {
        throw std::out_of_range("The index archive holds " +
                                std::to_string(counts->second.size()) + " counts for the " +
                                std::to_string(docs.size()) + " documents of the token '" +
                                token + "'.");
      }
      auto& postings = shard.token_to_docs[token];
      postings.reserve(docs.size());
      for (size_t i = 0; i < docs.size(); i++) {
        postings.push_back(DocCount{docs[i], static_cast<uint32_t>(counts->second[i])});
      }
    }
    shard.doc_lens = map.getAs<std::unordered_map<uint64_t, uint64_t>>(lengthsKey);
    _shards.push_back(std::move(shard));
  };

  if (archive.contains("shards")) {
    const auto& shards = archive.get("shards");
    if (!shards) {
      throw std::runtime_error("The archive holds no list under 'shards'.");
    }
    for (const auto& shard : shards->list()) {
      if (!shard) {
        throw std::runtime_error("The index archive holds an empty shard entry.");
      }
      readShard(*shard, "doc_lens");
    }
  } else {
    readShard(archive, "doc_lengths");
  }

  recomputeStatistics();
}

std::shared_ptr<InvertedIndex> InvertedIndex::fromArchive(const ar::Archive& archive) {
  return std::make_shared<InvertedIndex>(archive);
}

void InvertedIndex::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { saveStream(output); });
}

void InvertedIndex::saveStream(std::ostream& output) const { ar::serialize(toArchive(), output); }

std::shared_ptr<InvertedIndex> InvertedIndex::load(const std::string& path) {
  std::ifstream input = openInputFile(path, std::ios::binary);
  return loadStream(input);
}

std::shared_ptr<InvertedIndex> InvertedIndex::loadStream(std::istream& input) {
  ar::ArchivePtr archive = ar::deserialize(input);
  return fromArchive(*archive);
}

}  // namespace velmora::search
