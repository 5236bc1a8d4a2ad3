#pragma once

// Splits every string of a column into its white-space separated words (a
// string-array column) and writes beside it, under the output name plus
// "_offsets", each word's (begin, end) byte offsets.

#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class StringSplitOnWhiteSpace final : public Transformation {
 public:
  StringSplitOnWhiteSpace(std::string inputColumn, std::string outputColumn)
      : _inputColumn(std::move(inputColumn)), _outputColumn(std::move(outputColumn)) {}

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Written but never read back: no registry entry reads this type.
  ar::ArchivePtr toArchive() const final;

 private:
  std::string _inputColumn;
  std::string _outputColumn;
};

}  // namespace velmora::data
