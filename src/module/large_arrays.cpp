/*
 * Narrows [data, data + bytes) inward to whole 2 MiB pages and advises only those; on other
 * systems both arguments are ignored.
 */
#include "module/large_arrays.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora {

void adviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // For begin 0x300000 and bytes 0x500000, first is 0x400000 and last 0x800000: two huge pages are
  // advised.
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (data != nullptr && last > first) {
    // Advice only: a kernel without transparent huge pages refuses it.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace velmora
