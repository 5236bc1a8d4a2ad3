/*
 * Keeps a document index searched by dense embeddings. Each document's vectors become one sketch
 * in a DocSketchArray, and its internal id (the array's size at insertion) is filed under one or
 * more centroid ids and mapped back to its doc id. A query takes centroid ids, either given or
 * found by the largest inner products with the stored centroids. It keeps the numToRerank
 * documents filed under them most often, scores those with the sketches and returns the topK (doc
 * id, text) pairs, best score first.
 */
#include "search/doc_search.hpp"

#include <Eigen/Core>

#include <algorithm>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "hashing/fast_srp.hpp"
#include "module/exceptions.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::search::python {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;

constexpr uint8_t kMaxDocSize = 255;
// Serves as the hash range given to FastSRP and as the bound on internal ids: an add whose id
// would reach it is refused.
constexpr uint32_t kFullRange = 4294967295U;

// The ids (second members) of a heap of (key, id) pairs, emptied from the
// top, in reverse: ascending pair order.
template <class Heap>
std::vector<uint32_t> drainReversed(Heap& heap) {
  // Filled from the back, so the top pair, the largest, lands last.
  std::vector<uint32_t> ids(heap.size());
  for (size_t i = ids.size(); i > 0; i--) {
    ids[i - 1] = heap.top().second;
    heap.pop();
  }
  return ids;
}

// The indices of the k largest of `count` values, by descending value, equal
// values by ascending index: a bounded heap of (negated value, index) whose
// top is the smallest value held (the largest index among equals).
std::vector<uint32_t> topKIndices(const float* values, uint32_t count, uint32_t k) {
  // For values {0.2, 0.9, 0.5} and k 2 the heap first holds (-0.2, 0) and (-0.9, 1); then -0.5
  // beats the top -0.2, which is replaced by (-0.5, 2), and the drain gives [1, 2].
  std::priority_queue<std::pair<float, uint32_t>> heap;
  for (uint32_t i = 0; i < count; i++) {
    if (heap.size() < k) {
      heap.emplace(-values[i], i);
    } else if (k > 0 && -values[i] < heap.top().first) {
      heap.pop();
      heap.emplace(-values[i], i);
    }
  }
  return drainReversed(heap);
}

// Room for `more` elements, keeping the vector's geometric growth, so that
// the push_backs that follow cannot throw.
template <class T>
void reserveMore(std::vector<T>& values, size_t more) {
  const size_t needed = values.size() + more;
  // Growing to at least twice the capacity keeps repeated small reservations amortised, where
  // reserving the exact size would reallocate on every add.
  if (needed > values.capacity()) {
    values.reserve(std::max(needed, 2 * values.capacity()));
  }
}

}  // namespace

PyDocSearch::PyDocSearch(uint32_t hashesPerTable, uint32_t numTables, uint32_t denseDim,
                         const std::vector<std::vector<float>>& centroids) {
  if (denseDim == 0 || numTables == 0 || hashesPerTable == 0) {
    throw std::invalid_argument(
        "The passed in dense dimension, number of tables, and hashes per table must all be "
        "greater than 0.");
  }
  if (centroids.empty()) {
    throw std::invalid_argument("Must pass in at least one centroid, found 0.");
  }
  _denseDim = denseDim;
  _numCentroids = static_cast<uint32_t>(centroids.size());
  // Queries probe two centroids, or one when only one exists.
  _nprobeQuery = std::min<uint32_t>(2, _numCentroids);
  _largestInternalId = 0;
  for (size_t i = 0; i < centroids.size(); i++) {
    if (centroids[i].size() != denseDim) {
      throw std::invalid_argument(
          "Every centroids must have dimension equal to dense_dim. Instead found centroid " +
          std::to_string(i) + " with dimension of " + std::to_string(centroids[i].size()) +
          " and passed in dense_dim of " + std::to_string(denseDim));
    }
  }
  auto hashFunction = std::make_unique<hashing::FastSRP>(denseDim, hashesPerTable, numTables,
                                                         kFullRange, seeding::drawSeed());
  _docSketches =
      std::make_unique<DocSketchArray>(std::move(hashFunction), hashesPerTable, kMaxDocSize);
  // Centroid k is stored at offset k * denseDim, so the Eigen map in getNearestCentroids reads
  // this buffer as a denseDim by numCentroids column-major matrix whose column k is that centroid;
  // with denseDim 3, centroid 1 fills offsets 3 to 5.
  _centroids.resize(static_cast<size_t>(denseDim) * _numCentroids);
  for (size_t k = 0; k < centroids.size(); k++) {
    std::copy(centroids[k].begin(), centroids[k].end(), _centroids.begin() + k * denseDim);
  }
  // One list of internal ids per centroid, filled by addDocumentWithCentroids.
  _centroidIdToInternalIds.resize(_numCentroids);
}

