/*
 * Implements the column types: value columns with one element per row, array columns that keep
 * every row's elements back to back in one flat buffer with an offsets list, and string value
 * columns that keep their bytes the same way. Each type is built either from ordinary vectors or
 * from flat buffers, and is checked while it is built. It can then be shuffled in place, copied in
 * a new row order (permute), concatenated with a compatible column, or split in two. Concat and
 * split always clear the dim of the column they are called on, and the array and string versions
 * also hand over or drop that column's buffers. The anonymous helpers run each pass on one thread
 * below a size threshold and on all threads above it.
 */
#include "data/columns.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "data/impl/copy_row.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// Comparing the optionals means two columns without a dim match, and a column with a dim never
// matches one without.
bool sameDim(const std::optional<size_t>& a, const std::optional<size_t>& b) { return a == b; }

// Runs before any concat work, so a mismatch leaves both columns as they were.
void checkDims(const Column& self, const Column& other) {
  if (!sameDim(self.dim(), other.dim())) {
    throw std::invalid_argument("Can only concatenate columns with the same dimension.");
  }
}

// Checked before any row moves, so a bad permutation leaves the column as it
// was and never reaches outside it.
void checkPermutation(const std::vector<size_t>& permutation, size_t numRows, bool exactLength) {
  // Shuffle needs a full-length list because it replaces the column in place. Permute accepts any
  // length, so it can pick a subset of the rows or repeat one.
  if (exactLength && permutation.size() != numRows) {
    throw std::invalid_argument("Size of permutation must match the number of rows.");
  }
  // The first index out of range is the one named, as a pass in order finds
  // it; long lists are searched in ranges on all threads.
  parallelForRanges(
      permutation.size(),
      [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; k++) {
          if (permutation[k] >= numRows) {
            throw std::invalid_argument("Invalid permutation. Original vector has " +
                                        std::to_string(numRows) +
                                        " elements but permutation contains index " +
                                        std::to_string(permutation[k]) + ".");
          }
        }
      },
      /*minPerRange=*/65536);
}

// Offset 0 is accepted and gives an empty first part, but offset == numRows is refused. So an
// empty column can never be split. Example: with 10 rows, offset 9 gives 9 and 1 rows, and offset
// 10 throws.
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
  // Below this count the loop runs on the calling thread.
  constexpr size_t kRowsWorthThreads = 16384;
  if (n < kRowsWorthThreads) {
    for (size_t i = 0; i < n; i++) {
      body(i);
    }
  } else {
    parallelFor<size_t>(0, n, body);
  }
}

// Frees what the elements own (strings, rows) on all threads: freeing a
// million of them one by one is slow on one thread. Thread k frees the k-th
// share in order (a static schedule), the share it allocated when the
// elements were made in pinned ranges (parallelForRanges).
template <typename Elements>
void releaseElements(Elements& elements) noexcept {
  using E = typename Elements::value_type;
  // Elements with trivial destructors own nothing, so the container's own destruction is enough
  // for them.
  if constexpr (!std::is_trivially_destructible_v<E>) {
    constexpr size_t kRowsWorthThreads = 65536;
    if (elements.size() >= kRowsWorthThreads) {
      try {
        // Swapping with a temporary frees each element's contents when the temporary dies. The
        // element stays valid and empty, so the container's destruction later has little left to
        // free.
        parallelFor<size_t>(0, elements.size(), [&](size_t i) { E().swap(elements[i]); });
      } catch (...) {
        // Swapping with an empty element cannot fail; nothing to do.
      }
    }
  }
}

