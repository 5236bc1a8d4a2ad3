#pragma once

// A model run over a batch keeps an output row (and its gradients) for every
// row of the batch until the batch is done, so a call over a caller's rows
// that handed them to the model at once would take memory in proportion to
// how many rows the caller sent. Such calls go through forEachSlice or
// concatSlices instead: consecutive slices of the rows, in order, each small
// enough that its outputs stay within kSliceOutputValues values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace velmora {

// Output values a slice may hold: 32 MiB of single-precision activations
// (as many again for their gradients).
inline constexpr uint64_t kSliceOutputValues = uint64_t{8} << 20;
// Rows of a slice however wide the output: one row at a time would leave the
// threads of a forward pass without work.
inline constexpr size_t kMinSliceRows = 16;

// Rows per slice for outputs of `width` values per row (0 taken as 1).
constexpr size_t sliceRows(uint64_t width) {
  const uint64_t rows = kSliceOutputValues / std::max<uint64_t>(width, 1);
  return static_cast<size_t>(std::max<uint64_t>(rows, kMinSliceRows));
}

// body(begin, end) for consecutive ranges [begin, end) that cover [0, rows)
// in order, each at most slice_rows long (0 taken as 1); nothing for 0 rows.
template <typename Body>
void forEachSlice(size_t rows, size_t slice_rows, Body&& body) {
  const size_t step = std::max<size_t>(slice_rows, 1);
  for (size_t begin = 0; begin < rows; begin += std::min(step, rows - begin)) {
    body(begin, begin + std::min(step, rows - begin));
  }
}

// The vectors body(begin, end) returns for the slices of forEachSlice, one
// after the other: one result per row when every slice returns one per row.
template <typename Body>
auto concatSlices(size_t rows, size_t slice_rows, Body&& body) {
  using Result = decltype(body(size_t{0}, size_t{0}));
  Result all;
  forEachSlice(rows, slice_rows, [&](size_t begin, size_t end) {
    Result part = body(begin, end);
    if (all.empty()) {
      all = std::move(part);
      all.reserve(rows);
      return;
    }
    all.insert(all.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  });
  return all;
}

// Elements [begin, end) of a vector, copied.
template <typename T>
std::vector<T> sliceOf(const std::vector<T>& all, size_t begin, size_t end) {
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                        all.begin() + static_cast<std::ptrdiff_t>(end));
}

// The elements at `rows`, in that order, copied.
template <typename T>
std::vector<T> pickRows(const std::vector<T>& all, const std::vector<size_t>& rows) {
  std::vector<T> picked;
  picked.reserve(rows.size());
  for (size_t row : rows) {
    picked.push_back(all[row]);
  }
  return picked;
}

// `size` elements: picked[i] at rows[i], a default element elsewhere (the
// inverse of pickRows, for answers given to some rows only).
template <typename T>
std::vector<T> spreadRows(std::vector<T> picked, const std::vector<size_t>& rows, size_t size) {
  std::vector<T> all(size);
  for (size_t i = 0; i < rows.size(); i++) {
    all[rows[i]] = std::move(picked[i]);
  }
  return all;
}

}  // namespace velmora
