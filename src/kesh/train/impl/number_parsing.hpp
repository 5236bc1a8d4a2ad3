#pragma once

// Private to kesh/train: number parsing for metric names, independent of the
// process locale.

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace velmora::kesh::impl {

// The whole text as a decimal unsigned 32-bit number; nothing when it is not
// one or does not fit.
inline std::optional<uint32_t> parseUnsigned32(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The longest decimal prefix of the text as a float, as the standard float
// conversion reads it in the "C" locale: std::invalid_argument "invalid stof
// argument" when there is none, std::out_of_range "stof argument out of
// range" when it does not fit.
inline float parseFloatLikeStof(std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::invalid_argument) {
    throw std::invalid_argument("invalid stof argument");
  }
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("stof argument out of range");
  }
  return value;
}

}  // namespace velmora::kesh::impl
