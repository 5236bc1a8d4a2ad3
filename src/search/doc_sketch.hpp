#pragma once

// Per-document sketches used to rerank dense-search candidates: each
// document's vectors are hashed into a few tiny LSH tables, and a query
// vector's similarity to the document is estimated from how many tables it
// collides in.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "hashing/hash_function.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace cereal {
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}  // namespace velmora::serialization

namespace velmora::search {

// Bytes of one sketch's table block: L * (R + n + 1), in 64 bits so that a
// large range or many tables cannot wrap it.
uint64_t sketchByteSize(uint32_t numTables, uint32_t range, uint32_t numElements);

// The hash tables of one document's vectors. `data` holds, per table t, the
// R + 1 cumulative bucket offsets (one byte each) at t * (R + 1), and, from
// `idsOffset` on, per table n vector numbers grouped by bucket, ascending.
class DocSketch {
 public:
  // Builds the sketch of vectors 0 .. numElements - 1 from hashes[j * L + t]
  // (vector j, table t). A hash at or above `range` throws std::out_of_range.
  DocSketch(uint32_t numTables, uint32_t range, uint8_t numElements, const uint32_t* hashes);

  // Sum over the q query vectors of collisionToSimilarity[c], c being the most
  // tables in which that query vector collides with one covered vector.
  // queryHashes holds q * L hashes; countBuffer at least numElements entries.
  float getScore(const uint32_t* queryHashes, uint32_t numQueries, uint32_t* countBuffer,
                 const std::vector<float>& collisionToSimilarity) const;

  uint32_t range() const { return _range; }
  uint8_t numElements() const { return _numElements; }
  uint32_t numTables() const { return _numTables; }
  uint64_t idsOffset() const { return _idsOffset; }
  const std::vector<uint8_t>& data() const { return _data; }

  void writeTo(cereal::BinaryOutputArchive& archive) const;
  // Reads one sketch's fields and checks that its tables are well formed.
  static std::unique_ptr<DocSketch> readFrom(serialization::BoundedBinaryInputArchive& archive);

 private:
  DocSketch() = default;

  uint32_t _range = 0;
  uint8_t _numElements = 0;
  uint32_t _numTables = 0;
  uint64_t _idsOffset = 0;
  std::vector<uint8_t> _data;
};

// All sketches of one dense index, indexed by internal document id. They
// share one hash function, and a lookup table turns a collision count into
// an estimated similarity.
class DocSketchArray {
 public:
  // collisionToSimilarity[c] = (c / L) ^ (1 / hashesPerTable) in float32.
  DocSketchArray(std::unique_ptr<hashing::HashFunction> hashFunction, uint32_t hashesPerTable,
                 uint8_t maxDocSize);

  // Sketches the first min(maxDocSize, m) of the m vectors and appends the
  // sketch; returns its internal id. On failure nothing is appended.
  uint32_t addDocument(const kesh::KeshBatch& embeddings);

  // One score per candidate internal id, in candidate order: the mean over the
  // query vectors of their best collision similarity with the document.
  // Unknown candidates throw std::out_of_range.
  std::vector<float> getDocumentScores(const kesh::KeshBatch& queryEmbeddings,
                                       const std::vector<uint32_t>& candidates) const;

  uint32_t size() const { return static_cast<uint32_t>(_sketches.size()); }
  // Room for one more sketch (growing geometrically), so that the append of
  // the next addDocument cannot fail.
  void reserveOneMore() {
    if (_sketches.size() == _sketches.capacity()) {
      _sketches.reserve(std::max<size_t>(16, 2 * _sketches.capacity()));
    }
  }

  uint8_t maxDocSize() const { return _maxDocSize; }
  const hashing::HashFunction& hashFunction() const { return *_hashFunction; }
  const DocSketch& sketch(uint32_t id) const { return *_sketches.at(id); }
  const std::vector<float>& collisionToSimilarity() const { return _collisionToSimilarity; }

  void writeTo(cereal::BinaryOutputArchive& archive) const;
  // Reads the array; its hash function must be a FastSRP over inputDim
  // values, and every sketch must agree with it.
  static std::unique_ptr<DocSketchArray> readFrom(serialization::BoundedBinaryInputArchive& archive,
                                                  uint32_t inputDim);

 private:
  DocSketchArray() = default;

  // All vectors' hashes, vector-major: m * L values.
  std::vector<uint32_t> hashAll(const kesh::KeshBatch& embeddings) const;

  uint8_t _maxDocSize = 0;
  std::unique_ptr<hashing::HashFunction> _hashFunction;
  std::vector<std::unique_ptr<DocSketch>> _sketches;
  std::vector<float> _collisionToSimilarity;
};

}  // namespace velmora::search
