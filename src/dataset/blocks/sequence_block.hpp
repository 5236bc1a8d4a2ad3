#pragma once

#include <cstdint>
#include <vector>

#include "dataset/blocks/block.hpp"

namespace velmora::dataset {

// A delimited sequence of items; each item is hashed with its position, and
// the counts of the resulting indices (modulo dim) are the features.
class SequenceBlock final : public Block {
 public:
  // Throws std::invalid_argument for dim 0.
  SequenceBlock(ColumnIdentifier column, char delimiter, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  // The item at the highest position with that index, or an empty keyword.
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

 private:
  SequenceBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  void checkSettings() const;
  std::vector<std::string> items(ColumnarInputSample& row) const;
  uint32_t itemIndex(const std::string& item, uint32_t position) const;

  ColumnIdentifier _column;
  char _delimiter = ',';
  uint32_t _dim = 0;
};

}  // namespace velmora::dataset
