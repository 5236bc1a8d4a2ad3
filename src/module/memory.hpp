#pragma once

#include <cstdint>
#include <stdexcept>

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

// Thrown by such a check when what is asked for is more than the process can
// spare. It says nothing of where the request came from: loaders of saved
// files name the file beside it rather than call the file damaged (a genuine
// file may need more memory than one machine has).
class MemoryRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velmora
