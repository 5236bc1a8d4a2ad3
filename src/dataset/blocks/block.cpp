/*
 * Builds one feature vector per input row from a list of blocks, each block filling its own
 * segment. For every row, BlockList picks the vector kind: hashed when a hash range is given,
 * dense when every block is dense, sparse otherwise. It then opens, for each block in order, a
 * segment of that block's featureDim and lets the block write into it. The sparse kind offsets
 * local indices by the segment's start, the dense kind appends values back to back, and the hashed
 * kind combines each index with the segment count modulo the range. BlockList also checks that the
 * blocks identify their columns the same way and derives the column count a row needs.
 */
#include "dataset/blocks/block.hpp"

#include <limits>
#include <sstream>
#include <stdexcept>

#include "dataset/text/token_encoding.hpp"

namespace velmora::dataset {

namespace {

constexpr const char* kInconsistentIdentifiers =
    "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.";

// Each identifier is compared with the first one; callers pass only non-empty lists, since front()
// is read without a check.
void requireConsistent(const std::vector<ColumnIdentifier*>& identifiers) {
  for (const ColumnIdentifier* identifier : identifiers) {
    if (!identifier->consistentWith(*identifiers.front())) {
      throw std::invalid_argument(kInconsistentIdentifiers);
    }
  }
}

// Repeated indices are summed, so features that land on the same index, such as hash collisions,
// become one entry. values must be at least as long as indices.
std::unordered_map<uint32_t, float> sumByIndex(const std::vector<uint32_t>& indices,
                                               const std::vector<float>& values) {
  std::unordered_map<uint32_t, float> entries;
  for (size_t i = 0; i < indices.size(); i++) {
    entries[indices[i]] += values[i];
  }
  return entries;
}

}  // namespace

// A column without a number reports 0, and one without a name reports an empty string.
Explanation::Explanation(const ColumnIdentifier& column, std::string keyword)
    : column_number(column.hasNumber() ? column.number() : 0),
      keyword(std::move(keyword)),
      column_name(column.hasName() ? column.name() : "") {}

std::string Explanation::toString() const {
  std::ostringstream text;
  text << "column_name: \"" << column_name << "\" | keyword: \"" << keyword
       << "\" | percentage_significance: " << percentage_significance;
  return text.str();
}

// --- SegmentedSparseFeatureVector -------------------------------------------

void SegmentedSparseFeatureVector::addFeatureSegment(uint32_t dim) {
  // Summed in 64 bits so that overflow is detected instead of wrapping: an _end of 4,000,000,000
  // plus a dim of 500,000,000 gives 4,500,000,000, which throws. On success the new segment spans
  // [_start, _end), and the flags reset so that each segment chooses dense or sparse on its own.
  const uint64_t end = static_cast<uint64_t>(_end) + dim;
  if (end > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("[SegmentedSparseFeatureVector::addFeatureSegment] Segments of " +
                                std::to_string(end) +
                                " features in total do not fit the 32-bit feature range.");
  }
  _start = _end;
  _end = static_cast<uint32_t>(end);
  _numSegments++;
  _sparseAddedToCurrentSegment = false;
  _denseAddedToCurrentSegment = 0;
}

void SegmentedSparseFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  if (_denseAddedToCurrentSegment > 0) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  // Compared within the segment so that a huge index cannot wrap around.
  if (index >= _end - _start) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = " +
        std::to_string(index) + " of vector segment with dim = " + std::to_string(_end - _start));
  }
  // Example: in a segment spanning [10, 20), local index 3 is stored as 13, and the current
  // segment's number (count minus 1) and the local index go to recordFeature.
  const uint32_t global = _start + index;
  _indices.push_back(global);
  _values.push_back(value);
  _sparseAddedToCurrentSegment = true;
  recordFeature(global, _numSegments - 1, index);
}

void SegmentedSparseFeatureVector::addDenseFeatureToSegment(float value) {
  if (_sparseAddedToCurrentSegment) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  // Dense features fill local positions 0, 1, 2 … of the segment in call order, so at most dim of
  // them fit.
  if (_denseAddedToCurrentSegment >= _end - _start) {
    throw std::invalid_argument("[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding " +
                                std::to_string(uint64_t{_denseAddedToCurrentSegment} + 1) +
                                "-th dense feature to vector segment with dim = " +
                                std::to_string(_end - _start));
  }
  const uint32_t global = _start + _denseAddedToCurrentSegment;
  _indices.push_back(global);
  _values.push_back(value);
  recordFeature(global, _numSegments - 1, _denseAddedToCurrentSegment);
  _denseAddedToCurrentSegment++;
}

std::unordered_map<uint32_t, float> SegmentedSparseFeatureVector::entries() {
  return sumByIndex(_indices, _values);
}

KeshVector SegmentedSparseFeatureVector::toKeshVector() {
  return KeshVector::makeSparseVector(_indices, _values);
}

// --- SegmentedDenseFeatureVector --------------------------------------------

