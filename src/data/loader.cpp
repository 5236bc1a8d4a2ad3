#include "data/loader.hpp"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "module/outside_signals.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

Loader::Loader(ColumnMapIteratorPtr dataIterator, TransformationPtr transformation,
               StatePtr state, std::vector<OutputColumns> inputColumns,
               std::vector<OutputColumns> labelColumns, size_t batchSize, bool shuffle,
               bool verbose, size_t shuffleBufferSize, uint32_t shuffleSeed)
    : _dataIterator(std::move(dataIterator)),
      _transformation(std::move(transformation)),
      _inputColumns(std::move(inputColumns)),
      _labelColumns(std::move(labelColumns)),
      _batchSize(batchSize),
      _verbose(verbose),
      _shuffle(shuffle),
      _shuffleBufferSize(shuffleBufferSize),
      _shuffleGenerator(shuffleSeed),
      _state(state ? std::move(state) : std::make_shared<State>()) {
  if (!_dataIterator || !_transformation) {
    throw std::invalid_argument("A Loader needs a data iterator and a transformation.");
  }
  // The batch size divides the rows wanted and the row count.
  if (_batchSize == 0) {
    throw std::invalid_argument("Invalid batch size 0: the batch size must be at least 1.");
  }
  for (const auto* list : {&_inputColumns, &_labelColumns}) {
    for (const auto& output : *list) {
      _keptColumns.insert(output.indices());
      if (output.values()) {
        _keptColumns.insert(*output.values());
      }
    }
  }
}

std::shared_ptr<Loader> Loader::make(ColumnMapIteratorPtr dataIterator,
                                     TransformationPtr transformation, StatePtr state,
                                     std::vector<OutputColumns> inputColumns,
                                     std::vector<OutputColumns> labelColumns, size_t batchSize,
                                     bool shuffle, bool verbose, size_t shuffleBufferSize,
                                     uint32_t shuffleSeed) {
  return std::make_shared<Loader>(std::move(dataIterator), std::move(transformation),
                                  std::move(state), std::move(inputColumns),
                                  std::move(labelColumns), batchSize, shuffle, verbose,
                                  shuffleBufferSize, shuffleSeed);
}

ColumnMap Loader::keepTensorColumns(ColumnMap columns) const {
  // Dropping (rather than rebuilding from the kept columns) keeps the row
  // count when a named column is missing, so the conversion names it.
  for (const auto& name : columns.columns()) {
    if (_keptColumns.count(name) == 0) {
      columns.dropColumn(name);
    }
  }
  return columns;
}

namespace {

bool inOrder(const std::vector<size_t>& rows, size_t count) {
  bool all = rows.size() == count;
  for (size_t i = 0; all && i < rows.size(); i++) {
    all = rows[i] == i;
  }
  return all;
}

// Rows `rows` of `source` as a map of their own: the source itself when they
// are all of its rows in order, copies otherwise.
ColumnMap takeRows(ColumnMap& source, const std::vector<size_t>& rows) {
  if (inOrder(rows, source.numRows())) {
    return std::move(source);
  }
  return source.permute(rows);
}

}  // namespace

std::optional<Loader::DrawnOrder> Loader::takeDrawnOrder(size_t rows) {
  // Called once the call's value was drawn: it was value _seedsDrawn - 1.
  const uint64_t position = _seedsDrawn - 1;
  std::optional<DrawnOrder> taken;
  std::vector<DrawnOrder> kept;
  for (auto& drawn : _drawnOrders) {
    if (drawn.position == position && drawn.rows == rows && !taken) {
      taken = std::move(drawn);
    } else if (drawn.position > position) {
      kept.push_back(std::move(drawn));
    }
  }
  _drawnOrders = std::move(kept);
  return taken;
}

std::vector<size_t> Loader::shuffleOrder(std::optional<DrawnOrder> drawn, size_t rows,
                                         uint32_t seed) {
  if (drawn && drawn->rows == rows && drawn->seed == seed && drawn->process == ::getpid()) {
    try {
      return drawn->order.get();
    } catch (...) {
      // The drawing thread failed (memory): draw here instead.
    }
  }
  return ColumnMap::shuffleOrder(rows, seed);
}

void Loader::drawAhead(size_t rows, size_t rowsWanted, size_t fillTarget) {
  // Only with threads to spare: on one thread the draws stay in the call.
  constexpr size_t kRowsWorthAThread = 65536;
  // Two calls ahead: a draw over the whole buffer can take longer than a
  // call on all threads.
  constexpr size_t kCallsAhead = 2;
  if (omp_get_max_threads() < 2) {
    return;
  }
  std::mt19937 peek = _shuffleGenerator;
  for (size_t call = 0; call < kCallsAhead && rows >= kRowsWorthAThread; call++) {
    const uint64_t position = _seedsDrawn + call;
    const auto seed = static_cast<uint32_t>(peek());
    const bool pending = std::any_of(_drawnOrders.begin(), _drawnOrders.end(), [&](auto& drawn) {
      return drawn.position == position && drawn.rows == rows && drawn.process == ::getpid();
    });
    if (!pending) {
      try {
        std::packaged_task<std::vector<size_t>()> draw(
            [rows, seed] { return ColumnMap::shuffleOrder(rows, seed); });
        std::future<std::vector<size_t>> order = draw.get_future();
        std::thread([draw = std::move(draw)]() mutable {
          blockOutsideSignals();
          draw();
        }).detach();
        _drawnOrders.push_back(
            DrawnOrder{rows, position, seed, static_cast<int>(::getpid()), std::move(order)});
      } catch (...) {
        return;  // no thread to be had: the calls draw themselves
      }
    }
    // The call after it needs no load only if it finds enough rows.
    if (rows - std::min(rows, rowsWanted) < fillTarget) {
      return;
    }
    rows -= rowsWanted;
  }
}