void PyDocSearch::checkEmbeddings(const kesh::KeshBatch& embeddings, const char* what) const {
  if (embeddings.size() == 0) {
    throw std::invalid_argument(std::string("Need at least one ") + what +
                                " vector but found 0");
  }
  for (size_t i = 0; i < embeddings.size(); i++) {
    const kesh::KeshVector& vector = embeddings[i];
    if (vector.len != _denseDim) {
      throw std::invalid_argument(
          "Embedding " + std::to_string(i) + " has dimension " + std::to_string(vector.len) +
          " but should have dimension equal to the original passed in dense dimension, " +
          std::to_string(_denseDim));
    }
    if (!vector.isDense()) {
      throw std::invalid_argument("Embedding " + std::to_string(i) +
                                  " is sparse but should be dense");
    }
  }
}

void PyDocSearch::checkQuery(const kesh::KeshBatch& embeddings, uint32_t topK,
                             uint32_t numToRerank) const {
  if (embeddings.size() == 0) {
    throw std::invalid_argument("Need at least one query vector but found 0");
  }
  if (topK == 0) {
    throw std::invalid_argument("The passed in top_k must be at least 1, was 0");
  }
  // numToRerank bounds how many candidates reach ranking, so it has to leave room for topK of
  // them.
  if (numToRerank < topK) {
    throw std::invalid_argument("The passed in top_k must be <= the passed in num_to_rerank");
  }
  checkEmbeddings(embeddings, "query");
}

namespace {

// The ids index _centroidIdToInternalIds without bounds checks, so each one is checked here first.
void checkCentroidIds(const std::vector<uint32_t>& centroidIds, uint32_t numCentroids) {
  for (uint32_t id : centroidIds) {
    if (id >= numCentroids) {
      throw std::out_of_range("Centroid id " + std::to_string(id) +
                              " is out of range for an index of " +
                              std::to_string(numCentroids) + " centroids.");
    }
  }
}

}  // namespace

bool PyDocSearch::addDocument(const std::string& docId, const std::string& docText,
                              const kesh::KeshBatch& embeddings) {
  deleteDocument(docId);
  checkEmbeddings(embeddings, "document");
  // With k 1, getNearestCentroids returns the nearest centroid of each embedding, merged without
  // duplicates, so a document with several vectors may be filed under several centroids.
  return addDocumentWithCentroids(docId, docText, embeddings, getNearestCentroids(embeddings, 1));
}

bool PyDocSearch::addDocumentWithCentroids(const std::string& docId, const std::string& docText,
                                           const kesh::KeshBatch& embeddings,
                                           const std::vector<uint32_t>& centroidIds) {
  // Every check and every allocation comes before the first change, so a
  // refused or failed add leaves the index as it was.
  deleteDocument(docId);
  checkEmbeddings(embeddings, "document");
  checkCentroidIds(centroidIds, _numCentroids);
  // Each successful add appends exactly one sketch and one _internalIdToDocId entry, so the sketch
  // count is the next free internal id and also its index into _internalIdToDocId.
  const uint32_t internalId = _docSketches->size();
  if (internalId == kFullRange) {
    throw std::length_error("The document index holds the most documents it can.");
  }

  // Counting duplicates lets each list be reserved once: ids {4, 4, 7} reserve two more slots in
  // list 4 and one in list 7, and file the document twice under 4.
  std::unordered_map<uint32_t, size_t> filings;
  for (uint32_t id : centroidIds) {
    filings[id]++;
  }
  for (const auto& [id, count] : filings) {
    reserveMore(_centroidIdToInternalIds[id], count);
  }
  reserveMore(_internalIdToDocId, 1);
  _docSketches->reserveOneMore();
  // Copied now so that no copy can fail after the maps have changed.
  std::string storedId = docId;

  auto text = _docIdToDocText.emplace(docId, docText).first;
  // If the id map or the sketch array throws, the map entries added so far are erased and the
  // exception is passed on.
  try {
    _docIdToInternalId.emplace(docId, internalId);
    _docSketches->addDocument(embeddings);
  } catch (...) {
    _docIdToInternalId.erase(docId);
    _docIdToDocText.erase(text);
    throw;
  }

  // Nothing below allocates.
  _largestInternalId = std::max(_largestInternalId, internalId);
  for (uint32_t id : centroidIds) {
    _centroidIdToInternalIds[id].push_back(internalId);
  }
  _internalIdToDocId.push_back(std::move(storedId));
  return true;
}

bool PyDocSearch::deleteDocument(const std::string& docId) {
  if (!_docIdToDocText.count(docId)) {
    return false;
  }
  throw exceptions::NotImplemented("Deleting documents is not yet implemented.");
}

std::optional<std::string> PyDocSearch::getDocument(const std::string& docId) const {
  auto found = _docIdToDocText.find(docId);
  if (found == _docIdToDocText.end()) {
    return std::nullopt;
  }
  return found->second;
}

