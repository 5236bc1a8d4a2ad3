#pragma once

// Copying the short rows of flat columns: most rows hold a handful of
// elements, where a library call per row costs more than the copy.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace velmora::data::impl {

// Copies `count` elements of a row to `to`: in 16-byte groups for short rows
// of small trivially copyable elements, with one memcpy for long ones, and by
// std::copy otherwise.
template <typename E>
void copyRow(const E* from, size_t count, E* to) {
  if constexpr (std::is_trivially_copyable_v<E> && sizeof(E) <= 8) {
    constexpr size_t kGroup = 16 / sizeof(E);
    if (count > 8 * kGroup) {
      std::memcpy(to, from, count * sizeof(E));
      return;
    }
    size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) {
      std::memcpy(to + i, from + i, kGroup * sizeof(E));
    }
    for (; i < count; i++) {
      std::memcpy(to + i, from + i, sizeof(E));
    }
  } else {
    std::copy(from, from + count, to);
  }
}

}  // namespace velmora::data::impl
