#pragma once

// Private to kesh/: helpers for the old cereal byte forms of ops, layers and
// their optimizer state. Include only in .cpp files (it brings in cereal).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/legacy_io.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh::legacy {

// The message of every old form that is only ever read.
inline constexpr const char* kLoadOnlyMessage =
    "This serialize method should only be used for loading old models, not saving new ones.";

using serialization::loadNumbers;

// A one-byte bool of an old form: 0 or 1, anything else is refused.
template <class Archive>
bool loadFlag(Archive& archive, const char* what) {
  uint8_t byte = 0;
  archive(byte);
  if (byte > 1) {
    throw std::invalid_argument(std::string("Invalid ") + what + " flag " +
                                std::to_string(byte) + " in saved model; expected 0 or 1.");
  }
  return byte == 1;
}

// Reads the Adam state saved for a parameter array, if any. A leading flag
// byte set to 1 means nothing was saved (nullopt). Otherwise three arrays
// follow: momentum, an array that is read but serves no purpose, and
// velocity.
template <class Archive>
std::optional<LegacyOptimizerState> loadOptimizerState(Archive& archive) {
  if (loadFlag(archive, "optimizer state absent")) {
    return std::nullopt;
  }
  LegacyOptimizerState state;
  loadNumbers(archive, state.momentum);
  loadNumbers(archive, state.unused);
  loadNumbers(archive, state.velocity);
  return state;
}

}  // namespace velmora::kesh::legacy
