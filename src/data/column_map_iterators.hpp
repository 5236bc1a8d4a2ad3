#pragma once

// Sources of successive ColumnMaps, a load of rows at a time: CSV and
// JSON-lines readers, and an iterator that transforms another's loads.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/column_map.hpp"

namespace velmora::dataset {
class DataSource;
class CsvDataSource;
}  // namespace velmora::dataset

namespace velmora::data {

class Transformation;
class State;

class ColumnMapIterator {
 public:
  // The next load, or nothing once the source is exhausted.
  virtual std::optional<ColumnMap> next() = 0;
  // The next `next` starts again at the first row.
  virtual void restart() = 0;
  // Names the source in messages.
  virtual std::string resourceName() const = 0;
  virtual ~ColumnMapIterator() = default;
};

using ColumnMapIteratorPtr = std::shared_ptr<ColumnMapIterator>;

// CSV with a header row; every field becomes a string. Rows are parsed in
// parallel, and a quoted field may span lines.
class CsvIterator final : public ColumnMapIterator {
 public:
  // Rewinds the source and reads the header. Throws std::invalid_argument
  // "DataSource was found to be empty." without a first row.
  CsvIterator(std::shared_ptr<dataset::DataSource> source, char delimiter,
              size_t rowsPerLoad = 1000000);
  // The same over a file (std::runtime_error when it cannot be opened).
  CsvIterator(const std::string& filename, char delimiter, size_t rowsPerLoad = 1000000);

  static std::shared_ptr<CsvIterator> make(std::shared_ptr<dataset::DataSource> source,
                                           char delimiter, size_t rowsPerLoad = 1000000) {
    return std::make_shared<CsvIterator>(std::move(source), delimiter, rowsPerLoad);
  }

  // Every data row of the source as one map; throws std::invalid_argument
  // "Unable to load data from '<name>'." when there is none.
  static ColumnMap all(std::shared_ptr<dataset::DataSource> source, char delimiter);

  // Throws std::invalid_argument "Expected H columns. But received row
  // '<row>' with R columns." for a row of another width.
  std::optional<ColumnMap> next() final;
  // Rewinds and skips the header again.
  void restart() final;
  std::string resourceName() const final;

 private:
  std::shared_ptr<dataset::CsvDataSource> _source;
  char _delimiter;
  size_t _rowsPerLoad;
  std::vector<std::string> _columnNames;
};

// JSON lines, reading the listed keys. Each column's kind follows its value
// in the load's first line: integer (tokens), string, list of integers
// (token arrays) or list of strings (string arrays).
class JsonIterator final : public ColumnMapIterator {
 public:
  JsonIterator(std::shared_ptr<dataset::DataSource> source, std::vector<std::string> columns,
               size_t rowsPerLoad = 1000000);

  std::optional<ColumnMap> next() final;
  void restart() final;
  std::string resourceName() const final;

 private:
  std::shared_ptr<dataset::DataSource> _source;
  size_t _rowsPerLoad;
  std::vector<std::string> _columnNames;
};

// Applies a transformation, with a State, to every load of an inner
// iterator. Shares the inner iterator's position.
class TransformedIterator final : public ColumnMapIterator {
 public:
  // Without a state the iterator keeps one of its own for all its loads.
  TransformedIterator(ColumnMapIteratorPtr iterator,
                      std::shared_ptr<Transformation> transformation,
                      std::shared_ptr<State> state);

  std::optional<ColumnMap> next() final;
  void restart() final;
  std::string resourceName() const final;

 private:
  ColumnMapIteratorPtr _iterator;
  std::shared_ptr<Transformation> _transformation;
  std::shared_ptr<State> _state;
};

}  // namespace velmora::data
