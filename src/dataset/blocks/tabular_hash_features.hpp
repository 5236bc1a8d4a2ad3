#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dataset/blocks/block.hpp"

namespace velmora::dataset {

enum class TabularDataType : uint32_t { Numeric = 0, Categorical = 1 };

// One plain tabular column: categorical cells are hashed, numeric cells
// binned over [min, max).
struct TabularColumn {
  ColumnIdentifier identifier;
  TabularDataType type = TabularDataType::Categorical;
  std::optional<std::pair<double, double>> range;
  std::optional<uint32_t> num_bins;
  std::optional<double> binsize;

  static TabularColumn categorical(ColumnIdentifier identifier) {
    return {std::move(identifier), TabularDataType::Categorical, std::nullopt, std::nullopt,
            std::nullopt};
  }
  static TabularColumn numeric(ColumnIdentifier identifier, double min, double max,
                               uint32_t numBins) {
    return {std::move(identifier), TabularDataType::Numeric, std::make_pair(min, max), numBins,
            (max - min) / numBins};
  }
};

// All plain tabular columns of a row at once: one salted token per
// non-empty cell, emitted as unigrams or as every ordered pair of tokens
// (self-pairs included), reduced modulo the output range and counted.
class TabularHashFeatures final : public Block {
 public:
  // Each column gets a salt from one generator with a fixed seed, so salts
  // depend only on column positions. Throws std::invalid_argument for an
  // output range of 0.
  TabularHashFeatures(std::vector<TabularColumn> columns, uint32_t outputRange,
                      bool withPairgrams);

  uint32_t featureDim() const final { return _outputRange; }
  bool isDense() const final { return false; }
  // The column (or "a,b" pair) and the cell values behind the last output
  // with this index. Columns must be named.
  Explanation explainIndex(uint32_t indexWithinBlock, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row, SegmentedFeatureVector& vec) final;
  std::vector<ColumnIdentifier*> concreteBlockColumnIdentifiers() final;

  const std::vector<uint32_t>& salts() const { return _salts; }
  const std::vector<TabularColumn>& columns() const { return _columns; }
  bool withPairgrams() const { return _withPairgrams; }

 private:
  TabularHashFeatures() = default;
  VELMORA_LEGACY_CEREAL_MEMBERS

  struct Output {
    uint32_t index;
    size_t firstColumn;
    size_t secondColumn;
  };

  void checkSettings() const;
  std::vector<Output> outputs(ColumnarInputSample& row) const;
  uint32_t bin(const TabularColumn& column, const std::string& cell) const;

  std::vector<TabularColumn> _columns;
  std::vector<uint32_t> _salts;
  uint32_t _outputRange = 0;
  bool _withPairgrams = false;
};

}  // namespace velmora::dataset
