#pragma once

#include <cstdint>

namespace velmora {

// The bytes of memory this process can still obtain: the least of what the
// system has available (MemAvailable, or free memory plus caches on kernels
// that do not report it), the room left under the process's address-space
// and data-size limits, and the room left under the memory limit of its
// control group and of each group above it (reclaimable file cache counts as
// room). The largest uint64_t when nothing can be read and nothing bounds it.
// Reads /proc and /sys on every call: meant for checks before large
// allocations, not for loops.
uint64_t availableMemoryBytes();

}  // namespace velmora
