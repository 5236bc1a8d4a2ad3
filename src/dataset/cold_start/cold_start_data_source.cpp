#include "dataset/cold_start/cold_start_data_source.hpp"

#include "data/column_map.hpp"
#include "data/columns.hpp"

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
  _pendingHeader = headerLine();
}

std::string ColdStartDataSource::headerLine() const {
  return _labelColumnName + _columnDelimiter + _textColumnName;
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
  std::string line =
      _labelColumn->value(_rowIndex) + _columnDelimiter + _textColumn->value(_rowIndex);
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
