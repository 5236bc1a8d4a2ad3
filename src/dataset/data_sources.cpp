#include "dataset/data_sources.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "module/files.hpp"
#include "module/parallel.hpp"

namespace velmora::dataset {

namespace {

// The batch form shared by sources that take every line their nextLine gives.
std::optional<std::vector<std::string>> collectLines(DataSource& source, size_t targetBatchSize) {
  std::vector<std::string> lines;
  while (lines.size() < targetBatchSize) {
    auto line = source.nextLine();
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

}  // namespace

FileDataSource::FileDataSource(const std::string& filename, size_t blockBytes)
    : _file(openInputFile(filename, std::ios::in | std::ios::binary)),
      _filename(filename),
      _blockBytes(std::max<size_t>(blockBytes, 1)) {}

bool FileDataSource::readMore(size_t atLeast) {
  if (_atEnd) {
    return false;
  }
  if (_position > 0) {
    _buffer.erase(0, _position);
    _position = 0;
  }
  const size_t want = std::max(_blockBytes, atLeast);
  const size_t old = _buffer.size();
  _buffer.resize(old + want);
  _file.read(_buffer.data() + old, static_cast<std::streamsize>(want));
  const auto got = static_cast<size_t>(std::max<std::streamsize>(_file.gcount(), 0));
  _buffer.resize(old + got);
  if (got < want) {
    _atEnd = true;  // the end of the file, or a read that failed: no more data either way
  }
  return got > 0;
}

std::string FileDataSource::take(size_t n) {
  std::string out;
  if (_position == 0 && n >= _buffer.size() / 2) {
    // Most of the buffer: hand the buffer itself out and keep a copy of the rest.
    std::string rest = _buffer.substr(n);
    _buffer.resize(n);
    out = std::move(_buffer);
    _buffer = std::move(rest);
  } else {
    out.assign(_buffer, _position, n);
    _position += n;
  }
  return out;
}

std::optional<std::vector<std::string>> FileDataSource::nextBatch(size_t targetBatchSize) {
  if (_atEnd && pending().empty()) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  while (lines.size() < targetBatchSize) {
    auto line = nextLine();
    if (!line) {
      break;
    }
    if (!line->empty()) {
      lines.push_back(std::move(*line));
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

std::optional<std::string> FileDataSource::nextLine() {
  size_t searched = 0;
  while (true) {
    const std::string_view rest = pending();
    const void* end = std::memchr(rest.data() + searched, '\n', rest.size() - searched);
    if (end != nullptr) {
      const size_t length = static_cast<const char*>(end) - rest.data();
      std::string line(rest.substr(0, length));
      _position += length + 1;
      return line;
    }
    searched = rest.size();
    if (!readMore(rest.size())) {
      if (rest.empty()) {
        return std::nullopt;
      }
      std::string line(rest);  // the last line, without a line break
      _position += rest.size();
      return line;
    }
  }
}

void FileDataSource::restart() {
  _file.clear();
  _file.seekg(0);
  _buffer.clear();
  _position = 0;
  _atEnd = false;
}

std::optional<std::vector<std::string>> CsvDataSource::nextBatch(size_t targetBatchSize) {
  auto block = nextRows(targetBatchSize);
  if (!block) {
    return std::nullopt;
  }
  std::vector<std::string> lines(block->size());
  parallelFor<size_t>(0, lines.size(), [&](size_t i) { lines[i] = std::string(block->row(i)); });
  return lines;
}

std::optional<std::string> CsvDataSource::nextLine() {
  auto block = nextRows(1);
  if (!block) {
    return std::nullopt;
  }
  return std::string(block->row(0));
}

std::optional<CsvRowBlock> CsvDataSource::nextRows(size_t maxRows) {
  validateCsvDelimiter(_delimiter);
  if (auto* file = dynamic_cast<FileDataSource*>(_source.get())) {
    return nextRowsFromFile(*file, maxRows);
  }
  CsvRowBlock block;
  while (block.size() < maxRows) {
    auto row = joinedRow();
    if (!row) {
      break;
    }
    block.rows.emplace_back(block.text.size(), row->size());
    block.text += *row;
  }
  if (block.rows.empty()) {
    return std::nullopt;
  }
  return block;
}

std::optional<CsvRowBlock> CsvDataSource::nextRowsFromFile(FileDataSource& file, size_t maxRows) {
  // The same rows as joining lines while a quote is open: a row ends at the
  // first line break outside quotes, and a row that is one empty line is a
  // blank line between rows.
  CsvRowBlock block;
  size_t position = 0;  // in file.pending(), which keeps its start while it grows
  while (block.size() < maxRows) {
    const std::string_view rest = file.pending().substr(position);
    bool endsInQuote = false;
    const size_t end = findCsvRowEnd(rest, _delimiter, endsInQuote);
    if (end == std::string_view::npos) {
      if (file.readMore(rest.size())) {
        continue;  // the row goes on in the next block: read it again from its start
      }
      if (endsInQuote) {
        file.take(file.pending().size());  // the rows read so far are lost
        throw std::invalid_argument("Reached EOF without closing quoted column.");
      }
      if (!rest.empty()) {
        block.rows.emplace_back(position, rest.size());  // the last line, without a line break
        position += rest.size();
      }
      break;
    }
    if (end > 0) {
      block.rows.emplace_back(position, end);
    }
    position += end + 1;
  }
  block.text = file.take(position);
  if (block.rows.empty()) {
    return std::nullopt;
  }
  return block;
}

std::optional<std::string> CsvDataSource::joinedRow() {
  CsvParserState parser(_delimiter);
  std::vector<std::string> lines;

  while (auto line = _source->nextLine()) {
    lines.push_back(std::move(*line));
    for (char c : lines.back()) {
      parser.transition(c);
    }
    if (CsvParserState::isQuoted(parser.state())) {
      continue;  // the quoted column goes on in the next line
    }
    if (lines.size() == 1 && lines.front().empty()) {
      lines.clear();  // a blank line between rows
      continue;
    }
    break;
  }

  if (CsvParserState::isQuoted(parser.state())) {
    throw std::invalid_argument("Reached EOF without closing quoted column.");
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  std::string row = std::move(lines.front());
  for (size_t i = 1; i < lines.size(); i++) {
    row += '\n';
    row += lines[i];
  }
  return row;
}

UnifiedDataSource::UnifiedDataSource(std::vector<DataSourcePtr> dataSources,
                                     const std::vector<double>& probabilities,
                                     uint32_t stopDataSourceId, uint32_t seed)
    : _dataSources(std::move(dataSources)),
      _generator(seed),
      _distribution(probabilities.begin(), probabilities.end()),
      _stopDataSourceId(stopDataSourceId) {
  if (_dataSources.size() != probabilities.size()) {
    throw std::invalid_argument("Mismatch in counts: data sources and probabilities.");
  }
  // Without a source (or with weights that give no distribution) every draw
  // would index out of range; with a stop index outside the sources the
  // mixture would never end.
  if (_dataSources.empty()) {
    throw std::invalid_argument("UnifiedDataSource needs at least one data source.");
  }
  double total = 0;
  for (double probability : probabilities) {
    if (!std::isfinite(probability) || probability < 0) {
      throw std::invalid_argument("Invalid probability " + std::to_string(probability) +
                                  " for UnifiedDataSource: probabilities must be finite and "
                                  "non-negative.");
    }
    total += probability;
  }
  if (!(total > 0) || !std::isfinite(total)) {
    throw std::invalid_argument("The probabilities of a UnifiedDataSource must have a positive, finite sum.");
  }
  if (stopDataSourceId >= _dataSources.size()) {
    throw std::invalid_argument("Invalid stop_data_source_id " + std::to_string(stopDataSourceId) +
                                " for " + std::to_string(_dataSources.size()) + " data sources.");
  }
  for (const auto& source : _dataSources) {
    if (!source) {
      throw std::invalid_argument("UnifiedDataSource was given an empty data source.");
    }
  }
}

std::optional<std::vector<std::string>> UnifiedDataSource::nextBatch(size_t targetBatchSize) {
  return collectLines(*this, targetBatchSize);
}

std::optional<std::string> UnifiedDataSource::nextLine() {
  uint32_t id = _distribution(_generator);
  auto& source = _dataSources[id];
  if (auto line = source->nextLine()) {
    return line;
  }
  if (id == _stopDataSourceId) {
    return std::nullopt;
  }
  source->restart();
  return source->nextLine();
}

std::string UnifiedDataSource::resourceName() const {
  std::string name;
  for (const auto& source : _dataSources) {
    name += source->resourceName() + " ";
  }
  return name;
}

void UnifiedDataSource::restart() {
  for (auto& source : _dataSources) {
    source->restart();
  }
}

}  // namespace velmora::dataset
