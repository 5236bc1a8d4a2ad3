#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset/data_sources.hpp"

namespace velmora::data {
class ColumnMap;
template <typename T>
class ValueColumnBase;
}  // namespace velmora::data

namespace velmora::dataset::cold_start {

// A DataSource over a column map: it first yields the header line
// "<label column><d><text column>", then one CSV line "label<d>text" per
// row. Cells containing the delimiter, a double quote or a line break go
// through quoteCsvField, so each line parses back into exactly two cells.
// Cold start uses it to feed its prepared catalogue rows into the block
// featurisation.
class ColdStartDataSource final : public DataSource {
 public:
  // Both columns must be string value columns of `data`.
  ColdStartDataSource(const data::ColumnMap& data, std::string text_column_name,
                      std::string label_column_name, char column_delimiter,
                      std::optional<char> label_delimiter, std::string resource_name);

  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) final;
  std::optional<std::string> nextLine() final;
  std::string resourceName() const final { return _resourceName; }
  void restart() final;

  uint64_t numRows() const;
  // The label cell of row `row` as it is in the column map (a view valid
  // while this source lives); throws std::out_of_range past the last row.
  std::string_view labelAt(uint64_t row) const;

 private:
  std::string headerLine() const;

  std::shared_ptr<data::ValueColumnBase<std::string>> _textColumn;
  std::shared_ptr<data::ValueColumnBase<std::string>> _labelColumn;
  std::string _textColumnName;
  std::string _labelColumnName;
  char _columnDelimiter;
  std::optional<char> _labelDelimiter;  // kept for callers; lines never use it
  std::optional<std::string> _pendingHeader;
  uint64_t _rowIndex = 0;
  std::string _resourceName;
};

}  // namespace velmora::dataset::cold_start
