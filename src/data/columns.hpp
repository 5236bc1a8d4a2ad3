#pragma once

// The columns of a ColumnMap. A value column has exactly one value per row,
// an array column a variable-length array per row. Numeric value columns
// derive from the array interface too, each row seen as a single-element
// array, so code that reads arrays takes them as they are (string value
// columns get converted into a copy instead, see
// ColumnMap::getArrayColumn). Columns are made by `make`, owned
// through ColumnPtr and shared between column maps.
//
// Instances: ValueColumn of uint32_t (tokens), float (decimals, dim 1),
// std::string and int64_t (timestamps); ArrayColumn of uint32_t, float,
// std::string and std::pair<uint64_t, uint64_t> (token offsets).
//
// An array column keeps its rows back to back in one buffer with an offset
// per row, so a million rows are two allocations, not a million; shuffles,
// splits and joins copy whole rows between such buffers on all threads. A
// string value column keeps its cells' bytes the same way and hands them out
// as std::string_view. All these buffers are FlatVectors, so the threads that
// fill a new column are the first to touch its memory.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/deferred_free.hpp"

namespace velmora::data {

// std::allocator whose value-less construct leaves trivial elements
// uninitialised: a flat buffer sized up front is first written (and its
// pages first touched) by the threads that fill it, not zeroed by one. A
// large buffer is returned to the system off the thread that drops it
// (module/deferred_free.hpp).
template <typename T>
struct FlatAllocator : std::allocator<T> {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = FlatAllocator<U>;
  };
  FlatAllocator() noexcept = default;
  template <typename U>
  FlatAllocator(const FlatAllocator<U>& /*other*/) noexcept {}

  void deallocate(T* values, size_t n) noexcept {
    releaseLater(values, n * sizeof(T), [](void* block) noexcept { ::operator delete(block); });
  }

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using FlatVector = std::vector<T, FlatAllocator<T>>;

class Column;
using ColumnPtr = std::shared_ptr<Column>;

// A non-owning view of one row: valid while its column lives and is not
// shuffled, concatenated or split. Element access is checked.
template <typename T>
class RowView {
 public:
  RowView(const T* data, size_t size) : _data(data), _size(size) {}

  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  const T* data() const { return _data; }
  const T* begin() const { return _data; }
  const T* end() const { return _data + _size; }

  // Throws std::out_of_range "Cannot access element i of Rowreference of
  // length n." for i >= size().
  const T& at(size_t i) const;
  const T& operator[](size_t i) const { return at(i); }

  std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }

 private:
  const T* _data;
  size_t _size;
};

class Column {
 public:
  virtual size_t numRows() const = 0;
  // The exclusive bound of a token column's ids, the row length of a decimal
  // array, 1 for decimals; absent unless the creator gave one.
  virtual std::optional<size_t> dim() const = 0;
  // Reorders the rows in place: new row k is old row permutation[k]. Throws
  // std::invalid_argument when the list's length differs from numRows() or
  // it names a row that does not exist.
  virtual void shuffle(const std::vector<size_t>& permutation) = 0;
  // A new column of copies of the listed rows (rows may repeat or be left
  // out). This column is unchanged.
  virtual ColumnPtr permute(const std::vector<size_t>& permutation) const = 0;
  // A new column with this column's rows, then other's. Consumes both
  // operands (their rows are moved out and their dims cleared), except a
  // value column appended to an array column, which stays intact. Checks run
  // before any row moves.
  virtual ColumnPtr concat(ColumnPtr&& other) = 0;
  // Rows [0, offset) and [offset, numRows()), both with this column's dim;
  // consumes this column. Throws std::invalid_argument unless
  // offset < numRows().
  virtual std::pair<ColumnPtr, ColumnPtr> split(size_t offset) = 0;
  virtual ~Column() = default;

  // Throws exactly what concat(other) would throw, touching nothing; lets a
  // ColumnMap check every column before it joins any.
  virtual void checkConcat(const Column& other) const = 0;
};

