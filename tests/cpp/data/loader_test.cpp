#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "data/loader.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data_test_helpers.hpp"
#include "support/test_support.hpp"
#include "support/threads.hpp"

namespace velmora::data {
namespace {

using testing::LinesSource;
using velmora::testing::messageOf;
using testing::valuesOf;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

// Rows 0 .. rows-1 in loads of `rowsPerLoad`, with a second column that no
// OutputColumns names.
std::shared_ptr<CsvIterator> numbers(size_t rows, size_t rowsPerLoad) {
  std::vector<std::string> lines = {"n,unused"};
  for (size_t i = 0; i < rows; i++) {
    lines.push_back(std::to_string(i) + ",x");
  }
  return std::make_shared<CsvIterator>(std::make_shared<LinesSource>(lines), ',', rowsPerLoad);
}

std::shared_ptr<Loader> loader(size_t rows, size_t rowsPerLoad, size_t batchSize, bool shuffle,
                               size_t bufferSize, uint32_t seed = 1) {
  auto cast = std::make_shared<CastToValue<uint32_t>>("n", "n", 1000000);
  return Loader::make(numbers(rows, rowsPerLoad), Pipeline::make({cast}), nullptr,
                      {OutputColumns("n")}, {}, batchSize, shuffle, /*verbose=*/false, bufferSize,
                      seed);
}

// The row numbers of every batch.
std::vector<std::vector<uint32_t>> batchRows(const BatchList& batches) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& batch : batches) {
    std::vector<uint32_t> rows;
    for (size_t i = 0; i < batch.at(0)->batchSize(); i++) {
      rows.push_back(batch[0]->getVector(i).active_neurons[0]);
    }
    out.push_back(rows);
  }
  return out;
}

