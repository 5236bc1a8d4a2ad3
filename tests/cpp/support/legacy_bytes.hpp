#pragma once

// Old cereal byte forms in the tests: values written with a cereal output
// archive, and read back through the bounded input archive that loading uses.

#include <sstream>
#include <string>

#include "archive/cereal_archives.hpp"

namespace velmora::testing {

// The bytes `Writer` produces for `values`, in order.
template <class Writer = cereal::BinaryOutputArchive, class... T>
std::string legacyBytes(const T&... values) {
  std::ostringstream out;
  {
    Writer archive(out);
    archive(values...);
  }
  return out.str();
}

// Reads `values`, in order, from `bytes`.
template <class Reader = serialization::BoundedBinaryInputArchive, class... T>
void loadLegacyInto(const std::string& bytes, T&... values) {
  std::istringstream in(bytes);
  Reader archive(in);
  archive(values...);
}

// One value of type T read from `bytes`.
template <class T, class Reader = serialization::BoundedBinaryInputArchive>
T loadLegacy(const std::string& bytes) {
  T value{};
  loadLegacyInto<Reader>(bytes, value);
  return value;
}

}  // namespace velmora::testing
