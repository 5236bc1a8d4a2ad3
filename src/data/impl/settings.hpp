#pragma once

// Private to data/: checks of saved and given settings shared by the
// transformations.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "archive/archive.hpp"

namespace velmora::data::impl {

inline constexpr uint64_t kMaxModulus32 = 4294967295ULL;

// A dimension that every feature id is reduced by as an unsigned 32-bit
// number: 1 to 4294967295. Throws std::invalid_argument "Invalid <what>
// <value> for <owner>: it must be between 1 and 4294967295."
inline void checkModulus32(uint64_t value, const std::string& what, const std::string& owner) {
  if (value == 0 || value > kMaxModulus32) {
    throw std::invalid_argument("Invalid " + what + " " + std::to_string(value) + " for " + owner +
                                ": it must be between 1 and 4294967295.");
  }
}

// A divisor taken at 64 bits: at least 1. Throws std::invalid_argument
// "Invalid <what> 0 for <owner>: it must be at least 1."
inline void checkPositive(uint64_t value, const std::string& what, const std::string& owner) {
  if (value == 0) {
    throw std::invalid_argument("Invalid " + what + " 0 for " + owner + ": it must be at least 1.");
  }
}

// For archive constructors that callers reach directly as well as through
// the registry: the saved "type" must name the class. Throws
// std::invalid_argument "Expected transformation type '<expected>' but
// received type '<type>'.".
inline void checkSavedType(const ar::Archive& archive, const std::string& expected) {
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected) {
    throw std::invalid_argument("Expected transformation type '" + expected +
                                "' but received type '" + type + "'.");
  }
}

}  // namespace velmora::data::impl
