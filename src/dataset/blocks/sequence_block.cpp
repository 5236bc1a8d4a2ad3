/*
 * Hashes each item of a delimited cell together with its position into one of dim indices, then
 * adds the count of each index as a sparse feature. To explain an index, the same hashes are
 * recomputed from the row to find the item that produced it.
 */
#include "dataset/blocks/sequence_block.hpp"

#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "dataset/text/token_encoding.hpp"

namespace velmora::dataset {

SequenceBlock::SequenceBlock(ColumnIdentifier column, char delimiter, uint32_t dim)
    : _column(std::move(column)), _delimiter(delimiter), _dim(dim) {
  checkSettings();
}

void SequenceBlock::checkSettings() const {
  if (_dim == 0) {
    throw std::invalid_argument("The dimension of a sequence block must be positive.");
  }
}

std::vector<std::string> SequenceBlock::items(ColumnarInputSample& row) const {
  return parseCsvLine(row.column(_column), _delimiter);
}

// Position is mixed in before the modulus, so in "a,b" and "b,a" the item "a" is hashed with 0 and
// then with 1, and usually lands at different indices.
uint32_t SequenceBlock::itemIndex(const std::string& item, uint32_t position) const {
  return token_encoding::combineHashes(position, token_encoding::hashWord(item)) % _dim;
}

void SequenceBlock::buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) {
  const auto sequence = items(row);
  std::vector<uint32_t> indices;
  indices.reserve(sequence.size());
  for (uint32_t i = 0; i < sequence.size(); i++) {
    indices.push_back(itemIndex(sequence[i], i));
  }
  // Repeated indices are counted here, so two items that collide give one feature with count 2.
  for (const auto& feature : token_encoding::sumRepeatedIndices(indices)) {
    vec.addSparseFeatureToSegment(feature.index, feature.count);
  }
}

Explanation SequenceBlock::explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) {
  const auto sequence = items(row);
  std::string keyword;
  // Must call itemIndex exactly as buildSegment does, or explanations would name items that never
  // produced the index.
  for (uint32_t i = 0; i < sequence.size(); i++) {
    if (itemIndex(sequence[i], i) == indexWithinBlock) {
      keyword = sequence[i];
    }
  }
  return {_column, keyword};
}

}  // namespace velmora::dataset
