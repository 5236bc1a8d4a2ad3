#pragma once

// Strings, or the items of delimited strings, to token ids by seeded
// MurmurHash3, optionally folded into a range. Needs no vocabulary, so equal
// strings get equal ids everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/transformation.hpp"

namespace velmora::data {

class StringHash final : public Transformation {
 public:
  // Throws std::invalid_argument for an output range of 0 and for a
  // delimiter the CSV splitter refuses.
  StringHash(std::string inputColumn, std::string outputColumn,
             std::optional<uint32_t> outputRange, std::optional<char> delimiter, uint32_t seed);
  explicit StringHash(const ar::Archive& archive);
  // Only for loading the old binary form.
  StringHash() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;
  uint32_t hash(std::string_view item) const;

  std::string _inputColumn;
  std::string _outputColumn;
  std::optional<uint32_t> _outputRange;
  std::optional<char> _delimiter;
  uint32_t _seed = 0;
};

}  // namespace velmora::data
