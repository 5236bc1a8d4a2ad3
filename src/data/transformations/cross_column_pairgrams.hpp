#pragma once

// Single-token columns to one token-array column of pairwise crosses: each
// column's token is hashed with a salt of the column's name, then every
// unordered pair of these hashes (self-pairs included) gives one feature
// below the hash range.

#include <cstdint>
#include <string>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

class CrossColumnPairgrams final : public Transformation {
 public:
  // Throws std::invalid_argument for a hash range outside 1 .. 4294967295.
  CrossColumnPairgrams(std::vector<std::string> inputColumns, std::string outputColumn,
                       uint64_t hashRange);
  explicit CrossColumnPairgrams(const ar::Archive& archive);
  // Only for loading the old binary form.
  CrossColumnPairgrams() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  // A self-pair is explained by its column's token; a mixed pair by the
  // earlier column's, " and ", then the later column's.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;

  std::vector<std::string> _inputColumns;
  std::string _outputColumn;
  uint64_t _hashRange = 0;
};

}  // namespace velmora::data
