#pragma once

// The interface shared by the keyword retrievers, and the settings record
// from which an inverted index is built.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "search/tokenizer.hpp"

namespace velmora::search {

// (document id, score) pairs, best first.
using DocScore = std::pair<uint64_t, float>;
using Results = std::vector<DocScore>;
using IdSet = std::unordered_set<uint64_t>;

class Retriever {
 public:
  // Adds new documents; ids[i] is the id of docs[i].
  virtual void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) = 0;
  // Adds the tokens of docs[i] to the document ids[i]; unknown ids are skipped.
  virtual void update(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) = 0;
  // The k best documents for the query.
  virtual Results query(const std::string& query, uint32_t k, bool parallelize) const = 0;
  // The k best documents among the candidates.
  virtual Results rank(const std::string& query, const IdSet& candidates, uint32_t k,
                       bool parallelize) const = 0;
  virtual void prune() = 0;
  // Unknown ids are skipped.
  virtual void remove(const std::vector<uint64_t>& ids) = 0;
  // The number of documents.
  virtual uint64_t size() const = 0;
  virtual void save(const std::string& path) const = 0;
  virtual std::string type() const = 0;
  virtual ~Retriever() = default;
};

using RetrieverPtr = std::shared_ptr<Retriever>;

struct IndexConfig {
  // Most documents one shard scores for one query.
  uint64_t max_docs_to_score = 10000;
  // Share of the documents above which a token is left out of scoring, once
  // the index holds more than 1000 documents.
  float max_token_occurrence_frac = 0.2F;
  float k1 = 1.2F;
  float b = 0.75F;
  // Documents per shard before a new shard is started.
  uint64_t shard_size = 10000000;
  TokenizerPtr tokenizer = std::make_shared<DefaultTokenizer>();

  ar::ArchivePtr toArchive() const;
  static IndexConfig fromArchive(const ar::Archive& archive);
};

}  // namespace velmora::search
