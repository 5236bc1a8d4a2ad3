#include "module/memory.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "support/memory_limit.hpp"

namespace velmora {
namespace {

uint64_t machineMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kilobytes = 0;
  while (meminfo >> key >> kilobytes) {
    if (key == "MemTotal:") {
      return kilobytes * 1024;
    }
    meminfo.ignore(64, '\n');
  }
  return 0;
}

TEST(AvailableMemory, IsSomeOfTheMachinesMemory) {
  const uint64_t total = machineMemory();
  ASSERT_GT(total, 0U);
  const uint64_t available = availableMemoryBytes();
  EXPECT_GT(available, 0U);
  EXPECT_LE(available, total);
}

// Under an address-space or data limit, what is left below it bounds the
// answer, however much the process already uses (terabytes of address space
// in a sanitizer build).
TEST(AvailableMemory, IsWhatTheProcessLimitsStillLeave) {
  constexpr uint64_t kRoom = uint64_t{512} << 20;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    const int code = testing::exitCodeWithRoom(resource, kRoom, [] {
      const uint64_t available = availableMemoryBytes();
      return available <= kRoom && available > kRoom / 2 ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "limit " << resource;
  }
}

}  // namespace
}  // namespace velmora
