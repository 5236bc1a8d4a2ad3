#include "data/transformations/string_hash.hpp"

#include <stdexcept>
#include <vector>

#include "data/impl/array_rows.hpp"
#include "dataset/csv_parser.hpp"
#include "hashing/murmur_hash.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

StringHash::StringHash(std::string inputColumn, std::string outputColumn,
                       std::optional<uint32_t> outputRange, std::optional<char> delimiter,
                       uint32_t seed)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _outputRange(outputRange),
      _delimiter(delimiter),
      _seed(seed) {
  checkSettings();
}

StringHash::StringHash(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _delimiter(archive.getOpt<char>("delimiter")),
      _seed(static_cast<uint32_t>(archive.getAs<uint64_t>("seed"))) {
  if (auto range = archive.getOpt<uint64_t>("output_range")) {
    _outputRange = static_cast<uint32_t>(*range);
  }
  checkSettings();
}

void StringHash::checkSettings() const {
  // The range divides every id.
  if (_outputRange && *_outputRange == 0) {
    throw std::invalid_argument("Invalid output range 0 for StringHash: it must be at least 1.");
  }
  // Refused here rather than in the middle of a parallel row loop.
  if (_delimiter) {
    dataset::CsvParserState check(*_delimiter);
  }
}

uint32_t StringHash::hash(std::string_view item) const {
  const uint32_t id =
      hashing::murmurHash3(item.data(), static_cast<uint32_t>(item.size()), _seed);
  return _outputRange ? id % *_outputRange : id;
}

ColumnMap StringHash::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  const size_t numRows = input->numRows();
  std::optional<size_t> dim;
  if (_outputRange) {
    dim = *_outputRange;
  }

  if (_delimiter) {
    // Consecutive rows per task, split into views of the row's text (one list
    // of views reused for all of them); a row the splitter refuses (an
    // unquoted line break) fails the call after the loop, the first such row
    // being the one reported.
    auto rows = impl::buildArrayColumn<uint32_t>(
        numRows, dim, [&](size_t begin, size_t end, impl::RowWriter<uint32_t>& out) {
          std::vector<std::string_view> items;
          for (size_t i = begin; i < end; i++) {
            dataset::parseCsvLineInto(input->view(i), *_delimiter, items);
            for (std::string_view item : items) {
              out.push(hash(item));
            }
            out.endRow();
          }
        });
    columns.setColumn(_outputColumn, std::move(rows));
  } else {
    // Sized without being initialised: each task is the first to touch its part.
    ValueColumn<uint32_t>::Values ids(numRows);
    parallelForRanges(numRows, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; i++) {
        ids[i] = hash(input->view(i));
      }
    });
    columns.setColumn(_outputColumn, ValueColumn<uint32_t>::fromFlat(std::move(ids), dim));
  }
  return columns;
}

void StringHash::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                     ExplanationMap& explanations) const {
  const std::string value = input.getValueColumn<std::string>(_inputColumn)->value(0);
  const std::string& source = explanations.explainString(_inputColumn, value);
  if (!_delimiter) {
    explanations.store(_outputColumn, hash(value), "item '" + value + "' from " + source);
    return;
  }
  for (const auto& item : dataset::parseCsvLine(value, *_delimiter)) {
    explanations.store(_outputColumn, hash(item), "item '" + item + "' from " + source);
  }
}

ar::ArchivePtr StringHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("string_hash"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  if (_outputRange) {
    map->set("output_range", ar::Value<uint64_t>::make(*_outputRange));
  }
  if (_delimiter) {
    map->set("delimiter", ar::Value<char>::make(*_delimiter));
  }
  map->set("seed", ar::Value<uint64_t>::make(_seed));
  return map;
}

}  // namespace velmora::data
