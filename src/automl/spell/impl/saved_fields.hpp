#pragma once

// Private to automl/spell/: checked reads of archive fields, whose messages
// start "Invalid saved <owner>: ". Include only from .cpp files.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "archive/archive.hpp"

namespace velmora::automl::spell::impl {

// A saved setting that must fit the signed 32-bit member it fills.
inline int32_t savedInt32(const ar::Archive& archive, const std::string& key,
                          const std::string& owner) {
  const uint64_t value = archive.u64(key);
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (value > kMax) {
    throw std::invalid_argument("Invalid saved " + owner + ": '" + key + "' is " +
                                std::to_string(value) + ", above " + std::to_string(kMax) + ".");
  }
  return static_cast<int32_t>(value);
}

}  // namespace velmora::automl::spell::impl