std::optional<Loader::Taken> Loader::take(size_t maxBatches) {
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t rowsWanted = kAll;
  size_t fillTarget = kAll;
  if ((kAll - _shuffleBufferSize) / _batchSize >= maxBatches) {
    rowsWanted = maxBatches * _batchSize;
    fillTarget = _shuffleBufferSize + rowsWanted;
  }

  // The buffer stays empty until the end of the call, so a failure part-way
  // leaves a loader that starts again from an empty buffer.
  ColumnMap source = std::move(_buffer);
  std::vector<size_t> rows = std::move(_bufferRows);
  _buffer = ColumnMap();
  _bufferRows.clear();
  // After a load the rows are all of source's in order, left unlisted.
  bool allInOrder = false;
  size_t numRows = rows.size();

  while (numRows < fillTarget) {
    auto load = _dataIterator->next();
    if (!load) {
      break;
    }
    if (_shuffle && numRows + load->numRows() >= fillTarget) {
      // The buffer is full after this load (unless its transformation
      // changes the row count): the order this call needs is drawn while
      // the load is transformed.
      drawAhead(numRows + load->numRows(), rowsWanted, fillTarget);
    }
    ColumnMap transformed =
        keepTensorColumns(_transformation->apply(std::move(*load), *_state));
    if (numRows != 0) {
      ColumnMap buffered = allInOrder ? std::move(source) : takeRows(source, rows);
      source = buffered.concat(transformed);
    } else {
      source = std::move(transformed);
    }
    allInOrder = true;
    numRows = source.numRows();
  }

  if (numRows == 0) {
    return std::nullopt;
  }
  const size_t taking = std::min(numRows, rowsWanted);
  std::vector<size_t> order;
  if (_shuffle) {
    // New row k is buffered row order[k], as ColumnMap::shuffle would place it.
    const auto seed = static_cast<uint32_t>(_shuffleGenerator());
    _seedsDrawn++;
    std::optional<DrawnOrder> drawn = takeDrawnOrder(numRows);
    if (numRows - taking >= fillTarget) {
      drawAhead(numRows - taking, rowsWanted, fillTarget);  // a next call alike needs no load
    }
    order = shuffleOrder(std::move(drawn), numRows, seed);
  }

  // The rows leaving and the rows staying, written in one pass into lists
  // of earlier calls.
  std::vector<size_t> taken = std::move(_spareTaken);
  std::vector<size_t> rest = std::move(_spareRows);
  taken.resize(taking);
  rest.resize(numRows - taking);
  parallelForRanges(
      numRows,
      [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; k++) {
          const size_t position = _shuffle ? order[k] : k;
          const size_t row = allInOrder ? position : rows[position];
          if (k < taking) {
            taken[k] = row;
          } else {
            rest[k - taking] = row;
          }
        }
      },
      /*minPerRange=*/65536);
  // Of the lists no longer needed, the longest is kept for a next call's rest.
  if (order.capacity() > rows.capacity()) {
    std::swap(order, rows);
  }
  if (!rest.empty()) {
    _spareRows = std::move(rows);
    _buffer = source;
    _bufferRows = std::move(rest);
    return Taken{std::move(source), std::move(taken), false};
  }
  _spareRows = rest.capacity() > rows.capacity() ? std::move(rest) : std::move(rows);
  const bool whole = inOrder(taken, source.numRows());
  return Taken{std::move(source), std::move(taken), whole};
}

std::optional<ColumnMap> Loader::nextColumnMap(size_t maxBatches) {
  auto taken = take(maxBatches);
  if (!taken) {
    return std::nullopt;
  }
  if (taken->whole) {
    return std::move(taken->source);
  }
  ColumnMap result = taken->source.permute(taken->rows);
  _spareTaken = std::move(taken->rows);
  return result;
}

std::optional<LabeledDataset> Loader::next(size_t maxBatches) {
  auto taken = take(maxBatches);
  if (!taken) {
    return std::nullopt;
  }
  if (taken->whole) {
    return toLabeledDataset(taken->source, _inputColumns, _labelColumns, _batchSize);
  }
  // The batches are copied straight out of the buffered columns.
  LabeledDataset result =
      toLabeledDataset(taken->source, taken->rows, _inputColumns, _labelColumns, _batchSize);
  _spareTaken = std::move(taken->rows);
  return result;
}

LabeledDataset Loader::all() {
  auto batches = next(std::numeric_limits<size_t>::max());
  if (!batches) {
    throw std::invalid_argument("Could not load data from '" + _dataIterator->resourceName() +
                                "'.");
  }
  return std::move(*batches);
}

void Loader::restart() { _dataIterator->restart(); }

}  // namespace velmora::data
