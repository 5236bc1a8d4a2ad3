/*
 * Turns one column's cell into sparse features in the block's segment. buildSegment reads the
 * cell, splits it with parseCsvLine when a delimiter is set, and passes each category to the
 * subclass's encodeCategory together with the number of categories found in the cell. Numerical
 * blocks parse decimal ids, string lookup blocks ask the shared vocabulary for an id, metadata
 * blocks copy a precomputed vector, and regression blocks mark a bin and its neighbours.
 * explainIndex reads the same cell and asks getResponsibleCategory for the keyword behind a
 * feature.
 */
#include "dataset/blocks/categorical_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "dataset/csv_parser.hpp"

namespace velmora::dataset {

namespace {

// With normalize set, each category in a row weighs 1/n, so a cell's weights add up to 1. For
// example, 4 categories give 0.25 each. buildSegment never passes 0 here, because its loop runs
// only when there is at least one category.
float categoryValue(bool normalize, uint32_t numCategoriesInRow) {
  if (!normalize) {
    return 1.0F;
  }
  return static_cast<float>(1.0 / static_cast<double>(numCategoriesInRow));
}

// strtoul in base 10 taken as 32 bits: no digits give 0, trailing text is
// ignored.
uint32_t parseId(std::string_view text) {
  // The copy gives strtoul a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  // The cast keeps only the low 32 bits of strtoul's result, so the range check in encodeCategory
  // sees the narrowed id.
  return static_cast<uint32_t>(std::strtoul(copy.c_str(), nullptr, 10));
}

}  // namespace

CategoricalBlock::CategoricalBlock(ColumnIdentifier column, uint32_t dim,
                                   std::optional<char> delimiter)
    : _dim(dim), _column(std::move(column)), _delimiter(delimiter) {}

void CategoricalBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const std::string cell = row.column(_column);
  // Without a delimiter, the whole cell is one category with a count of 1, so its weight is 1 even
  // when normalizing.
  if (!_delimiter) {
    encodeCategory(cell, 1, vec);
    return;
  }
  // Every category receives the cell's total count. With normalization, "a;b;c" adds three
  // features of 1/3 each, and a repeated category such as "a;a" writes 0.5 twice to the same
  // index, which entries() sums.
  const auto categories = parseCsvLine(cell, *_delimiter);
  for (const auto& category : categories) {
    encodeCategory(category, static_cast<uint32_t>(categories.size()), vec);
  }
}

Explanation CategoricalBlock::explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) {
  const std::string cell = row.column(_column);
  // The keyword is looked up from the whole cell, not from one split category.
  return {_column, getResponsibleCategory(indexWithinBlock, cell)};
}

// --- NumericalCategoricalBlock ----------------------------------------------

NumericalCategoricalBlock::NumericalCategoricalBlock(ColumnIdentifier column, uint32_t nClasses,
                                                     std::optional<char> delimiter,
                                                     bool normalizeCategories)
    : CategoricalBlock(std::move(column), nClasses, delimiter),
      _normalizeCategories(normalizeCategories) {}

void NumericalCategoricalBlock::encodeCategory(std::string_view category,
                                               uint32_t numCategoriesInRow,
                                               SegmentedFeatureVector& vec) {
  const uint32_t id = parseId(category);
  // Text without digits parses to 0 and passes this check. Only ids at or above n_classes throw.
  if (id >= _dim) {
    throw std::invalid_argument("Received label " + std::to_string(id) +
                                " larger than or equal to n_classes");
  }
  vec.addSparseFeatureToSegment(id, categoryValue(_normalizeCategories, numCategoriesInRow));
}

std::string NumericalCategoricalBlock::getResponsibleCategory(uint32_t index,
                                                              std::string_view /*cell*/) const {
  // For this block the feature index is the category id itself.
  return std::to_string(index);
}

// --- StringLookupCategoricalBlock -------------------------------------------

namespace {

uint32_t vocabularyDim(const ThreadSafeVocabularyPtr& vocab) {
  if (!vocab) {
    throw std::invalid_argument("A string lookup block needs a vocabulary.");
  }
  // A vocabulary with no maximum size gives the block the full 32-bit dimension.
  return vocab->maxSize().value_or(std::numeric_limits<uint32_t>::max());
}

}  // namespace

StringLookupCategoricalBlock::StringLookupCategoricalBlock(ColumnIdentifier column,
                                                           ThreadSafeVocabularyPtr vocab,
                                                           std::optional<char> delimiter,
                                                           bool normalizeCategories)
    : CategoricalBlock(std::move(column), vocabularyDim(vocab), delimiter),
      _vocab(std::move(vocab)),
      _normalizeCategories(normalizeCategories) {}

void StringLookupCategoricalBlock::encodeCategory(std::string_view category,
                                                  uint32_t numCategoriesInRow,
                                                  SegmentedFeatureVector& vec) {
  const uint32_t uid = _vocab->getUid(std::string(category));
  vec.addSparseFeatureToSegment(uid, categoryValue(_normalizeCategories, numCategoriesInRow));
}

std::string StringLookupCategoricalBlock::getResponsibleCategory(
    uint32_t index, std::string_view /*cell*/) const {
  return _vocab->getString(index, "[UNSEEN CLASS]");
}

