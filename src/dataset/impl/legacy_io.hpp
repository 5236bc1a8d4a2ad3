#pragma once

// Private to dataset/: helpers for the legacy cereal forms. Include only from
// .cpp files, after archive/cereal_archives.hpp.

#include <cstdint>
#include <string>

#include "archive/cereal_archives.hpp"

namespace velmora::dataset::legacy {

// Reads a container size and, on the bounded readers, checks that `count`
// elements of at least `elementBytes` bytes each can still arrive.
template <class Archive>
uint64_t readCount(Archive& archive, uint64_t elementBytes) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  if constexpr (requires { archive.requireElements(uint64_t{}, uint64_t{}); }) {
    archive.requireElements(static_cast<uint64_t>(count), elementBytes);
  }
  return static_cast<uint64_t>(count);
}

template <class Archive>
void writeCount(Archive& archive, uint64_t count) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(count)));
}

// A wide string as its unit count and 16-bit units, whatever the width of
// wchar_t here.
template <class Archive>
void writeWideString(Archive& archive, const std::wstring& text) {
  writeCount(archive, text.size());
  for (wchar_t unit : text) {
    archive(static_cast<uint16_t>(unit));
  }
}

template <class Archive>
std::wstring readWideString(Archive& archive) {
  uint64_t length = readCount(archive, sizeof(uint16_t));
  std::wstring text;
  for (uint64_t i = 0; i < length; i++) {
    uint16_t unit = 0;
    archive(unit);
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

}  // namespace velmora::dataset::legacy