TEST(LoaderTest, BatchesInSourceOrderWithoutShuffle) {
  auto source = loader(10, 3, 4, /*shuffle=*/false, 0);
  auto first = source->next(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(batchRows(first->first), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
  EXPECT_TRUE(first->second.size() == 2 && first->second[0].empty());  // no label columns
  auto second = source->next(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(batchRows(second->first), (std::vector<std::vector<uint32_t>>{{8, 9}}));
  EXPECT_FALSE(source->next(2));
  EXPECT_EQ(messageOf([&] { source->all(); }), "Could not load data from 'lines'.");
}

TEST(LoaderTest, KeepsTheShuffleBufferAndOnlyTensorColumns) {
  auto source = loader(10, 1, 2, /*shuffle=*/false, 3);
  auto columns = source->nextColumnMap(1);
  ASSERT_TRUE(columns);
  EXPECT_EQ(valuesOf<uint32_t>(*columns, "n"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(columns->columns(), std::vector<std::string>{"n"});  // "unused" never buffered
  // Loads of one row were pulled until 5 rows were buffered; 3 stay.
  auto rest = source->nextColumnMap(kAll);
  EXPECT_EQ(valuesOf<uint32_t>(*rest, "n"), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(LoaderTest, ZeroBatchesFillsTheBuffer) {
  auto buffered = loader(10, 4, 2, /*shuffle=*/true, 64000);
  auto empty = buffered->next(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_TRUE(empty->second.empty());
  EXPECT_EQ(buffered->nextColumnMap(kAll)->numRows(), 10U);  // everything stayed buffered

  auto unbuffered = loader(10, 4, 2, /*shuffle=*/true, 0);
  EXPECT_FALSE(unbuffered->next(0));
}

TEST(LoaderTest, SameSeedSameBatches) {
  auto first = loader(50, 7, 4, /*shuffle=*/true, 10, 99);
  auto second = loader(50, 7, 4, /*shuffle=*/true, 10, 99);
  std::vector<uint32_t> seen;
  for (int call = 0; call < 4; call++) {
    auto a = first->next(3);
    auto b = second->next(3);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(batchRows(a->first), batchRows(b->first));
    for (const auto& rows : batchRows(a->first)) {
      seen.insert(seen.end(), rows.begin(), rows.end());
    }
  }
  std::vector<uint32_t> inOrder(seen.size());
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_NE(seen, inOrder);
  auto other = loader(50, 7, 4, /*shuffle=*/true, 10, 100);
  EXPECT_NE(batchRows(other->next(3)->first), batchRows(loader(50, 7, 4, true, 10, 99)->next(3)->first));
}

// The rows of each call of a loader over rows 0 .. rows-1 as column maps
// would give them: buffered rows joined with new loads, shuffled whole with
// the generator's next value, the front split off.
std::vector<std::vector<uint32_t>> joinShuffleSplit(size_t rows, size_t rowsPerLoad,
                                                    size_t batchSize, size_t bufferSize,
                                                    uint32_t seed,
                                                    const std::vector<size_t>& calls) {
  std::vector<std::vector<uint32_t>> expected;
  std::mt19937 generator(seed);
  ColumnMap working;
  size_t loaded = 0;
  for (size_t maxBatches : calls) {
    const size_t wanted = maxBatches * batchSize;
    while (working.numRows() < bufferSize + wanted && loaded < rows) {
      std::vector<uint32_t> numbers(std::min(rowsPerLoad, rows - loaded));
      std::iota(numbers.begin(), numbers.end(), static_cast<uint32_t>(loaded));
      loaded += numbers.size();
      ColumnMap load({{"n", TokenColumn::make(std::move(numbers), 1000000)}});
      working = working.numRows() > 0 ? working.concat(load) : std::move(load);
    }
    if (working.numRows() == 0) {
      break;
    }
    working.shuffle(static_cast<uint32_t>(generator()));
    if (working.numRows() > wanted) {
      auto [front, rest] = working.split(wanted);
      expected.push_back(valuesOf<uint32_t>(front, "n"));
      working = std::move(rest);
    } else {
      expected.push_back(valuesOf<uint32_t>(working, "n"));
      working = ColumnMap();
    }
  }
  return expected;
}

TEST(LoaderTest, LargeBuffersGiveTheRowsOfJoiningShufflingAndSplitting) {
  // What a loader hands out, written with column maps: buffered rows joined
  // with new loads, shuffled whole with the next seed, the front split off.
  // Calls of different sizes (a call that needs a load after calls that do
  // not, one that needs none after a larger one) on one and eight threads.
  // With threads to spare, orders are drawn ahead: while a load that fills
  // the buffer is transformed (for its call and the next), and when a call
  // starts (for the two calls after it, if asking as much they need no
  // load); calls that ask for more or less than guessed leave them unused.
  // Batches come straight from the buffered columns: via next, via
  // nextColumnMap and via both in turn, every call's rows are the same.
  struct Case {
    size_t rows;
    size_t rowsPerLoad;
    size_t batchSize;
    size_t bufferSize;
    uint32_t seed;
    std::vector<size_t> calls;
  };
  const std::vector<Case> cases = {
      {400000, 150000, 1000, 64000, 5, {100, 30, 300, 100, 30, 100, 100}},
      // One load: every call after the first is drawn ahead, two calls deep.
      {200000, 1000000, 500, 20000, 9, {100, 100, 100, 100, 100, 100, 100}},
      // Guesses that miss: a smaller call, a larger one, an empty one.
      {200000, 1000000, 500, 20000, 9, {100, 30, 200, 0, 1, 100, 100}},
      // Orders drawn while a load is transformed; a call that needs a load
      // after calls that did not.
      {200000, 90000, 500, 20000, 9, {100, 30, 200, 0, 100, 1, 100, 100, 100}},
      // Several loads join before a call.
      {200000, 40000, 500, 20000, 9, {300, 30, 300}},
  };
  enum class Calls { Maps, Batches, Both };
  for (const auto& [rows, rowsPerLoad, batchSize, bufferSize, seed, calls] : cases) {
    const auto expected =
        joinShuffleSplit(rows, rowsPerLoad, batchSize, bufferSize, seed, calls);
    for (int threads : {1, 8}) {
      velmora::testing::Threads use(threads);
      for (Calls kind : {Calls::Maps, Calls::Batches, Calls::Both}) {
        if (kind == Calls::Both && threads == 1) {
          continue;
        }
        SCOPED_TRACE(std::to_string(rowsPerLoad) + " rows per load, " +
                     std::to_string(threads) + " threads, calls " +
                     std::to_string(static_cast<int>(kind)));
        auto source = loader(rows, rowsPerLoad, batchSize, /*shuffle=*/true, bufferSize, seed);
        std::vector<std::vector<uint32_t>> got;
        for (size_t call = 0; call < calls.size(); call++) {
          if (kind == Calls::Maps || (kind == Calls::Both && call % 2 == 1)) {
            auto columns = source->nextColumnMap(calls[call]);
            if (!columns) {
              break;
            }
            got.push_back(valuesOf<uint32_t>(*columns, "n"));
            continue;
          }
          auto batches = source->next(calls[call]);
          if (!batches) {
            break;
          }
          std::vector<uint32_t> taken;
          for (const auto& batch : batchRows(batches->first)) {
            EXPECT_LE(batch.size(), batchSize);
            taken.insert(taken.end(), batch.begin(), batch.end());
          }
          got.push_back(taken);
        }
        EXPECT_TRUE(got == expected);
      }
    }
  }
}

TEST(LoaderTest, RestartHandsOutBufferedRowsFirst) {
  auto source = loader(6, 6, 2, /*shuffle=*/false, 2);
  EXPECT_EQ(valuesOf<uint32_t>(*source->nextColumnMap(1), "n"), (std::vector<uint32_t>{0, 1}));
  source->restart();
  EXPECT_EQ(valuesOf<uint32_t>(*source->nextColumnMap(kAll), "n"),
            (std::vector<uint32_t>{2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
}

TEST(LoaderTest, RefusesABatchSizeOfZero) {
  EXPECT_EQ(messageOf([] { loader(1, 1, 0, false, 0); }),
            "Invalid batch size 0: the batch size must be at least 1.");
}

TEST(LoaderTest, MissingOutputColumnFailsInConversion) {
  auto source = Loader::make(numbers(3, 3), Pipeline::make(), nullptr, {OutputColumns("n")}, {},
                             2, false, false, 0, 0);
  // Without the cast, "n" is a string column.
  EXPECT_EQ(messageOf([&] { source->next(kAll); }),
            "Column 'n' cannot be converted to ArrayColumn.");
  auto missing = Loader::make(numbers(3, 3), Pipeline::make(), nullptr, {OutputColumns("z")}, {},
                              2, false, false, 0, 0);
  EXPECT_EQ(messageOf([&] { missing->next(kAll); }),
            "Unable to find column with name 'z'. ColumnMap contains columns [].");
}

}  // namespace
}  // namespace velmora::data
