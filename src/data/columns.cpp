#include "data/columns.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "module/parallel.hpp"

namespace velmora::data {

namespace {

bool sameDim(const std::optional<size_t>& a, const std::optional<size_t>& b) { return a == b; }

void checkDims(const Column& self, const Column& other) {
  if (!sameDim(self.dim(), other.dim())) {
    throw std::invalid_argument("Can only concatenate columns with the same dimension.");
  }
}

// Checked before any row moves, so a bad permutation leaves the column as it
// was and never reaches outside it.
void checkPermutation(const std::vector<size_t>& permutation, size_t numRows, bool exactLength) {
  if (exactLength && permutation.size() != numRows) {
    throw std::invalid_argument("Size of permutation must match the number of rows.");
  }
  for (size_t index : permutation) {
    if (index >= numRows) {
      throw std::invalid_argument("Invalid permutation. Original vector has " +
                                  std::to_string(numRows) +
                                  " elements but permutation contains index " +
                                  std::to_string(index) + ".");
    }
  }
}

void checkSplit(size_t offset, size_t numRows) {
  if (offset >= numRows) {
    throw std::invalid_argument("invalid split offset " + std::to_string(offset) +
                                " for column of length " + std::to_string(numRows) + ".");
  }
}

// Runs body(i) for i in [0, n): on the calling thread for short columns,
// where starting threads costs more than the copy.
template <typename Body>
void forEachRow(size_t n, Body&& body) {
  constexpr size_t kRowsWorthThreads = 16384;
  if (n < kRowsWorthThreads) {
    for (size_t i = 0; i < n; i++) {
      body(i);
    }
  } else {
    parallelFor<size_t>(0, n, body);
  }
}

// Moves (or, for numbers, copies) elements [begin, end) of `from` into a new
// vector; the moved-from strings stay behind empty.
template <typename E>
std::vector<E> moveRange(std::vector<E>& from, size_t begin, size_t end) {
  if constexpr (std::is_trivially_copyable_v<E>) {
    return std::vector<E>(from.begin() + static_cast<std::ptrdiff_t>(begin),
                          from.begin() + static_cast<std::ptrdiff_t>(end));
  } else {
    std::vector<E> out(end - begin);
    forEachRow(out.size(), [&](size_t i) { out[i] = std::move(from[begin + i]); });
    return out;
  }
}

// Gathers copies of the listed elements.
template <typename E>
std::vector<E> gather(const std::vector<E>& from, const std::vector<size_t>& permutation) {
  std::vector<E> out(permutation.size());
  forEachRow(out.size(), [&](size_t k) { out[k] = from[permutation[k]]; });
  return out;
}

template <typename E>
void reorder(std::vector<E>& elements, const std::vector<size_t>& permutation) {
  std::vector<E> reordered(elements.size());
  forEachRow(reordered.size(),
             [&](size_t k) { reordered[k] = std::move(elements[permutation[k]]); });
  elements = std::move(reordered);
}

// this's elements, then other's, moved into one new vector.
template <typename E>
std::vector<E> join(std::vector<E>& first, std::vector<E>& second) {
  std::vector<E> out(first.size() + second.size());
  const size_t offset = first.size();
  forEachRow(first.size(), [&](size_t i) { out[i] = std::move(first[i]); });
  forEachRow(second.size(), [&](size_t i) { out[offset + i] = std::move(second[i]); });
  return out;
}

// Frees what the elements own (strings, rows) on all threads: freeing a
// million of them one by one is slow on one thread.
template <typename E>
void releaseElements(std::vector<E>& elements) noexcept {
  if constexpr (!std::is_trivially_destructible_v<E>) {
    constexpr size_t kRowsWorthThreads = 65536;
    if (elements.size() >= kRowsWorthThreads) {
      try {
        parallelFor<size_t>(0, elements.size(), [&](size_t i) { E().swap(elements[i]); });
      } catch (...) {
        // Swapping with an empty element cannot fail; nothing to do.
      }
    }
  }
}

}  // namespace

template <typename T>
const T& RowView<T>::at(size_t i) const {
  if (i >= _size) {
    throw std::out_of_range("Cannot access element " + std::to_string(i) +
                            " of Rowreference of length " + std::to_string(_size) + ".");
  }
  return _data[i];
}

// ---------------------------------------------------------------------------
// ValueColumn

template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::make(std::vector<T> values, std::optional<size_t> dim)
  requires std::same_as<T, uint32_t>
{
  if (dim) {
    for (uint32_t value : values) {
      if (value >= *dim) {
        throw std::invalid_argument("Invalid index " + std::to_string(value) +
                                    " for TokenColumn with dimension " + std::to_string(*dim) +
                                    ".");
      }
    }
  }
  return std::make_shared<ValueColumn>(std::move(values), dim);
}

template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::make(std::vector<T> values)
  requires(!std::same_as<T, uint32_t>)
{
  std::optional<size_t> dim;
  if constexpr (std::same_as<T, float>) {
    dim = 1;
  }
  return std::make_shared<ValueColumn>(std::move(values), dim);
}

template <typename T>
ValueColumn<T>::~ValueColumn() {
  releaseElements(_values);
}

template <typename T>
RowView<T> ValueColumn<T>::row(size_t i) const {
  if (i >= _values.size()) {
    throw std::out_of_range("ValueColumn::row");
  }
  return RowView<T>(&_values[i], 1);
}

template <typename T>
const T& ValueColumn<T>::value(size_t i) const {
  if (i >= _values.size()) {
    throw std::out_of_range("ValueColumn::value");
  }
  return _values[i];
}

template <typename T>
void ValueColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  checkPermutation(permutation, _values.size(), /*exactLength=*/true);
  reorder(_values, permutation);
}

