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
#include "search/impl/score_table.hpp"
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

uint32_t InvertedIndex::Shard::add(uint64_t id, uint64_t length) {
  if (ids.size() >= std::numeric_limits<uint32_t>::max() - 1) {
    throw std::length_error("An InvertedIndex shard holds at most " +
                            std::to_string(std::numeric_limits<uint32_t>::max() - 1) +
                            " documents; use a smaller shard_size.");
  }
  const auto slot = static_cast<uint32_t>(ids.size());
  ids.push_back(id);
  lengths.push_back(length);
  slots.emplace(id, slot);
  return slot;
}

uint32_t InvertedIndex::Shard::storedSlot(uint64_t id, const std::string& token) const {
  auto slot = slots.find(id);
  if (slot == slots.end()) {
    throw std::invalid_argument("The stored index lists document " + std::to_string(id) +
                                " under the token '" + token +
                                "' but holds no length for it.");
  }
  return slot->second;
}

uint64_t InvertedIndex::Shard::remove(const std::vector<uint64_t>& removedIds) {
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> newSlots;
  uint64_t removedLength = 0;
  for (uint64_t id : removedIds) {
    auto slot = slots.find(id);
    if (slot == slots.end()) {
      continue;  // unknown here, or already removed
    }
    if (newSlots.empty()) {
      newSlots.resize(ids.size());
      for (size_t i = 0; i < newSlots.size(); i++) {
        newSlots[i] = static_cast<uint32_t>(i);
      }
    }
    newSlots[slot->second] = kGone;
    removedLength += lengths[slot->second];
    slots.erase(slot);
  }
  if (newSlots.empty()) {
    return 0;
  }
  // Close the gaps: later documents move down, keeping their order.
  uint32_t next = 0;
  for (size_t old = 0; old < newSlots.size(); old++) {
    if (newSlots[old] == kGone) {
      continue;
    }
    newSlots[old] = next;
    if (next != old) {
      ids[next] = ids[old];
      lengths[next] = lengths[old];
      slots[ids[next]] = next;
    }
    next++;
  }
  ids.resize(next);
  lengths.resize(next);
  // One pass over the posting lists for all removed documents. Lists left
  // empty are dropped: an empty list scores nothing and gets no idf.
  for (auto entry = token_to_docs.begin(); entry != token_to_docs.end();) {
    auto& postings = entry->second;
    size_t kept = 0;
    for (const Posting& posting : postings) {
      const uint32_t slot = newSlots[posting.slot];
      if (slot != kGone) {
        postings[kept++] = Posting{slot, posting.count};
      }
    }
    postings.resize(kept);
    if (postings.empty()) {
      entry = token_to_docs.erase(entry);
    } else {
      ++entry;
    }
  }
  return removedLength;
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
                     [id](const Shard& shard) { return shard.slots.contains(id); });
}

uint64_t InvertedIndex::size() const {
  uint64_t total = 0;
  for (const auto& shard : _shards) {
    total += shard.size();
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
    batch[i].length = tokens.size();
    // Equal tokens side by side, counted as runs: cheaper than a hash map
    // for documents of a few dozen tokens.
    std::sort(tokens.begin(), tokens.end());
    auto& counts = batch[i].counts;
    for (auto& token : tokens) {
      if (!counts.empty() && counts.back().first == token) {
        counts.back().second++;
      } else {
        counts.emplace_back(std::move(token), 1);
      }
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
    if (_shards.empty() || _shards.back().size() == _shard_size) {
      _shards.emplace_back();
    }
    Shard& shard = _shards.back();
    const uint32_t slot = shard.add(ids[i], batch[i].length);
    for (auto& [token, count] : batch[i].counts) {
      shard.token_to_docs[token].push_back(Posting{slot, count});
    }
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
      auto found = shard.slots.find(ids[i]);
      if (found == shard.slots.end()) {
        continue;
      }
      const uint32_t slot = found->second;
      for (const auto& [token, count] : batch[i].counts) {
        auto& postings = shard.token_to_docs[token];
        auto posting = std::find_if(postings.begin(), postings.end(),
                                    [&](const Posting& doc) { return doc.slot == slot; });
        if (posting != postings.end()) {
          posting->count += count;
        } else {
          postings.push_back(Posting{slot, count});
        }
      }
      shard.lengths[slot] += batch[i].length;
      _sum_doc_lens += batch[i].length;
    }
  }

  recomputeStatistics();
}

