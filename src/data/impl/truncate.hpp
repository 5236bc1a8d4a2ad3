#pragma once

// Private to data/.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::data::impl {

// `value` truncated toward zero to a signed 64-bit integer. A value that has
// no such integer (beyond 64 bits, or NaN) would make the plain conversion
// undefined, so it is pinned: to the nearest end of the range, NaN to 0.
inline int64_t truncateToInt64(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 9223372036854775808.0) {
    return std::numeric_limits<int64_t>::max();
  }
  if (value < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(value);
}

}  // namespace velmora::data::impl
