#include "data/column_map.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "dataset/csv_parser.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/text/text.hpp"
#include "module/mersenne_twister.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

// A uniform draw from [0, i] exactly as the shuffle's saved behaviour needs
// it: reject-and-retry over whole 32-bit draws, never a library distribution
// (whose draws differ between standard libraries).
uint64_t drawUpTo(uint64_t i, MersenneTwister& generator) {
  const uint64_t m = i + 1;
  while (true) {
    uint64_t r = 0;
    uint64_t mask = 0;
    while (mask < i) {
      r = (r << 32) + generator();
      mask = (mask << 32) + 0xFFFFFFFFULL;
    }
    if (r / m < mask / m || mask % m == m - 1) {
      return r % m;
    }
  }
}

// drawUpTo(i) for i = 1, 2, ... in turn while i + 1 fits in 32 bits: every
// draw is one 32-bit number r, accepted when r / m < mask / m or
// mask % m == m - 1 (m = i + 1, mask = 2^32 - 1). quotient = mask / m and
// remainder = mask % m follow m upwards, divided afresh only when the
// quotient drops (rarely, once m is large), and r / m < quotient is
// r < quotient * m.
class SmallDraws {
 public:
  static constexpr uint64_t kMask = 0xFFFFFFFFULL;

  explicit SmallDraws(MersenneTwister& generator) : _generator(generator) {}

  // The draw for i, called with i = 1, 2, ... in order.
  uint32_t next(uint64_t i) {
    const uint64_t m = i + 1;
    // From m - 1 to m: mask = quotient * (m - 1) + remainder
    //                       = quotient * m + (remainder - quotient).
    if (_remainder >= _quotient) {
      _remainder -= _quotient;
    } else {
      _quotient = kMask / m;
      _remainder = kMask % m;
    }
    const uint64_t limit = _quotient * m;
    const bool acceptAll = _remainder == m - 1;
    uint64_t r = _generator();
    while (r >= limit && !acceptAll) {
      r = _generator();
    }
    return static_cast<uint32_t>(r) % static_cast<uint32_t>(m);
  }

 private:
  MersenneTwister& _generator;
  uint64_t _quotient = kMask;  // for m = 1
  uint64_t _remainder = 0;
};

// Fisher-Yates over `order` (the identity on entry) for i = 1 .. size - 1,
// each i + 1 below 2^32.
void shuffleSmall(std::vector<uint32_t>& order, MersenneTwister& generator) {
  // The draws of a block first, then its swaps, with the rows a few swaps
  // ahead fetched early: the swaps reach all over the order.
  constexpr size_t kBlock = 4096;
  constexpr size_t kAhead = 32;
  SmallDraws draws(generator);
  uint32_t picks[kBlock];
  for (size_t begin = 1; begin < order.size(); begin += kBlock) {
    const size_t end = std::min(order.size(), begin + kBlock);
    for (size_t i = begin; i < end; i++) {
      picks[i - begin] = draws.next(i);
    }
    for (size_t i = begin; i < end; i++) {
      if (i + kAhead < end) {
        __builtin_prefetch(order.data() + picks[i + kAhead - begin], 1);
      }
      std::swap(order[i], order[picks[i - begin]]);
    }
  }
}

std::vector<size_t> shufflePermutation(size_t n, uint32_t seed) {
  MersenneTwister generator(seed);  // the numbers of std::mt19937(seed)
  // The rows below 2^32 - 1 shuffle as 32-bit numbers (half the memory the
  // random swaps reach into), widened afterwards. No OpenMP region.
  const size_t small = std::min<size_t>(n, SmallDraws::kMask);
  std::vector<uint32_t> order(small);
  std::iota(order.begin(), order.end(), uint32_t{0});
  shuffleSmall(order, generator);
  // One pass on the calling thread (it may be a thread of its own, outside
  // the OpenMP team: see Loader).
  std::vector<size_t> permutation(order.begin(), order.end());
  permutation.resize(n);
  for (size_t i = small; i < n; i++) {
    permutation[i] = i;
  }
  for (size_t i = std::max<size_t>(small, 1); i < n; i++) {
    const size_t j = drawUpTo(i, generator);
    if (j != i) {
      std::swap(permutation[i], permutation[j]);
    }
  }
  return permutation;
}

ColumnMap fromStringLists(std::unordered_map<std::string, std::vector<std::string>> lists) {
  ColumnMap::Columns columns;
  for (auto& [name, values] : lists) {
    columns[name] = ValueColumn<std::string>::make(std::move(values));
  }
  return ColumnMap(std::move(columns));
}

}  // namespace

ColumnMap::ColumnMap(Columns columns) : _columns(std::move(columns)) {
  std::optional<size_t> rows;
  for (const auto& [name, column] : _columns) {
    if (rows && column->numRows() != *rows) {
      throw std::invalid_argument("All columns must have the same number of rows.");
    }
    rows = column->numRows();
  }
  _numRows = rows.value_or(0);
}