template <typename T>
ColumnPtr ValueColumn<T>::permute(const std::vector<size_t>& permutation) const {
  checkPermutation(permutation, _values.size(), /*exactLength=*/false);
  return std::make_shared<ValueColumn>(gather(_values, permutation), _dim);
}

template <typename T>
void ValueColumn<T>::checkConcat(const Column& other) const {
  checkDims(*this, other);
  if (dynamic_cast<const ValueColumn*>(&other) == nullptr) {
    throw std::invalid_argument("Can only concatenate value columns of the same type.");
  }
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <typename T>
ColumnPtr ValueColumn<T>::concat(ColumnPtr&& other) {
  checkConcat(*other);
  auto& otherColumn = static_cast<ValueColumn&>(*other);
  auto joined = std::make_shared<ValueColumn>(join(_values, otherColumn._values), _dim);
  _dim.reset();
  otherColumn._dim.reset();
  return joined;
}

template <typename T>
std::pair<ColumnPtr, ColumnPtr> ValueColumn<T>::split(size_t offset) {
  checkSplit(offset, _values.size());
  auto first = std::make_shared<ValueColumn>(moveRange(_values, 0, offset), _dim);
  auto second = std::make_shared<ValueColumn>(moveRange(_values, offset, _values.size()), _dim);
  _dim.reset();
  return {std::move(first), std::move(second)};
}

// ---------------------------------------------------------------------------
// ArrayColumn

template <typename T>
typename ArrayColumn<T>::Ptr ArrayColumn<T>::make(std::vector<std::vector<T>> rows,
                                                  std::optional<size_t> dim) {
  if constexpr (std::same_as<T, uint32_t>) {
    if (dim) {
      for (const auto& row : rows) {
        for (uint32_t token : row) {
          if (token >= *dim) {
            throw std::invalid_argument("Invalid index " + std::to_string(token) +
                                        " for TokenArrayColumn with dimension " +
                                        std::to_string(*dim) + ".");
          }
        }
      }
    }
  } else if constexpr (std::same_as<T, float>) {
    if (dim) {
      for (const auto& row : rows) {
        if (row.size() != *dim) {
          throw std::invalid_argument(
              "Not all rows in DecimalArray column match provided dimension.");
        }
      }
    }
  }
  return std::make_shared<ArrayColumn>(std::move(rows), dim);
}

template <typename T>
ArrayColumn<T>::~ArrayColumn() {
  releaseElements(_rows);
}

template <typename T>
RowView<T> ArrayColumn<T>::row(size_t i) const {
  if (i >= _rows.size()) {
    throw std::out_of_range("ArrayColumn::row");
  }
  return RowView<T>(_rows[i].data(), _rows[i].size());
}

template <typename T>
void ArrayColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  checkPermutation(permutation, _rows.size(), /*exactLength=*/true);
  reorder(_rows, permutation);
}

template <typename T>
ColumnPtr ArrayColumn<T>::permute(const std::vector<size_t>& permutation) const {
  checkPermutation(permutation, _rows.size(), /*exactLength=*/false);
  return std::make_shared<ArrayColumn>(gather(_rows, permutation), _dim);
}

template <typename T>
void ArrayColumn<T>::checkConcat(const Column& other) const {
  checkDims(*this, other);
  if (dynamic_cast<const ArrayColumnBase<T>*>(&other) == nullptr) {
    throw std::invalid_argument("Can only concatenate array columns of the same type.");
  }
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <typename T>
ColumnPtr ArrayColumn<T>::concat(ColumnPtr&& other) {
  checkConcat(*other);
  if (auto* otherArray = dynamic_cast<ArrayColumn*>(other.get())) {
    auto joined = std::make_shared<ArrayColumn>(join(_rows, otherArray->_rows), _dim);
    _dim.reset();
    otherArray->_dim.reset();
    return joined;
  }

  // A value column of the same element type: each value becomes a row of
  // length 1, copied, so the value column stays intact.
  const auto& values = static_cast<const ArrayColumnBase<T>&>(*other);
  std::vector<std::vector<T>> rows(_rows.size() + values.numRows());
  const size_t offset = _rows.size();
  forEachRow(offset, [&](size_t i) { rows[i] = std::move(_rows[i]); });
  forEachRow(values.numRows(), [&](size_t i) { rows[offset + i] = values.row(i).toVector(); });
  auto joined = std::make_shared<ArrayColumn>(std::move(rows), _dim);
  _dim.reset();
  return joined;
}

template <typename T>
std::pair<ColumnPtr, ColumnPtr> ArrayColumn<T>::split(size_t offset) {
  checkSplit(offset, _rows.size());
  auto first = std::make_shared<ArrayColumn>(moveRange(_rows, 0, offset), _dim);
  auto second = std::make_shared<ArrayColumn>(moveRange(_rows, offset, _rows.size()), _dim);
  _dim.reset();
  return {std::move(first), std::move(second)};
}

template class RowView<uint32_t>;
template class RowView<float>;
template class RowView<std::string>;
template class RowView<int64_t>;
template class RowView<std::pair<uint64_t, uint64_t>>;
template class ValueColumn<uint32_t>;
template class ValueColumn<float>;
template class ValueColumn<std::string>;
template class ValueColumn<int64_t>;
template class ArrayColumn<uint32_t>;
template class ArrayColumn<float>;
template class ArrayColumn<std::string>;
template class ArrayColumn<std::pair<uint64_t, uint64_t>>;

}  // namespace velmora::data