// Turns row lengths into offsets in place: on entry offsets[k + 1] holds the
// length of row k (offsets[0] is 0), on return the end of row k. Long lists
// are summed in blocks on all threads.
void prefixSums(FlatVector<uint64_t>& offsets) {
  // Needs offsets to hold at least one entry; flatten and gatherRows always pass rows + 1 entries.
  const size_t n = offsets.size() - 1;
  constexpr size_t kRowsWorthThreads = 65536;
  // Example: the lengths [0, 3, 2, 4] become the ends [0, 3, 5, 9].
  if (n < kRowsWorthThreads) {
    for (size_t k = 1; k <= n; k++) {
      offsets[k] += offsets[k - 1];
    }
    return;
  }
  const size_t blocks = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  std::vector<uint64_t> sums(blocks + 1, 0);
  // Divides indices 1..n into nearly equal blocks, and first(blocks) is n + 1. Example: n = 100000
  // with 4 blocks starts them at 1, 25001, 50001 and 75001, and the last ends before 100001.
  const auto first = [&](size_t block) { return 1 + n * block / blocks; };
  // First pass: each block stores its own total in sums[block + 1].
  parallelFor<size_t>(0, blocks, [&](size_t block) {
    uint64_t sum = 0;
    for (size_t k = first(block); k < first(block + 1); k++) {
      sum += offsets[k];
    }
    sums[block + 1] = sum;
  });
  // A short serial scan turns the block totals into starting bases. Example: totals 10, 20, 30, 40
  // give sums [0, 10, 30, 60, 100].
  for (size_t block = 1; block <= blocks; block++) {
    sums[block] += sums[block - 1];
  }
  // Second pass: each block runs its own prefix sum, starting from its base. offsets[0] is never
  // touched.
  parallelFor<size_t>(0, blocks, [&](size_t block) {
    uint64_t end = sums[block];
    for (size_t k = first(block); k < first(block + 1); k++) {
      end += offsets[k];
      offsets[k] = end;
    }
  });
}

// The rows (vectors, or strings for their bytes) back to back, with their
// offsets; what the rows owned is freed on all threads.
template <typename E, typename Rows>
std::pair<FlatVector<E>, FlatVector<uint64_t>> flatten(Rows& rows) {
  FlatVector<uint64_t> offsets(rows.size() + 1);
  offsets[0] = 0;
  // Lengths go into offsets[i + 1], so that after the prefix sums offsets[i] is where row i
  // starts.
  forEachRow(rows.size(), [&](size_t i) { offsets[i + 1] = rows[i].size(); });
  prefixSums(offsets);
  FlatVector<E> values(offsets.back());
  forEachRow(rows.size(), [&](size_t i) {
    // Rows land in disjoint slices, so threads never write the same element. For strings, moving
    // chars copies them.
    std::move(rows[i].begin(), rows[i].end(), values.begin() + offsets[i]);
  });
  // The rows still hold their moved-from elements. Long inputs are freed here; shorter ones are
  // freed when the caller's vector is destroyed.
  releaseElements(rows);
  return {std::move(values), std::move(offsets)};
}

// Moves (or copies, for numbers or const elements) `count` elements to `to`,
// in blocks on all threads when there are many.
template <typename From, typename E>
void moveElements(From* from, E* to, size_t count) {
  constexpr size_t kBlock = 65536;
  // Rounds up, so 0 elements give 0 blocks. Example: 150000 elements give blocks [0, 65536),
  // [65536, 131072) and [131072, 150000).
  const size_t blocks = (count + kBlock - 1) / kBlock;
  const auto moveBlock = [&](size_t block) {
    const size_t begin = block * kBlock;
    const size_t end = std::min(count, begin + kBlock);
    std::move(from + begin, from + end, to + begin);
  };
  // Zero or one block is moved on the calling thread.
  if (blocks <= 1) {
    for (size_t block = 0; block < blocks; block++) {
      moveBlock(block);
    }
  } else {
    parallelFor<size_t>(0, blocks, moveBlock);
  }
}

// Copies of elements [begin, end) of `from`.
template <typename E>
FlatVector<E> copyRange(const FlatVector<E>& from, size_t begin, size_t end) {
  // Needs begin <= end <= from.size(). Split relies on checkSplit for that.
  FlatVector<E> out(end - begin);
  moveElements(from.data() + begin, out.data(), out.size());
  return out;
}

// Copies of the listed elements.
template <typename E>
FlatVector<E> gather(const FlatVector<E>& from, const std::vector<size_t>& permutation) {
  FlatVector<E> out(permutation.size());
  // The indices were already checked by checkPermutation, and from is only read.
  forEachRow(out.size(), [&](size_t k) { out[k] = from[permutation[k]]; });
  return out;
}