ColumnMap::ColumnMap(ColumnMap&& other) noexcept
    : _columns(std::move(other._columns)), _numRows(other._numRows) {
  other._columns.clear();
}

ColumnMap& ColumnMap::operator=(ColumnMap&& other) noexcept {
  if (this != &other) {
    _columns = std::move(other._columns);
    other._columns.clear();
    _numRows = other._numRows;
  }
  return *this;
}

std::vector<std::string> ColumnMap::columns() const {
  std::vector<std::string> names;
  names.reserve(_columns.size());
  for (const auto& [name, column] : _columns) {
    names.push_back(name);
  }
  return names;
}

std::string ColumnMap::formatColumnNames() const {
  std::string text = "[";
  for (const auto& [name, column] : _columns) {
    text += "'" + name + "', ";
  }
  if (text.size() > 2) {
    text.resize(text.size() - 2);
  }
  return text + "]";
}

ColumnPtr ColumnMap::getColumn(const std::string& name) const {
  auto found = _columns.find(name);
  if (found == _columns.end()) {
    throw std::invalid_argument("Unable to find column with name '" + name +
                                "'. ColumnMap contains columns " + formatColumnNames() + ".");
  }
  return found->second;
}

namespace {

// A string value column as an array column of one string per row: a copy,
// as its rows are bytes, not std::string objects.
std::shared_ptr<ArrayColumnBase<std::string>> stringRows(const ValueColumnBase<std::string>& column) {
  const size_t rows = column.numRows();
  StringArrayColumn::Values values(rows);
  StringArrayColumn::Offsets offsets(rows + 1);
  offsets[0] = 0;
  parallelForRanges(rows, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      values[i] = column.view(i);
      offsets[i + 1] = i + 1;
    }
  });
  return StringArrayColumn::fromFlat(std::move(values), std::move(offsets));
}

}  // namespace

template <typename T>
std::shared_ptr<ArrayColumnBase<T>> ColumnMap::getArrayColumn(const std::string& name) const {
  ColumnPtr found = getColumn(name);
  auto column = std::dynamic_pointer_cast<ArrayColumnBase<T>>(found);
  if constexpr (std::same_as<T, std::string>) {
    if (auto strings = std::dynamic_pointer_cast<ValueColumnBase<std::string>>(found)) {
      return stringRows(*strings);
    }
  }
  if (!column) {
    throw std::invalid_argument("Column '" + name + "' cannot be converted to ArrayColumn.");
  }
  return column;
}

template <typename T>
std::shared_ptr<ValueColumnBase<T>> ColumnMap::getValueColumn(const std::string& name) const {
  auto column = std::dynamic_pointer_cast<ValueColumnBase<T>>(getColumn(name));
  if (!column) {
    throw std::invalid_argument("Column '" + name + "' cannot be converted to ValueColumn.");
  }
  return column;
}

void ColumnMap::setColumn(const std::string& name, ColumnPtr column) {
  if (column->numRows() != _numRows) {
    throw std::invalid_argument(
        "Cannot insert a Column with a different number of rows into a ColumnMap.");
  }
  _columns[name] = std::move(column);
}

void ColumnMap::dropColumn(const std::string& name) {
  if (!containsColumn(name)) {
    throw std::runtime_error("Cannot drop column '" + name + "' from column map with columns " +
                             formatColumnNames() + ".");
  }
  _columns.erase(name);
}

ColumnMap ColumnMap::selectColumns(const std::vector<std::string>& names) const {
  Columns selected;
  for (const auto& name : names) {
    selected[name] = getColumn(name);
  }
  return ColumnMap(std::move(selected));
}

namespace {

// concat and split move rows out of the columns they join or cut. A column
// that something besides this map holds (another map sharing it, a caller's
// handle, or this map under a second name) is shared: its rows are copied
// instead, so that only row buffers no one else can see are spent.
bool shared(const ColumnPtr& column) { return column.use_count() > 1; }

// Rows [begin, end) of `column`, copied.
ColumnPtr copyRows(const Column& column, size_t begin, size_t end) {
  std::vector<size_t> rows(end - begin);
  std::iota(rows.begin(), rows.end(), begin);
  return column.permute(rows);
}

ColumnPtr spendable(const ColumnPtr& column, size_t rows) {
  return shared(column) ? copyRows(*column, 0, rows) : column;
}

}  // namespace

ColumnMap ColumnMap::concat(ColumnMap& other) {
  if (&other == this) {
    throw std::invalid_argument("Cannot concatenate a ColumnMap with itself.");
  }
  bool sameNames = _columns.size() == other._columns.size();
  for (const auto& [name, column] : _columns) {
    sameNames = sameNames && other.containsColumn(name);
  }
  if (!sameNames) {
    throw std::invalid_argument(
        "Cannot call concat on ColumnMaps with different columns. One ColumnMap has columns " +
        formatColumnNames() + " and the other has columns " + other.formatColumnNames() + ".");
  }

  // Every column is checked before the first one moves its rows, so a
  // mismatch anywhere leaves both maps intact.
  for (const auto& [name, column] : _columns) {
    const ColumnPtr& otherColumn = other._columns.at(name);
    if (column->dim() != otherColumn->dim()) {
      throw std::invalid_argument("Cannot concatenate column '" + name +
                                  "'. The dimensions don't match between column maps.");
    }
    column->checkConcat(*otherColumn);
  }

  Columns joined;
  for (auto& [name, column] : _columns) {
    ColumnPtr first = spendable(column, _numRows);
    ColumnPtr second = spendable(other._columns.at(name), other._numRows);
    joined[name] = first->concat(std::move(second));
  }
  clear();
  other.clear();
  return ColumnMap(std::move(joined));
}

