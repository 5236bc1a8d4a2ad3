#pragma once

// Past training samples of a MACH model, a few per document id, kept so that
// feedback training on tiny batches can mix in balancing samples of the
// documents seen before. Lives in the State, fed by AddMachMemorySamples.
//
// No lock and no parallel region: one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "data/column_map.hpp"

namespace velmora::data {

struct MachMemorySample {
  std::vector<uint32_t> inputIndices;
  std::vector<float> inputValues;
  std::vector<uint32_t> machBuckets;
};

class MachMemory {
 public:
  static constexpr uint32_t kSeed = 7240924;

  // Both dimensions start unset and nothing is stored. A limit of 0 samples
  // per id keeps nothing.
  MachMemory(std::string inputIndicesColumn, std::string inputValuesColumn, std::string idColumn,
             std::string machBucketsColumn, uint64_t maxIds, uint64_t maxSamplesPerId);
  // The limits are not applied while loading; an id saved without samples is
  // skipped. The generator restarts from kSeed.
  explicit MachMemory(const ar::Archive& archive);

  static std::shared_ptr<MachMemory> make(std::string inputIndicesColumn,
                                          std::string inputValuesColumn, std::string idColumn,
                                          std::string machBucketsColumn, uint64_t maxIds,
                                          uint64_t maxSamplesPerId) {
    return std::make_shared<MachMemory>(std::move(inputIndicesColumn), std::move(inputValuesColumn),
                                        std::move(idColumn), std::move(machBucketsColumn), maxIds,
                                        maxSamplesPerId);
  }
  static std::shared_ptr<MachMemory> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // One sample per row, under the row's first id (rows without an id are
  // skipped). Both dimension checks run before anything changes, so a
  // refused batch leaves the memory as it was.
  void addSamples(const ColumnMap& columns);

  // Stores the sample within the limits: nothing once maxIds ids are
  // stored, and past maxSamplesPerId it replaces a random one of the id's.
  void addSample(uint32_t id, MachMemorySample sample);

  // n rows spread evenly over the stored ids (n mod ids of them, chosen at
  // random, give one more), each a random stored sample of its id; empty for
  // n = 0. Throws std::runtime_error "Cannot call associate before training,
  // coldstarting, or introducing documents." when nothing is stored.
  std::optional<ColumnMap> getBalancingSamples(uint64_t n);

  const std::unordered_map<uint32_t, std::vector<MachMemorySample>>& samples() const {
    return _samples;
  }
  const std::unordered_set<uint32_t>& ids() const { return _ids; }
  std::optional<uint64_t> inputIndicesDim() const { return _inputIndicesDim; }
  std::optional<uint64_t> numMachBuckets() const { return _numMachBuckets; }
  uint64_t maxIds() const { return _maxIds; }
  uint64_t maxSamplesPerId() const { return _maxSamplesPerId; }

 private:
  // The four columns of the given samples and their ids.
  ColumnMap toColumns(const std::vector<const MachMemorySample*>& samples,
                      std::vector<uint32_t> ids) const;

  std::string _inputIndicesColumn;
  std::string _inputValuesColumn;
  std::string _idColumn;
  std::string _machBucketsColumn;
  std::optional<uint64_t> _inputIndicesDim;
  std::optional<uint64_t> _numMachBuckets;
  // Every stored id has at least one sample and is in _ids.
  std::unordered_map<uint32_t, std::vector<MachMemorySample>> _samples;
  std::unordered_set<uint32_t> _ids;
  uint64_t _maxIds = 0;
  uint64_t _maxSamplesPerId = 0;
  std::mt19937 _rng{kSeed};
};

using MachMemoryPtr = std::shared_ptr<MachMemory>;

}  // namespace velmora::data
