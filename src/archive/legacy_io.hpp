#pragma once

// Helpers for the old cereal byte forms, shared by every area that reads
// them. Include only in .cpp files (it brings in cereal).

#include <cstdint>
#include <vector>

#include "archive/cereal_archives.hpp"

namespace velmora::serialization {

// A u64 count, then the elements: the bytes cereal writes for a vector of
// numbers.
template <class Archive, class T>
void saveNumbers(Archive& archive, const std::vector<T>& values) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(values.size())));
  archive(cereal::binary_data(values.data(), values.size() * sizeof(T)));
}

// Reads what saveNumbers wrote; the count is checked against the bytes left
// before the vector is sized, so only the bounded archives can read it.
template <class Archive, class T>
void loadNumbers(Archive& archive, std::vector<T>& values) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(count, sizeof(T));
  values.resize(count);
  archive(cereal::binary_data(values.data(), count * sizeof(T)));
}

}  // namespace velmora::serialization
