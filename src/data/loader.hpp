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
  // The rows a call hands out: output row k is row rows[k] of source (the
  // source shares its columns with the buffer).
  struct Taken {
    ColumnMap source;
    std::vector<size_t> rows;
    // rows are all of source's rows in order.
    bool whole;
  };

  // A shuffle order a coming call most likely needs, drawn on a thread of
  // its own meanwhile: the order of `rows` rows with the generator's value
  // number `position` (counting from the loader's start) as seed. Taken
  // only by the call that shuffles exactly that many rows with that value,
  // in the same process (a forked child never waits for a thread it lacks;
  // the thread is detached, so dropping the order never waits either).
  struct DrawnOrder {
    size_t rows;
    uint64_t position;
    uint32_t seed;
    int process;
    std::future<std::vector<size_t>> order;
  };

  ColumnMap keepTensorColumns(ColumnMap columns) const;
  // The next call's rows, taken out of the buffer (filled first); the rest
  // stays buffered.
  std::optional<Taken> take(size_t maxBatches);
  // Starts drawing the orders of the coming calls, when threads are to
  // spare: the first shuffles `rows` rows with the generator's next value
  // (the current call's, before the call drew it), and each of the next
  // calls alike that need no load follows, kCallsAhead calls in all.
  void drawAhead(size_t rows, size_t rowsWanted, size_t fillTarget);
  // ColumnMap::shuffleOrder(rows, seed) for the generator's value just
  // drawn (seed), taken from the orders drawn ahead when one fits.
  std::vector<size_t> shuffleOrder(std::optional<DrawnOrder> drawn, size_t rows, uint32_t seed);
  // Takes the order drawn ahead for this call, if any, and drops those no
  // call can use any more.
  std::optional<DrawnOrder> takeDrawnOrder(size_t rows);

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
  // How many values _shuffleGenerator has given.
  uint64_t _seedsDrawn = 0;
  // The buffered rows are rows _bufferRows of _buffer, in that order: a
  // shuffle reorders the list, and a row's data is copied once, when it
  // leaves the loader (or when a new load joins the buffer).
  ColumnMap _buffer;
  std::vector<size_t> _bufferRows;
  // Row lists of earlier calls, kept for their memory: writing a list into
  // pages already mapped is cheaper than into fresh ones.
  std::vector<size_t> _spareRows;
  std::vector<size_t> _spareTaken;

  // Drawn when a call starts for the calls after it (those that, asking as
  // much, need no load), or while a load that fills the buffer is
  // transformed, for the call that load serves and the calls after it.
  std::vector<DrawnOrder> _drawnOrders;
  StatePtr _state;
};

using LoaderPtr = std::shared_ptr<Loader>;

}  // namespace velmora::data
