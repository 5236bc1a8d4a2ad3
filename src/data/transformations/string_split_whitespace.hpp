#pragma once

// Tokenises a string column on runs of white space: the output column holds,
// per row, the array of words, and a companion column named after the output
// with "_offsets" appended holds the (begin, end) byte positions of each of
// those words in the original text.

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
