#pragma once

// Expands tokenised sentences into one row per token, carrying the tokens
// right before and after it; the NER model built on token embeddings looks
// at all three.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "data/transformation.hpp"

namespace velmora::data {

// One row per token of the token lists: the token, the next and the previous
// token ("198" where there is none) and, with a target column and a tag map,
// the token's label. Saves its columns only (the tag map is not written)
// and is not rebuilt from its archive.
class NerTokenFromStringArray final : public Transformation {
 public:
  // Throws std::invalid_argument for a target column with an empty tag map
  // (its labels would have no dimension).
  NerTokenFromStringArray(std::string sourceColumn, std::string tokenColumn,
                          std::string tokenNextColumn, std::string tokenPreviousColumn,
                          std::optional<std::string> targetColumn,
                          std::optional<std::unordered_map<std::string, uint32_t>> tagToLabel);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  // Stands for the missing neighbour at either end of a row.
  static constexpr const char* kBoundaryToken = "198";

 private:
  std::string _sourceColumn;
  std::string _tokenColumn;
  std::string _tokenNextColumn;
  std::string _tokenPreviousColumn;
  std::optional<std::string> _targetColumn;
  std::optional<std::unordered_map<std::string, uint32_t>> _tagToLabel;
};

}  // namespace velmora::data
