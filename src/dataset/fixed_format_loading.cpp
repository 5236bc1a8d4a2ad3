/*
 * Loads a whole data source in one pass with a format-specific featurizer and returns the datasets
 * it yields: a pair for SVM lines, a triple for click-through lines. Each entry point goes through
 * one shared helper that builds a non-shuffling DatasetLoader and picks the results out by
 * position. The file-name variants wrap the name in a FileDataSource and forward to the source
 * variants.
 */
#include "dataset/fixed_format_loading.hpp"

#include <memory>
#include <vector>

#include "dataset/dataset_loader.hpp"
#include "dataset/featurizers/fixed_format_featurizers.hpp"
#include "module/seeding.hpp"

namespace velmora::dataset {

namespace {

std::vector<InMemoryDatasetPtr> loadEverything(const DataSourcePtr& source,
                                               FeaturizerPtr featurizer, uint64_t batchSize) {
  // Drawn although nothing is shuffled, so that every load advances the
  // process-wide generator by one.
  const DatasetShuffleConfig config{64000, seeding::drawSeed()};
  DatasetLoader loader(source, std::move(featurizer), /*shuffle=*/false, config,
                       DatasetLoader::kDefaultFeaturizationBatchSize);
  // Only the output batch size comes from the caller; the featurization batch size stays the
  // loader's default. The datasets come back in the featurizer's order.
  return loader.loadAll(batchSize, /*verbose=*/true);
}

}  // namespace

std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadKeshSvmDataset(const DataSourcePtr& source,
                                                                     uint64_t batchSize,
                                                                     bool softmaxForMulticlass) {
  auto datasets =
      loadEverything(source, std::make_shared<SvmFeaturizer>(softmaxForMulticlass), batchSize);
  // vector::at throws std::out_of_range if fewer datasets come back than the format promises.
  return {datasets.at(0), datasets.at(1)};
}

std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadKeshSvmDatasetFromFile(
    const std::string& filename, uint32_t batchSize, bool softmaxForMulticlass) {
  // The uint32_t batch size widens to the uint64_t the source variant takes.
  return loadKeshSvmDataset(std::make_shared<FileDataSource>(filename), batchSize,
                            softmaxForMulticlass);
}

std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr> loadClickThroughDataset(
    const DataSourcePtr& source, uint32_t numNumerical, uint32_t maxCategorical, char delimiter,
    uint64_t batchSize) {
  auto datasets = loadEverything(
      source, std::make_shared<ClickThroughFeaturizer>(numNumerical, maxCategorical, delimiter),
      batchSize);
  return {datasets.at(0), datasets.at(1), datasets.at(2)};
}

std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr>
loadClickThroughDatasetFromFile(const std::string& filename, uint32_t numNumerical,
                                uint32_t maxCategorical, char delimiter, uint32_t batchSize) {
  return loadClickThroughDataset(std::make_shared<FileDataSource>(filename), numNumerical,
                                 maxCategorical, delimiter, batchSize);
}

}  // namespace velmora::dataset