std::pair<ColumnMap, ColumnMap> ColumnMap::split(size_t offset) {
  if (offset >= _numRows) {
    throw std::invalid_argument("invalid split offset " + std::to_string(offset) +
                                " for ColumnMap with " + std::to_string(_numRows) + " rows.");
  }
  Columns first;
  Columns second;
  for (auto& [name, column] : _columns) {
    if (shared(column)) {
      first[name] = copyRows(*column, 0, offset);
      second[name] = copyRows(*column, offset, _numRows);
      continue;
    }
    auto [head, tail] = column->split(offset);
    first[name] = std::move(head);
    second[name] = std::move(tail);
  }
  clear();
  return {ColumnMap(std::move(first)), ColumnMap(std::move(second))};
}

void ColumnMap::shuffle(uint32_t seed) {
  const std::vector<size_t> permutation = shufflePermutation(_numRows, seed);
  for (auto& [name, column] : _columns) {
    column->shuffle(permutation);
  }
}

std::vector<size_t> ColumnMap::shuffleOrder(size_t numRows, uint32_t seed) {
  return shufflePermutation(numRows, seed);
}

ColumnMap ColumnMap::permute(const std::vector<size_t>& permutation) const {
  Columns permuted;
  for (const auto& [name, column] : _columns) {
    permuted[name] = column->permute(permutation);
  }
  return ColumnMap(std::move(permuted));
}

void ColumnMap::clear() {
  _columns.clear();
  _numRows = 0;
}

ColumnMap ColumnMap::fromMapInput(const MapInput& sample) {
  Columns columns;
  for (const auto& [name, value] : sample) {
    columns[name] = ValueColumn<std::string>::make({value});
  }
  return ColumnMap(std::move(columns));
}

ColumnMap ColumnMap::fromMapInputBatch(const MapInputBatch& samples) {
  std::unordered_map<std::string, std::vector<std::string>> lists;
  for (const auto& sample : samples) {
    for (const auto& [name, value] : sample) {
      lists[name].push_back(value);
    }
  }
  return fromStringLists(std::move(lists));
}

ColumnMap ColumnMap::fromCsv(const std::shared_ptr<dataset::DataSource>& source, char delimiter) {
  auto header = source->nextLine();
  if (!header) {
    throw std::invalid_argument("Source was found to be empty.");
  }
  const std::vector<std::string> names = dataset::parseCsvLine(*header, delimiter);
  std::vector<std::vector<std::string>> lists(names.size());

  while (auto line = source->nextLine()) {
    std::vector<std::string> fields = dataset::parseCsvLine(*line, delimiter);
    if (fields.size() != names.size()) {
      throw std::invalid_argument(
          "Received a row with a different number of entries than in the header. Expected " +
          std::to_string(names.size()) + " entries but received " +
          std::to_string(fields.size()) +
          " entries. Line: " + text::join(fields, std::string(1, delimiter)));
    }
    for (size_t i = 0; i < fields.size(); i++) {
      lists[i].push_back(std::move(fields[i]));
    }
  }

  Columns columns;
  for (size_t i = 0; i < names.size(); i++) {
    // A name the header repeats keeps its later column.
    columns[names[i]] = ValueColumn<std::string>::make(std::move(lists[i]));
  }
  return ColumnMap(std::move(columns));
}

template std::shared_ptr<ArrayColumnBase<uint32_t>> ColumnMap::getArrayColumn(
    const std::string&) const;
template std::shared_ptr<ArrayColumnBase<float>> ColumnMap::getArrayColumn(
    const std::string&) const;
template std::shared_ptr<ArrayColumnBase<std::string>> ColumnMap::getArrayColumn(
    const std::string&) const;
template std::shared_ptr<ArrayColumnBase<int64_t>> ColumnMap::getArrayColumn(
    const std::string&) const;
template std::shared_ptr<ArrayColumnBase<std::pair<uint64_t, uint64_t>>>
ColumnMap::getArrayColumn(const std::string&) const;
template std::shared_ptr<ValueColumnBase<uint32_t>> ColumnMap::getValueColumn(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<float>> ColumnMap::getValueColumn(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<std::string>> ColumnMap::getValueColumn(
    const std::string&) const;
template std::shared_ptr<ValueColumnBase<int64_t>> ColumnMap::getValueColumn(
    const std::string&) const;

}  // namespace velmora::data
