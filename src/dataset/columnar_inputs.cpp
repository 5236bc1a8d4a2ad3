/*
 * Gives blocks one way to read a row column by column, whether the rows arrive as CSV lines or as
 * name-to-value maps. A ColumnIdentifier holds a position, a name or both. A name gets its
 * position from a ColumnNumberMap built from the header, and updateColumnNumber must run before
 * number() is used on a name-only identifier. CsvBatchRef splits each line only the first time it
 * is read and keeps the result, while MapBatchRef wraps each caller map as it is.
 */
#include "dataset/columnar_inputs.hpp"

#include <stdexcept>

#include "archive/cereal_archives.hpp"
#include "dataset/csv_parser.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

namespace velmora::dataset {

namespace {

// Builds error-message text: each field is quoted and preceded by a space, so {"a","b"} becomes `
// "a" "b"`.
std::string quotedFields(const std::vector<std::string>& fields) {
  std::string text;
  for (const auto& field : fields) {
    text += " \"" + field + "\"";
  }
  return text;
}

// Both batch types bounds-check through this, so a bad index throws std::invalid_argument rather
// than reading past the end.
void checkBatchIndex(uint32_t index, uint32_t size) {
  if (index >= size) {
    throw std::invalid_argument("Attempted to access " + std::to_string(index) +
                                "-th sample but this batch only contains " +
                                std::to_string(size) + " samples.");
  }
}

}  // namespace

uint32_t ColumnIdentifier::number() const {
  if (!_columnNumber) {
    throw std::runtime_error("Tried to get missing column number from ColumnIdentifier.");
  }
  return *_columnNumber;
}

const std::string& ColumnIdentifier::name() const {
  if (!_columnName) {
    throw std::runtime_error("Tried to get missing column name from ColumnIdentifier.");
  }
  return *_columnName;
}

// A number-only identifier is left unchanged. If the header lacks the name, header.at throws
// std::runtime_error.
void ColumnIdentifier::updateColumnNumber(const ColumnNumberMap& header) {
  if (!_columnName) {
    return;
  }
  _columnNumber = header.at(*_columnName);
}

bool ColumnIdentifier::consistentWith(const ColumnIdentifier& other) const {
  return hasNumber() == other.hasNumber() && hasName() == other.hasName();
}

template <class Archive>
void ColumnIdentifier::serialize(Archive& archive) {
  archive(_columnNumber, _columnName);
}

// The template is defined only in this file, so each archive that serialises identifiers needs an
// explicit instantiation here.
template void ColumnIdentifier::serialize(cereal::BinaryOutputArchive&);
template void ColumnIdentifier::serialize(cereal::PortableBinaryOutputArchive&);
template void ColumnIdentifier::serialize(serialization::BoundedBinaryInputArchive&);
template void ColumnIdentifier::serialize(serialization::BoundedPortableBinaryInputArchive&);
template void ColumnIdentifier::serialize(cereal::BinaryInputArchive&);
template void ColumnIdentifier::serialize(cereal::PortableBinaryInputArchive&);

// _numColumns counts repeated names too: "a,b,a" gives 3 columns but a map of only {a:2, b:1}.
ColumnNumberMap::ColumnNumberMap(const std::string& header, char delimiter) {
  auto names = parseCsvLine(header, delimiter);
  _numColumns = static_cast<uint32_t>(names.size());
  for (uint32_t i = 0; i < names.size(); i++) {
    _nameToNumber[names[i]] = i;
  }
}

uint32_t ColumnNumberMap::at(const std::string& columnName) const {
  auto found = _nameToNumber.find(columnName);
  if (found == _nameToNumber.end()) {
    throw std::runtime_error("Expected a column named '" + columnName +
                             "' in header but could not find it.");
  }
  return found->second;
}

std::string CsvSampleRef::column(const ColumnIdentifier& column) {
  // Throws std::runtime_error for a name-only identifier that was never resolved against a header.
  uint32_t number = column.number();
  if (number >= _fields.size()) {
    throw std::invalid_argument("Tried to access " + std::to_string(number) +
                                "-th column but this row only has " +
                                std::to_string(_fields.size()) +
                                " columns:" + quotedFields(_fields));
  }
  return _fields[number];
}

CsvBatchRef::CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
                         std::optional<uint32_t> expectedNumColumns)
    : _lines(&lines),
      _rows(lines.size()),
      _delimiter(delimiter),
      _expectedNumColumns(expectedNumColumns) {}

// The returned reference stays valid because _rows is sized once in the constructor and never
// resized.
ColumnarInputSample& CsvBatchRef::at(uint32_t index) {
  checkBatchIndex(index, size());
  auto& row = _rows[index];
  if (!row) {
    auto fields = parseCsvLine((*_lines)[index], _delimiter);
    // A row failing this check is not stored, so every later access re-parses it and throws again.
    if (_expectedNumColumns && fields.size() != *_expectedNumColumns) {
      throw std::invalid_argument("Expected " + std::to_string(*_expectedNumColumns) +
                                  " columns in each row of the dataset. Found row with " +
                                  std::to_string(fields.size()) +
                                  " columns:" + quotedFields(fields));
    }
    row.emplace(std::move(fields));
  }
  return *row;
}

std::string MapSampleRef::column(const ColumnIdentifier& column) {
  // name() throws std::runtime_error for a number-only identifier. Map rows cannot be addressed by
  // position.
  auto found = _row->find(column.name());
  if (found == _row->end()) {
    return "";
  }
  return found->second;
}

// Each MapSampleRef points at one of the caller's maps, so the batch must not change while this
// view is in use.
MapBatchRef::MapBatchRef(const MapInputBatch& batch) {
  _rows.reserve(batch.size());
  for (const auto& row : batch) {
    _rows.emplace_back(row);
  }
}

ColumnarInputSample& MapBatchRef::at(uint32_t index) {
  checkBatchIndex(index, size());
  return _rows[index];
}

}  // namespace velmora::dataset
