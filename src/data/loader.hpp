#pragma once

// Batches of tensors from a stream of raw column maps: each load is
// transformed with the shared State, reduced to the columns that become
// tensors, buffered, shuffled when asked, and handed out from the front.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/state.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"

namespace velmora::data {

class Loader {
 public:
  // Without a state the loader makes an empty one of its own. Throws
  // std::invalid_argument for a batch size of 0 or a missing iterator or
  // transformation.
  Loader(ColumnMapIteratorPtr dataIterator, TransformationPtr transformation, StatePtr state,
         std::vector<OutputColumns> inputColumns, std::vector<OutputColumns> labelColumns,
         size_t batchSize, bool shuffle, bool verbose, size_t shuffleBufferSize,
         uint32_t shuffleSeed);

  static std::shared_ptr<Loader> make(ColumnMapIteratorPtr dataIterator,
                                      TransformationPtr transformation, StatePtr state,
                                      std::vector<OutputColumns> inputColumns,
                                      std::vector<OutputColumns> labelColumns, size_t batchSize,
                                      bool shuffle, bool verbose, size_t shuffleBufferSize,
                                      uint32_t shuffleSeed);

  // The next at most maxBatches * batch size rows, transformed and reduced
  // to the tensor columns; nothing when no rows are left. Keeps the shuffle
  // buffer's worth of rows (plus at most one load) buffered.
  std::optional<ColumnMap> nextColumnMap(size_t maxBatches);

  // nextColumnMap converted to (input batches, label batches).
  std::optional<LabeledDataset> next(size_t maxBatches);

  // Everything left; throws std::invalid_argument "Could not load data from
  // '<name>'." when nothing is.
  LabeledDataset all();

  // Rewinds the iterator; rows still buffered come out first.
  void restart();

  const StatePtr& state() const { return _state; }

 private:
  ColumnMap keepTensorColumns(ColumnMap columns) const;
  // ColumnMap::shuffleOrder(rows, seed), taken from _nextOrder when it
  // drew that.
  std::vector<size_t> shuffleOrder(size_t rows, uint32_t seed);
  // Starts drawing the order a next call over `rows` buffered rows needs.
  void drawNextOrder(size_t rows);

  ColumnMapIteratorPtr _dataIterator;
  TransformationPtr _transformation;
  std::vector<OutputColumns> _inputColumns;
  std::vector<OutputColumns> _labelColumns;
  std::unordered_set<std::string> _keptColumns;
  size_t _batchSize;
  bool _verbose;
  bool _shuffle;
  size_t _shuffleBufferSize;
  std::mt19937 _shuffleGenerator;
  // The buffered rows are rows _bufferRows of _buffer, in that order: a
  // shuffle reorders the list, and a row's data is copied once, when it
  // leaves the loader (or when a new load joins the buffer).
  ColumnMap _buffer;
  std::vector<size_t> _bufferRows;

  // The shuffle order the next call most likely needs (the rows left
  // buffered, the generator's next seed), drawn on a thread of its own
  // while this call's rows are converted and used. Taken only when the next
  // call shuffles exactly that many rows with exactly that seed, in the
  // same process (a forked child never waits for a thread it lacks; the
  // thread is detached, so dropping the order never waits either).
  struct NextOrder {
    size_t rows;
    uint32_t seed;
    int process;
    std::future<std::vector<size_t>> order;
  };
  std::optional<NextOrder> _nextOrder;
  StatePtr _state;
};

using LoaderPtr = std::shared_ptr<Loader>;

}  // namespace velmora::data
