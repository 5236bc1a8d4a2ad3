#pragma once

// Casts of a string column into typed columns: one value per row
// (CastToValue: tokens, decimals, timestamps) or the pieces of a delimited
// row (CastToArray: tokens, decimals, strings).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/transformation.hpp"

namespace velmora::data {

// A signed 32-bit decimal as strtol reads it (leading white space, optional
// sign, digits; the rest ignored) that must not be negative. Throws
// std::invalid_argument "invalid stol argument" without digits,
// std::out_of_range "stol argument out of range" outside 32 bits, and
// std::invalid_argument "Value '<text>' cannot be cast to type uint32." for
// a negative value.
uint32_t parseTokenId(std::string_view text);

// The longest leading float (after white space), in the "C" locale. Throws
// std::invalid_argument "invalid stof argument" or std::out_of_range "stof
// argument out of range". Reading stops at a zero byte, as for a C string.
float parseDecimal(std::string_view text);
float parseDecimal(const char* text);

template <typename T>
class CastToValue final : public Transformation {
 public:
  CastToValue(std::string inputColumn, std::string outputColumn,
              std::optional<uint64_t> dim = std::nullopt)
    requires std::same_as<T, uint32_t>;
  CastToValue(std::string inputColumn, std::string outputColumn)
    requires std::same_as<T, float>;
  CastToValue(std::string inputColumn, std::string outputColumn, std::string format)
    requires std::same_as<T, int64_t>;
  explicit CastToValue(const ar::Archive& archive);
  // Only for loading the old binary form.
  CastToValue() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  // "cast_to_value_" followed by "u32", "f32" or "i64".
  static std::string typeName();

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  // Kept by every member; only the token cast gives it to its output.
  std::optional<uint64_t> _dim;
  std::string _format;  // timestamps only
};

template <typename T>
class CastToArray final : public Transformation {
 public:
  CastToArray(std::string inputColumn, std::string outputColumn, char delimiter,
              std::optional<uint64_t> dim = std::nullopt);
  explicit CastToArray(const ar::Archive& archive);
  // Only for loading the old binary form.
  CastToArray() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ArchivePtr toArchive() const final;

  // "cast_to_array_" followed by "u32", "f32" or "str".
  static std::string typeName();

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::string _inputColumn;
  std::string _outputColumn;
  char _delimiter = ',';
  std::optional<uint64_t> _dim;
};

extern template class CastToValue<uint32_t>;
extern template class CastToValue<float>;
extern template class CastToValue<int64_t>;
extern template class CastToArray<uint32_t>;
extern template class CastToArray<float>;
extern template class CastToArray<std::string>;

}  // namespace velmora::data
