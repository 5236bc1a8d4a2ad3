#pragma once

// Builds an array column from the rows of another in parallel without an
// allocation per row: each range of input rows appends its output rows to a
// buffer of its own, and the buffers are then copied side by side into the
// column's flat form. Rows keep the order of the input rows on any thread
// count; a failing row fails the build as parallelForRanges reports it (the
// first failing row in order).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "data/columns.hpp"
#include "module/parallel.hpp"

namespace velmora::data::impl {

// What one range writes: the elements of its rows back to back, each row
// closed by endRow().
template <typename T>
class RowWriter {
 public:
  RowWriter(uint64_t* ends, size_t numRows) : _ends(ends), _numRows(numRows) {}

  // The range's elements so far; the current row's go at the back.
  std::vector<T>& values() { return _values; }
  void push(const T& value) { _values.push_back(value); }
  // Closes the current row (possibly empty).
  void endRow() {
    if (_rows == _numRows) {
      throw std::logic_error("An array column builder wrote more rows than it was given.");
    }
    _ends[_rows++] = _values.size();
  }

  size_t rows() const { return _rows; }

 private:
  std::vector<T> _values;
  uint64_t* _ends;  // the ends of the range's rows, counted from the range's start
  size_t _numRows;
  size_t _rows = 0;
};

// body(begin, end, writer) writes output rows begin..end-1 in order, calling
// writer.endRow() once per row.
template <typename T, typename Body>
typename ArrayColumn<T>::Ptr buildArrayColumn(size_t numRows, std::optional<size_t> dim,
                                              Body&& body) {
  typename ArrayColumn<T>::Offsets offsets(numRows + 1);
  offsets[0] = 0;
  const size_t numRanges = rangeCount(numRows);
  std::vector<std::vector<T>> buffers(numRanges);
  parallelForNumberedRanges(numRows, [&](size_t range, size_t begin, size_t end) {
    // Row ends count from the range's start until the join below.
    RowWriter<T> writer(offsets.data() + begin + 1, end - begin);
    body(begin, end, writer);
    if (writer.rows() != end - begin) {
      throw std::logic_error("An array column builder wrote the wrong number of rows.");
    }
    buffers[range] = std::move(writer.values());
  });

  std::vector<uint64_t> bases(numRanges + 1, 0);
  for (size_t range = 0; range < numRanges; range++) {
    bases[range + 1] = bases[range] + buffers[range].size();
  }
  typename ArrayColumn<T>::Values values(bases.back());
  parallelFor<size_t>(0, numRanges, [&](size_t range) {
    const size_t begin = numRows * range / numRanges;
    const size_t end = numRows * (range + 1) / numRanges;
    for (size_t row = begin; row < end; row++) {
      offsets[row + 1] += bases[range];
    }
    std::move(buffers[range].begin(), buffers[range].end(),
              values.begin() + static_cast<std::ptrdiff_t>(bases[range]));
    std::vector<T>().swap(buffers[range]);
  });
  return ArrayColumn<T>::fromFlat(std::move(values), std::move(offsets), dim);
}

}  // namespace velmora::data::impl