// Copies of first's elements, then second's.
template <typename E>
FlatVector<E> join(const FlatVector<E>& first, const FlatVector<E>& second) {
  // Both inputs are read through const pointers, so they are copied and neither is emptied.
  FlatVector<E> out(first.size() + second.size());
  moveElements(first.data(), out.data(), first.size());
  moveElements(second.data(), out.data() + first.size(), second.size());
  return out;
}

// Calls report(i), which throws, for the first i in [0, count) where bad(i)
// holds, in ranges on all threads when there are many; the first failure in
// order is the one reported. A range is scanned without a branch per element
// and searched again only when it holds a bad one.
template <typename Bad, typename Report>
void checkEach(size_t count, Bad&& bad, Report&& report) {
  // The second loop runs only when the first found a bad element, and it stops at the first
  // report, which throws.
  parallelForRanges(
      count,
      [&](size_t begin, size_t end) {
        bool any = false;
        for (size_t i = begin; i < end; i++) {
          any |= bad(i);
        }
        for (size_t i = begin; any && i < end; i++) {
          if (bad(i)) {
            report(i);
          }
        }
      },
      /*minPerRange=*/65536);
}

}  // namespace

// Bounds-checked access into the viewed row. The message gives the row's length.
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

namespace {

// A flat copy of `values`, written on all threads when there are many.
template <typename T>
FlatVector<T> toFlat(const std::vector<T>& values) {
  FlatVector<T> flat(values.size());
  moveElements(values.data(), flat.data(), values.size());
  return flat;
}

}  // namespace

// Token columns are validated against dim inside fromFlat.
template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::make(std::vector<T> values, std::optional<size_t> dim)
  requires std::same_as<T, uint32_t>
{
  return fromFlat(toFlat(values), dim);
}

template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::make(std::vector<T> values)
  requires(!std::same_as<T, uint32_t>)
{
  return fromFlat(toFlat(values));
}

// With a dim, every token must be below it. Example: with dim 5 the token 5 is refused and 4 is
// accepted. Without a dim no value is checked.
template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::fromFlat(Values values, std::optional<size_t> dim)
  requires std::same_as<T, uint32_t>
{
  if (dim) {
    const size_t limit = *dim;
    checkEach(
        values.size(), [&](size_t i) { return values[i] >= limit; },
        [&](size_t i) {
          throw std::invalid_argument("Invalid index " + std::to_string(values[i]) +
                                      " for TokenColumn with dimension " + std::to_string(limit) +
                                      ".");
        });
  }
  return std::make_shared<ValueColumn>(std::move(values), dim);
}

// Float columns always get dim 1, and other value types get no dim.
template <typename T>
typename ValueColumn<T>::Ptr ValueColumn<T>::fromFlat(Values values)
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
  // The view points into _values, so a later shuffle, which replaces that buffer, leaves the view
  // pointing at freed memory.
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
  // Gather builds the new buffer before the assignment, so a failure keeps the old order.
  checkPermutation(permutation, _values.size(), /*exactLength=*/true);
  _values = gather(_values, permutation);
}

template <typename T>
ColumnPtr ValueColumn<T>::permute(const std::vector<size_t>& permutation) const {
  checkPermutation(permutation, _values.size(), /*exactLength=*/false);
  // The new column keeps this column's dim. This column is left unchanged.
  return std::make_shared<ValueColumn>(gather(_values, permutation), _dim);
}

