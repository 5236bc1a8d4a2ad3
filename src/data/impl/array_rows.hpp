#pragma once

// Builds columns in the flat form (all rows' elements back to back, one
// offset per row) from the rows of another in parallel without an allocation
// per row: each range of input rows appends its output rows to a buffer of
// its own per column, and the buffers are then copied side by side into the
// columns' flat form on all threads. Rows keep the order of the input rows on
// any thread count; a failing row fails the build as parallelForRanges
// reports it (the first failing row in order).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "data/columns.hpp"
#include "module/parallel.hpp"

namespace velmora::data::impl {

// What one range writes to one column: the elements of its rows back to
// back, each row closed by endRow().
template <typename T>
class RowWriter {
 public:
  RowWriter(uint64_t* ends, size_t numRows) : _ends(ends), _numRows(numRows) {}

  // The range's elements so far; the current row's go at the back.
  std::vector<T>& values() { return _values; }
  void push(const T& value) { _values.push_back(value); }
  void append(const T* elements, size_t count) {
    _values.insert(_values.end(), elements, elements + count);
  }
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

// One column in the flat form: row i is values[offsets[i], offsets[i + 1]).
template <typename T>
struct FlatRows {
  FlatVector<T> values;
  FlatVector<uint64_t> offsets;
};

// body(begin, end, writers) writes output rows begin..end-1 of every column
// in order, writers[c] taking column c's and endRow() called once per row
// and column.
template <typename T, typename Body>
std::vector<FlatRows<T>> buildFlatColumns(size_t numRows, size_t numColumns, Body&& body) {
  std::vector<FlatRows<T>> columns(numColumns);
  for (auto& column : columns) {
    column.offsets.resize(numRows + 1);
    column.offsets[0] = 0;
  }
  const size_t numRanges = rangeCount(numRows);
  // buffers[range * numColumns + c]: what the range wrote to column c.
  std::vector<std::vector<T>> buffers(numRanges * numColumns);
  parallelForNumberedRanges(numRows, [&](size_t range, size_t begin, size_t end) {
    // Row ends count from the range's start until the join below.
    std::vector<RowWriter<T>> writers;
    writers.reserve(numColumns);
    for (auto& column : columns) {
      writers.emplace_back(column.offsets.data() + begin + 1, end - begin);
    }
    body(begin, end, writers);
    for (size_t c = 0; c < numColumns; c++) {
      if (writers[c].rows() != end - begin) {
        throw std::logic_error("An array column builder wrote the wrong number of rows.");
      }
      buffers[range * numColumns + c] = std::move(writers[c].values());
    }
  });

  // bases[range * numColumns + c]: where the range's elements start in column c.
  std::vector<uint64_t> bases(numRanges * numColumns);
  for (size_t c = 0; c < numColumns; c++) {
    uint64_t base = 0;
    for (size_t range = 0; range < numRanges; range++) {
      bases[range * numColumns + c] = base;
      base += buffers[range * numColumns + c].size();
    }
    columns[c].values.resize(base);
  }
  parallelForDynamic<size_t>(0, numRanges * numColumns, [&](size_t task) {
    const size_t range = task / numColumns;
    const size_t c = task % numColumns;
    const size_t begin = numRows * range / numRanges;
    const size_t end = numRows * (range + 1) / numRanges;
    FlatRows<T>& column = columns[c];
    for (size_t row = begin; row < end; row++) {
      column.offsets[row + 1] += bases[task];
    }
    std::vector<T>& buffer = buffers[task];
    std::move(buffer.begin(), buffer.end(),
              column.values.begin() + static_cast<std::ptrdiff_t>(bases[task]));
    std::vector<T>().swap(buffer);
  });
  return columns;
}

// buildFlatColumns for one array column: body(begin, end, writer).
template <typename T, typename Body>
typename ArrayColumn<T>::Ptr buildArrayColumn(size_t numRows, std::optional<size_t> dim,
                                              Body&& body) {
  auto columns = buildFlatColumns<T>(
      numRows, 1, [&](size_t begin, size_t end, std::vector<RowWriter<T>>& writers) {
        body(begin, end, writers[0]);
      });
  return ArrayColumn<T>::fromFlat(std::move(columns[0].values), std::move(columns[0].offsets),
                                  dim);
}

}  // namespace velmora::data::impl
