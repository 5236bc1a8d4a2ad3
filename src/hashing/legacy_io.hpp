#pragma once

// Private to hashing/ and hashtable/: vector helpers for the old cereal byte
// forms. Include only after archive/cereal_archives.hpp, in .cpp files.

#include <cstdint>
#include <vector>

#include "archive/cereal_archives.hpp"

namespace velmora::hashing::legacy {

// A u64 count, then the elements: the bytes cereal writes for a vector of
// numbers.
template <class Archive, class T>
void saveNumbers(Archive& archive, const std::vector<T>& values) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(values.size())));
  archive(cereal::binary_data(values.data(), values.size() * sizeof(T)));
}

// Reads what saveNumbers wrote; the count is checked against the bytes left
// before the vector is sized.
template <class Archive, class T>
void loadNumbers(Archive& archive, std::vector<T>& values) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(count, sizeof(T));
  values.resize(count);
  archive(cereal::binary_data(values.data(), count * sizeof(T)));
}

}  // namespace velmora::hashing::legacy