template <typename T>
void ValueColumn<T>::checkConcat(const Column& other) const {
  checkDims(*this, other);
  // Only the exact same column class is accepted.
  if (dynamic_cast<const ValueColumn*>(&other) == nullptr) {
    throw std::invalid_argument("Can only concatenate value columns of the same type.");
  }
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <typename T>
ColumnPtr ValueColumn<T>::concat(ColumnPtr&& other) {
  // Join copies both buffers, so both sources keep their values and only their dims are cleared.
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
  // Both halves are copies. This column keeps its values but loses its dim. Example: 10 rows split
  // at 3 give 3 and 7 rows.
  auto first = std::make_shared<ValueColumn>(copyRange(_values, 0, offset), _dim);
  auto second = std::make_shared<ValueColumn>(copyRange(_values, offset, _values.size()), _dim);
  _dim.reset();
  return {std::move(first), std::move(second)};
}

// ---------------------------------------------------------------------------
// ArrayColumn

namespace {

// Throws std::invalid_argument(message) unless the offsets start at 0, never
// decrease and end at `size`.
void checkOffsets(const FlatVector<uint64_t>& offsets, size_t size, const char* message) {
  // The index is ignored, so every failure gives the same fixed message.
  const auto refuse = [message](size_t /*i*/) { throw std::invalid_argument(message); };
  // A valid list has at least the entry [0]. Example: [0, 2, 5] with 5 values passes, while [0, 3,
  // 2, 5] passes this test but fails the scan below.
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != size) {
    refuse(0);
  }
  // Safe from underflow, because an empty list has already thrown.
  checkEach(
      offsets.size() - 1, [&](size_t i) { return offsets[i] > offsets[i + 1]; }, refuse);
}

template <typename T>
void checkArrayRows(const FlatVector<T>& values, const FlatVector<uint64_t>& offsets,
                    const std::optional<size_t>& dim) {
  if (!dim) {
    return;
  }
  const size_t limit = *dim;
  // Token arrays check every token against dim, and float arrays check every row's length. String
  // and pair arrays ignore dim here. Example: a float column with dim 3 and offsets [0, 3, 5] is
  // refused because row 1 has 2 values.
  if constexpr (std::same_as<T, uint32_t>) {
    checkEach(
        values.size(), [&](size_t i) { return values[i] >= limit; },
        [&](size_t i) {
          throw std::invalid_argument("Invalid index " + std::to_string(values[i]) +
                                      " for TokenArrayColumn with dimension " +
                                      std::to_string(*dim) + ".");
        });
  } else if constexpr (std::same_as<T, float>) {
    checkEach(
        offsets.size() - 1, [&](size_t i) { return offsets[i + 1] - offsets[i] != limit; },
        [](size_t /*i*/) {
          throw std::invalid_argument(
              "Not all rows in DecimalArray column match provided dimension.");
        });
  }
}

}  // namespace

template <typename T>
typename ArrayColumn<T>::Ptr ArrayColumn<T>::make(std::vector<std::vector<T>> rows,
                                                  std::optional<size_t> dim) {
  // The offsets come from flatten and are valid by construction, so only the rows' contents are
  // checked.
  auto [values, offsets] = flatten<T>(rows);
  checkArrayRows(values, offsets, dim);
  return std::make_shared<ArrayColumn>(std::move(values), std::move(offsets), dim);
}

template <typename T>
typename ArrayColumn<T>::Ptr ArrayColumn<T>::fromFlat(Values values, Offsets offsets,
                                                      std::optional<size_t> dim) {
  // Offsets that come from outside are checked before any row is read through them.
  checkOffsets(offsets, values.size(),
               "Invalid array column: row offsets must start at 0, never decrease and end at "
               "the number of values.");
  checkArrayRows(values, offsets, dim);
  return std::make_shared<ArrayColumn>(std::move(values), std::move(offsets), dim);
}

template <typename T>
ArrayColumn<T>::~ArrayColumn() {
  releaseElements(_values);
}

template <typename T>
void ArrayColumn<T>::releaseRows() {
  // Leaves a column with no values and offsets [0], the form of a column with no rows.
  releaseElements(_values);
  _values = Values();
  _offsets = Offsets(1, 0);
}

template <typename T>
RowView<T> ArrayColumn<T>::row(size_t i) const {
  if (i >= numRows()) {
    throw std::out_of_range("ArrayColumn::row");
  }
  // Row i covers values [offsets[i], offsets[i + 1]).
  return RowView<T>(_values.data() + _offsets[i], _offsets[i + 1] - _offsets[i]);
}

template <typename T>
std::vector<std::vector<T>> ArrayColumn<T>::rows() const {
  std::vector<std::vector<T>> out(numRows());
  // Copies each row in turn on the calling thread.
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = row(i).toVector();
  }
  return out;
}

