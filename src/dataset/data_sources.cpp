#include "dataset/data_sources.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    : _fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC)),
      _filename(filename),
      _blockBytes(std::max<size_t>(blockBytes, 1)) {
  if (_fd < 0) {
    throw std::runtime_error(inputFileError(filename, errno));
  }
}

FileDataSource::~FileDataSource() { ::close(_fd); }

size_t FileDataSource::readFully(uint64_t offset, char* into, size_t bytes) const {
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::pread(_fd, into + got, bytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Not the end of the file: stopping here would hand out a cut file as
      // if it were whole.
      throw std::runtime_error("Unable to read input file '" + _filename + "'");
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t FileDataSource::readAt(char* to, size_t want) {
  // A piece reads until it is full or the file ends; the
  // bytes read are those of the pieces before the first short one.
  constexpr size_t kPieceBytes = size_t{4} << 20;
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  const size_t pieces = std::min(threads * 2, want / kPieceBytes);
  if (pieces <= 1) {
    return readFully(_offset, to, want);
  }
  std::vector<size_t> got(pieces);
  parallelFor<size_t>(0, pieces, [&](size_t k) {
    const size_t begin = want * k / pieces;
    const size_t end = want * (k + 1) / pieces;
    got[k] = readFully(_offset + begin, to + begin, end - begin);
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

void FileDataSource::makeRoom(size_t more) {
  const size_t kept = _size - _position;
  if (kept + more > _capacity) {
    // A fresh buffer, left uninitialised: the reads write every byte used.
    auto grown = std::make_unique_for_overwrite<char[]>(kept + more);
    if (kept > 0) {
      std::memcpy(grown.get(), _buffer.get() + _position, kept);
    }
    _buffer = std::move(grown);
    _capacity = kept + more;
  } else if (_position > 0 && kept > 0) {
    std::memmove(_buffer.get(), _buffer.get() + _position, kept);
  }
  _size = kept;
  _position = 0;
}

bool FileDataSource::readMore(size_t atLeast) {
  if (_atEnd) {
    return false;
  }
  const size_t want = std::max(_blockBytes, atLeast);
  makeRoom(want);
  const size_t got = readAt(_buffer.get() + _size, want);
  _size += got;
  _offset += got;
  if (got < want) {
    _atEnd = true;  // the end of the file
  }
  return got > 0;
}

size_t FileDataSource::readAndWalk(size_t bytes, size_t maxParts, size_t minPartBytes,
                                   const PartVisit& visit) {
  size_t kept = _size - _position;
  size_t want = kept < bytes && !_atEnd ? bytes - kept : 0;
  struct stat file {};
  if (want > 0 && ::fstat(_fd, &file) == 0 && S_ISREG(file.st_mode)) {
    // Parts sized to the bytes the file holds; one more byte is asked for,
    // so that a read that gets them all also finds the end.
    const uint64_t size = static_cast<uint64_t>(file.st_size);
    want = std::min<uint64_t>(want, (size > _offset ? size - _offset : 0) + 1);
  }
  if (want > 0 && want < _blockBytes) {
    readMore(want);
    kept = _size - _position;
    want = 0;
  }
  if (want > 0) {
    makeRoom(want);
  }
  const size_t span = want > 0 ? kept + want : std::min(bytes, kept);
  if (span == 0) {
    return 0;
  }
  const size_t parts = std::clamp<size_t>(span / std::max<size_t>(minPartBytes, 1), 1,
                                          std::max<size_t>(maxParts, 1));
  char* data = _buffer.get() + _position;
  constexpr size_t kStepBytes = size_t{512} << 10;
  const auto partBegin = [&](size_t k) { return span * k / parts; };
  // The bytes part k reads: [max(begin, kept), end).
  const auto newBytes = [&](size_t k) {
    const size_t end = partBegin(k + 1);
    return end > kept ? end - std::max(partBegin(k), kept) : 0;
  };
  std::vector<size_t> got(parts, 0);
  const auto walkPart = [&](size_t k) {
    const size_t end = partBegin(k + 1);
    for (size_t at = partBegin(k); at < end;) {
      // Bytes read ahead are walked as they are; the others are read first.
      const size_t to = std::min(at < kept ? std::min(kept, end) : end, at + kStepBytes);
      size_t there = to;
      if (at >= kept) {
        const size_t n = readFully(_offset + (at - kept), data + at, to - at);
        got[k] += n;
        there = at + n;
      }
      if (there > at) {
        visit(k, data, at, there);
      }
      if (there < to) {
        return;  // the file ends here
      }
      at = to;
    }
  };
  if (parts == 1) {
    walkPart(0);
  } else {
    parallelForDynamic<size_t>(0, parts, walkPart);
  }
  // The bytes read are those of the parts before the first short one.
  size_t read = 0;
  for (size_t k = 0; k < parts; k++) {
    read += got[k];
    if (got[k] < newBytes(k)) {
      break;
    }
  }
  _size += read;
  _offset += read;
  if (read < want) {
    _atEnd = true;  // the end of the file
  }
  return std::min(span, kept + read);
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
    // find, not memchr: before the first read the buffer is null, and the C
    // function takes no null pointer even for zero bytes.
    const size_t length = rest.find('\n', searched);
    if (length != std::string_view::npos) {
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

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// The non-empty rows among ends[from, to): the row of ends[i] starts just
// past ends[i - 1], the first one at `rowStart`.
size_t countRows(const std::vector<size_t>& ends, size_t from, size_t to, size_t rowStart) {
  size_t rows = 0;
  for (size_t i = from; i < to; i++) {
    rows += ends[i] > (i == 0 ? rowStart : ends[i - 1] + 1) ? 1 : 0;
  }
  return rows;
}

// The row ends of one part of a scan, found on the thread that read it. A
// part other than the first is scanned from just past its first line break,
// which either ended a row or lay inside a quote: the part is scanned both
// ways (the in-quote way usually stops early, at a row end the other way
// found too, from where on the two agree). Which way holds follows, part by
// part, from how the bytes before the part scan.
struct PartScan {
  size_t first = kNone;  // the first byte visited
  size_t start = kNone;  // where the scans begin; kNone: the part has no line break
  size_t end = 0;        // where they stand
  std::vector<size_t> atRowStart, inQuote;
  CsvRowScan afterAtRowStart, afterInQuote{true, false};  // the scans at `end`
  bool met = false;  // the in-quote way reached a row end of the other way
  size_t metAt = 0;  // that end's index in atRowStart
  // The non-empty rows of each list; of atRowStart up to metAt.
  size_t rowsAtRowStart = 0, rowsInQuote = 0, rowsToMeet = 0;

  // Scans data[from, to), the part's next bytes.
  // `expectedEnds`: about how many row ends a part holds.
  void visit(size_t part, const char* data, size_t from, size_t to, char delimiter,
             size_t expectedEnds) {
    if (first == kNone) {
      first = from;
    }
    end = to;
    if (start == kNone) {
      if (part == 0) {
        start = from;
      } else {
        const size_t lineBreak = std::string_view(data + from, to - from).find('\n');
        if (lineBreak == std::string_view::npos) {
          return;
        }
        start = from + lineBreak + 1;
        from = start;
      }
      atRowStart.reserve(expectedEnds);
    }
    bool unused = false;
    const size_t found = atRowStart.size();
    afterAtRowStart =
        scanCsvRows(data, from, to, delimiter, afterAtRowStart, atRowStart, nullptr, unused);
    rowsAtRowStart += countRows(atRowStart, found, atRowStart.size(), start);
    if (part > 0 && !met) {
      const size_t foundInQuote = inQuote.size();
      afterInQuote =
          scanCsvRows(data, from, to, delimiter, afterInQuote, inQuote, &atRowStart, met);
      rowsInQuote += countRows(inQuote, foundInQuote, inQuote.size(), 0);
      if (met) {
        const auto meeting = std::lower_bound(atRowStart.begin(), atRowStart.end(), inQuote.back());
        metAt = static_cast<size_t>(meeting - atRowStart.begin());
        rowsToMeet = countRows(atRowStart, 0, metAt + 1, start);
      }
    }
  }
};

// The row ends of a part as they hold: those found between the part before
// and the part's scans, then those of one way of scanning it (perhaps
// followed by the rest of the other way's), `ends` of them in all.
struct PartRows {
  std::vector<size_t> before;
  std::pair<const size_t*, const size_t*> lists[2] = {};
  size_t ends = 0;
  size_t rowStart = 0;  // where the row of the first end starts
  size_t firstRow = 0;  // among the rows of the scan
  size_t rows = 0;

  // visit(end) for the ends, in order, while it returns true.
  template <typename Visit>
  void forEachEnd(Visit&& visit) const {
    size_t left = ends;
    for (size_t end : before) {
      if (left-- == 0 || !visit(end)) {
        return;
      }
    }
    for (auto [end, last] : lists) {
      for (; end != last; ++end) {
        if (left-- == 0 || !visit(*end)) {
          return;
        }
      }
    }
  }
};

// The rows of one scan of the file: its parts' row ends as they hold, the
// rows they mark (at most a given number), and how the scan ends.
struct ScanRows {
  std::vector<PartScan> parts;
  std::vector<PartRows> rows;
  size_t count = 0;      // the rows
  size_t used = 0;       // the bytes up to just past the last row end taken
  CsvRowScan last;       // the scan at the end of the bytes walked
};

// Settles, part after part, which way of scanning each part holds, scanning
// the bytes between one part's scans and the next part's first line break
// (the last of them is that line break), and counts the rows, up to
// `maxRows`. The bytes after the last part's scans are scanned too, for how
// the text ends.
void settleParts(ScanRows& scan, std::string_view text, char delimiter, size_t maxRows) {
  CsvRowScan at;
  size_t position = 0;
  size_t rowStart = 0;
  for (size_t k = 0; k <= scan.parts.size() && scan.count < maxRows; k++) {
    const PartScan* part = k < scan.parts.size() ? &scan.parts[k] : nullptr;
    if (part != nullptr && (part->first >= text.size() || part->start == kNone)) {
      continue;  // void, or without a line break: among the bytes before the next part
    }
    PartRows rows;
    bool unused = false;
    const size_t until = part != nullptr ? part->start : text.size();
    at = scanCsvRows(text.data(), position, until, delimiter, at, rows.before, nullptr, unused);
    position = until;
    rows.rowStart = rowStart;
    size_t count = countRows(rows.before, 0, rows.before.size(), rowStart);
    size_t nextRowStart = rows.before.empty() ? rowStart : rows.before.back() + 1;
    const auto take = [&](const std::vector<size_t>& ends, size_t from, size_t rowsThere) {
      if (from < ends.size()) {
        auto& list = rows.lists[rows.lists[0].first == nullptr ? 0 : 1];
        list = {ends.data() + from, ends.data() + ends.size()};
        count += rowsThere;
        nextRowStart = ends.back() + 1;
      }
    };
    if (part != nullptr) {
      if (!at.inQuote) {
        take(part->atRowStart, 0, part->rowsAtRowStart);
        at = part->afterAtRowStart;
      } else {
        take(part->inQuote, 0, part->rowsInQuote);
        at = part->afterInQuote;
        if (part->met) {
          take(part->atRowStart, part->metAt + 1, part->rowsAtRowStart - part->rowsToMeet);
          at = part->afterAtRowStart;
        }
      }
      position = part->end;
    }
    rows.ends = rows.before.size();
    for (const auto& [first, last] : rows.lists) {
      rows.ends += static_cast<size_t>(last - first);
    }
    if (scan.count + count >= maxRows) {
      // The last row wanted ends in this part.
      const size_t wanted = maxRows - scan.count;
      size_t taken = 0;
      count = 0;
      nextRowStart = rowStart;
      rows.forEachEnd([&](size_t end) {
        count += end > nextRowStart ? 1 : 0;
        nextRowStart = end + 1;
        taken++;
        return count < wanted;
      });
      rows.ends = taken;
    }
    rows.firstRow = scan.count;
    rows.rows = count;
    rowStart = nextRowStart;
    scan.count += count;
    if (rows.ends > 0) {
      scan.rows.push_back(std::move(rows));
    }
  }
  scan.used = rowStart;
  scan.last = at;
}

}  // namespace

std::optional<CsvRowBlock> CsvDataSource::nextRowsFromFile(FileDataSource& file, size_t maxRows) {
  // The same rows as joining lines while a quote is open: a row ends at a
  // line break outside quotes, and a row that is one empty line is a blank
  // line between rows. The file's bytes are scanned up to a few megabytes at
  // a time, about as many as the rows still wanted take, each part of a scan
  // right after it is read; a row cut by the end of a scan is scanned again
  // from its start with the next one.
  constexpr size_t kMaxScanBytes = size_t{32} << 20;
  constexpr double kMinScanBytes = 4096;
  constexpr size_t kMinPartBytes = size_t{1} << 18;
  constexpr size_t kPartsPerThread = 2;
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  CsvRowBlock block;
  // The rows of each scan are written once all scans are done, into one list
  // sized once.
  struct Scan {
    ScanRows rows;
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
    ScanRows found;
    found.parts.resize(threads == 1 ? 1 : threads * kPartsPerThread);
    const size_t partBytes =
        std::min(scanBytes, std::max(kMinPartBytes, scanBytes / found.parts.size()));
    const auto expectedEnds =
        static_cast<size_t>(static_cast<double>(partBytes) / _bytesPerRow * 1.1);
    const char delimiter = _delimiter;
    const size_t walked = file.readAndWalk(
        scanBytes, found.parts.size(), kMinPartBytes,
        [&](size_t part, const char* data, size_t from, size_t to) {
          found.parts[part].visit(part, data, from, to, delimiter, expectedEnds);
        });
    if (walked == 0) {
      break;
    }
    const std::string_view text = file.pending().substr(0, walked);
    const bool textEndsFile = text.size() == file.pending().size() && file.exhausted();
    settleParts(found, text, _delimiter, rowsLeft);

    // Rows of this text, up to the limit; `used` bytes of text are handed out.
    const size_t rows = found.count;
    size_t used = found.used;
    std::optional<size_t> lastLine;
    if (rows < rowsLeft && used < text.size()) {
      // Bytes after the last row end: a row cut by the end of the scan, or
      // the file's last line.
      if (!textEndsFile) {
        if (used == 0) {
          scanBytes = 2 * text.size();  // a row longer than the scan: scan more
          continue;
        }
      } else if (found.last.inQuote) {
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
  std::vector<std::pair<const Scan*, const PartRows*>> pieces;
  for (const Scan& scan : scans) {
    for (const PartRows& rows : scan.rows.rows) {
      pieces.emplace_back(&scan, &rows);
    }
    if (scan.lastLine) {
      block.rows[scan.first + scan.rows.count] = scan.text.substr(*scan.lastLine);
    }
  }
  const auto writeRows = [&](size_t i) {
    const auto [scan, rows] = pieces[i];
    CsvRowBlock::Place* out = block.rows.data() + scan->first + rows->firstRow;
    size_t start = rows->rowStart;
    rows->forEachEnd([&](size_t end) {
      if (end > start) {
        *out++ = scan->text.substr(start, end - start);
      }
      start = end + 1;
      return true;
    });
  };
  if (pieces.size() == 1) {
    writeRows(0);
  } else {
    parallelForDynamic<size_t>(0, pieces.size(), writeRows);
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
