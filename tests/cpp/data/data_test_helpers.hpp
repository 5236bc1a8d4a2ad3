/*
 * Helpers shared by the data tests: rowsOf and valuesOf read every row of a named column of a
 * ColumnMap through its typed getters. LinesSource hands out a fixed list of lines in order as a
 * DataSource, and stringMap builds a one-column string map.
 */
#pragma once

// Small helpers shared by the data tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "dataset/data_sources.hpp"

namespace velmora::data::testing {

// Every row of an array (or value) column, as vectors.
template <typename T>
std::vector<std::vector<T>> rowsOf(const ColumnMap& columns, const std::string& name) {
  auto column = columns.getArrayColumn<T>(name);
  std::vector<std::vector<T>> rows;
  for (size_t i = 0; i < column->numRows(); i++) {
    rows.push_back(column->row(i).toVector());
  }
  return rows;
}

// Every value of a value column.
template <typename T>
std::vector<T> valuesOf(const ColumnMap& columns, const std::string& name) {
  auto column = columns.getValueColumn<T>(name);
  std::vector<T> values;
  for (size_t i = 0; i < column->numRows(); i++) {
    values.push_back(column->value(i));
  }
  return values;
}

// Lines handed out from memory.
class LinesSource final : public dataset::DataSource {
 public:
  explicit LinesSource(std::vector<std::string> lines) : _lines(std::move(lines)) {}

  // Returns up to size lines from the cursor, or nullopt once none are left, never an empty batch.
  std::optional<std::vector<std::string>> nextBatch(size_t size) final {
    std::vector<std::string> batch;
    while (batch.size() < size && _next < _lines.size()) {
      batch.push_back(_lines[_next++]);
    }
    if (batch.empty()) {
      return std::nullopt;
    }
    return batch;
  }
  std::optional<std::string> nextLine() final {
    if (_next >= _lines.size()) {
      return std::nullopt;
    }
    return _lines[_next++];
  }
  std::string resourceName() const final { return "lines"; }
  // Moving the cursor back to the first line lets the same lines be read again.
  void restart() final { _next = 0; }

 private:
  std::vector<std::string> _lines;
  size_t _next = 0;
};

inline ColumnMap stringMap(const std::string& name, std::vector<std::string> values) {
  return ColumnMap({{name, ValueColumn<std::string>::make(std::move(values))}});
}

}  // namespace velmora::data::testing
