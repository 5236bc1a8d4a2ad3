/*
 * Serves two string columns of an in-memory column map as delimited text lines: a header of the
 * two column names, then one label-then-text line per row. nextLine yields the header first and
 * then rows up to the text column's row count. nextBatch gathers up to a target number of those
 * lines. restart queues the header again and goes back to row 0, so the same lines can be read
 * again.
 */
#include "dataset/cold_start/cold_start_data_source.hpp"

#include <stdexcept>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "dataset/csv_parser.hpp"

namespace velmora::dataset::cold_start {

ColdStartDataSource::ColdStartDataSource(const data::ColumnMap& data,
                                         std::string text_column_name,
                                         std::string label_column_name, char column_delimiter,
                                         std::optional<char> label_delimiter,
                                         std::string resource_name)
    : _textColumn(data.getValueColumn<std::string>(text_column_name)),
      _labelColumn(data.getValueColumn<std::string>(label_column_name)),
      _textColumnName(std::move(text_column_name)),
      _labelColumnName(std::move(label_column_name)),
      _columnDelimiter(column_delimiter),
      _labelDelimiter(label_delimiter),
      _resourceName(std::move(resource_name)) {
  // Queued at construction, so the first nextLine call returns the header.
  _pendingHeader = headerLine();
}

std::string ColdStartDataSource::headerLine() const {
  return quoteCsvField(_labelColumnName, _columnDelimiter) + _columnDelimiter +
         quoteCsvField(_textColumnName, _columnDelimiter);
}

uint64_t ColdStartDataSource::numRows() const { return _textColumn->numRows(); }

std::string_view ColdStartDataSource::labelAt(uint64_t row) const {
  // The bound is checked against the label column, so view is only called for a row below its row
  // count.
  if (row >= _labelColumn->numRows()) {
    throw std::out_of_range("Row " + std::to_string(row) + " is past the " +
                            std::to_string(_labelColumn->numRows()) + " rows of the cold-start data.");
  }
  return _labelColumn->view(row);
}

std::optional<std::string> ColdStartDataSource::nextLine() {
  if (_pendingHeader) {
    std::string header = std::move(*_pendingHeader);
    _pendingHeader.reset();
    return header;
  }
  if (_rowIndex >= _textColumn->numRows()) {
    return std::nullopt;
  }
  // Quoted where needed: an unquoted delimiter or line break in a text would
  // split the row when the loader reads it back.
  std::string line = quoteCsvField(_labelColumn->view(_rowIndex), _columnDelimiter) +
                     _columnDelimiter + quoteCsvField(_textColumn->view(_rowIndex), _columnDelimiter);
  _rowIndex++;
  return line;
}

std::optional<std::vector<std::string>> ColdStartDataSource::nextBatch(size_t targetBatchSize) {
  std::vector<std::string> lines;
  while (lines.size() < targetBatchSize) {
    auto line = nextLine();
    if (!line) {
      break;
    }
    lines.push_back(std::move(*line));
  }
  // A target of 0, or no lines left, gives nullopt rather than an empty vector.
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

void ColdStartDataSource::restart() {
  _pendingHeader = headerLine();
  _rowIndex = 0;
}

}  // namespace velmora::dataset::cold_start