void InvertedIndex::remove(const std::vector<uint64_t>& ids) {
  for (auto& shard : _shards) {
    _sum_doc_lens -= shard.remove(ids);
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

Results InvertedIndex::scoreShard(const Shard& shard, const QueryTokens& tokens) const {
  // Room for every posting the query can reach, up to the cap.
  uint64_t reachable = 0;
  for (const auto& [token, idf] : tokens) {
    auto postings = shard.token_to_docs.find(token);
    if (postings != shard.token_to_docs.end()) {
      reachable += postings->second.size();
    }
  }
  impl::ScoreTable scores(static_cast<size_t>(std::min(reachable, _max_docs_to_score)));
  const auto numQueryTokens = static_cast<float>(tokens.size());
  for (const auto& [token, idf] : tokens) {
    auto postings = shard.token_to_docs.find(token);
    if (postings == shard.token_to_docs.end()) {
      continue;
    }
    for (const Posting& doc : postings->second) {
      // Once the cap is reached only documents already scored gain.
      float* score = scores.find(doc.slot, scores.size() < _max_docs_to_score);
      if (score == nullptr) {
        continue;
      }
      const auto tf = static_cast<float>(doc.count);
      const auto len = static_cast<float>(shard.lengths[doc.slot]);
      const float numerator = ((_k1 + 1) * tf) * idf;
      const float denominator =
          ((((len * _b) / _avg_doc_len) + (1 - _b)) * _k1 + tf) * numQueryTokens;
      *score = numerator / denominator + *score;
    }
  }
  Results results;
  results.reserve(scores.size());
  scores.forEach([&](uint32_t slot, float score) { results.emplace_back(shard.ids[slot], score); });
  return results;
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
  auto shardTopK = [&](const Shard& shard) {
    const Results scores = scoreShard(shard, tokens);
    return impl::mergeTopK(std::vector<const Results*>{&scores}, k);
  };
  if (_shards.size() == 1) {
    return shardTopK(_shards.front());
  }
  std::vector<Results> perShard(_shards.size());
  impl::forEach(_shards.size(), parallelize,
                [&](size_t i) { perShard[i] = shardTopK(_shards[i]); });
  return impl::mergeTopK(perShard, k);
}

Results InvertedIndex::rank(const std::string& query, const IdSet& candidates, uint32_t k,
                            bool parallelize) const {
  const QueryTokens tokens = queryTokens(query);
  std::vector<Results> perShard(_shards.size());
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
  return impl::rankEach(queries, candidates, [&](const std::string& query, const IdSet& ids) {
    return rank(query, ids, k, /*parallelize=*/false);
  });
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
      for (const Posting& doc : postings) {
        docs.push_back(shard.ids[doc.slot]);
        counts.push_back(doc.count);
      }
    }
    std::unordered_map<uint64_t, uint64_t> lengths;
    lengths.reserve(shard.size());
    for (size_t slot = 0; slot < shard.size(); slot++) {
      lengths.emplace(shard.ids[slot], shard.lengths[slot]);
    }
    auto map = ar::Map::make();
    map->set("token_to_docs", ar::Value<decltype(tokenToDocs)>::make(std::move(tokenToDocs)));
    map->set("token_to_doc_cnts",
             ar::Value<decltype(tokenToCounts)>::make(std::move(tokenToCounts)));
    map->set("doc_lens", ar::Value<decltype(lengths)>::make(std::move(lengths)));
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
  // A stored shard size of 0 would put every later document into one shard.
  checkShardSize(_shard_size);
  if (archive.contains("tokenizer")) {
    _tokenizer = Tokenizer::fromArchive(*archive.get("tokenizer"));
  } else {
    _tokenizer = std::make_shared<DefaultTokenizer>(archive.getAs<bool>("stem"),
                                                    archive.getAs<bool>("lowercase"));
  }

  auto readShard = [this](const ar::Archive& map, const std::string& lengthsKey) {
    using TokenMap = std::unordered_map<std::string, std::vector<uint64_t>>;
    const auto& tokenToDocs = map.getAs<TokenMap>("token_to_docs");
    const auto& tokenToCounts = map.getAs<TokenMap>("token_to_doc_cnts");
    Shard shard;
    for (const auto& [id, length] :
         map.getAs<std::unordered_map<uint64_t, uint64_t>>(lengthsKey)) {
      shard.add(id, length);
    }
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
        postings.push_back(
            Posting{shard.storedSlot(docs[i], token), static_cast<uint32_t>(counts->second[i])});
      }
    }
    _shards.push_back(std::move(shard));
  };

  if (archive.contains("shards")) {
    for (const auto& shard : archive.get("shards")->list()) {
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
