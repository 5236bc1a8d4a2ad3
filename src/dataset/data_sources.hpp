#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/deferred_free.hpp"

namespace velmora::dataset {

// A stream of text lines that loaders and featurizers pull from; `restart`
// rewinds it. Not thread-safe: one reader at a time.
class DataSource {
 public:
  // Up to targetBatchSize lines, or nothing when no line is left.
  virtual std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) = 0;
  // The next line, or nothing at the end.
  virtual std::optional<std::string> nextLine() = 0;
  // Names the input in log lines and messages.
  virtual std::string resourceName() const = 0;
  virtual void restart() = 0;
  virtual ~DataSource() = default;
};

using DataSourcePtr = std::shared_ptr<DataSource>;

// Bytes that FileDataSource::take hands out.
struct ByteBlock {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  ByteBlock() = default;
  ByteBlock(ByteBlock&&) noexcept = default;
  ByteBlock& operator=(ByteBlock&&) noexcept = default;
  // A large block is returned to the system off this thread.
  ~ByteBlock() {
    releaseLater(data.release(), size,
                 [](void* block) noexcept { delete[] static_cast<char*>(block); });
  }

  std::string_view view() const { return {data.get(), size}; }
};

// Lines of one file, read as raw bytes: a '\r' before '\n' stays in the line.
// The file is read a block at a time and lines are cut out of the block;
// large reads are split into pieces read on all threads.
class FileDataSource final : public DataSource {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  // Throws std::runtime_error "Unable to open input file '<path>': <the
  // system's reason>" when the file cannot be opened. Every
  // read below throws std::runtime_error "Unable to read input file
  // '<path>'" when the system fails to read the file (a directory, a device
  // error), rather than ending the file there. `blockBytes` is the size of
  // one read.
  explicit FileDataSource(const std::string& filename, size_t blockBytes = kBlockBytes);
  ~FileDataSource() final;
  FileDataSource(const FileDataSource&) = delete;
  FileDataSource& operator=(const FileDataSource&) = delete;

  static std::shared_ptr<FileDataSource> make(const std::string& filename,
                                              size_t blockBytes = kBlockBytes) {
    return std::make_shared<FileDataSource>(filename, blockBytes);
  }

  // Skips empty lines (they do not count towards the batch).
  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) final;
  // Returns empty lines as they are.
  std::optional<std::string> nextLine() final;
  std::string resourceName() const final { return _filename; }
  void restart() final;

  // Block access for readers that find their own line ends (the CSV rows):
  // the bytes read ahead and not yet handed out. Valid until the next call.
  std::string_view pending() const { return {_buffer.get() + _position, _size - _position}; }
  // Appends the next block (at least `atLeast` bytes when the file has them)
  // to pending(); false when the file has no more bytes.
  bool readMore(size_t atLeast = 0);
  // Whether the file is known to hold nothing beyond pending().
  bool exhausted() const { return _atEnd; }
  // Hands out the first n pending bytes as a block of their own.
  ByteBlock take(size_t n);

  // Called as visit(part, data, from, to): bytes [from, to) of pending()
  // (which starts at `data`) are there to be read.
  using PartVisit = std::function<void(size_t, const char*, size_t, size_t)>;
  // Reads until pending() holds `bytes` bytes or the file ends, and walks
  // pending()[0, bytes) (less where the file ends) in up to `maxParts` equal
  // parts of at least `minPartBytes`, side by side on all threads: each
  // part's bytes go to `visit` in steps of a few hundred kilobytes, in order
  // and on one thread, each step right after it is read, while its bytes are
  // still in the cache. Returns the bytes walked; a part that starts at or
  // past them is void.
  // Small reads read a block first, as readMore does.
  size_t readAndWalk(size_t bytes, size_t maxParts, size_t minPartBytes, const PartVisit& visit);

 private:
  // Reads up to `want` bytes at the read offset into `to`; the count read
  // (less at the end of the file).
  size_t readAt(char* to, size_t want);
  // Reads until `bytes` bytes at file offset `offset` are in `into` or the
  // file ends; the count read.
  size_t readFully(uint64_t offset, char* into, size_t bytes) const;
  // Moves pending() to the buffer's start, in a buffer with room for `more`
  // bytes after it.
  void makeRoom(size_t more);

  int _fd;
  std::string _filename;
  size_t _blockBytes;
  std::unique_ptr<char[]> _buffer;  // uninitialised beyond _size
  size_t _capacity = 0;
  size_t _size = 0;        // bytes of _buffer read from the file
  size_t _position = 0;    // bytes of _buffer already handed out
  uint64_t _offset = 0;    // bytes of the file read so far
  bool _atEnd = false;     // the file has nothing beyond _buffer
};

