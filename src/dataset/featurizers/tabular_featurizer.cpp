/*
 * Featurises rows of CSV lines or a columnar batch with one block list per output dataset. For
 * each row, every block list builds a vector builder. The augmentation turns those builders into
 * that row's samples for each dataset. featurizeBatch then flattens the per-row samples into one
 * list per dataset, keeping row order. processHeader rebinds the block lists and the augmentation
 * to the header's column positions and records the header's width, which then takes over as the
 * expected row width.
 */
#include "dataset/featurizers/tabular_featurizer.hpp"

#include <algorithm>
#include <stdexcept>

#include "module/parallel.hpp"

namespace velmora::dataset {

namespace {

// featurize, featurizeBatch and convertToMapInputBatch all call this, so an empty batch fails with
// std::invalid_argument before any work is done.
void requireNonEmpty(size_t size) {
  if (size == 0) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
}

}  // namespace

std::vector<std::vector<KeshVector>> NoOpAugmentation::augment(
    std::vector<SegmentedFeatureVectorPtr>& builders, ColumnarInputSample& /*row*/) {
  // There is one inner list per builder, holding just that builder's vector, so every row yields
  // exactly one sample per dataset.
  std::vector<std::vector<KeshVector>> samples(builders.size());
  for (size_t i = 0; i < builders.size(); i++) {
    samples[i].push_back(builders[i]->toKeshVector());
  }
  return samples;
}

Explanation PlaceholderBlock::explainIndex(uint32_t /*indexWithinBlock*/,
                                           ColumnarInputSample& /*row*/) {
  // A placeholder has no data to explain from, so this always throws, naming the block.
  throw std::runtime_error(_name + " currently does not support RCA.");
}

TabularFeaturizer::TabularFeaturizer(std::vector<BlockList> blockLists,
                                     AugmentationPtr augmentation, bool hasHeader,
                                     char delimiter, bool parallel)
    : _hasHeader(hasHeader),
      _delimiter(delimiter),
      _parallel(parallel),
      _blockLists(std::move(blockLists)),
      _augmentation(std::move(augmentation)) {
  // A null augmentation is refused here because featurizeBatch and processHeader call through it
  // without checking.
  if (!_augmentation) {
    throw std::invalid_argument("A tabular featurizer needs an augmentation.");
  }
  // Without a header, the expected width is the largest column need among the block lists. For
  // example, lists needing 4 and 7 columns give 7.
  for (const auto& blockList : _blockLists) {
    _expectedColumnCount = std::max(_expectedColumnCount, blockList.expectedNumColumns());
  }
}

std::optional<uint32_t> TabularFeaturizer::expectedColumnsPerRow() const {
  // The header's count wins once processHeader has run. The conditional yields a plain uint32_t,
  // so the optional returned always holds a value.
  return _headerColumnCount ? *_headerColumnCount : _expectedColumnCount;
}

void TabularFeaturizer::processHeader(const std::string& header) {
  const ColumnNumberMap columns(header, _delimiter);
  _headerColumnCount = static_cast<uint32_t>(columns.getColumnNumberMap().size());
  // The count is reset first so that a width left from an earlier header or from the constructor
  // does not survive. The maximum is then rebuilt from the block lists' updated column numbers.
  _expectedColumnCount = 0;
  for (auto& blockList : _blockLists) {
    _expectedColumnCount =
        std::max(_expectedColumnCount, blockList.updateColumnNumbers(columns));
  }
  _augmentation->updateColumnNumbers(columns);
}

std::vector<std::vector<KeshVector>> TabularFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  requireNonEmpty(lines.size());
  CsvBatchRef batch(lines, _delimiter, expectedColumnsPerRow());
  return featurizeBatch(batch);
}

