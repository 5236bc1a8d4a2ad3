#pragma once

// ColumnMap: the unit of data of the columnar pipeline, named columns of one
// common row count. Copying a map, selecting columns or reading one never
// copies row data: the columns are shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/columns.hpp"
#include "dataset/columnar_inputs.hpp"

namespace velmora::dataset {
class DataSource;
}  // namespace velmora::dataset

namespace velmora::data {

using dataset::MapInput;
using dataset::MapInputBatch;

class ColumnMap {
 public:
  using Columns = std::unordered_map<std::string, ColumnPtr>;

  // Throws std::invalid_argument "All columns must have the same number of
  // rows." The row count is the columns' common count, 0 without columns.
  explicit ColumnMap(Columns columns = {});

  ColumnMap(const ColumnMap&) = default;
  ColumnMap& operator=(const ColumnMap&) = default;
  // The moved-from map is left without columns; its row count stays.
  ColumnMap(ColumnMap&& other) noexcept;
  ColumnMap& operator=(ColumnMap&& other) noexcept;

  size_t numRows() const { return _numRows; }
  // The names in the map's own (unspecified) order.
  std::vector<std::string> columns() const;
  Columns::const_iterator begin() const { return _columns.begin(); }
  Columns::const_iterator end() const { return _columns.end(); }
  bool containsColumn(const std::string& name) const { return _columns.count(name) > 0; }

  // Throws std::invalid_argument "Unable to find column with name ..." when
  // absent.
  ColumnPtr getColumn(const std::string& name) const;
  // The named column as an array of T (a value column of T qualifies, one
  // element per row; a string value column is handed out as a copy);
  // otherwise "Column '<name>' cannot be converted to ArrayColumn."
  template <typename T>
  std::shared_ptr<ArrayColumnBase<T>> getArrayColumn(const std::string& name) const;
  // Value columns only; otherwise "... cannot be converted to ValueColumn."
  template <typename T>
  std::shared_ptr<ValueColumnBase<T>> getValueColumn(const std::string& name) const;

  // Inserts or replaces; the column must have numRows() rows.
  void setColumn(const std::string& name, ColumnPtr column);
  // Throws std::runtime_error when absent. The row count stays.
  void dropColumn(const std::string& name);

  // A map sharing the listed columns (a repeated name is kept once).
  ColumnMap selectColumns(const std::vector<std::string>& names) const;

  // Rows of this map, then rows of other's same-named columns. Every check
  // (names, dimensions, column kinds) runs before any row moves, so a failed
  // concat leaves both maps as they were. Afterwards both operands are empty
  // (no columns, 0 rows). A column object only this map holds is spent; one
  // held elsewhere too (another map, a caller, a second name in this map) is
  // copied from and left intact.
  ColumnMap concat(ColumnMap& other);

  // Rows [0, offset) and [offset, numRows()); offset must be below
  // numRows(). Empties this map; columns held elsewhere too stay intact, as
  // in concat.
  std::pair<ColumnMap, ColumnMap> split(size_t offset);

  // Applies a single permutation, derived from `seed`, to all columns. The
  // permutation depends only on the seed and the number of rows, so two maps
  // with equally many rows and one seed end up in matching order.
  void shuffle(uint32_t seed);
  // The permutation shuffle(seed) applies to a map of numRows rows: new row
  // k is old row order[k]. Runs on the calling thread only.
  static std::vector<size_t> shuffleOrder(size_t numRows, uint32_t seed);

  // Row k of the result copies row permutation[k] (rows may repeat or be
  // left out).
  ColumnMap permute(const std::vector<size_t>& permutation) const;

  // One string column per key.
  static ColumnMap fromMapInput(const MapInput& sample);
  // One string column per key, one row per sample.
  static ColumnMap fromMapInputBatch(const MapInputBatch& samples);
  // The whole source: its first line is the header, every field a string.
  static ColumnMap fromCsv(const std::shared_ptr<dataset::DataSource>& source, char delimiter);

  // ['a', 'b'] in map order.
  std::string formatColumnNames() const;

 private:
  void clear();

  Columns _columns;
  size_t _numRows = 0;
};

extern template std::shared_ptr<ArrayColumnBase<uint32_t>> ColumnMap::getArrayColumn(
    const std::string&) const;
extern template std::shared_ptr<ArrayColumnBase<float>> ColumnMap::getArrayColumn(
    const std::string&) const;
extern template std::shared_ptr<ArrayColumnBase<std::string>> ColumnMap::getArrayColumn(
    const std::string&) const;
extern template std::shared_ptr<ArrayColumnBase<int64_t>> ColumnMap::getArrayColumn(
    const std::string&) const;
extern template std::shared_ptr<ArrayColumnBase<std::pair<uint64_t, uint64_t>>>
ColumnMap::getArrayColumn(const std::string&) const;
extern template std::shared_ptr<ValueColumnBase<uint32_t>> ColumnMap::getValueColumn(
    const std::string&) const;
extern template std::shared_ptr<ValueColumnBase<float>> ColumnMap::getValueColumn(
    const std::string&) const;
extern template std::shared_ptr<ValueColumnBase<std::string>> ColumnMap::getValueColumn(
    const std::string&) const;
extern template std::shared_ptr<ValueColumnBase<int64_t>> ColumnMap::getValueColumn(
    const std::string&) const;

}  // namespace velmora::data