// Rows of one CSV load: views into blocks of text that the load owns.
struct CsvRowBlock {
  // Where a row lies. Made without a value, it is left unset, so that a list
  // of a million rows is sized without being cleared first.
  struct Place {
    Place() {}  // NOLINT(modernize-use-equals-default): unset on purpose
    Place(std::string_view row) : data(row.data()), size(row.size()) {}  // NOLINT(google-explicit-constructor)
    const char* data;
    size_t size;
  };

  std::vector<std::shared_ptr<const void>> texts;  // what the rows point into
  std::vector<Place> rows;

  size_t size() const { return rows.size(); }
  std::string_view row(size_t i) const { return {rows[i].data, rows[i].size}; }
};

// One logical CSV row per line: physical lines of the wrapped source are
// joined with "\n" while a quoted column is open; blank lines between rows
// are skipped. The delimiter is checked on the first read.
class CsvDataSource final : public DataSource {
 public:
  CsvDataSource(DataSourcePtr source, char delimiter)
      : _source(std::move(source)), _delimiter(delimiter) {}

  static std::shared_ptr<CsvDataSource> make(DataSourcePtr source, char delimiter) {
    return std::make_shared<CsvDataSource>(std::move(source), delimiter);
  }

  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) final;
  // Throws std::invalid_argument "Reached EOF without closing quoted column."
  // when the wrapped source ends inside a quoted column.
  std::optional<std::string> nextLine() final;
  std::string resourceName() const final { return _source->resourceName(); }
  void restart() final { _source->restart(); }

  // The next rows (at most maxRows) in one block, the same rows nextBatch
  // would give. Over a file the rows are cut straight out of its blocks.
  std::optional<CsvRowBlock> nextRows(size_t maxRows);

 private:
  std::optional<CsvRowBlock> nextRowsFromFile(FileDataSource& file, size_t maxRows);
  std::optional<CsvRowBlock> nextRowsFromLines(size_t maxRows);
  // One row joined from the wrapped source's lines.
  std::optional<std::string> joinedRow();

  DataSourcePtr _source;
  char _delimiter;
  double _bytesPerRow = 256;  // of the rows read so far: how far to read ahead
};

// A random mixture of sources: each line comes from a source drawn with the
// given relative weights. A source that runs out is restarted, except the
// stop source, whose end ends the mixture.
class UnifiedDataSource final : public DataSource {
 public:
  UnifiedDataSource(std::vector<DataSourcePtr> dataSources, const std::vector<double>& probabilities,
                    uint32_t stopDataSourceId, uint32_t seed = 42);

  std::optional<std::vector<std::string>> nextBatch(size_t targetBatchSize) final;
  std::optional<std::string> nextLine() final;
  // Every source's name followed by one space.
  std::string resourceName() const final;
  // Restarts every source; the generator keeps its position.
  void restart() final;

 private:
  std::vector<DataSourcePtr> _dataSources;
  std::mt19937 _generator;
  std::discrete_distribution<uint32_t> _distribution;
  uint32_t _stopDataSourceId;
};

}  // namespace velmora::dataset
