#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dataset/columnar_inputs.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/featurizer.hpp"
#include "dataset/in_memory_dataset.hpp"
#include "kesh/nn/kesh_vector.hpp"

namespace velmora::dataset {

struct DatasetShuffleConfig {
  // Vectors kept back after each load so that later vectors mix with
  // earlier ones.
  uint64_t min_vecs_in_buffer = 64000;
  uint32_t seed = 0;
};

// Holds featurised samples until they are cut into batches. There is a
// queue for each output dataset, and a sample is the set of entries at the
// same position across those queues. When shuffling is on, each insert
// exchanges the incoming sample with one picked uniformly at random.
class VectorBuffer {
 public:
  // Throws std::invalid_argument for numDatasets 0.
  VectorBuffer(bool shuffle, uint32_t seed, size_t numDatasets);

  // Throws std::runtime_error when the sample has another number of vectors
  // than there are datasets.
  void insert(std::vector<KeshVector> sample);
  std::optional<std::vector<KeshVector>> pop();
  size_t size() const { return _queues.front().size(); }

 private:
  bool _shuffle;
  std::mt19937 _generator;
  std::vector<std::deque<KeshVector>> _queues;
};

// Pulls lines from a data source in chunks, featurises them and hands out one
// InMemoryDataset per featurizer output. Used by one thread at a time.
class DatasetLoader {
 public:
  // Reads the header at once when the featurizer expects one; throws
  // std::invalid_argument "Cannot read empty file." when there is none.
  DatasetLoader(DataSourcePtr dataSource, FeaturizerPtr featurizer, bool shuffle,
                DatasetShuffleConfig shuffleConfig = DatasetShuffleConfig(),
                size_t featurizationBatchSize = kDefaultFeaturizationBatchSize);

  static constexpr size_t kDefaultFeaturizationBatchSize = 2048;

  // Everything left, in batches of batchSize. Throws std::invalid_argument
  // when nothing is left.
  std::vector<InMemoryDatasetPtr> loadAll(size_t batchSize, bool verbose = true);

  // Up to numBatches batches, or nothing when the source is exhausted.
  // Throws std::invalid_argument for numBatches 0 or batchSize 0.
  std::optional<std::vector<InMemoryDatasetPtr>> loadSome(size_t batchSize, size_t numBatches,
                                                          bool verbose = true);

  // Every remaining chunk of the source as maps {output column: the row's
  // input column}, without featurising.
  std::vector<MapInputBatch> loadAllMapInputs(size_t batchSize, const std::string& outputColumnName,
                                              const std::string& inputColumnName);

  void insertIntoBuffer(std::vector<KeshVector> sample) { _buffer.insert(std::move(sample)); }

  // Rewinds the source (skipping its header); samples still buffered stay.
  void restart();

  const FeaturizerPtr& featurizer() const { return _featurizer; }
  const DataSourcePtr& dataSource() const { return _dataSource; }
  bool shuffles() const { return _shuffle; }
  uint64_t minVecsInBuffer() const { return _minVecsInBuffer; }

 private:
  void fillBuffer(uint64_t target);

  DataSourcePtr _dataSource;
  FeaturizerPtr _featurizer;
  std::optional<std::string> _header;
  bool _shuffle;
  uint64_t _minVecsInBuffer;
  VectorBuffer _buffer;
  size_t _featurizationBatchSize;
};

}  // namespace velmora::dataset
