#pragma once

#include <cstddef>
#include <vector>

namespace velmora {

// Arrays of many megabytes that are read at scattered places (weight rows,
// optimizer moments, hash buckets) cost a page-table walk on most accesses
// when held in small pages. adviseHugePages asks the kernel to back the
// whole 2 MiB pages inside [data, data + bytes) with huge pages where the
// system grants them on request; it is only advice: contents never change
// and a refusal is ignored. It takes effect for pages not yet touched.
void adviseHugePages(void* data, size_t bytes);

// v.assign(n, value), with a large array allocated afresh and advised as
// above before its first write.
template <typename T>
void assignLarge(std::vector<T>& v, size_t n, const T& value) {
  constexpr size_t kLarge = size_t{8} << 20;
  if (n * sizeof(T) < kLarge || v.capacity() >= n) {
    v.assign(n, value);
    return;
  }
  std::vector<T> fresh;
  fresh.reserve(n);
  adviseHugePages(fresh.data(), n * sizeof(T));
  fresh.assign(n, value);
  v.swap(fresh);
}

}  // namespace velmora