namespace {

// Rows permutation[k] of (values, offsets) as rows k of a new flat pair;
// `move` moves the elements out instead of copying them.
template <typename T>
std::pair<FlatVector<T>, FlatVector<uint64_t>> gatherRows(FlatVector<T>& values,
                                                        const FlatVector<uint64_t>& offsets,
                                                        const std::vector<size_t>& permutation,
                                                        bool move) {
  // The first pass notes where each row starts, so the second reads the old
  // offsets in order rather than at random again.
  FlatVector<uint64_t> gatheredOffsets(permutation.size() + 1);
  FlatVector<uint64_t> starts(permutation.size());
  gatheredOffsets[0] = 0;
  forEachRow(permutation.size(), [&](size_t k) {
    const size_t from = permutation[k];
    starts[k] = offsets[from];
    // Before the prefix sums, gatheredOffsets[k + 1] holds the length of the row that will land at
    // k.
    gatheredOffsets[k + 1] = offsets[from + 1] - offsets[from];
  });
  // Now gatheredOffsets[k] is where new row k starts, and back() is the total number of elements.
  prefixSums(gatheredOffsets);
  FlatVector<T> gathered(gatheredOffsets.back());
  forEachRow(permutation.size(), [&](size_t k) {
    T* from = values.data() + starts[k];
    T* to = gathered.data() + gatheredOffsets[k];
    const size_t count = gatheredOffsets[k + 1] - gatheredOffsets[k];
    // Only elements that are not trivially copyable, such as strings, are moved, and only when
    // move is set. Everything else goes through copyRow.
    if (move && !std::is_trivially_copyable_v<T>) {
      std::move(from, from + count, to);
    } else {
      impl::copyRow(from, count, to);
    }
  });
  return {std::move(gathered), std::move(gatheredOffsets)};
}

}  // namespace

template <typename T>
void ArrayColumn<T>::shuffle(const std::vector<size_t>& permutation) {
  checkPermutation(permutation, numRows(), /*exactLength=*/true);
  // Rows are moved out of the old buffer and the result replaces it.
  auto [values, offsets] = gatherRows(_values, _offsets, permutation, /*move=*/true);
  _values = std::move(values);
  _offsets = std::move(offsets);
}

template <typename T>
ColumnPtr ArrayColumn<T>::permute(const std::vector<size_t>& permutation) const {
  checkPermutation(permutation, numRows(), /*exactLength=*/false);
  auto [values, offsets] =
      gatherRows(const_cast<Values&>(_values), _offsets, permutation, /*move=*/false);
  return std::make_shared<ArrayColumn>(std::move(values), std::move(offsets), _dim);
}

