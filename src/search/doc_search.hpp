#pragma once

// Search over documents represented by several dense vectors each (plus an
// id and the text). Indexing puts a document in the bucket of the closest
// centroid of each of its vectors. At query time we look up the buckets of
// the query vectors' closest centroids, count how often each document turns
// up there, and rerank the most frequent ones with their sketches.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesh/nn/kesh_vector.hpp"
#include "search/doc_sketch.hpp"

namespace velmora::search::python {

class PyDocSearch {
 public:
  // Every centroid must hold `denseDim` values; at least one centroid, and
  // positive sizes. Draws one seed (seeding::drawSeed) for the hash function.
  PyDocSearch(uint32_t hashesPerTable, uint32_t numTables, uint32_t denseDim,
              const std::vector<std::vector<float>>& centroids);

  // Adds a document filed under the nearest centroid of each vector. Returns
  // true. An id already present throws exceptions::NotImplemented (nothing is
  // ever overwritten); every vector must be dense with denseDim values. A
  // failed add leaves the index as it was.
  bool addDocument(const std::string& docId, const std::string& docText,
                   const kesh::KeshBatch& embeddings);

  // As addDocument, filed under the given centroid ids, repetitions included.
  // An id at or above the number of centroids throws std::out_of_range
  // before anything changes.
  bool addDocumentWithCentroids(const std::string& docId, const std::string& docText,
                                const kesh::KeshBatch& embeddings,
                                const std::vector<uint32_t>& centroidIds);

  // False for an unknown id; throws exceptions::NotImplemented for a known
  // one (deleting is not available).
  bool deleteDocument(const std::string& docId);

  std::optional<std::string> getDocument(const std::string& docId) const;

  // The best topK (doc id, text) pairs, best first, probing each vector's
  // nprobe nearest centroids and reranking at most numToRerank candidates.
  std::vector<std::pair<std::string, std::string>> query(const kesh::KeshBatch& embeddings,
                                                         uint32_t topK, uint32_t numToRerank) const;

  // As query, probing the given centroid ids.
  std::vector<std::pair<std::string, std::string>> queryWithCentroids(
      const kesh::KeshBatch& embeddings, const std::vector<uint32_t>& centroidIds, uint32_t topK,
      uint32_t numToRerank) const;

  // The sorted, duplicate-free ids of the centroids among the k of largest
  // inner product with at least one vector.
  std::vector<uint32_t> getNearestCentroids(const kesh::KeshBatch& embeddings, uint32_t k) const;

  // At most numToRerank (>= 1) internal ids, by descending number of
  // occurrences in the lists of the given centroids, equal counts by
  // ascending internal id.
  std::vector<uint32_t> gatherCandidates(const std::vector<uint32_t>& centroidIds,
                                         uint32_t numToRerank) const;

  // The candidates reordered by descending sketch score.
  std::vector<uint32_t> rankCandidates(const kesh::KeshBatch& embeddings,
                                       const std::vector<uint32_t>& candidates) const;

  // Writes the index file beside `path`, then moves it into place.
  void serializeToFile(const std::string& path) const;
  static std::unique_ptr<PyDocSearch> deserializeFromFile(const std::string& path);

  uint32_t denseDim() const { return _denseDim; }
  uint32_t nprobeQuery() const { return _nprobeQuery; }
  uint32_t largestInternalId() const { return _largestInternalId; }
  uint32_t numCentroids() const { return _numCentroids; }
  uint32_t numDocuments() const { return _docSketches->size(); }
  const DocSketchArray& docSketches() const { return *_docSketches; }
  // Centroid k at positions k * denseDim to (k + 1) * denseDim - 1.
  const std::vector<float>& centroids() const { return _centroids; }
  const std::vector<std::vector<uint32_t>>& centroidIdToInternalIds() const {
    return _centroidIdToInternalIds;
  }
  const std::vector<std::string>& internalIdToDocId() const { return _internalIdToDocId; }

 private:
  // Reads the index file's bytes (the body of deserializeFromFile).
  static std::unique_ptr<PyDocSearch> readFrom(std::istream& input);

  PyDocSearch() = default;

  // The query checks, also applied to the vectors of an add.
  void checkEmbeddings(const kesh::KeshBatch& embeddings, const char* what) const;
  void checkQuery(const kesh::KeshBatch& embeddings, uint32_t topK, uint32_t numToRerank) const;
  // Cross-checks the fields of a file that was just read.
  void checkLoaded() const;

  uint32_t _denseDim = 0;
  uint32_t _nprobeQuery = 0;
  uint32_t _largestInternalId = 0;
  uint32_t _numCentroids = 0;
  std::unique_ptr<DocSketchArray> _docSketches;
  std::vector<float> _centroids;  // denseDim rows by numCentroids columns, column-major
  std::vector<std::vector<uint32_t>> _centroidIdToInternalIds;
  std::unordered_map<std::string, std::string> _docIdToDocText;
  std::unordered_map<std::string, uint32_t> _docIdToInternalId;
  std::vector<std::string> _internalIdToDocId;
};

}  // namespace velmora::search::python
