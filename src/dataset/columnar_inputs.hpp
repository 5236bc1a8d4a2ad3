#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

class ColumnNumberMap;

// A block's reference to an input column: by position, by name, or both. A
// name-only identifier takes its position from a header.
class ColumnIdentifier {
 public:
  ColumnIdentifier() = default;
  // Implicit on purpose: blocks are built from either a number or a name.
  ColumnIdentifier(uint32_t columnNumber) : _columnNumber(columnNumber) {}  // NOLINT
  ColumnIdentifier(std::string columnName) : _columnName(std::move(columnName)) {}  // NOLINT
  ColumnIdentifier(uint32_t columnNumber, std::string columnName)
      : _columnNumber(columnNumber), _columnName(std::move(columnName)) {}

  bool hasNumber() const { return _columnNumber.has_value(); }
  bool hasName() const { return _columnName.has_value(); }

  // Throw std::runtime_error when the identifier lacks the part asked for.
  uint32_t number() const;
  const std::string& name() const;

  // Sets the number from the header when the identifier has a name.
  void updateColumnNumber(const ColumnNumberMap& header);

  // True when both identifiers have the same kinds of parts (values are not
  // compared).
  bool consistentWith(const ColumnIdentifier& other) const;

  bool operator==(const ColumnIdentifier& other) const = default;

  // Legacy binary form: optional number, then optional name. Instantiated for
  // the binary archives in the .cpp.
  template <class Archive>
  void serialize(Archive& archive);

 private:
  std::optional<uint32_t> _columnNumber;
  std::optional<std::string> _columnName;
};

// Column name to position, built from a header line split with the CSV
// dialect; for a repeated name the later position wins.
class ColumnNumberMap {
 public:
  ColumnNumberMap(const std::string& header, char delimiter);

  // Throws std::runtime_error when the header has no such column.
  uint32_t at(const std::string& columnName) const;
  bool contains(const std::string& columnName) const { return _nameToNumber.count(columnName) > 0; }
  uint32_t numColumns() const { return _numColumns; }
  const std::unordered_map<std::string, uint32_t>& getColumnNumberMap() const {
    return _nameToNumber;
  }

 private:
  std::unordered_map<std::string, uint32_t> _nameToNumber;
  uint32_t _numColumns;
};

using MapInput = std::unordered_map<std::string, std::string>;
using MapInputBatch = std::vector<MapInput>;

// One row, addressed column by column.
class ColumnarInputSample {
 public:
  virtual std::string column(const ColumnIdentifier& column) = 0;
  virtual uint32_t size() = 0;
  virtual ~ColumnarInputSample() = default;
};

// A batch of rows that blocks read.
class ColumnarInputBatch {
 public:
  virtual ColumnarInputSample& at(uint32_t index) = 0;
  virtual uint32_t size() const = 0;
  virtual ~ColumnarInputBatch() = default;
};

class CsvSampleRef final : public ColumnarInputSample {
 public:
  explicit CsvSampleRef(std::vector<std::string> fields) : _fields(std::move(fields)) {}

  // Uses the identifier's number; throws std::invalid_argument past the last
  // column.
  std::string column(const ColumnIdentifier& column) final;
  uint32_t size() final { return static_cast<uint32_t>(_fields.size()); }

 private:
  std::vector<std::string> _fields;
};

// Rows over the caller's CSV lines (which must outlive the batch); a row is
// split on its first access and kept.
class CsvBatchRef final : public ColumnarInputBatch {
 public:
  CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
              std::optional<uint32_t> expectedNumColumns);

  ColumnarInputSample& at(uint32_t index) final;
  uint32_t size() const final { return static_cast<uint32_t>(_lines->size()); }

 private:
  const std::vector<std::string>* _lines;
  std::vector<std::optional<CsvSampleRef>> _rows;
  char _delimiter;
  std::optional<uint32_t> _expectedNumColumns;
};

// One row over the caller's map; a missing column reads as an empty string.
class MapSampleRef final : public ColumnarInputSample {
 public:
  explicit MapSampleRef(const MapInput& row) : _row(&row) {}

  std::string column(const ColumnIdentifier& column) final;
  uint32_t size() final { return static_cast<uint32_t>(_row->size()); }

 private:
  const MapInput* _row;
};

// Rows over the caller's maps (which must outlive the batch).
class MapBatchRef final : public ColumnarInputBatch {
 public:
  explicit MapBatchRef(const MapInputBatch& batch);

  ColumnarInputSample& at(uint32_t index) final;
  uint32_t size() const final { return static_cast<uint32_t>(_rows.size()); }

 private:
  std::vector<MapSampleRef> _rows;
};

}  // namespace velmora::dataset