template <typename T>
class ArrayColumnBase : public Column {
 public:
  // Row i; throws std::out_of_range for i >= numRows().
  virtual RowView<T> row(size_t i) const = 0;
};

template <typename T>
class ValueColumnBase : public ArrayColumnBase<T> {
 public:
  // The value of row i; throws std::out_of_range "ValueColumn::value" for
  // i >= numRows().
  virtual const T& value(size_t i) const = 0;
};

template <typename T>
class ValueColumn final : public ValueColumnBase<T> {
 public:
  using Ptr = std::shared_ptr<ValueColumn>;
  // One value per row, in row order.
  using Values = FlatVector<T>;

  // Tokens: with a dim, throws std::invalid_argument "Invalid index v for
  // TokenColumn with dimension d." for the first value not below it.
  static Ptr make(std::vector<T> values, std::optional<size_t> dim = std::nullopt)
    requires std::same_as<T, uint32_t>;
  // Decimals get dim 1; strings and timestamps none.
  static Ptr make(std::vector<T> values)
    requires(!std::same_as<T, uint32_t>);
  // The same, keeping the buffer itself: a producer sizes one without
  // initialising it and fills it on all threads.
  static Ptr fromFlat(Values values, std::optional<size_t> dim = std::nullopt)
    requires std::same_as<T, uint32_t>;
  static Ptr fromFlat(Values values)
    requires(!std::same_as<T, uint32_t>);

  size_t numRows() const final { return _values.size(); }
  std::optional<size_t> dim() const final { return _dim; }
  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& permutation) const final;
  ColumnPtr concat(ColumnPtr&& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  void checkConcat(const Column& other) const final;

  RowView<T> row(size_t i) const final;
  const T& value(size_t i) const final;

  const Values& values() const { return _values; }

  // Use make or fromFlat; public only for std::make_shared.
  ValueColumn(Values values, std::optional<size_t> dim) : _values(std::move(values)), _dim(dim) {}
  ~ValueColumn() final;

 private:
  Values _values;
  std::optional<size_t> _dim;
};

// String value columns: every row's bytes back to back in one buffer, row i
// being bytes()[offsets()[i], offsets()[i + 1]). The rows are not
// std::string objects, so these columns are not arrays of strings; readers
// take views of the bytes.
template <>
class ValueColumnBase<std::string> : public Column {
 public:
  using Bytes = FlatVector<char>;
  using Offsets = FlatVector<uint64_t>;

  size_t numRows() const final { return _offsets.size() - 1; }

  // Row i as a view of the column's bytes, valid while the column lives and
  // is not shuffled, concatenated or split. Throws std::out_of_range
  // "ValueColumn::value" for i >= numRows().
  std::string_view view(size_t i) const {
    if (i >= numRows()) {
      throwOutOfRange();
    }
    return {_bytes.data() + _offsets[i], static_cast<size_t>(_offsets[i + 1] - _offsets[i])};
  }
  // A copy of row i, checked as view(i).
  std::string value(size_t i) const { return std::string(view(i)); }

  const Bytes& bytes() const { return _bytes; }
  // numRows() + 1 entries, from 0 to bytes().size().
  const Offsets& offsets() const { return _offsets; }

 protected:
  ValueColumnBase(Bytes bytes, Offsets offsets)
      : _bytes(std::move(bytes)), _offsets(std::move(offsets)) {}

  [[noreturn]] static void throwOutOfRange();

  Bytes _bytes;
  Offsets _offsets;  // always numRows() + 1 entries
};

template <>
class ValueColumn<std::string> final : public ValueColumnBase<std::string> {
 public:
  using Ptr = std::shared_ptr<ValueColumn>;

  // No dim.
  static Ptr make(std::vector<std::string> values);
  // The same from the flat form: `offsets` holds numRows + 1 entries, starts
  // at 0, never decreases and ends at bytes.size() (otherwise
  // std::invalid_argument).
  static Ptr fromFlat(Bytes bytes, Offsets offsets);

