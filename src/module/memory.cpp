#include "module/memory.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

uint64_t saturatingProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kUnbounded : product;
}

uint64_t roomBelow(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

// The decimal number at the start of `text`, after blanks; nothing when
// there is none (a cgroup limit of "max" among them).
std::optional<uint64_t> leadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

// The number that follows `key` on the first line of the file that begins
// with it ("MemAvailable:" in /proc/meminfo, "inactive_file " in a
// memory.stat); nothing when the file or the line is missing.
std::optional<uint64_t> numberAfter(const std::string& path, std::string_view key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (std::string_view(line).substr(0, key.size()) == key) {
      return leadingNumber(std::string_view(line).substr(key.size()));
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> firstNumberOf(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) {
    return std::nullopt;
  }
  return leadingNumber(line);
}

uint64_t systemAvailable() {
  constexpr uint64_t kKilobyte = 1024;
  if (const auto available = numberAfter("/proc/meminfo", "MemAvailable:")) {
    return saturatingProduct(*available, kKilobyte);
  }
  // Kernels older than 3.14 give no estimate: free memory plus the buffers
  // and caches the kernel can drop comes close.
  if (const auto free = numberAfter("/proc/meminfo", "MemFree:")) {
    const uint64_t kilobytes = *free + numberAfter("/proc/meminfo", "Buffers:").value_or(0) +
                               numberAfter("/proc/meminfo", "Cached:").value_or(0);
    return saturatingProduct(kilobytes, kKilobyte);
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pageSize > 0) {
    return saturatingProduct(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize));
  }
  return kUnbounded;
}

// The room left under the resource limit `resource`, given the field of
// /proc/self/status that tells how much of it the process uses.
uint64_t roomUnderLimit(int resource, std::string_view usedField) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kUnbounded;
  }
  const uint64_t used =
      saturatingProduct(numberAfter("/proc/self/status", usedField).value_or(0), 1024);
  return roomBelow(limit.rlim_cur, used);
}

// Where a cgroup hierarchy keeps its memory limit and usage.
struct MemoryControlFiles {
  const char* mount;
  const char* limit;
  const char* usage;
  // The line of memory.stat with the file cache the group can drop.
  const char* inactiveFile;
};

constexpr MemoryControlFiles kUnifiedHierarchy{"/sys/fs/cgroup", "memory.max", "memory.current",
                                               "inactive_file "};
constexpr MemoryControlFiles kMemoryHierarchy{"/sys/fs/cgroup/memory", "memory.limit_in_bytes",
                                              "memory.usage_in_bytes", "total_inactive_file "};

uint64_t roomInGroup(const std::filesystem::path& group, const MemoryControlFiles& files) {
  const auto limit = firstNumberOf(group / files.limit);
  if (!limit) {
    return kUnbounded;
  }
  uint64_t used = firstNumberOf(group / files.usage).value_or(0);
  used -= std::min(used, numberAfter(group / "memory.stat", files.inactiveFile).value_or(0));
  return roomBelow(*limit, used);
}

bool namesMemoryController(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

// The least room under the memory limits of this process's control group
// and the groups above it, in the hierarchies mounted at their usual places.
uint64_t roomInControlGroups() {
  uint64_t room = kUnbounded;
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // "<hierarchy id>:<controllers>:<path>"; the unified hierarchy is
    // "0::<path>".
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const MemoryControlFiles* files = nullptr;
    if (controllers.empty() && line.compare(0, first, "0") == 0) {
      files = &kUnifiedHierarchy;
    } else if (namesMemoryController(controllers)) {
      files = &kMemoryHierarchy;
    } else {
      continue;
    }
    const std::filesystem::path mount(files->mount);
    const std::filesystem::path relative = std::filesystem::path(line.substr(second + 1))
                                               .lexically_normal()
                                               .relative_path();
    std::filesystem::path group = mount;
    if (!relative.empty() && *relative.begin() != "..") {
      group /= relative;
    }
    while (true) {
      room = std::min(room, roomInGroup(group, *files));
      if (group == mount || !group.has_parent_path() || group == group.parent_path()) {
        break;
      }
      group = group.parent_path();
    }
  }
  return room;
}

}  // namespace

uint64_t availableMemoryBytes() {
  return std::min({systemAvailable(), roomUnderLimit(RLIMIT_AS, "VmSize:"),
                   roomUnderLimit(RLIMIT_DATA, "VmData:"), roomInControlGroups()});
}

}  // namespace velmora
