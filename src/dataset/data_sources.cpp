#include "dataset/data_sources.hpp"

#include <cmath>
#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "module/files.hpp"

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

FileDataSource::FileDataSource(const std::string& filename)
    : _file(openInputFile(filename, std::ios::in | std::ios::binary)), _filename(filename) {}

std::optional<std::vector<std::string>> FileDataSource::nextBatch(size_t targetBatchSize) {
  if (_file.eof()) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::string line;
  while (lines.size() < targetBatchSize && std::getline(_file, line)) {
    if (!line.empty()) {
      lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

std::optional<std::string> FileDataSource::nextLine() {
  std::string line;
  if (!std::getline(_file, line)) {
    return std::nullopt;
  }
  return line;
}

void FileDataSource::restart() {
  _file.clear();
  _file.seekg(0);
}

std::optional<std::vector<std::string>> CsvDataSource::nextBatch(size_t targetBatchSize) {
  return collectLines(*this, targetBatchSize);
}

std::optional<std::string> CsvDataSource::nextLine() {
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
