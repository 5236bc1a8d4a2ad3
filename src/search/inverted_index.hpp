#pragma once

// The in-memory keyword index. Each document (a text under a 64-bit id the
// caller picks) is tokenised, and every token keeps a posting list of the
// documents holding it with their counts; postings live in shards that are
// capped in size. A query's score is a float BM25 sum averaged over the
// query tokens that took part. Very common tokens stop taking part once the
// index is past 1000 documents (see IndexConfig).
//
// Reads (query, rank, size and their batch forms) may run together; a write
// (index, update, remove, updateIdfCutoff) must not overlap any other call.
//
// Layout: token strings are interned once for the whole index (ids dense,
// in the order tokens were first met); each shard keeps, per token id, flat
// arrays of its postings' document slots, counts and BM25 denominator parts
// (12 bytes a posting; the last recomputed with the average length), and per
// document slot its id and length. Scoring adds each posting's term into
// flat per-thread arrays.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/impl/token_lists.hpp"
#include "search/retriever.hpp"

namespace velmora::search {

namespace impl {
class ScratchPool;
struct ScoreScratch;
}  // namespace impl

class InvertedIndex final : public Retriever {
 public:
  // Refuses a shard size of 0.
  explicit InvertedIndex(const IndexConfig& config = IndexConfig());
  // From the archive of toArchive (or one of its older layouts).
  explicit InvertedIndex(const ar::Archive& archive);
  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;
  ~InvertedIndex() override;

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
  // The idf of a token that queries score; nothing for one they leave out.
  std::optional<float> idf(const std::string& token) const;
  bool contains(uint64_t id) const;

 private:
  // Documents sit in slots numbered in the order they were added (kept dense:
  // removal renumbers the later ones), so postings are 8 bytes and scoring
  // reads per-document values by position.
  struct Shard {
    impl::TokenLists lists;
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

  // (token id, count) of one document.
  struct TokenCount {
    uint32_t token;
    uint32_t count;
  };

  // The documents of a batch as token ids with counts: document i holds
  // entries[starts[i], starts[i + 1]).
  struct TokenizedBatch {
    std::vector<uint64_t> lengths;
    std::vector<size_t> starts;
    std::vector<TokenCount> entries;
  };

  // (token id, idf), rarest first.
  using QueryTokens = std::vector<std::pair<uint32_t, float>>;

  // Tokenises the documents (those set in `only`, when given), interning new
  // tokens; on failure the tokens interned for it are dropped again.
  TokenizedBatch tokenizeBatch(const std::vector<std::string>& docs,
                               const std::vector<bool>* only);
  // Appends the documents [begin, end) of the batch to the last shard.
  void appendToShard(Shard& shard, const std::vector<uint64_t>& ids,
                     const TokenizedBatch& batch, size_t begin, size_t end);
  uint32_t intern(std::string&& token);
  void truncateVocabulary(size_t size);
  // Drops the tokens that no shard holds, renumbering the others.
  void compactVocabulary();
  QueryTokens queryTokens(const std::string& query) const;
  // Scores the shard into the scratch: the reached slots in scratch.order,
  // their scores in scratch.scores.
  void scoreShard(const Shard& shard, const QueryTokens& tokens, impl::ScoreScratch& scratch) const;
  // scoreShard with the scratch's per-slot positions of this width.
  template <class Position>
  void scoreShardAs(const Shard& shard, const QueryTokens& tokens, impl::ScoreScratch& scratch,
                    Position* positions) const;
  // The shard's k best, visited in the order documents were first reached.
  Results shardTopK(const Shard& shard, const QueryTokens& tokens, uint32_t k,
                    impl::ScoreScratch& scratch) const;
  // The shard's scored documents that are among the candidates, in the order
  // they were first reached.
  Results shardCandidates(const Shard& shard, const QueryTokens& tokens, const IdSet& candidates,
                          impl::ScoreScratch& scratch) const;
  // The k best of all shards, one shard after another.
  Results bestOfShards(const QueryTokens& tokens, uint32_t k, impl::ScoreScratch& scratch) const;
  // ((length * b) / avg_doc_len + (1 - b)) * k1: the part of the BM25
  // denominator a document's length gives.
  float lengthNorm(uint64_t length) const;
  void recomputeStatistics();
  void recomputeIdfs();
  // Every posting's norm + count, from the current average length.
  void recomputeDenominators();

  static void checkShardSize(uint64_t shardSize);

  std::vector<Shard> _shards;
  uint64_t _shard_size;
  // Vocabulary: token -> id, id -> token (the map's own key), and per id its
  // idf and whether queries score it.
  std::unordered_map<std::string, uint32_t> _token_ids;
  std::vector<const std::string*> _tokens;
  std::vector<float> _idfs;
  std::vector<uint8_t> _scored;
  uint64_t _max_docs_to_score;
  float _idf_cutoff_frac;
  uint64_t _sum_doc_lens = 0;
  float _avg_doc_len = 0.0F;
  float _k1;
  float _b;
  TokenizerPtr _tokenizer;
  std::unique_ptr<impl::ScratchPool> _scratch;
};

using InvertedIndexPtr = std::shared_ptr<InvertedIndex>;

}  // namespace velmora::search
