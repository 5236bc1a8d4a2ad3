#pragma once

// Private to kesh/train: matching and number parsing for metric names,
// independent of the process locale. The name shapes are written out as plain
// scans rather than left to std::regex, whose matcher recurses once per
// character and so overflows the stack on a long enough name.

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "dataset/text/text.hpp"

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

// Whole-name match of `prefix` followed by a positive decimal number without
// leading zeros: "precision@[1-9]\d*" for the prefix "precision@".
inline bool matchesCountName(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) &&
         text::isDecimalNumber(name.substr(prefix.size()), /*positive=*/true);
}

// Whole-name match of "f_measure\(0.\d+\)": the dot is unescaped, so any
// character but a line break may stand after the 0.
inline bool matchesFMeasureName(std::string_view name) {
  constexpr std::string_view kOpen = "f_measure(0";
  if (!name.starts_with(kOpen) || !name.ends_with(')') || name.size() < kOpen.size() + 3) {
    return false;
  }
  const char point = name[kOpen.size()];
  const std::string_view digits = name.substr(kOpen.size() + 1, name.size() - kOpen.size() - 2);
  return point != '\n' && point != '\r' && text::isDecimalNumber(digits, /*positive=*/false);
}

// Whole-name match of "f(\d+\.?\d*)?_measure\(0\.\d+\)": an optional beta
// (digits, at most one point, not starting with it) between "f" and
// "_measure(0.", then digits and ")".
inline bool matchesBetaFMeasureName(std::string_view name) {
  constexpr std::string_view kMiddle = "_measure(0.";
  if (!name.starts_with('f') || !name.ends_with(')')) {
    return false;
  }
  const size_t middle = name.find(kMiddle, 1);
  if (middle == std::string_view::npos) {
    return false;
  }
  const std::string_view beta = name.substr(1, middle - 1);
  if (!beta.empty()) {
    const size_t point = beta.find('.');
    if (point == 0 || !text::isDecimalNumber(beta.substr(0, point), /*positive=*/false)) {
      return false;
    }
    if (point != std::string_view::npos && beta.size() > point + 1 &&
        !text::isDecimalNumber(beta.substr(point + 1), /*positive=*/false)) {
      return false;
    }
  }
  const size_t digitsStart = middle + kMiddle.size();
  if (name.size() < digitsStart + 2) {
    return false;
  }
  return text::isDecimalNumber(name.substr(digitsStart, name.size() - digitsStart - 1),
                               /*positive=*/false);
}

}  // namespace velmora::kesh::impl
