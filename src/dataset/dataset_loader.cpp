/*
 * Turns lines from a data source into in-memory datasets of batches. DatasetLoader pulls batches
 * of lines from the source, has the featurizer turn them into one vector list per dataset, and
 * feeds each sample (one vector per dataset) into VectorBuffer, which keeps one queue per dataset
 * in lockstep. When shuffling is on, each insert swaps the new sample into a randomly drawn slot,
 * so pops from the front come out mixed. A header line, when the featurizer expects one, is read
 * once at construction and given to processHeader at the start of each load; restart reads past it
 * again.
 */
#include "dataset/dataset_loader.hpp"

#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "dataset/uniform_index.hpp"
#include "module/console.hpp"

namespace velmora::dataset {

VectorBuffer::VectorBuffer(bool shuffle, uint32_t seed, size_t numDatasets)
    : _shuffle(shuffle), _generator(seed) {
  if (numDatasets == 0) {
    throw std::invalid_argument(
        "The buffer must be for at least 1 dataset, but was constructed with a value of 0 for "
        "num_datasets.");
  }
  // One queue per dataset; insert and pop always touch every queue together, so all queues keep
  // the same length.
  _queues.resize(numDatasets);
}

void VectorBuffer::insert(std::vector<KeshVector> sample) {
  if (sample.size() != _queues.size()) {
    throw std::runtime_error(
        "[VectorBuffer::insert] Attempted to insert a different number of corresponding vectors "
        "than the buffer was configured with (the buffer was configured to track " +
        std::to_string(_queues.size()) + "datasets, trying to insert " +
        std::to_string(sample.size()) + ").");
  }
  for (size_t d = 0; d < _queues.size(); d++) {
    _queues[d].push_back(std::move(sample[d]));
  }
  if (_shuffle) {
    const size_t n = _queues.front().size();
    if (n > std::numeric_limits<uint32_t>::max()) {
      throw std::runtime_error("The shuffle buffer cannot hold more than 4294967295 samples.");
    }
    const uint32_t swapWith = uniformIndex(_generator, static_cast<uint32_t>(n));
    // The same index is swapped in every queue, so the vectors of one sample stay aligned across
    // the datasets.
    for (auto& queue : _queues) {
      std::swap(queue[swapWith], queue.back());
    }
  }
}

std::optional<std::vector<KeshVector>> VectorBuffer::pop() {
  // The queues all have equal length, so the first queue being empty means every queue is empty.
  if (_queues.front().empty()) {
    return std::nullopt;
  }
  std::vector<KeshVector> sample;
  sample.reserve(_queues.size());
  for (auto& queue : _queues) {
    sample.push_back(std::move(queue.front()));
    queue.pop_front();
  }
  return sample;
}

DatasetLoader::DatasetLoader(DataSourcePtr dataSource, FeaturizerPtr featurizer, bool shuffle,
                             DatasetShuffleConfig shuffleConfig, size_t featurizationBatchSize)
    : _dataSource(std::move(dataSource)),
      _featurizer(std::move(featurizer)),
      _shuffle(shuffle),
      _minVecsInBuffer(shuffleConfig.min_vecs_in_buffer),
      _buffer(shuffle, shuffleConfig.seed, _featurizer ? _featurizer->getNumDatasets() : 1),
      _featurizationBatchSize(featurizationBatchSize) {
  if (!_dataSource || !_featurizer) {
    throw std::invalid_argument("A DatasetLoader needs a data source and a featurizer.");
  }
  if (_featurizer->expectsHeader()) {
    // The header is kept so that each loadSome and loadAllMapInputs call can pass it to
    // processHeader.
    _header = _dataSource->nextLine();
    if (!_header) {
      throw std::invalid_argument("Cannot read empty file.");
    }
  }
}

void DatasetLoader::fillBuffer(uint64_t target) {
  // With `<=`, filling stops only once the buffer holds more than target, or when the source ends.
  // A single batch of lines can add many samples, so the buffer may overshoot target.
  while (_buffer.size() <= target) {
    auto lines = _dataSource->nextBatch(_featurizationBatchSize);
    if (!lines) {
      break;
    }
    auto datasets = _featurizer->featurize(*lines);
    if (datasets.empty()) {
      // A batch that featurizes to nothing is skipped, and reading goes on with the next batch.
      continue;
    }
    const size_t numSamples = datasets.front().size();
    for (const auto& dataset : datasets) {
      // A featurizer that returns lists of different lengths would make the
      // buffer read past the shorter ones.
      if (dataset.size() != numSamples) {
        throw std::runtime_error("The featurizer returned " + std::to_string(dataset.size()) +
                                 " vectors for one dataset and " + std::to_string(numSamples) +
                                 " for the first.");
      }
    }
    // Regroups the per-dataset lists into per-sample lists, taking element i of each dataset.
    for (size_t i = 0; i < numSamples; i++) {
      std::vector<KeshVector> sample;
      sample.reserve(datasets.size());
      for (auto& dataset : datasets) {
        sample.push_back(std::move(dataset[i]));
      }
      _buffer.insert(std::move(sample));
    }
  }
}

std::optional<std::vector<InMemoryDatasetPtr>> DatasetLoader::loadSome(size_t batchSize,
                                                                       size_t numBatches,
                                                                       bool verbose) {
  // Refused rather than loading the buffer and returning nothing: a caller
  // asking for 0 batches would otherwise read as "the data has ended".
  if (numBatches == 0) {
    throw std::invalid_argument("Cannot load 0 batches: num_batches must be greater than 0.");
  }
  if (batchSize == 0) {
    throw std::invalid_argument("Cannot load batches of size 0: batch_size must be greater than 0.");
  }
  if (_header) {
    _featurizer->processHeader(*_header);
  }
  const auto start = std::chrono::steady_clock::now();

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t target = kMax;
  // Both checks keep the sum from overflowing; otherwise target stays at the maximum, so the
  // buffer fills until the source ends. Example: batchSize 256, numBatches 10, min 1000 gives
  // target 1000 + 2560 = 3560. loadAll passes numBatches = max, so kMax / numBatches is 1, never
  // greater than a nonzero batchSize, and the whole source is read.
  if (kMax / numBatches > batchSize && batchSize * numBatches < kMax - _minVecsInBuffer) {
    target = _minVecsInBuffer + batchSize * numBatches;
  }
  fillBuffer(target);

  const size_t numDatasets = _featurizer->getNumDatasets();
  std::vector<std::vector<KeshBatch>> batches(numDatasets);
  for (size_t b = 0; b < numBatches; b++) {
    std::vector<std::vector<KeshVector>> vectors(numDatasets);
    for (size_t i = 0; i < batchSize; i++) {
      auto sample = _buffer.pop();
      if (!sample) {
        break;
      }
      for (size_t d = 0; d < numDatasets; d++) {
        vectors[d].push_back(std::move((*sample)[d]));
      }
    }
    // The buffer had nothing left for this batch, so no empty batch is added.
    if (vectors.front().empty()) {
      break;
    }
    for (size_t d = 0; d < numDatasets; d++) {
      batches[d].emplace_back(std::move(vectors[d]));
    }
    // A short batch can only come from the buffer running out, so no later batch could be filled.
    if (batches.front().back().size() < batchSize) {
      break;  // the buffer ran empty
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Nothing was popped at all, which callers read as the end of the data.
  if (batches.front().empty()) {
    return std::nullopt;
  }
  std::vector<InMemoryDatasetPtr> datasets;
  datasets.reserve(numDatasets);
  for (auto& datasetBatches : batches) {
    datasets.push_back(InMemoryDataset::make(std::move(datasetBatches)));
  }

  if (verbose) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::ostringstream line;
    line << "loaded data | source '" << _dataSource->resourceName() << "' | vectors "
         << datasets.front()->len() << " | batches " << datasets.front()->numBatches()
         << " | time " << static_cast<double>(millis) / 1000 << "s | complete\n\n";
    console::write(line.str());
  }
  return datasets;
}

std::vector<InMemoryDatasetPtr> DatasetLoader::loadAll(size_t batchSize, bool verbose) {
  auto datasets = loadSome(batchSize, std::numeric_limits<uint64_t>::max(), verbose);
  if (!datasets) {
    throw std::invalid_argument("Did not find any data to load from the data source.");
  }
  return std::move(*datasets);
}

std::vector<MapInputBatch> DatasetLoader::loadAllMapInputs(size_t batchSize,
                                                           const std::string& outputColumnName,
                                                           const std::string& inputColumnName) {
  if (_header) {
    _featurizer->processHeader(*_header);
  }
  // With no header, the featurizer receives an empty string.
  const std::string header = _header.value_or("");
  std::vector<MapInputBatch> batches;
  // No buffer or shuffling here: each batch of source lines becomes one map-input batch, in source
  // order.
  while (auto lines = _dataSource->nextBatch(batchSize)) {
    batches.push_back(
        _featurizer->convertToMapInputBatch(*lines, outputColumnName, inputColumnName, header));
  }
  return batches;
}

void DatasetLoader::restart() {
  _dataSource->restart();
  // The header line is read and thrown away; _header still holds the copy read at construction.
  if (_featurizer->expectsHeader()) {
    if (!_dataSource->nextLine()) {
      throw std::invalid_argument("Cannot read empty file.");
    }
  }
}

}  // namespace velmora::dataset