// --- MetadataCategoricalBlock -----------------------------------------------

namespace {

uint32_t metadataDim(const PreprocessedVectorsPtr& metadata) {
  if (!metadata) {
    throw std::invalid_argument("A metadata block needs metadata vectors.");
  }
  return metadata->dim;
}

}  // namespace

MetadataCategoricalBlock::MetadataCategoricalBlock(ColumnIdentifier column,
                                                   PreprocessedVectorsPtr metadata,
                                                   std::optional<char> delimiter)
    : CategoricalBlock(std::move(column), metadataDim(metadata), delimiter),
      _metadata(std::move(metadata)) {}

void MetadataCategoricalBlock::encodeCategory(std::string_view category,
                                              uint32_t /*numCategoriesInRow*/,
                                              SegmentedFeatureVector& vec) {
  // A category that has no metadata adds nothing and does not throw. The per-row count is ignored,
  // so metadata values are never normalized.
  auto found = _metadata->vectors.find(std::string(category));
  if (found == _metadata->vectors.end()) {
    return;
  }
  addVectorToSegment(found->second, vec);
}

std::string MetadataCategoricalBlock::getResponsibleCategory(uint32_t /*index*/,
                                                             std::string_view cell) const {
  // The index is ignored, and the text names the whole cell.
  return "Metadata for the class '" + std::string(cell) + "'";
}

// --- RegressionCategoricalBlock ---------------------------------------------

RegressionCategoricalBlock::RegressionCategoricalBlock(ColumnIdentifier column, uint32_t dim,
                                                       float min, float max, float binsize,
                                                       uint32_t numBins, float labelValue,
                                                       uint32_t correctLabelRadius)
    : CategoricalBlock(std::move(column), dim, std::nullopt),
      _min(min),
      _max(max),
      _binsize(binsize),
      _numBins(numBins),
      _labelValue(labelValue),
      _correctLabelRadius(correctLabelRadius) {
  checkSettings();
}

void RegressionCategoricalBlock::checkSettings() const {
  // A dim of 0 would make uint64_t{_dim} - 1 wrap, and 0 bins would make lastBin wrap, in
  // encodeCategory.
  if (_dim == 0 || _numBins == 0) {
    throw std::invalid_argument("A regression block needs a positive dimension and bin count.");
  }
  // The bin size divides the clamped value, so it must be positive and finite.
  if (!std::isfinite(_min) || !std::isfinite(_max) || !std::isfinite(_binsize) ||
      _binsize <= 0) {
    throw std::invalid_argument(
        "A regression block needs finite bounds and a positive, finite bin size.");
  }
}

void RegressionCategoricalBlock::encodeCategory(std::string_view category,
                                                uint32_t /*numCategoriesInRow*/,
                                                SegmentedFeatureVector& vec) {
  const std::string text(category);
  char* end = nullptr;
  // If end did not move, no digits were read. Text after a valid number is ignored.
  float value = std::strtof(text.c_str(), &end);
  // NaN has no bin: it is as unusable as a missing number.
  if (end == text.c_str() || std::isnan(value)) {
    throw std::invalid_argument("Missing float data in regression target column.");
  }
  // The value is clamped to [_min, _max]. With min 0 and max 10, an input of 15 becomes 10.
  if (_min > value) {
    value = _min;
  }
  if (value > _max) {
    value = _max;
  }
  // Clamped before the integer conversion, so a quotient beyond 32 bits
  // lands in the last bin instead of wrapping.
  const float quotient = (value - _min) / _binsize;
  const uint32_t lastBin = _numBins - 1;
  // Trace with min 0, binsize 2, 5 bins, radius 1, dim 5: 7 gives quotient 3.5 and bin 3, which
  // marks features 2, 3 and 4. 15 clamps to 10, giving quotient 5, which is at least 4, so bin 4
  // marks 3 and 4.
  uint32_t bin = quotient >= static_cast<float>(lastBin)
                     ? lastBin
                     : static_cast<uint32_t>(static_cast<int64_t>(quotient));
  bin = std::min(bin, lastBin);

  // Computed in 64 bits so bin + radius cannot wrap. The upper end is capped at the last feature
  // of the block.
  const uint64_t high = std::min<uint64_t>(uint64_t{bin} + _correctLabelRadius, uint64_t{_dim} - 1);
  // Stops at 0 instead of wrapping below it when the radius is larger than the bin.
  const uint64_t low = bin >= _correctLabelRadius ? bin - _correctLabelRadius : 0;
  // The 64-bit counter lets i <= high end even when high is 2^32 - 1.
  for (uint64_t i = low; i <= high; i++) {
    vec.addSparseFeatureToSegment(static_cast<uint32_t>(i), _labelValue);
  }
}

std::string RegressionCategoricalBlock::getResponsibleCategory(uint32_t index,
                                                               std::string_view /*cell*/) const {
  // This is the middle of bin index. With min 0 and binsize 2, index 3 gives 7.
  const float centre = (static_cast<float>(index) * _binsize + _min) + _binsize * 0.5F;
  return std::to_string(centre);
}

}  // namespace velmora::dataset
