#pragma once

// Two small steps over token-array columns: CountTokens replaces each row by
// the number of its tokens (optionally capped); DeduplicateTokens merges the
// repeated indices of a row, summing their weights.

#include <cstdint>
#include <optional>
#include <string>

#include "data/transformation.hpp"

namespace velmora::data {

class CountTokens final : public Transformation {
 public:
  // With a cap the output column's dimension is cap + 1 (4294967296 for the
  // largest cap).
  CountTokens(std::string inputColumn, std::string outputColumn, std::optional<uint32_t> maxTokens);
  explicit CountTokens(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  std::optional<uint32_t> _maxTokens;
};

class DeduplicateTokens final : public Transformation {
 public:
  // Without `inputValuesColumn` every index weighs 1.
  DeduplicateTokens(std::string inputIndicesColumn, std::optional<std::string> inputValuesColumn,
                    std::string outputIndicesColumn, std::string outputValuesColumn);
  explicit DeduplicateTokens(const ar::Archive& archive);

  // A weight row shorter than its index row throws std::out_of_range
  // (after the loop; no column is set then).
  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

 private:
  std::string _inputIndicesColumn;
  std::optional<std::string> _inputValuesColumn;
  std::string _outputIndicesColumn;
  std::string _outputValuesColumn;
};

}  // namespace velmora::data
