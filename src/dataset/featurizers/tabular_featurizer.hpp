#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/blocks/block.hpp"
#include "dataset/featurizer.hpp"

namespace velmora::dataset {

// Turns one row's vector builders (one per output dataset) into that row's
// samples; every dataset must get the same number of samples.
class Augmentation {
 public:
  virtual std::vector<std::vector<KeshVector>> augment(
      std::vector<SegmentedFeatureVectorPtr>& builders, ColumnarInputSample& row) = 0;
  virtual void updateColumnNumbers(const ColumnNumberMap& header) = 0;
  virtual ~Augmentation() = default;
};

using AugmentationPtr = std::shared_ptr<Augmentation>;

// One sample per dataset: each builder's vector.
class NoOpAugmentation final : public Augmentation {
 public:
  std::vector<std::vector<KeshVector>> augment(std::vector<SegmentedFeatureVectorPtr>& builders,
                                               ColumnarInputSample& row) final;
  void updateColumnNumbers(const ColumnNumberMap& /*header*/) final {}

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
};

// A block that writes nothing; exists only in loaded featurizers.
class PlaceholderBlock final : public Block {
 public:
  PlaceholderBlock(std::string name, uint32_t featureDim, bool dense, ColumnIdentifier column)
      : _name(std::move(name)), _featureDim(featureDim), _dense(dense), _column(std::move(column)) {}

  uint32_t featureDim() const final { return _featureDim; }
  bool isDense() const final { return _dense; }
  void prepareForBatch(ColumnarInputBatch& /*batch*/) final {}
  // Always throws std::runtime_error.
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& /*row*/, SegmentedFeatureVector& /*vec*/) final {}
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final { return {&_column}; }

 private:
  PlaceholderBlock() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  std::string _name;
  uint32_t _featureDim = 0;
  bool _dense = false;
  ColumnIdentifier _column;
};

// Runs one block list per output dataset over every row of a batch of CSV
// lines or string maps, in parallel when asked.
class TabularFeaturizer final : public Featurizer {
 public:
  TabularFeaturizer(std::vector<BlockList> blockLists, AugmentationPtr augmentation,
                    bool hasHeader, char delimiter, bool parallel);

  static std::shared_ptr<TabularFeaturizer> make(std::vector<BlockList> blockLists,
                                                 bool hasHeader = false, char delimiter = ',',
                                                 bool parallel = true) {
    return std::make_shared<TabularFeaturizer>(std::move(blockLists),
                                               std::make_shared<NoOpAugmentation>(), hasHeader,
                                               delimiter, parallel);
  }

  std::vector<std::vector<KeshVector>> featurize(const std::vector<std::string>& lines) final;
  std::vector<std::vector<KeshVector>> featurizeBatch(ColumnarInputBatch& batch);
  // One vector per block list, without augmentation.
  std::vector<KeshVector> featurizeSample(ColumnarInputSample& row);

  MapInputBatch convertToMapInputBatch(const std::vector<std::string>& lines,
                                       const std::string& outputColumnName,
                                       const std::string& inputColumnName,
                                       const std::string& header) final;

  bool expectsHeader() const final { return _hasHeader; }
  void processHeader(const std::string& header) final;
  size_t getNumDatasets() final { return _blockLists.size(); }
  std::vector<uint32_t> getDimensions() final;

  const std::vector<BlockList>& blockLists() const { return _blockLists; }
  bool parallel() const { return _parallel; }
  void setParallel(bool parallel) { _parallel = parallel; }

 private:
  TabularFeaturizer() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  std::optional<uint32_t> expectedColumnsPerRow() const;

  bool _hasHeader = false;
  char _delimiter = ',';
  bool _parallel = true;
  std::optional<uint32_t> _headerColumnCount;
  uint32_t _expectedColumnCount = 0;
  std::vector<BlockList> _blockLists;
  AugmentationPtr _augmentation;
};

using TabularFeaturizerPtr = std::shared_ptr<TabularFeaturizer>;

}  // namespace velmora::dataset
