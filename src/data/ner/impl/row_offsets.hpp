#pragma once

// Private to data/ner/.

#include <cstddef>
#include <vector>

namespace velmora::data::ner::impl {

// offset(i) = tokens in rows before i; the last entry is the total.
template <class Column>
std::vector<size_t> rowOffsets(const Column& column) {
  std::vector<size_t> offsets(column.numRows() + 1, 0);
  for (size_t i = 0; i < column.numRows(); i++) {
    offsets[i + 1] = offsets[i] + column.row(i).size();
  }
  return offsets;
}

}  // namespace velmora::data::ner::impl
