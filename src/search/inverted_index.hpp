#pragma once

// The in-memory keyword index: documents (texts with caller-chosen 64-bit
// ids) are tokenised into posting lists with per-document counts, spread
// over shards of bounded size, and queries are answered with single-precision
// BM25 scores divided by the number of scored query tokens. Tokens held by
// too large a share of the documents are left out of scoring once the index
// holds more than 1000 documents.
//
// Reads (query, rank, size and their batch forms) may run together; a write
// (index, update, remove, updateIdfCutoff) must not overlap any other call.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/retriever.hpp"

namespace velmora::search {

class InvertedIndex final : public Retriever {
 public:
  // Refuses a shard size of 0.
  explicit InvertedIndex(const IndexConfig& config = IndexConfig());
  // From the archive of toArchive (or one of its older layouts).
  explicit InvertedIndex(const ar::Archive& archive);

  // Refuses the whole batch, changing nothing, when the counts differ or an
  // id is already indexed or repeated within the batch.
  void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) final;
  void update(const std::vector<uint64_t>& ids, const std::vector<std::string>& docs) final;
  Results query(const std::string& query, uint32_t k, bool parallelize) const final;
  Results rank(const std::string& query, const IdSet& candidates, uint32_t k,
               bool parallelize) const final;
  void prune() final {}
  void remove(const std::vector<uint64_t>& ids) final;
  uint64_t size() const final;
  // Writes the archive tree to the file beside `path`, then renames it.
  void save(const std::string& path) const final;
  std::string type() const final { return "in-memory"; }

  // Sets the cutoff fraction and recomputes which tokens are scored.
  void updateIdfCutoff(float cutoff);

  // One result list per query, the queries spread over the threads.
  std::vector<Results> queryBatch(const std::vector<std::string>& queries, uint32_t k) const;
  std::vector<Results> rankBatch(const std::vector<std::string>& queries,
                                 const std::vector<IdSet>& candidates, uint32_t k) const;

  // The k best pairs of the map, best first, visited in its iteration order.
  static Results topk(const std::unordered_map<uint64_t, float>& scores, uint32_t k);

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<InvertedIndex> fromArchive(const ar::Archive& archive);
  static std::shared_ptr<InvertedIndex> load(const std::string& path);
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<InvertedIndex> loadStream(std::istream& input);
  // The older unsharded binary form; its stored idfs stay in force until the
  // first change.
  static std::shared_ptr<InvertedIndex> loadLegacyStream(std::istream& input);

  size_t numShards() const { return _shards.size(); }
  // Documents held by shard i.
  uint64_t shardSize(size_t i) const { return _shards.at(i).size(); }
  uint64_t maxShardSize() const { return _shard_size; }
  uint64_t maxDocsToScore() const { return _max_docs_to_score; }
  float idfCutoffFrac() const { return _idf_cutoff_frac; }
  float k1() const { return _k1; }
  float b() const { return _b; }
  float avgDocLen() const { return _avg_doc_len; }
  uint64_t sumDocLens() const { return _sum_doc_lens; }
  const TokenizerPtr& tokenizer() const { return _tokenizer; }
  // Whether `token` is scored, and its idf.
  const std::unordered_map<std::string, float>& tokenToIdf() const { return _token_to_idf; }
  bool contains(uint64_t id) const;

 private:
  // One posting: the document's slot in its shard and how often it holds the
  // token.
  struct Posting {
    uint32_t slot;
    uint32_t count;
  };

  // Documents sit in slots numbered in the order they were added (kept dense:
  // removal renumbers the later ones), so postings are 8 bytes and scoring
  // reads lengths by position.
  struct Shard {
    std::unordered_map<std::string, std::vector<Posting>> token_to_docs;
    std::vector<uint64_t> ids;      // slot -> document id
    std::vector<uint64_t> lengths;  // slot -> tokens of the document, repeats counted
    std::unordered_map<uint64_t, uint32_t> slots;  // document id -> slot

    size_t size() const { return ids.size(); }
    // A new slot for the document.
    uint32_t add(uint64_t id, uint64_t length);
    // The slot of a stored posting's document; refuses a document that has no
    // stored length.
    uint32_t storedSlot(uint64_t id, const std::string& token) const;
    // Drops the documents and their postings in one pass, renumbering slots.
    // Returns the summed length of the removed documents.
    uint64_t remove(const std::vector<uint64_t>& ids);
  };

  // One document of a batch: its length and its distinct tokens with counts.
  struct TokenizedDoc {
    uint64_t length = 0;
    std::vector<std::pair<std::string, uint32_t>> counts;
  };

  using QueryTokens = std::vector<std::pair<std::string, float>>;

  std::vector<TokenizedDoc> tokenizeBatch(const std::vector<std::string>& docs,
                                          const std::vector<bool>* only) const;
  QueryTokens queryTokens(const std::string& query) const;
  // The shard's scores, in the order documents were first reached.
  Results scoreShard(const Shard& shard, const QueryTokens& tokens) const;
  void recomputeStatistics();
  void recomputeIdfs();

  static void checkShardSize(uint64_t shardSize);

  std::vector<Shard> _shards;
  uint64_t _shard_size;
  std::unordered_map<std::string, float> _token_to_idf;
  uint64_t _max_docs_to_score;
  float _idf_cutoff_frac;
  uint64_t _sum_doc_lens = 0;
  float _avg_doc_len = 0.0F;
  float _k1;
  float _b;
  TokenizerPtr _tokenizer;
};

using InvertedIndexPtr = std::shared_ptr<InvertedIndex>;

}  // namespace velmora::search