void SegmentedDenseFeatureVector::addFeatureSegment(uint32_t dim) {
  // Positions follow from the order of _values, so a segment must be filled completely before the
  // next one opens; otherwise later values would slide into the previous segment's range.
  if (_addedToCurrentSegment < _currentSegmentDim) {
    throw std::invalid_argument(
        "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment before completing "
        "previous segment. Previous segment expected to have dim = " +
        std::to_string(_currentSegmentDim) + " but only " +
        std::to_string(_addedToCurrentSegment) + " dense features were added.");
  }
  _currentSegmentDim = dim;
  _addedToCurrentSegment = 0;
  // Reserves room for the whole new segment so the buffer does not regrow while the segment is
  // filled.
  _values.reserve(_values.size() + dim);
  _numSegments++;
}

void SegmentedDenseFeatureVector::addDenseFeatureToSegment(float value) {
  if (_addedToCurrentSegment >= _currentSegmentDim) {
    throw std::invalid_argument("[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding " +
                                std::to_string(uint64_t{_addedToCurrentSegment} + 1) +
                                "-th dense feature to vector segment with dim = " +
                                std::to_string(_currentSegmentDim));
  }
  // Segments sit back to back, so the next value's global index is the current length of _values.
  const auto index = static_cast<uint32_t>(_values.size());
  _values.push_back(value);
  recordFeature(index, _numSegments - 1, _addedToCurrentSegment);
  _addedToCurrentSegment++;
}

// Always throws, since a dense vector has no way to place a value at an arbitrary index.
void SegmentedDenseFeatureVector::addSparseFeatureToSegment(uint32_t /*index*/, float /*value*/) {
  throw std::invalid_argument(
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");
}

std::unordered_map<uint32_t, float> SegmentedDenseFeatureVector::entries() {
  // Every position appears, zeros included, keyed 0 through size - 1.
  std::unordered_map<uint32_t, float> entries;
  for (size_t i = 0; i < _values.size(); i++) {
    entries[static_cast<uint32_t>(i)] = _values[i];
  }
  return entries;
}

KeshVector SegmentedDenseFeatureVector::toKeshVector() {
  return KeshVector::makeDenseVector(_values);
}

// --- HashedSegmentedFeatureVector -------------------------------------------

HashedSegmentedFeatureVector::HashedSegmentedFeatureVector(bool storeSegmentFeatureMap,
                                                           uint32_t hashRange)
    : SegmentedFeatureVector(storeSegmentFeatureMap), _hashRange(hashRange) {
  // A zero range would make the modulo in add divide by zero.
  if (hashRange == 0) {
    throw std::invalid_argument("The hash range of a hashed feature vector must be positive.");
  }
}

// The dim is ignored: all hashed segments share the same _hashRange buckets and differ only
// through the segment count fed into the hash.
void HashedSegmentedFeatureVector::addFeatureSegment(uint32_t /*dim*/) {
  _numSegments++;
  _sparseAddedToCurrentSegment = false;
  _denseAddedToCurrentSegment = 0;
}

void HashedSegmentedFeatureVector::add(uint32_t index, float value) {
  // _numSegments has already been incremented for the current segment, so the first segment hashes
  // with 1. Different inputs may reach the same bucket, and entries() then sums them.
  const uint32_t hashed = token_encoding::combineHashes(index, _numSegments) % _hashRange;
  _indices.push_back(hashed);
  _values.push_back(value);
  recordFeature(hashed, _numSegments - 1, index);
}

void HashedSegmentedFeatureVector::addSparseFeatureToSegment(uint32_t index, float value) {
  if (_denseAddedToCurrentSegment != 0) {
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  add(index, value);
  _sparseAddedToCurrentSegment = true;
}

void HashedSegmentedFeatureVector::addDenseFeatureToSegment(float value) {
  if (_sparseAddedToCurrentSegment) {
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block cannot add both dense "
        "and sparse features.");
  }
  // Dense values are hashed by their position within the segment, the same rule the sparse path
  // applies to explicit indices.
  add(_denseAddedToCurrentSegment, value);
  _denseAddedToCurrentSegment++;
}

std::unordered_map<uint32_t, float> HashedSegmentedFeatureVector::entries() {
  return sumByIndex(_indices, _values);
}

KeshVector HashedSegmentedFeatureVector::toKeshVector() {
  return KeshVector::makeSparseVector(_indices, _values);
}

void addVectorToSegment(const KeshVector& vector, SegmentedFeatureVector& vec) {
  // A dense source feeds its len activations in order as dense features, and a sparse one feeds
  // index/value pairs; the target vector decides whether it accepts that kind.
  if (vector.isDense()) {
    for (uint32_t i = 0; i < vector.len; i++) {
      vec.addDenseFeatureToSegment(vector.activations[i]);
    }
    return;
  }
  for (uint32_t i = 0; i < vector.len; i++) {
    vec.addSparseFeatureToSegment(vector.active_neurons[i], vector.activations[i]);
  }
}

// --- Block and BlockList ----------------------------------------------------

bool Block::hasColumnNumbers() {
  // A block with no identifiers counts as having no column numbers.
  auto identifiers = concreteBlockColumnIdentifiers();
  if (identifiers.empty()) {
    return false;
  }
  requireConsistent(identifiers);
  return identifiers.front()->hasNumber();
}

BlockList::BlockList(std::vector<BlockPtr> blocks, std::optional<uint32_t> hashRange)
    : _blocks(std::move(blocks)), _hashRange(hashRange) {
  for (const auto& block : _blocks) {
    // Nulls are refused first because every later loop dereferences each block.
    if (!block) {
      throw std::invalid_argument("A block list cannot hold a null block.");
    }
  }
  // An empty list counts as dense, so buildVector then makes an empty dense vector.
  _areDense = true;
  for (const auto& block : _blocks) {
    _areDense = _areDense && block->isDense();
  }
  _featureDim = computeFeatureDim(_blocks, _hashRange);

  if (_blocks.empty()) {
    _expectedNumColumns = 0;
    return;
  }
  // The first block sets the reference. A block without identifiers counts as unnumbered, so it
  // cannot sit alongside blocks that use column numbers.
  const bool reference = _blocks.front()->hasColumnNumbers();
  for (const auto& block : _blocks) {
    auto identifiers = block->concreteBlockColumnIdentifiers();
    if (!identifiers.empty()) {
      requireConsistent(identifiers);
    }
    const bool hasNumber = !identifiers.empty() && identifiers.front()->hasNumber();
    if (hasNumber != reference) {
      throw std::invalid_argument(
          "Blocks must be either all initialized with a column name or all initialized with a "
          "column number.");
    }
  }
  // Lists that use names report 0 until updateColumnNumbers resolves the names.
  _expectedNumColumns = reference ? computeExpectedNumColumns() : 0;
}

uint32_t BlockList::computeFeatureDim(const std::vector<BlockPtr>& blocks,
                                      std::optional<uint32_t> hashRange) {
  // A hash range takes the place of the summed block dimensions as the feature dimension.
  if (hashRange) {
    if (*hashRange == 0) {
      throw std::invalid_argument("The hash range of a block list must be positive.");
    }
    return *hashRange;
  }
  // Summed in 64 bits: blocks of 3,000,000,000 and 2,000,000,000 features give 5,000,000,000,
  // which throws.
  uint64_t sum = 0;
  for (const auto& block : blocks) {
    sum += block->featureDim();
  }
  if (sum > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("The feature dimensions of the blocks sum to " +
                                std::to_string(sum) +
                                ", which does not fit the 32-bit feature range; give the block "
                                "list a hash range instead.");
  }
  return static_cast<uint32_t>(sum);
}

// Returns the largest column number plus one, skipping blocks without numbers: numbers 0, 2 and 7
// give 8. Widening before the +1 keeps number 4294967295 from wrapping to 0, and that value then
// throws below.
uint32_t BlockList::computeExpectedNumColumns() {
  uint64_t expected = 0;
  for (const auto& block : _blocks) {
    if (!block->hasColumnNumbers()) {
      continue;
    }
    for (const ColumnIdentifier* identifier : block->concreteBlockColumnIdentifiers()) {
      expected = std::max(expected, uint64_t{identifier->number()} + 1);
    }
  }
  if (expected > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Column number " + std::to_string(expected - 1) +
                                " is too large.");
  }
  return static_cast<uint32_t>(expected);
}

