#pragma once

// Runs a piece of a test in a child process with little memory to spare.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace velmora::testing {

// The bytes this process uses of the limit `resource` (RLIMIT_AS: its
// address space, RLIMIT_DATA: its data), as /proc/self/status counts them.
inline uint64_t usedUnderLimit(int resource) {
  const std::string field = resource == RLIMIT_AS ? "VmSize:" : "VmData:";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::stoull(line.substr(field.size())) * 1024;
    }
  }
  return 0;
}

// Forks a child whose limit `resource` lies `room` bytes above what the
// child already uses of it, runs `body` there and returns its result as the
// child's exit code (3 when `body` throws, 2 when the limit cannot be set,
// -1 when the child does not exit normally). The limit is measured in the
// child, so the room does not depend on how much the parent has allocated
// before (a sanitizer's quarantine grows it from test to test, and its
// shadow memory alone is terabytes of address space).
inline int exitCodeWithRoom(int resource, uint64_t room, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0) {
      ::_exit(2);
    }
    limit.rlim_cur = std::min<rlim_t>(usedUnderLimit(resource) + room, limit.rlim_max);
    if (::setrlimit(resource, &limit) != 0) {
      ::_exit(2);
    }
    int code = 3;
    try {
      code = body();
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace velmora::testing
