#pragma once

// Folds token and decimal columns into one sparse vector per row: every
// token (or decimal position) is combined with its column's salt and reduced
// below the hash range. Equal tokens of differently named columns land on
// different indices.

#include <cstdint>
#include <string>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

class FeatureHash final : public Transformation {
 public:
  // Throws std::invalid_argument for a hash range of 0.
  FeatureHash(std::vector<std::string> inputColumns, std::string outputIndicesColumn,
              std::string outputValuesColumn, uint64_t hashRange);
  explicit FeatureHash(const ar::Archive& archive);
  // Only for loading the old binary form.
  FeatureHash() = default;

  // The salt of a column: MurmurHash3 of its name with seed 932042.
  static uint32_t columnSalt(const std::string& name);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Every output index is explained by the explanations of the input
  // features that hashed to it, joined by blanks.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;
  uint32_t index(uint32_t feature, uint32_t salt) const;

  uint64_t _hashRange = 0;
  std::vector<std::string> _inputColumns;
  std::string _outputIndicesColumn;
  std::string _outputValuesColumn;
};

}  // namespace velmora::data