std::vector<std::vector<KeshVector>> TabularFeaturizer::featurizeBatch(
    ColumnarInputBatch& batch) {
  const uint32_t numRows = batch.size();
  requireNonEmpty(numRows);
  for (auto& blockList : _blockLists) {
    // Each block list is prepared once per batch, before any row runs, because the row lambda
    // below may run on several threads.
    blockList.prepareForBatch(batch);
  }

  // rowSamples[row][dataset] holds the row's samples of that dataset.
  std::vector<std::vector<std::vector<KeshVector>>> rowSamples(numRows);
  // Each call writes only rowSamples[row], so rows can be featurised in parallel without locking.
  auto featurizeRow = [&](uint32_t row) {
    ColumnarInputSample& sample = batch.at(row);
    std::vector<SegmentedFeatureVectorPtr> builders;
    builders.reserve(_blockLists.size());
    for (auto& blockList : _blockLists) {
      builders.push_back(blockList.buildVector(sample, /*storeSegmentFeatureMap=*/false));
    }
    auto samples = _augmentation->augment(builders, sample);
    // These two checks guarantee the flattening below can read rowSamples[row][0] and can place
    // every dataset of a row with the same count.
    if (samples.size() != _blockLists.size()) {
      throw std::runtime_error("The augmentation returned samples for " +
                               std::to_string(samples.size()) + " datasets but the featurizer has " +
                               std::to_string(_blockLists.size()) + ".");
    }
    for (const auto& datasetSamples : samples) {
      if (datasetSamples.size() != samples.front().size()) {
        throw std::runtime_error(
            "The augmentation returned different numbers of samples for the datasets of a row.");
      }
    }
    rowSamples[row] = std::move(samples);
  };
  if (_parallel) {
    parallelFor(uint32_t{0}, numRows, featurizeRow);
  } else {
    for (uint32_t row = 0; row < numRows; row++) {
      featurizeRow(row);
    }
  }

  const size_t numDatasets = _blockLists.size();
  // The offsets are prefix sums, so row r's samples start at offsets[r]. For example, rows giving
  // 1, 3 and 2 samples produce offsets 0, 1, 4, 6, and each dataset gets 6 entries.
  std::vector<size_t> offsets(numRows + 1, 0);
  for (uint32_t row = 0; row < numRows; row++) {
    // With no block lists, rowSamples[row] is empty and its index 0 must not be read.
    offsets[row + 1] = offsets[row] + (numDatasets > 0 ? rowSamples[row][0].size() : 0);
  }
  std::vector<std::vector<KeshVector>> datasets(numDatasets);
  for (auto& dataset : datasets) {
    dataset.resize(offsets[numRows]);
  }
  // Rows fill disjoint ranges of every dataset, so this pass runs in parallel whatever _parallel
  // is set to.
  parallelFor(uint32_t{0}, numRows, [&](uint32_t row) {
    for (size_t d = 0; d < numDatasets; d++) {
      auto& samples = rowSamples[row][d];
      for (size_t k = 0; k < samples.size(); k++) {
        datasets[d][offsets[row] + k] = std::move(samples[k]);
      }
    }
  });
  return datasets;
}

std::vector<KeshVector> TabularFeaturizer::featurizeSample(ColumnarInputSample& row) {
  std::vector<KeshVector> vectors;
  vectors.reserve(_blockLists.size());
  for (auto& blockList : _blockLists) {
    // This path skips both the augmentation and prepareForBatch, and uses the row as given.
    vectors.push_back(blockList.buildVector(row, /*storeSegmentFeatureMap=*/false)->toKeshVector());
  }
  return vectors;
}

MapInputBatch TabularFeaturizer::convertToMapInputBatch(const std::vector<std::string>& lines,
                                                        const std::string& outputColumnName,
                                                        const std::string& inputColumnName,
                                                        const std::string& header) {
  // The header passed in is parsed on every call to find where inputColumnName sits.
  const ColumnNumberMap columns(header, _delimiter);
  requireNonEmpty(lines.size());
  CsvBatchRef batch(lines, _delimiter, expectedColumnsPerRow());
  MapInputBatch converted;
  converted.reserve(lines.size());
  for (uint32_t i = 0; i < batch.size(); i++) {
    const ColumnIdentifier column(columns.at(inputColumnName));
    // Each converted row is a one-entry map from outputColumnName to that row's cell in the input
    // column.
    converted.push_back({{outputColumnName, batch.at(i).column(column)}});
  }
  return converted;
}

std::vector<uint32_t> TabularFeaturizer::getDimensions() {
  std::vector<uint32_t> dims;
  dims.reserve(_blockLists.size());
  for (const auto& blockList : _blockLists) {
    // There is one dimension per block list, in dataset order.
    dims.push_back(blockList.featureDim());
  }
  return dims;
}

}  // namespace velmora::dataset