template <typename T>
void ArrayColumn<T>::checkConcat(const Column& other) const {
  checkDims(*this, other);
  // Any ArrayColumnBase<T> is accepted, and for strings so is a string value column.
  bool sameType = dynamic_cast<const ArrayColumnBase<T>*>(&other) != nullptr;
  if constexpr (std::same_as<T, std::string>) {
    sameType = sameType || dynamic_cast<const ValueColumnBase<std::string>*>(&other) != nullptr;
  }
  if (!sameType) {
    throw std::invalid_argument("Can only concatenate array columns of the same type.");
  }
  // For a string array concatenated with itself, the second move would read strings that the first
  // move had already emptied.
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

template <typename T>
ColumnPtr ArrayColumn<T>::concat(ColumnPtr&& other) {
  checkConcat(*other);
  const size_t rows = numRows();
  const size_t otherRows = other->numRows();
  // The other column's offsets are shifted by this column's value count.
  const uint64_t base = _values.size();
  Offsets offsets(rows + otherRows + 1);
  // Copies rows + 1 entries, which includes this column's end, equal to base.
  forEachRow(rows + 1, [&](size_t i) { offsets[i] = _offsets[i]; });

  // Example: this column's offsets [0, 2, 5] give base 5, and other offsets [0, 1, 4] make the
  // combined list [0, 2, 5, 6, 9].
  if (auto* otherArray = dynamic_cast<ArrayColumn*>(other.get())) {
    forEachRow(otherRows,
               [&](size_t i) { offsets[rows + 1 + i] = base + otherArray->_offsets[i + 1]; });
    Values values(offsets.back());
    moveElements(_values.data(), values.data(), _values.size());
    moveElements(otherArray->_values.data(), values.data() + base, otherArray->_values.size());
    auto joined = std::make_shared<ArrayColumn>(std::move(values), std::move(offsets), _dim);
    // Both sources give up their buffers and their dims.
    releaseRows();
    otherArray->releaseRows();
    _dim.reset();
    otherArray->_dim.reset();
    return joined;
  }

  // The other side is a value column holding T: every one of its cells is
  // copied in as a one-element row, and that column is left untouched.
  forEachRow(otherRows, [&](size_t i) { offsets[rows + 1 + i] = base + i + 1; });
  Values values(offsets.back());
  moveElements(_values.data(), values.data(), _values.size());
  if constexpr (std::same_as<T, std::string>) {
    const auto& otherValues = static_cast<const ValueColumnBase<std::string>&>(*other);
    forEachRow(otherRows, [&](size_t i) { values[base + i] = otherValues.view(i); });
  } else {
    const auto& otherValues = static_cast<const ArrayColumnBase<T>&>(*other);
    // Only element 0 of each of the other column's rows is copied.
    forEachRow(otherRows, [&](size_t i) { values[base + i] = otherValues.row(i)[0]; });
  }
  auto joined = std::make_shared<ArrayColumn>(std::move(values), std::move(offsets), _dim);
  // Only this column is released; the other column keeps its buffers and its dim.
  releaseRows();
  _dim.reset();
  return joined;
}

template <typename T>
std::pair<ColumnPtr, ColumnPtr> ArrayColumn<T>::split(size_t offset) {
  checkSplit(offset, numRows());
  const size_t rows = numRows();
  // cut is where the first row of the second half starts.
  const uint64_t cut = _offsets[offset];
  Offsets secondOffsets(rows - offset + 1);
  // The second half's offsets are rebased to 0. Example: offsets [0, 2, 5, 9] split at 1 give cut
  // 2 and [0, 3, 7].
  forEachRow(secondOffsets.size(),
             [&](size_t i) { secondOffsets[i] = _offsets[offset + i] - cut; });
  Values secondValues(_values.size() - cut);
  moveElements(_values.data() + cut, secondValues.data(), secondValues.size());
  auto second =
      std::make_shared<ArrayColumn>(std::move(secondValues), std::move(secondOffsets), _dim);

  // The first rows keep this column's buffers, cut short.
  _values.resize(cut);
  // Keeping offset + 1 entries leaves the first half ending exactly at cut.
  _offsets.resize(offset + 1);
  auto first = std::make_shared<ArrayColumn>(std::move(_values), std::move(_offsets), _dim);
  // This column is left with no values and offsets [0].
  _values = Values();
  _offsets = Offsets(1, 0);
  _dim.reset();
  return {std::move(first), std::move(second)};
}

// ---------------------------------------------------------------------------
// String value columns

void ValueColumnBase<std::string>::throwOutOfRange() {
  // The one out-of-line thrower for all out-of-range value accesses on string columns.
  throw std::out_of_range("ValueColumn::value");
}

ValueColumn<std::string>::Ptr ValueColumn<std::string>::make(std::vector<std::string> values) {
  // The strings' bytes end up back to back, with offsets that mark each string's end.
  auto [bytes, offsets] = flatten<char>(values);
  return std::make_shared<ValueColumn>(std::move(bytes), std::move(offsets));
}

ValueColumn<std::string>::Ptr ValueColumn<std::string>::fromFlat(Bytes bytes, Offsets offsets) {
  // Only the offsets are checked, because the bytes can be anything.
  checkOffsets(offsets, bytes.size(),
               "Invalid string column: row offsets must start at 0, never decrease and end at "
               "the number of bytes.");
  return std::make_shared<ValueColumn>(std::move(bytes), std::move(offsets));
}

std::vector<std::string> ValueColumn<std::string>::values() const {
  std::vector<std::string> out(numRows());
  // Each row is copied out of its view into a std::string.
  forEachRow(out.size(), [&](size_t i) { out[i] = view(i); });
  return out;
}

void ValueColumn<std::string>::releaseRows() {
  // Unlike the array version, the row count stays: rows + 1 zero offsets make every row an empty
  // string.
  const size_t rows = numRows();
  _bytes = Bytes();
  _offsets = Offsets(rows + 1, 0);
}

void ValueColumn<std::string>::shuffle(const std::vector<size_t>& permutation) {
  checkPermutation(permutation, numRows(), /*exactLength=*/true);
  // Chars are trivially copyable, so gatherRows copies them whether or not move is set.
  auto [bytes, offsets] = gatherRows(_bytes, _offsets, permutation, /*move=*/false);
  _bytes = std::move(bytes);
  _offsets = std::move(offsets);
}

ColumnPtr ValueColumn<std::string>::permute(const std::vector<size_t>& permutation) const {
  checkPermutation(permutation, numRows(), /*exactLength=*/false);
  auto [bytes, offsets] =
      gatherRows(const_cast<Bytes&>(_bytes), _offsets, permutation, /*move=*/false);
  return std::make_shared<ValueColumn>(std::move(bytes), std::move(offsets));
}

void ValueColumn<std::string>::checkConcat(const Column& other) const {
  checkDims(*this, other);
  // Only another string value column is accepted.
  if (dynamic_cast<const ValueColumn*>(&other) == nullptr) {
    throw std::invalid_argument("Can only concatenate value columns of the same type.");
  }
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a column with itself.");
  }
}

