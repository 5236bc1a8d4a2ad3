#include "data/column_map_iterators.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <stdexcept>

#include "data/impl/truncate.hpp"
#include "data/state.hpp"
#include "data/transformation.hpp"
#include "dataset/csv_parser.hpp"
#include "dataset/data_sources.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

// ---------------------------------------------------------------------------
// CsvIterator

CsvIterator::CsvIterator(std::shared_ptr<dataset::DataSource> source, char delimiter,
                         size_t rowsPerLoad)
    : _source(dataset::CsvDataSource::make(std::move(source), delimiter)),
      _delimiter(delimiter),
      _rowsPerLoad(rowsPerLoad) {
  _source->restart();
  auto header = _source->nextLine();
  if (!header) {
    throw std::invalid_argument("DataSource was found to be empty.");
  }
  _columnNames = dataset::parseCsvLine(*header, _delimiter);
}

CsvIterator::CsvIterator(const std::string& filename, char delimiter, size_t rowsPerLoad)
    : CsvIterator(dataset::FileDataSource::make(filename), delimiter, rowsPerLoad) {}

ColumnMap CsvIterator::all(std::shared_ptr<dataset::DataSource> source, char delimiter) {
  CsvIterator iterator(std::move(source), delimiter, std::numeric_limits<size_t>::max());
  auto columns = iterator.next();
  if (!columns) {
    throw std::invalid_argument("Unable to load data from '" + iterator.resourceName() + "'.");
  }
  return std::move(*columns);
}

namespace {

// The string columns of a load's rows, each cell's bytes copied once,
// straight into its column's buffer. A first pass parses every row and
// notes its cells' lengths (as row ends counted from the start of the row's
// range) and whether the cells lie in the row as an unquoted split leaves
// them (each right after the previous one's delimiter); the columns' buffers
// are then sized, and a second pass over the same ranges copies the cells,
// parsing again only the rows where they do not lie so. A row that fails
// (wrong width, or a line break the parser refuses) fails the load in the
// first pass; the first such row in file order is the one reported.
std::vector<ColumnPtr> readStringColumns(const dataset::CsvRowBlock& rows, char delimiter,
                                         size_t numColumns) {
  const size_t numRows = rows.size();
  const size_t numRanges = rangeCount(numRows);
  std::vector<StringColumn::Offsets> offsets(numColumns);
  for (auto& column : offsets) {
    column.resize(numRows + 1);
    column[0] = 0;
  }
  FlatVector<uint8_t> plain(numRows);
  // rangeBytes[range * numColumns + j]: the bytes of column j's cells in the
  // range, then where they start in the column.
  std::vector<uint64_t> rangeBytes(numRanges * numColumns, 0);

  parallelForNumberedRanges(numRows, [&](size_t range, size_t begin, size_t end) {
    std::vector<std::string_view> values;
    uint64_t* ends = rangeBytes.data() + range * numColumns;
    for (size_t i = begin; i < end; i++) {
      const std::string_view row = rows.row(i);
      dataset::parseCsvLineInto(row, delimiter, values);
      if (values.size() != numColumns) {
        throw std::invalid_argument("Expected " + std::to_string(numColumns) +
                                    " columns. But received row '" + std::string(row) +
                                    "' with " + std::to_string(values.size()) + " columns.");
      }
      const char* next = row.data();
      bool inPlace = true;
      for (size_t j = 0; j < numColumns; j++) {
        inPlace = inPlace && values[j].data() == next;
        next = values[j].data() + values[j].size() + 1;
        ends[j] += values[j].size();
        offsets[j][i + 1] = ends[j];
      }
      plain[i] = inPlace ? 1 : 0;
    }
  });

  std::vector<StringColumn::Bytes> bytes(numColumns);
  for (size_t j = 0; j < numColumns; j++) {
    uint64_t base = 0;
    for (size_t range = 0; range < numRanges; range++) {
      const uint64_t count = rangeBytes[range * numColumns + j];
      rangeBytes[range * numColumns + j] = base;
      base += count;
    }
    bytes[j].resize(base);
  }

  parallelForNumberedRanges(numRows, [&](size_t range, size_t begin, size_t end) {
    std::vector<std::string_view> values;
    const uint64_t* bases = rangeBytes.data() + range * numColumns;
    std::vector<uint64_t> previous(numColumns, 0);  // the row ends before row i
    for (size_t i = begin; i < end; i++) {
      const std::string_view row = rows.row(i);
      if (plain[i] == 0) {
        dataset::parseCsvLineInto(row, delimiter, values);
      }
      const char* cell = row.data();
      for (size_t j = 0; j < numColumns; j++) {
        const uint64_t rowEnd = offsets[j][i + 1];
        const size_t length = rowEnd - previous[j];
        if (plain[i] == 0) {
          cell = values[j].data();
        }
        if (length > 0) {
          std::memcpy(bytes[j].data() + bases[j] + previous[j], cell, length);
        }
        cell += length + 1;
        previous[j] = rowEnd;
        offsets[j][i + 1] = bases[j] + rowEnd;
      }
    }
  });

  std::vector<ColumnPtr> columns(numColumns);
  for (size_t j = 0; j < numColumns; j++) {
    columns[j] = StringColumn::fromFlat(std::move(bytes[j]), std::move(offsets[j]));
  }
  return columns;
}

}  // namespace

