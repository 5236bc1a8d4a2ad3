#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "dataset/data_sources.hpp"
#include "dataset/in_memory_dataset.hpp"

namespace velmora::dataset {

// Whole-source loads of the fixed line formats: a DatasetLoader over the
// source with the format's featurizer, no shuffling, one draw of the
// process-wide seed for its (unused) shuffle configuration, and loadAll with
// the progress line. The loader is gone when they return.

// SVM lines: (data, labels).
std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadKeshSvmDataset(const DataSourcePtr& source,
                                                                     uint64_t batchSize,
                                                                     bool softmaxForMulticlass);
// Opens the file before any seed is drawn.
std::pair<InMemoryDatasetPtr, InMemoryDatasetPtr> loadKeshSvmDatasetFromFile(
    const std::string& filename, uint32_t batchSize, bool softmaxForMulticlass);

// Click-through lines: (numerical features, categorical features, labels).
std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr> loadClickThroughDataset(
    const DataSourcePtr& source, uint32_t numNumerical, uint32_t maxCategorical, char delimiter,
    uint64_t batchSize);
std::tuple<InMemoryDatasetPtr, InMemoryDatasetPtr, InMemoryDatasetPtr>
loadClickThroughDatasetFromFile(const std::string& filename, uint32_t numNumerical,
                                uint32_t maxCategorical, char delimiter, uint32_t batchSize);

}  // namespace velmora::dataset