SegmentedFeatureVectorPtr BlockList::buildVector(ColumnarInputSample& row,
                                                 bool storeSegmentFeatureMap) {
  SegmentedFeatureVectorPtr vector;
  // A hash range takes precedence over density.
  if (_hashRange) {
    vector = std::make_shared<HashedSegmentedFeatureVector>(storeSegmentFeatureMap, *_hashRange);
  } else if (_areDense) {
    vector = std::make_shared<SegmentedDenseFeatureVector>(storeSegmentFeatureMap);
  } else {
    vector = std::make_shared<SegmentedSparseFeatureVector>(storeSegmentFeatureMap);
  }
  // Blocks are visited in list order, so a block's position fixes its segment number and, for the
  // sparse kind, its index offset. Each segment is opened just before its block writes into it.
  for (const auto& block : _blocks) {
    vector->addFeatureSegment(block->featureDim());
    block->buildSegment(row, *vector);
  }
  return vector;
}

// Forwards the batch to each block in list order.
void BlockList::prepareForBatch(ColumnarInputBatch& batch) {
  for (const auto& block : _blocks) {
    block->prepareForBatch(batch);
  }
}

// Resolves every identifier against the header, then recomputes, stores and returns the column
// count a row needs.
uint32_t BlockList::updateColumnNumbers(const ColumnNumberMap& header) {
  for (const auto& block : _blocks) {
    auto identifiers = block->concreteBlockColumnIdentifiers();
    if (!identifiers.empty()) {
      requireConsistent(identifiers);
    }
    for (ColumnIdentifier* identifier : identifiers) {
      identifier->updateColumnNumber(header);
    }
  }
  _expectedNumColumns = computeExpectedNumColumns();
  return _expectedNumColumns;
}

}  // namespace velmora::dataset