  std::optional<size_t> dim() const final { return std::nullopt; }
  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& permutation) const final;
  // Leaves this column and other with their row counts, every row empty.
  ColumnPtr concat(ColumnPtr&& other) final;
  // Leaves this column with its row count, every row empty.
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  void checkConcat(const Column& other) const final;

  // Copies of the rows.
  std::vector<std::string> values() const;

  // Use make or fromFlat; public only for std::make_shared.
  ValueColumn(Bytes bytes, Offsets offsets)
      : ValueColumnBase<std::string>(std::move(bytes), std::move(offsets)) {}

 private:
  // Keeps the row count, every row empty, once the bytes have moved elsewhere.
  void releaseRows();
};

template <typename T>
class ArrayColumn final : public ArrayColumnBase<T> {
 public:
  using Ptr = std::shared_ptr<ArrayColumn>;
  // All rows' elements back to back; row i is values[offsets[i], offsets[i + 1]).
  using Values = FlatVector<T>;
  using Offsets = FlatVector<uint64_t>;

  // Tokens: with a dim, every token must be below it ("Invalid index t for
  // TokenArrayColumn with dimension d."). Decimals: with a dim, every row
  // must have exactly dim entries ("Not all rows in DecimalArray column match
  // provided dimension."). Strings and pairs: the dim is kept, not checked.
  static Ptr make(std::vector<std::vector<T>> rows, std::optional<size_t> dim = std::nullopt);
  // The same from the flat form: `offsets` holds numRows + 1 entries, starts
  // at 0, never decreases and ends at values.size() (otherwise
  // std::invalid_argument); the checks of make follow.
  static Ptr fromFlat(Values values, Offsets offsets, std::optional<size_t> dim = std::nullopt);

  size_t numRows() const final { return _offsets.size() - 1; }
  std::optional<size_t> dim() const final { return _dim; }
  void shuffle(const std::vector<size_t>& permutation) final;
  ColumnPtr permute(const std::vector<size_t>& permutation) const final;
  ColumnPtr concat(ColumnPtr&& other) final;
  std::pair<ColumnPtr, ColumnPtr> split(size_t offset) final;
  void checkConcat(const Column& other) const final;

  RowView<T> row(size_t i) const final;

  // Copies of the rows.
  std::vector<std::vector<T>> rows() const;
  const Values& values() const { return _values; }
  const Offsets& offsets() const { return _offsets; }

  // Use make or fromFlat; public only for std::make_shared.
  ArrayColumn(Values values, Offsets offsets, std::optional<size_t> dim)
      : _values(std::move(values)), _offsets(std::move(offsets)), _dim(dim) {}
  ~ArrayColumn() final;

 private:
  // Leaves numRows() empty rows behind once the rows have moved elsewhere.
  void releaseRows();

  Values _values;
  Offsets _offsets;  // always numRows() + 1 entries
  std::optional<size_t> _dim;
};

using TokenColumn = ValueColumn<uint32_t>;
using DecimalColumn = ValueColumn<float>;
using StringColumn = ValueColumn<std::string>;
using TimestampColumn = ValueColumn<int64_t>;
using TokenArrayColumn = ArrayColumn<uint32_t>;
using DecimalArrayColumn = ArrayColumn<float>;
using StringArrayColumn = ArrayColumn<std::string>;
using OffsetArrayColumn = ArrayColumn<std::pair<uint64_t, uint64_t>>;

extern template class RowView<uint32_t>;
extern template class RowView<float>;
extern template class RowView<std::string>;
extern template class RowView<int64_t>;
extern template class RowView<std::pair<uint64_t, uint64_t>>;
extern template class ValueColumn<uint32_t>;
extern template class ValueColumn<float>;
extern template class ValueColumn<int64_t>;
extern template class ArrayColumn<uint32_t>;
extern template class ArrayColumn<float>;
extern template class ArrayColumn<std::string>;
extern template class ArrayColumn<std::pair<uint64_t, uint64_t>>;

}  // namespace velmora::data
