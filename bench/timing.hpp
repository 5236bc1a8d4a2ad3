#pragma once

// Wall-clock timing shared by the C++ benchmarks.

#include <chrono>

namespace velmora::bench {

// Seconds `work()` takes, on the steady clock.
template <class Work>
double seconds(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::bench
