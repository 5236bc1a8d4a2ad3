#include "data/loader.hpp"

#include <limits>
#include <stdexcept>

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

std::optional<ColumnMap> Loader::nextColumnMap(size_t maxBatches) {
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t rowsWanted = kAll;
  size_t fillTarget = kAll;
  if ((kAll - _shuffleBufferSize) / _batchSize >= maxBatches) {
    rowsWanted = maxBatches * _batchSize;
    fillTarget = _shuffleBufferSize + rowsWanted;
  }

  // The buffer stays empty until the end of the call, so a failure part-way
  // leaves a loader that starts again from an empty buffer.
  ColumnMap working = std::move(_buffer);
  _buffer = ColumnMap();

  while (working.numRows() < fillTarget) {
    auto load = _dataIterator->next();
    if (!load) {
      break;
    }
    ColumnMap transformed =
        keepTensorColumns(_transformation->apply(std::move(*load), *_state));
    if (working.numRows() > 0) {
      working = working.concat(transformed);
    } else {
      working = std::move(transformed);
    }
  }

  if (working.numRows() == 0) {
    return std::nullopt;
  }
  if (_shuffle && working.numRows() > rowsWanted) {
    auto [result, rest] =
        working.shuffleAndSplit(static_cast<uint32_t>(_shuffleGenerator()), rowsWanted);
    _buffer = std::move(rest);
    return std::move(result);
  }
  if (_shuffle) {
    working.shuffle(static_cast<uint32_t>(_shuffleGenerator()));
  }
  if (working.numRows() > rowsWanted) {
    auto [result, rest] = working.split(rowsWanted);
    _buffer = std::move(rest);
    return std::move(result);
  }
  return working;
}

std::optional<LabeledDataset> Loader::next(size_t maxBatches) {
  auto columns = nextColumnMap(maxBatches);
  if (!columns) {
    return std::nullopt;
  }
  return toLabeledDataset(*columns, _inputColumns, _labelColumns, _batchSize);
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
