#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/nn/kesh_vector.hpp"

namespace velmora::dataset {

// Batches of vectors held in memory, all of one size but the last, which may
// be smaller.
class InMemoryDataset {
 public:
  // Throws std::invalid_argument when there is no batch, the first batch is
  // empty, a middle batch differs from the first, or the last is empty or
  // larger than the first.
  explicit InMemoryDataset(std::vector<KeshBatch>&& batches);

  static std::shared_ptr<InMemoryDataset> make(std::vector<KeshBatch>&& batches) {
    return std::make_shared<InMemoryDataset>(std::move(batches));
  }

  virtual ~InMemoryDataset() = default;

  // The total number of vectors.
  uint64_t len() const { return _len; }
  uint64_t batchSize() const { return _batchSize; }
  size_t numBatches() const { return _batches.size(); }

  // Throws std::out_of_range for i not below numBatches().
  KeshBatch& at(size_t i);
  const KeshBatch& at(size_t i) const;

  std::vector<KeshBatch>& batches() { return _batches; }
  const std::vector<KeshBatch>& batches() const { return _batches; }

  // The dataset file: batch count, each batch as a count and its vectors in
  // the legacy vector form, then len and batch size (all counts 8 bytes).
  void save(const std::string& filename) const;
  // Reads a dataset file. Counts are checked against the bytes left and the
  // stored len and batch size against the batches, so a damaged file raises
  // std::invalid_argument.
  static std::shared_ptr<InMemoryDataset> load(const std::string& filename);

 protected:
  InMemoryDataset(std::vector<KeshBatch>&& batches, uint64_t len, uint64_t batchSize)
      : _batches(std::move(batches)), _len(len), _batchSize(batchSize) {}

 private:
  std::vector<KeshBatch> _batches;
  uint64_t _len;
  uint64_t _batchSize;
};

using InMemoryDatasetPtr = std::shared_ptr<InMemoryDataset>;

}  // namespace velmora::dataset
