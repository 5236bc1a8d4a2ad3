#include "dataset/data_sources.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "dataset/csv_parser.hpp"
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
    : _fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC)),
      _filename(filename),
      _blockBytes(std::max<size_t>(blockBytes, 1)) {
  if (_fd < 0) {
    throw std::runtime_error("Unable to open input file '" + filename + "'");
  }
}

FileDataSource::~FileDataSource() { ::close(_fd); }

size_t FileDataSource::readAt(char* to, size_t want) {
  // A piece reads until it is full, the file ends or a read fails; the
  // bytes read are those of the pieces before the first short one.
  const auto readPiece = [&](uint64_t offset, char* into, size_t bytes) {
    size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::pread(_fd, into + got, bytes - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    return got;
  };
  constexpr size_t kPieceBytes = size_t{4} << 20;
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  const size_t pieces = std::min(threads * 2, want / kPieceBytes);
  if (pieces <= 1) {
    return readPiece(_offset, to, want);
  }
  std::vector<size_t> got(pieces);
  parallelFor<size_t>(0, pieces, [&](size_t k) {
    const size_t begin = want * k / pieces;
    const size_t end = want * (k + 1) / pieces;
    got[k] = readPiece(_offset + begin, to + begin, end - begin);
  });
  size_t total = 0;
  for (size_t k = 0; k < pieces; k++) {
    total += got[k];
    if (got[k] < want * (k + 1) / pieces - want * k / pieces) {
      break;
    }
  }
  return total;
}

bool FileDataSource::readMore(size_t atLeast) {
  if (_atEnd) {
    return false;
  }
  const size_t kept = _size - _position;
  const size_t want = std::max(_blockBytes, atLeast);
  if (kept + want > _capacity) {
    // A fresh buffer, left uninitialised: the reads write every byte used.
    auto grown = std::make_unique_for_overwrite<char[]>(kept + want);
    if (kept > 0) {
      std::memcpy(grown.get(), _buffer.get() + _position, kept);
    }
    _buffer = std::move(grown);
    _capacity = kept + want;
  } else if (_position > 0 && kept > 0) {
    std::memmove(_buffer.get(), _buffer.get() + _position, kept);
  }
  _size = kept;
  _position = 0;
  const size_t got = readAt(_buffer.get() + _size, want);
  _size += got;
  _offset += got;
  if (got < want) {
    _atEnd = true;  // the end of the file, or a read that failed: no more data either way
  }
  return got > 0;
}

ByteBlock FileDataSource::take(size_t n) {
  ByteBlock out;
  out.size = n;
  if (_position == 0 && n >= _size / 2) {
    // Most of the buffer: hand the buffer itself out and keep a copy of the rest.
    const size_t rest = _size - n;
    auto kept = std::make_unique_for_overwrite<char[]>(std::max<size_t>(rest, 1));
    if (rest > 0) {
      std::memcpy(kept.get(), _buffer.get() + n, rest);
    }
    out.data = std::move(_buffer);
    _buffer = std::move(kept);
    _capacity = std::max<size_t>(rest, 1);
    _size = rest;
  } else {
    out.data = std::make_unique_for_overwrite<char[]>(std::max<size_t>(n, 1));
    if (n > 0) {
      std::memcpy(out.data.get(), _buffer.get() + _position, n);
    }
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
  _size = 0;
  _position = 0;
  _offset = 0;
  _atEnd = false;
}

std::optional<std::vector<std::string>> CsvDataSource::nextBatch(size_t targetBatchSize) {
  auto block = nextRows(targetBatchSize);
  if (!block) {
    return std::nullopt;
  }
  std::vector<std::string> lines(block->size());
  constexpr size_t kRowsWorthThreads = 4096;
  if (lines.size() < kRowsWorthThreads) {
    for (size_t i = 0; i < lines.size(); i++) {
      lines[i] = std::string(block->row(i));
    }
  } else {
    parallelFor<size_t>(0, lines.size(), [&](size_t i) { lines[i] = std::string(block->row(i)); });
  }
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
  return nextRowsFromLines(maxRows);
}

std::optional<CsvRowBlock> CsvDataSource::nextRowsFromLines(size_t maxRows) {
  auto text = std::make_unique<std::string>();
  std::vector<std::pair<size_t, size_t>> places;
  while (places.size() < maxRows) {
    auto row = joinedRow();
    if (!row) {
      break;
    }
    places.emplace_back(text->size(), row->size());
    *text += *row;
  }
  if (places.empty()) {
    return std::nullopt;
  }
  CsvRowBlock block;
  block.rows.reserve(places.size());
  for (const auto& [offset, length] : places) {
    block.rows.push_back(std::string_view(*text).substr(offset, length));
  }
  block.texts.push_back(std::move(text));
  return block;
}

namespace {

// The row-ending line breaks of `text`, which starts at a row start, and the
// scan at its end. Long texts are cut into pieces at line breaks and the
// pieces scanned in parallel twice: once as if the piece started a row, once
// as if its first line break had been inside a quote (the second scan
// usually stops early, where it meets the first). Which of the two holds
// follows, piece by piece, from how the piece before ended.
CsvRowScan findRowEnds(std::string_view text, char delimiter, double bytesPerRow,
                       std::vector<size_t>& ends) {
  constexpr size_t kMinPieceBytes = size_t{1} << 18;
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  const size_t numPieces = std::min(threads * 2, text.size() / kMinPieceBytes);
  const char* data = text.data();
  bool stopped = false;
  if (threads == 1 || numPieces <= 1) {
    return scanCsvRows(data, 0, text.size(), delimiter, CsvRowScan{}, ends, nullptr, stopped);
  }

  std::vector<size_t> starts = {0};
  for (size_t k = 1; k < numPieces; k++) {
    const size_t from = std::max(text.size() * k / numPieces, starts.back());
    const void* lineBreak = std::memchr(data + from, '\n', text.size() - from);
    if (lineBreak == nullptr) {
      break;
    }
    const size_t start = static_cast<const char*>(lineBreak) - data + 1;
    if (start > starts.back() && start < text.size()) {
      starts.push_back(start);
    }
  }
  starts.push_back(text.size());
  const size_t pieces = starts.size() - 1;

  struct Piece {
    std::vector<size_t> atRowStart, inQuote;
    CsvRowScan endAtRowStart, endInQuote;
    bool quoteMeetsRowStart = false;
  };
  std::vector<Piece> found(pieces);
  parallelFor<size_t>(0, pieces, [&](size_t k) {
    Piece& piece = found[k];
    piece.atRowStart.reserve(
        static_cast<size_t>(static_cast<double>(starts[k + 1] - starts[k]) / bytesPerRow * 1.1));
    bool unused = false;
    piece.endAtRowStart = scanCsvRows(data, starts[k], starts[k + 1], delimiter, CsvRowScan{},
                                   piece.atRowStart, nullptr, unused);
    if (k > 0) {
      piece.endInQuote = scanCsvRows(data, starts[k], starts[k + 1], delimiter, CsvRowScan{true, false},
                                  piece.inQuote, &piece.atRowStart, piece.quoteMeetsRowStart);
    }
  });

  CsvRowScan scan;
  size_t total = ends.size();
  for (const Piece& piece : found) {
    total += piece.atRowStart.size();
  }
  ends.reserve(total);
  for (size_t k = 0; k < pieces; k++) {
    const Piece& piece = found[k];
    if (!scan.inQuote) {
      ends.insert(ends.end(), piece.atRowStart.begin(), piece.atRowStart.end());
      scan = piece.endAtRowStart;
    } else {
      ends.insert(ends.end(), piece.inQuote.begin(), piece.inQuote.end());
      scan = piece.endInQuote;
      if (piece.quoteMeetsRowStart) {
        const auto after = std::upper_bound(piece.atRowStart.begin(), piece.atRowStart.end(),
                                            piece.inQuote.back());
        ends.insert(ends.end(), after, piece.atRowStart.end());
        scan = piece.endAtRowStart;
      }
    }
  }
  return scan;
}

// The rows that the row ends of a scanned text mark, in order and at most
// `maxRows` of them: row k runs from just after end k - 1 (from the text's
// start for k = 0) to end k, and an empty one is a blank line between rows,
// not a row. Long lists of ends are counted and written in chunks on all
// threads.
class RowsBetweenEnds {
 public:
  RowsBetweenEnds(std::vector<size_t> ends, size_t maxRows)
      : _ends(std::move(ends)),
        _chunks(rangeCount(_ends.size(), kEndsPerChunk)),
        _firstRows(_chunks + 1, 0) {
    parallelFor<size_t>(0, _chunks, [&](size_t chunk) {
      size_t rows = 0;
      for (size_t k = chunkBegin(chunk); k < chunkEnd(chunk); k++) {
        rows += isRow(k) ? 1 : 0;
      }
      _firstRows[chunk + 1] = rows;
    });
    _endsTaken = _ends.size();
    for (size_t chunk = 0; chunk < _chunks; chunk++) {
      if (_firstRows[chunk] + _firstRows[chunk + 1] < maxRows) {
        _firstRows[chunk + 1] += _firstRows[chunk];
        continue;
      }
      // The last row wanted ends in this chunk.
      size_t rows = _firstRows[chunk];
      size_t k = chunkBegin(chunk);
      for (; rows < maxRows; k++) {
        rows += isRow(k) ? 1 : 0;
      }
      _endsTaken = k;
      _firstRows[chunk + 1] = rows;
      _chunks = chunk + 1;
      break;
    }
  }

  size_t rows() const { return _firstRows[_chunks]; }
  // The bytes up to just past the last end taken.
  size_t used() const { return _endsTaken == 0 ? 0 : _ends[_endsTaken - 1] + 1; }

  // The rows as places in `text` (the scanned bytes), to out[0, rows()).
  void write(std::string_view text, CsvRowBlock::Place* out) const {
    parallelFor<size_t>(0, _chunks, [&](size_t chunk) {
      CsvRowBlock::Place* row = out + _firstRows[chunk];
      const size_t end = std::min(chunkEnd(chunk), _endsTaken);
      for (size_t k = chunkBegin(chunk); k < end; k++) {
        if (isRow(k)) {
          *row++ = text.substr(start(k), _ends[k] - start(k));
        }
      }
    });
  }

 private:
  static constexpr size_t kEndsPerChunk = 65536;

  size_t start(size_t k) const { return k == 0 ? 0 : _ends[k - 1] + 1; }
  bool isRow(size_t k) const { return _ends[k] > start(k); }
  size_t chunkBegin(size_t chunk) const { return _ends.size() * chunk / _allChunks(); }
  size_t chunkEnd(size_t chunk) const { return _ends.size() * (chunk + 1) / _allChunks(); }
  size_t _allChunks() const { return _firstRows.size() - 1; }

  std::vector<size_t> _ends;
  size_t _chunks;                  // the chunks holding the rows taken
  std::vector<size_t> _firstRows;  // per chunk, the rows before it; then the total
  size_t _endsTaken = 0;
};

}  // namespace

std::optional<CsvRowBlock> CsvDataSource::nextRowsFromFile(FileDataSource& file, size_t maxRows) {
  // The same rows as joining lines while a quote is open: a row ends at a
  // line break outside quotes, and a row that is one empty line is a blank
  // line between rows. The file's bytes are scanned up to a few megabytes at
  // a time, about as many as the rows still wanted take; a row cut by the end
  // of a scan is scanned again from its start with the next one.
  constexpr size_t kMaxScanBytes = size_t{32} << 20;
  constexpr double kMinScanBytes = 4096;
  CsvRowBlock block;
  // The rows of each scan are written once all scans are done, into one list
  // sized once.
  struct Scan {
    RowsBetweenEnds rows;
    std::string_view text;
    std::optional<size_t> lastLine;  // where a last line without a line break starts
    size_t first;                    // the scan's first row in the block
  };
  std::vector<Scan> scans;
  size_t count = 0;
  size_t scanBytes = 0;  // 0: as many as the estimate says
  while (count < maxRows) {
    const size_t rowsLeft = maxRows - count;
    if (scanBytes == 0) {
      const double estimate = _bytesPerRow * static_cast<double>(rowsLeft) * 1.25 + kMinScanBytes;
      scanBytes = estimate >= static_cast<double>(kMaxScanBytes) ? kMaxScanBytes
                                                                  : static_cast<size_t>(estimate);
    }
    while (file.pending().size() < scanBytes &&
           file.readMore(scanBytes - file.pending().size())) {
    }
    const std::string_view pending = file.pending();
    if (pending.empty()) {
      break;
    }
    const std::string_view text = pending.substr(0, scanBytes);
    const bool textEndsFile = text.size() == pending.size() && file.exhausted();
    std::vector<size_t> ends;
    const CsvRowScan last = findRowEnds(text, _delimiter, _bytesPerRow, ends);

    // Rows of this text, up to the limit; `used` bytes of text are handed out.
    RowsBetweenEnds found(std::move(ends), rowsLeft);
    const size_t rows = found.rows();
    size_t used = found.used();
    std::optional<size_t> lastLine;
    if (rows < rowsLeft && used < text.size()) {
      // Bytes after the last row end: a row cut by the end of the scan, or
      // the file's last line.
      if (!textEndsFile) {
        if (used == 0) {
          scanBytes = 2 * text.size();  // a row longer than the scan: scan more
          continue;
        }
      } else if (last.inQuote) {
        file.take(text.size());  // the rows read so far are lost
        throw std::invalid_argument("Reached EOF without closing quoted column.");
      } else {
        lastLine = used;  // the last line, without a line break
        used = text.size();
      }
    }
    const size_t total = rows + (lastLine ? 1 : 0);
    if (total > 0) {
      _bytesPerRow = static_cast<double>(used) / static_cast<double>(total);
    }
    auto owned = std::make_shared<ByteBlock>(file.take(used));
    scans.push_back({std::move(found), owned->view(), lastLine, count});
    block.texts.push_back(std::move(owned));
    count += total;
    scanBytes = 0;
  }
  if (count == 0) {
    return std::nullopt;
  }
  block.rows.resize(count);
  for (const Scan& scan : scans) {
    scan.rows.write(scan.text, block.rows.data() + scan.first);
    if (scan.lastLine) {
      block.rows[scan.first + scan.rows.rows()] = scan.text.substr(*scan.lastLine);
    }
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
