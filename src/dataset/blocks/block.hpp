#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dataset/columnar_inputs.hpp"
#include "hashing/legacy_serialization.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::dataset {

// Where a feature came from: the responsible column and a short description
// of the value in it.
struct Explanation {
  Explanation() = default;
  // Number and name from the identifier when it has them (else 0 / empty).
  Explanation(const ColumnIdentifier& column, std::string keyword);

  uint32_t column_number = 0;
  float percentage_significance = 0;
  std::string keyword;
  std::string column_name;

  // column_name: "..." | keyword: "..." | percentage_significance: 12.5
  std::string toString() const;
};

// A feature of a finished vector as (segment number, index within segment).
struct SegmentFeature {
  uint32_t segment;
  uint32_t featureIndex;

  bool operator==(const SegmentFeature& other) const = default;
};

// Builds one vector segment by segment: each block opens a segment with its
// dimension and writes its features into it, all sparse or all dense.
class SegmentedFeatureVector {
 public:
  explicit SegmentedFeatureVector(bool storeSegmentFeatureMap)
      : _storeSegmentFeatureMap(storeSegmentFeatureMap) {}

  virtual void addFeatureSegment(uint32_t dim) = 0;
  // Index to the sum of the values written under it.
  virtual std::unordered_map<uint32_t, float> entries() = 0;
  virtual std::unordered_map<uint32_t, SegmentFeature> segmentFeatureMap() {
    return _segmentFeatureMap;
  }
  virtual bool empty() = 0;
  virtual void addSparseFeatureToSegment(uint32_t index, float value) = 0;
  virtual void addDenseFeatureToSegment(float value) = 0;
  virtual KeshVector toKeshVector() = 0;
  virtual ~SegmentedFeatureVector() = default;

 protected:
  // Records where a feature came from, when asked to; the first record of
  // an index stays.
  void recordFeature(uint32_t index, uint32_t segment, uint32_t featureIndex) {
    if (_storeSegmentFeatureMap) {
      _segmentFeatureMap.emplace(index, SegmentFeature{segment, featureIndex});
    }
  }

 private:
  bool _storeSegmentFeatureMap;
  std::unordered_map<uint32_t, SegmentFeature> _segmentFeatureMap;
};

using SegmentedFeatureVectorPtr = std::shared_ptr<SegmentedFeatureVector>;

// Writes a whole vector into the current segment: a dense vector's values as
// dense features in order, a sparse vector's (id, value) pairs as sparse ones.
void addVectorToSegment(const KeshVector& vector, SegmentedFeatureVector& vec);

// Segments laid side by side: segment s covers [start, start + dim).
class SegmentedSparseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedSparseFeatureVector(bool storeSegmentFeatureMap)
      : SegmentedFeatureVector(storeSegmentFeatureMap) {}

  // Throws std::invalid_argument when the total dimension would pass 2^32 - 1.
  void addFeatureSegment(uint32_t dim) final;
  std::unordered_map<uint32_t, float> entries() final;
  bool empty() final { return _indices.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;
  KeshVector toKeshVector() final;

 private:
  bool _sparseAddedToCurrentSegment = false;
  uint32_t _numSegments = 0;
  uint32_t _denseAddedToCurrentSegment = 0;
  uint32_t _end = 0;
  uint32_t _start = 0;
  std::vector<uint32_t> _indices;
  std::vector<float> _values;
};

// Dense features only; each segment must be filled before the next opens.
class SegmentedDenseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedDenseFeatureVector(bool storeSegmentFeatureMap)
      : SegmentedFeatureVector(storeSegmentFeatureMap) {}

  void addFeatureSegment(uint32_t dim) final;
  std::unordered_map<uint32_t, float> entries() final;
  bool empty() final { return _values.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;
  KeshVector toKeshVector() final;

 private:
  uint32_t _currentSegmentDim = 0;
  uint32_t _addedToCurrentSegment = 0;
  uint32_t _numSegments = 0;
  std::vector<float> _values;
};

// Every segment hashed into one shared range, mixed with its segment number.
class HashedSegmentedFeatureVector final : public SegmentedFeatureVector {
 public:
  // Throws std::invalid_argument for a hash range of 0.
  HashedSegmentedFeatureVector(bool storeSegmentFeatureMap, uint32_t hashRange);

  void addFeatureSegment(uint32_t dim) final;
  std::unordered_map<uint32_t, float> entries() final;
  bool empty() final { return _indices.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) final;
  void addDenseFeatureToSegment(float value) final;
  KeshVector toKeshVector() final;

 private:
  void add(uint32_t index, float value);

  uint32_t _hashRange;
  bool _sparseAddedToCurrentSegment = false;
  uint32_t _denseAddedToCurrentSegment = 0;
  uint32_t _numSegments = 0;
  std::vector<uint32_t> _indices;
  std::vector<float> _values;
};

// Encodes some columns of a row into its own segment of a vector. Blocks are
// shared between featurizers and threads: buildSegment of different rows runs
// concurrently, so any state a block changes guards itself.
class Block {
 public:
  virtual uint32_t featureDim() const = 0;
  virtual bool isDense() const { return false; }
  // Called once per batch, on the calling thread, before any row is encoded.
  virtual void prepareForBatch(ColumnarInputBatch& /*batch*/) {}
  virtual Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) = 0;
  virtual ~Block() = default;
  // Encodes this block's part of `row`, appending to the segment of `vec`
  // that is open at the time of the call.
  virtual void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) = 0;
  // The block's own identifiers, writable so that header positions can be
  // filled in.
  virtual std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() = 0;

  // Whether the block addresses columns by number (false without
  // identifiers). Throws std::invalid_argument when its identifiers mix
  // kinds.
  bool hasColumnNumbers();
};

using BlockPtr = std::shared_ptr<Block>;

// The blocks of one output vector, in segment order.
class BlockList {
 public:
  // Throws std::invalid_argument for blocks that mix name and number
  // addressing, a hash range of 0, or (without a hash range) feature
  // dimensions whose sum does not fit in 32 bits.
  explicit BlockList(std::vector<BlockPtr> blocks,
                     std::optional<uint32_t> hashRange = std::nullopt);

  uint32_t featureDim() const { return _featureDim; }
  bool isDense() const { return _areDense; }
  uint32_t expectedNumColumns() const { return _expectedNumColumns; }
  std::optional<uint32_t> hashRange() const { return _hashRange; }
  const std::vector<BlockPtr>& blocks() const { return _blocks; }

  // The row's builder: hashed when a hash range is set, else dense when
  // every block is dense, else sparse.
  SegmentedFeatureVectorPtr buildVector(ColumnarInputSample& row, bool storeSegmentFeatureMap);

  void prepareForBatch(ColumnarInputBatch& batch);

  // Fills the blocks' name-addressed identifiers from the header and
  // returns the new expected column count.
  uint32_t updateColumnNumbers(const ColumnNumberMap& header);

  // Legacy binary form: blocks, are dense, expected column count, feature
  // dim, optional hash range. Loading checks the blocks and the stored
  // dimension against each other.
  BlockList() = default;

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS

  static uint32_t computeFeatureDim(const std::vector<BlockPtr>& blocks,
                                    std::optional<uint32_t> hashRange);
  uint32_t computeExpectedNumColumns();

  std::vector<BlockPtr> _blocks;
  bool _areDense = true;
  uint32_t _expectedNumColumns = 0;
  uint32_t _featureDim = 0;
  std::optional<uint32_t> _hashRange;
};

}  // namespace velmora::dataset
