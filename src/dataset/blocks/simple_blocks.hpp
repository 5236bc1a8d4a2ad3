#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/blocks/block.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::dataset {

// A "%Y-%m-%d" date as four calendar features out of 77: day of the week
// (0 is Thursday), month, week of the month, week of the year.
class DateBlock final : public Block {
 public:
  explicit DateBlock(ColumnIdentifier column) : _column(std::move(column)) {}

  static constexpr uint32_t kFeatureDim = 77;

  uint32_t featureDim() const final { return kFeatureDim; }
  bool isDense() const final { return false; }
  // Does not read the row; throws std::invalid_argument above index 76.
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

  // 0 is Sunday; throws std::invalid_argument above 6.
  static std::string dayOfWeekName(uint32_t day);
  // 0 is January; throws std::invalid_argument above 11.
  static std::string monthName(uint32_t month);

 private:
  DateBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  ColumnIdentifier _column;
};

// dim consecutive numeric columns from a start column, as one dense segment;
// what is not a finite number reads as 0.
class DenseArrayBlock final : public Block {
 public:
  DenseArrayBlock(ColumnIdentifier startColumn, uint32_t dim)
      : _startColumn(std::move(startColumn)), _dim(dim) {}

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return true; }
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  // Only the start column: the others do not count towards a row's width.
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final {
    return {&_startColumn};
  }

 private:
  DenseArrayBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  ColumnIdentifier columnAt(uint32_t offset) const;

  ColumnIdentifier _startColumn;
  uint32_t _dim = 0;
};

// A text column tokenised, encoded and counted into dim features.
class TextBlock final : public Block {
 public:
  // Throws std::invalid_argument for a null tokenizer or encoder or dim 0.
  TextBlock(ColumnIdentifier column, TextTokenizerPtr tokenizer, TextEncoderPtr encoder,
            bool lowercase, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

  const ColumnIdentifier& column() const { return _column; }
  const TextTokenizerPtr& tokenizer() const { return _tokenizer; }
  const TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }

 private:
  TextBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  void checkSettings() const;
  std::string text(ColumnarInputSample& row) const;

  ColumnIdentifier _column;
  bool _lowercase = false;
  TextTokenizerPtr _tokenizer;
  TextEncoderPtr _encoder;
  uint32_t _dim = 0;
};

// For tests: the cell's number as the one feature (dense, or sparse at 0).
// Not saveable.
class MockBlock final : public Block {
 public:
  MockBlock(ColumnIdentifier column, bool dense) : _column(std::move(column)), _dense(dense) {}

  uint32_t featureDim() const final { return 1; }
  bool isDense() const final { return _dense; }
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

 private:
  ColumnIdentifier _column;
  bool _dense;
};

}  // namespace velmora::dataset
