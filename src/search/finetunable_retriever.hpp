#pragma once

// A keyword retriever that learns from feedback: a document index, a query
// index of past queries tied to documents, and the map from past query ids to
// document ids. Once the query index holds 10 past queries, answers blend
// lambda x the document scores with (1 - lambda) x the scores of similar past
// queries, passed on to the documents they were tied to. Saved as a directory
// ("primary", "secondary", "id_map", "metadata").

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "search/id_map.hpp"
#include "search/inverted_index.hpp"
#include "search/retriever.hpp"

namespace velmora::search {

class FinetunableRetriever {
 public:
  // Two new inverted indexes from `config`. An on-disk save path is refused.
  FinetunableRetriever(float lambda, uint32_t minTopDocs, uint32_t topQueries,
                       const IndexConfig& config,
                       const std::optional<std::string>& onDiskPath = std::nullopt);
  // Loads a save directory. A read-only retriever refuses index, finetune
  // (and so associate) and remove.
  FinetunableRetriever(const std::string& savePath, bool readOnly);
  // From the single-tree form.
  explicit FinetunableRetriever(const ar::Archive& archive);

  // Default settings, with `index` itself (shared, not copied) as the
  // document index.
  static std::shared_ptr<FinetunableRetriever> trainFrom(const InvertedIndexPtr& index);

  void index(const std::vector<uint64_t>& ids, const std::vector<std::string>& texts);
  // Ties queries[i] to the documents docIds[i]; refuses unequal counts before
  // any change.
  void finetune(const std::vector<std::vector<uint64_t>>& docIds,
                const std::vector<std::string>& queries);
  // Ties each source to the `strength` best documents of its target.
  void associate(const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                 uint32_t strength);

  Results query(const std::string& query, uint32_t k, bool parallelize) const;
  std::vector<Results> query(const std::vector<std::string>& queries, uint32_t k) const;
  Results rank(const std::string& query, const IdSet& candidates, uint32_t k,
               bool parallelize) const;
  std::vector<Results> rank(const std::vector<std::string>& queries,
                            const std::vector<IdSet>& candidates, uint32_t k) const;

  uint64_t size() const { return _doc_index->size(); }
  void prune() { _doc_index->prune(); }
  void remove(const std::vector<uint64_t>& ids);

  // Writes every part beside its name inside `savePath` (created with its
  // parents when missing), then moves them into place together.
  void save(const std::string& savePath) const;
  static std::shared_ptr<FinetunableRetriever> load(const std::string& savePath, bool readOnly);
  static std::shared_ptr<FinetunableRetriever> loadStream(std::istream& input);
  ar::ArchivePtr metadataArchive() const;

  const RetrieverPtr& docIndex() const { return _doc_index; }
  const RetrieverPtr& queryIndex() const { return _query_index; }
  const IdMap& queryToDocs() const { return *_query_to_docs; }
  float lambda() const { return _lambda; }
  uint32_t minTopDocs() const { return _min_top_docs; }
  uint32_t topQueries() const { return _top_queries; }
  uint64_t nextQueryId() const { return _next_query_id; }
  bool readOnly() const { return _read_only; }

 private:
  // Whether answers blend in past queries.
  bool blending() const;
  Results blend(const Results& docResults, const Results& queryResults, uint32_t k,
                const IdSet* candidates) const;
  void checkWritable(const char* operation) const;

  RetrieverPtr _doc_index;
  RetrieverPtr _query_index;
  std::unique_ptr<IdMap> _query_to_docs;
  float _lambda = 0.6F;
  uint32_t _min_top_docs = 20;
  uint32_t _top_queries = 10;
  uint64_t _next_query_id = 0;
  bool _read_only = false;
};

// Opens a saved retriever part by its type: "in-memory" (an index file) or
// "sharded-retriever" (a directory).
RetrieverPtr loadRetriever(const std::string& type, const std::string& path, bool readOnly);

}  // namespace velmora::search