std::optional<ColumnMap> CsvIterator::next() {
  auto rows = _source->nextRows(_rowsPerLoad);
  if (!rows) {
    return std::nullopt;
  }
  auto read = readStringColumns(*rows, _delimiter, _columnNames.size());
  ColumnMap::Columns columns;
  for (size_t j = 0; j < read.size(); j++) {
    // A name the header repeats keeps its later column.
    columns[_columnNames[j]] = std::move(read[j]);
  }
  return ColumnMap(std::move(columns));
}

void CsvIterator::restart() {
  _source->restart();
  _source->nextLine();  // the header, read once at construction
}

std::string CsvIterator::resourceName() const { return _source->resourceName(); }

// ---------------------------------------------------------------------------
// JsonIterator

namespace {

using nlohmann::json;

enum class JsonKind { Token, String, TokenArray, StringArray };

const json& field(const json& row, const std::string& key) {
  if (!row.is_object()) {
    throw std::invalid_argument("Expected row to be a JSON object");
  }
  auto found = row.find(key);
  if (found == row.end()) {
    throw std::invalid_argument("Expected row to contain key '" + key + "'.");
  }
  return *found;
}

JsonKind kindOf(const json& value) {
  if (value.is_number_integer()) {
    return JsonKind::Token;
  }
  if (value.is_string()) {
    return JsonKind::String;
  }
  if (value.is_array() && !value.empty()) {
    if (value.front().is_number_integer()) {
      return JsonKind::TokenArray;
    }
    if (value.front().is_string()) {
      return JsonKind::StringArray;
    }
  }
  throw std::invalid_argument(
      "Expected values of fields in row to be string/integer/List[integer]/List[string].");
}

// Booleans become 0/1 and integers keep only their low 32 bits; a float is
// first truncated toward zero into an int64 (saturating, NaN gives 0).
// Strings, arrays, objects and null are left to the JSON library, whose
// conversion throws its own type error.
uint32_t toToken(const json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_unsigned()) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    return static_cast<uint32_t>(impl::truncateToInt64(value.get<double>()));
  }
  return value.get<uint32_t>();  // throws "type must be number, but is ..."
}

const json::array_t& asArray(const json& value) {
  if (!value.is_array()) {
    value.get<std::vector<int64_t>>();  // throws "type must be array, but is ..."
  }
  return value.get_ref<const json::array_t&>();
}

template <typename Value, typename Convert>
std::vector<Value> readRows(const std::vector<std::string>& lines, const std::string& key,
                            Convert convert) {
  std::vector<Value> values(lines.size());
  parallelFor<size_t>(0, lines.size(), [&](size_t i) {
    const json row = json::parse(lines[i]);
    values[i] = convert(field(row, key));
  });
  return values;
}

ColumnPtr readColumn(JsonKind kind, const std::vector<std::string>& lines,
                     const std::string& key) {
  switch (kind) {
    case JsonKind::Token:
      return ValueColumn<uint32_t>::make(readRows<uint32_t>(lines, key, toToken));
    case JsonKind::String:
      return ValueColumn<std::string>::make(readRows<std::string>(
          lines, key, [](const json& value) { return value.get<std::string>(); }));
    case JsonKind::TokenArray:
      return ArrayColumn<uint32_t>::make(
          readRows<std::vector<uint32_t>>(lines, key, [](const json& value) {
            std::vector<uint32_t> tokens;
            for (const auto& element : asArray(value)) {
              tokens.push_back(toToken(element));
            }
            return tokens;
          }));
    case JsonKind::StringArray:
      return ArrayColumn<std::string>::make(
          readRows<std::vector<std::string>>(lines, key, [](const json& value) {
            std::vector<std::string> strings;
            for (const auto& element : asArray(value)) {
              strings.push_back(element.get<std::string>());
            }
            return strings;
          }));
  }
  throw std::logic_error("Unknown JSON column kind.");
}

}  // namespace

JsonIterator::JsonIterator(std::shared_ptr<dataset::DataSource> source,
                           std::vector<std::string> columns, size_t rowsPerLoad)
    : _source(std::move(source)), _rowsPerLoad(rowsPerLoad), _columnNames(std::move(columns)) {}

std::optional<ColumnMap> JsonIterator::next() {
  auto lines = _source->nextBatch(_rowsPerLoad);
  if (!lines) {
    return std::nullopt;
  }
  const json first = json::parse(lines->at(0));
  ColumnMap::Columns columns;
  for (const auto& key : _columnNames) {
    columns[key] = readColumn(kindOf(field(first, key)), *lines, key);
  }
  return ColumnMap(std::move(columns));
}

void JsonIterator::restart() { _source->restart(); }

std::string JsonIterator::resourceName() const { return _source->resourceName(); }

// ---------------------------------------------------------------------------
// TransformedIterator

TransformedIterator::TransformedIterator(ColumnMapIteratorPtr iterator,
                                         std::shared_ptr<Transformation> transformation,
                                         std::shared_ptr<State> state)
    : _iterator(std::move(iterator)),
      _transformation(std::move(transformation)),
      _state(state ? std::move(state) : std::make_shared<State>()) {
  if (!_iterator || !_transformation) {
    throw std::invalid_argument("A TransformedIterator needs an iterator and a transformation.");
  }
}

std::optional<ColumnMap> TransformedIterator::next() {
  auto columns = _iterator->next();
  if (!columns) {
    return std::nullopt;
  }
  return _transformation->apply(std::move(*columns), *_state);
}

void TransformedIterator::restart() { _iterator->restart(); }

std::string TransformedIterator::resourceName() const { return _iterator->resourceName(); }

}  // namespace velmora::data