ColumnPtr ValueColumn<std::string>::concat(ColumnPtr&& other) {
  checkConcat(*other);
  auto& second = static_cast<ValueColumn&>(*other);
  const size_t rows = numRows();
  const size_t otherRows = second.numRows();
  const uint64_t base = _bytes.size();
  Offsets offsets(rows + otherRows + 1);
  forEachRow(rows + 1, [&](size_t i) { offsets[i] = _offsets[i]; });
  // The other column's ends are shifted by this column's byte count.
  forEachRow(otherRows, [&](size_t i) { offsets[rows + 1 + i] = base + second._offsets[i + 1]; });
  Bytes bytes(offsets.back());
  moveElements(_bytes.data(), bytes.data(), _bytes.size());
  moveElements(second._bytes.data(), bytes.data() + base, second._bytes.size());
  auto joined = std::make_shared<ValueColumn>(std::move(bytes), std::move(offsets));
  // Both sources keep their row counts but every row becomes empty. The dims are not touched here.
  releaseRows();
  second.releaseRows();
  return joined;
}

std::pair<ColumnPtr, ColumnPtr> ValueColumn<std::string>::split(size_t offset) {
  const size_t rows = numRows();
  checkSplit(offset, rows);
  // cut is the byte where the second half starts.
  const uint64_t cut = _offsets[offset];
  Offsets secondOffsets(rows - offset + 1);
  forEachRow(secondOffsets.size(), [&](size_t i) { secondOffsets[i] = _offsets[offset + i] - cut; });
  Bytes secondBytes(_bytes.size() - cut);
  moveElements(_bytes.data() + cut, secondBytes.data(), secondBytes.size());
  auto second = std::make_shared<ValueColumn>(std::move(secondBytes), std::move(secondOffsets));

  // The first rows keep this column's buffers, cut short.
  _bytes.resize(cut);
  _offsets.resize(offset + 1);
  auto first = std::make_shared<ValueColumn>(std::move(_bytes), std::move(_offsets));
  _bytes = Bytes();
  // This column is left with its original number of rows, all of them empty strings.
  _offsets = Offsets(rows + 1, 0);
  return {std::move(first), std::move(second)};
}

// Only the types listed here are built, so using another element type with these templates has no
// definitions to link against.
template class RowView<uint32_t>;
template class RowView<float>;
template class RowView<std::string>;
template class RowView<int64_t>;
template class RowView<std::pair<uint64_t, uint64_t>>;
template class ValueColumn<uint32_t>;
template class ValueColumn<float>;
template class ValueColumn<int64_t>;
template class ArrayColumn<uint32_t>;
template class ArrayColumn<float>;
template class ArrayColumn<std::string>;
template class ArrayColumn<std::pair<uint64_t, uint64_t>>;

}  // namespace velmora::data