// All inner products come from one matrix product of the rows-by-dim embeddings with the
// dim-by-numCentroids centroids. Each row's top k is then picked in parallel, and the union is
// returned sorted by id, not by score: nearest sets {3, 1} and {1, 5} give [1, 3, 5].
std::vector<uint32_t> PyDocSearch::getNearestCentroids(const kesh::KeshBatch& embeddings,
                                                       uint32_t k) const {
  checkEmbeddings(embeddings, "query");
  const auto rows = static_cast<Eigen::Index>(embeddings.size());
  const auto dim = static_cast<Eigen::Index>(_denseDim);
  RowMajorMatrix vectors(rows, dim);
  for (Eigen::Index i = 0; i < rows; i++) {
    std::copy_n(embeddings[i].activations, _denseDim, vectors.row(i).data());
  }
  const Eigen::Map<const ColMajorMatrix> centroids(_centroids.data(), dim,
                                                   static_cast<Eigen::Index>(_numCentroids));
  const RowMajorMatrix products = vectors * centroids;

  std::vector<std::vector<uint32_t>> nearest(embeddings.size());
  parallelFor<int64_t>(0, rows, [&](int64_t i) {
    nearest[i] = topKIndices(products.row(i).data(), _numCentroids, k);
  });
  std::vector<uint32_t> ids;
  ids.reserve(embeddings.size() * std::min(k, _numCentroids));
  for (const auto& row : nearest) {
    ids.insert(ids.end(), row.begin(), row.end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Counts, for each document, how many of the given centroid lists hold it, with a repeated
// centroid id counting its list again. It then keeps the numToRerank documents with the highest
// counts, lower internal id first among equals, and returns them most often filed first.
std::vector<uint32_t> PyDocSearch::gatherCandidates(const std::vector<uint32_t>& centroidIds,
                                                    uint32_t numToRerank) const {
  checkCentroidIds(centroidIds, _numCentroids);
  // Indexed by internal id; with no documents it holds a single zero and every list is empty.
  std::vector<int32_t> counts(static_cast<size_t>(_largestInternalId) + 1, 0);
  for (uint32_t centroid : centroidIds) {
    for (uint32_t id : _centroidIdToInternalIds[centroid]) {
      counts[id]++;
    }
  }
  // (negated count, id): the top is the lowest count, the largest id among
  // equals. A negated count marks a document already offered.
  std::priority_queue<std::pair<int32_t, uint32_t>> heap;
  for (uint32_t centroid : centroidIds) {
    for (uint32_t id : _centroidIdToInternalIds[centroid]) {
      // A document met again through another list already has a negated count and is skipped, so
      // it enters the heap at most once.
      if (counts[id] <= 0) {
        continue;
      }
      counts[id] = -counts[id];
      // With numToRerank 2 and the heap holding (-3, a) and (-1, b), a document counted 2 gives -2
      // < -1, so it enters and b is popped.
      if (heap.size() < numToRerank || counts[id] < heap.top().first) {
        heap.emplace(counts[id], id);
        if (heap.size() > numToRerank) {
          heap.pop();
        }
      }
    }
  }
  return drainReversed(heap);
}

std::vector<uint32_t> PyDocSearch::rankCandidates(const kesh::KeshBatch& embeddings,
                                                  const std::vector<uint32_t>& candidates) const {
  const std::vector<float> scores = _docSketches->getDocumentScores(embeddings, candidates);
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  // std::sort is not stable, so candidates with equal scores may come out in any order.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  std::vector<uint32_t> ranked;
  ranked.reserve(order.size());
  for (size_t position : order) {
    ranked.push_back(candidates[position]);
  }
  return ranked;
}

std::vector<std::pair<std::string, std::string>> PyDocSearch::queryWithCentroids(
    const kesh::KeshBatch& embeddings, const std::vector<uint32_t>& centroidIds, uint32_t topK,
    uint32_t numToRerank) const {
  checkQuery(embeddings, topK, numToRerank);
  const std::vector<uint32_t> ranked =
      rankCandidates(embeddings, gatherCandidates(centroidIds, numToRerank));
  const size_t count = std::min<size_t>(topK, ranked.size());
  std::vector<std::pair<std::string, std::string>> results;
  results.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const std::string& docId = _internalIdToDocId.at(ranked[i]);
    results.emplace_back(docId, _docIdToDocText.at(docId));
  }
  return results;
}

std::vector<std::pair<std::string, std::string>> PyDocSearch::query(
    const kesh::KeshBatch& embeddings, uint32_t topK, uint32_t numToRerank) const {
  checkQuery(embeddings, topK, numToRerank);
  // checkQuery runs before the centroid search, so bad arguments are refused before any products
  // are computed; queryWithCentroids checks them again.
  return queryWithCentroids(embeddings, getNearestCentroids(embeddings, _nprobeQuery), topK,
                            numToRerank);
}

}  // namespace velmora::search::python
