/*
 * Builds and scores the small per-document hash sketches that rerank dense-search candidates.
 * DocSketchArray owns one hash function and hashes each added document's vectors into the flat
 * byte tables of a new DocSketch, whose position in the array is the internal id. At query time
 * getDocumentScores hashes the query vectors once and lets each candidate's sketch count table
 * collisions in parallel. It then maps the best count per query vector through the
 * collision-to-similarity table built in the constructor.
 */
#include "search/doc_sketch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/parallel.hpp"

namespace velmora::search {

// Example: 2 tables, range 4, 3 vectors give 2 * (4 + 3 + 1) = 16 bytes: offsets at 0 and 5, ids
// at 10 and 13.
uint64_t sketchByteSize(uint32_t numTables, uint32_t range, uint32_t numElements) {
  return static_cast<uint64_t>(numTables) *
         (static_cast<uint64_t>(range) + static_cast<uint64_t>(numElements) + 1);
}

// Only the first numElements vectors' hashes are read, so a caller may pass hashes for more
// vectors than are covered.
DocSketch::DocSketch(uint32_t numTables, uint32_t range, uint8_t numElements,
                     const uint32_t* hashes)
    : _range(range),
      _numElements(numElements),
      _numTables(numTables),
      _idsOffset(static_cast<uint64_t>(numTables) * (static_cast<uint64_t>(range) + 1)),
      _data(sketchByteSize(numTables, range, numElements), 0) {
  const uint64_t n = numElements;
  // (hash, vector number) of one table, sorted: the vector numbers grouped by
  // bucket, ascending within a bucket.
  std::vector<std::pair<uint32_t, uint8_t>> order(n);
  for (uint64_t t = 0; t < numTables; t++) {
    // Each table's offsets first hold per-bucket counts shifted by one slot, so the prefix sum
    // below turns them into bucket starts. The bytes cannot wrap because n is a uint8_t, at most
    // 255.
    uint8_t* offsets = _data.data() + t * (static_cast<uint64_t>(range) + 1);
    for (uint64_t j = 0; j < n; j++) {
      // Hashes are vector-major, L per vector, as hashAll produces them.
      const uint32_t hash = hashes[j * numTables + t];
      if (hash >= range) {
        throw std::out_of_range("Hash " + std::to_string(hash) + " of vector " +
                                std::to_string(j) + " in table " + std::to_string(t) +
                                " is not below the sketch's range " + std::to_string(range) +
                                ".");
      }
      offsets[hash + 1]++;
      order[j] = {hash, static_cast<uint8_t>(j)};
    }
    // Example, range 4, table hashes [2, 0, 2]: the counts become offsets [0, 1, 1, 3, 3], and the
    // sorted order gives ids [1, 0, 2], so bucket 2 spans positions 1 to 2, holding vectors 0 and
    // 2.
    for (uint64_t b = 0; b < range; b++) {
      offsets[b + 1] = static_cast<uint8_t>(offsets[b + 1] + offsets[b]);
    }
    // Sorting the (hash, vector) pairs places each vector at its bucket's slots, ascending within
    // a bucket, matching the offsets just summed.
    std::sort(order.begin(), order.end());
    uint8_t* ids = _data.data() + _idsOffset + t * n;
    for (uint64_t p = 0; p < n; p++) {
      ids[p] = order[p].second;
    }
  }
}

// countBuffer is scratch supplied by the caller, so parallel callers each pass their own.
float DocSketch::getScore(const uint32_t* queryHashes, uint32_t numQueries, uint32_t* countBuffer,
                          const std::vector<float>& collisionToSimilarity) const {
  const uint64_t n = _numElements;
  const uint64_t tableStride = static_cast<uint64_t>(_range) + 1;
  float sum = 0;
  for (uint64_t i = 0; i < numQueries; i++) {
    // Counts restart per query vector: each query vector scores only its own best match with the
    // document.
    std::fill(countBuffer, countBuffer + n, 0U);
    for (uint64_t t = 0; t < _numTables; t++) {
      const uint32_t hash = queryHashes[i * _numTables + t];
      if (hash >= _range) {
        throw std::out_of_range("Query hash " + std::to_string(hash) +
                                " is not below the sketch's range " + std::to_string(_range) +
                                ".");
      }
      const uint8_t* offsets = _data.data() + t * tableStride;
      const uint8_t* ids = _data.data() + _idsOffset + t * n;
      // Every covered vector in the query hash's bucket gains one collision for this table.
      // Example: colliding in 3 of 4 tables gives a count of 3.
      for (uint32_t p = offsets[hash]; p < offsets[hash + 1]; p++) {
        countBuffer[ids[p]]++;
      }
    }
    // An empty sketch scores best = 0, which maps to similarity 0.
    const uint32_t best = n == 0 ? 0 : *std::max_element(countBuffer, countBuffer + n);
    // best never exceeds numTables, and the table has numTables + 1 entries, so at() stays in
    // range for well-formed sketches.
    sum += collisionToSimilarity.at(best);
  }
  return sum;
}

// Entry 0 stays 0. Example: L = 4, hashesPerTable = 2 makes entry 1 (1/4)^(1/2) = 0.5 and entry 4
// equal to 1.
DocSketchArray::DocSketchArray(std::unique_ptr<hashing::HashFunction> hashFunction,
                               uint32_t hashesPerTable, uint8_t maxDocSize)
    : _maxDocSize(maxDocSize), _hashFunction(std::move(hashFunction)) {
  if (!_hashFunction) {
    throw std::invalid_argument("A document sketch array needs a hash function.");
  }
  const uint32_t numTables = _hashFunction->getNumTables();
  _collisionToSimilarity.resize(static_cast<size_t>(numTables) + 1, 0.0F);
  // pow is computed as exp(log(fraction) / K); fraction is positive from c = 1 on, so log is
  // finite.
  for (uint32_t c = 1; c <= numTables; c++) {
    const float fraction = static_cast<float>(c) / static_cast<float>(numTables);
    _collisionToSimilarity[c] =
        std::exp(std::log(fraction) / static_cast<float>(hashesPerTable));
  }
}

std::vector<uint32_t> DocSketchArray::hashAll(const kesh::KeshBatch& embeddings) const {
  std::vector<uint32_t> hashes(embeddings.size() *
                               static_cast<size_t>(_hashFunction->getNumTables()));
  _hashFunction->hashBatchParallel(embeddings, hashes.data());
  return hashes;
}

uint32_t DocSketchArray::addDocument(const kesh::KeshBatch& embeddings) {
  const std::vector<uint32_t> hashes = hashAll(embeddings);
  // Vectors beyond maxDocSize are hashed but not covered. The cast is exact because the min is at
  // most the uint8_t maxDocSize.
  const auto covered = static_cast<uint8_t>(std::min<size_t>(_maxDocSize, embeddings.size()));
  auto sketch = std::make_unique<DocSketch>(_hashFunction->getNumTables(),
                                            _hashFunction->getRange(), covered, hashes.data());
  _sketches.push_back(std::move(sketch));
  return static_cast<uint32_t>(_sketches.size() - 1);
}

std::vector<float> DocSketchArray::getDocumentScores(
    const kesh::KeshBatch& queryEmbeddings, const std::vector<uint32_t>& candidates) const {
  const std::vector<uint32_t> hashes = hashAll(queryEmbeddings);
  const auto numQueries = static_cast<uint32_t>(queryEmbeddings.size());
  std::vector<float> scores(candidates.size());
  // Each iteration writes only its own scores[i] and uses its own counts, so the candidates need
  // no locking.
  parallelFor<int64_t>(0, static_cast<int64_t>(candidates.size()), [&](int64_t i) {
    // A sketch covers at most 255 vectors, so the counts fit on the stack.
    std::array<uint32_t, 256> counts;
    // at() makes an unknown candidate id throw std::out_of_range instead of reading past the
    // array.
    const DocSketch& sketch = *_sketches.at(candidates[i]);
    scores[i] = sketch.getScore(hashes.data(), numQueries, counts.data(), _collisionToSimilarity) /
                static_cast<float>(numQueries);
  });
  return scores;
}

}  // namespace velmora::search
