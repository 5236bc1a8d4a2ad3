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
  // The two vectors run in parallel: docs[i] is stored under ids[i].
  virtual void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) = 0;
  // Appends more text to documents that are already indexed (docs[i] goes to
  // ids[i]); an id the retriever has never seen is ignored.
  virtual void update(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) = 0;
  // At most k results for the query, highest score first.
  virtual Results query(const std::string& query, uint32_t k, bool parallelize) const = 0;
  // Like query, but only documents in `candidates` may appear.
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
  // Caps the work of one query: a shard stops adding new documents to its
  // score table once it holds this many.
  uint64_t max_docs_to_score = 10000;
  // Tokens that appear in a larger fraction of the documents than this
  // carry little signal and are skipped when scoring. Small indexes (up to
  // 1000 documents) ignore the cutoff.
  float max_token_occurrence_frac = 0.2F;
  // The usual BM25 constants: term-frequency saturation and length
  // normalisation.
  float k1 = 1.2F;
  float b = 0.75F;
  // A shard that has reached this many documents is closed; later documents
  // go to a fresh one.
  uint64_t shard_size = 10000000;
  TokenizerPtr tokenizer = std::make_shared<DefaultTokenizer>();

  ar::ArchivePtr toArchive() const;
  static IndexConfig fromArchive(const ar::Archive& archive);
};

}  // namespace velmora::search
