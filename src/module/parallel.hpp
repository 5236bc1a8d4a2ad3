#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace velmora {

// Keeps the first exception thrown inside an OpenMP region so that it can be
// rethrown after the region: no exception may leave a parallel region.
// Capture the exception object (not its message), so the caller sees the
// original type.
class FirstError {
 public:
  // Runs `body`, keeping its exception if it is the first one. Never throws.
  template <typename Body>
  void run(Body&& body) noexcept {
    if (_failed.load(std::memory_order_relaxed)) {
      return;  // another iteration failed: skip the remaining work
    }
    try {
      body();
    } catch (...) {
      capture(std::current_exception());
    }
  }

  void capture(std::exception_ptr error) noexcept {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_error) {
      _error = std::move(error);
      _failed.store(true, std::memory_order_relaxed);
    }
  }

  bool failed() const { return _failed.load(std::memory_order_relaxed); }

  // Rethrows the kept exception, if any. Call after the region.
  void rethrowIfFailed() {
    if (_error) {
      std::rethrow_exception(_error);
    }
  }

 private:
  std::mutex _mutex;
  std::exception_ptr _error;
  std::atomic<bool> _failed{false};
};

// Runs body(i) for i in [begin, end) on the OpenMP threads with a static
// schedule, then rethrows the first exception any iteration threw. Once an
// iteration has failed the remaining ones are skipped.
template <typename Index, typename Body>
void parallelFor(Index begin, Index end, Body&& body) {
  FirstError errors;
#pragma omp parallel for schedule(static) default(shared)
  for (Index i = begin; i < end; i++) {
    errors.run([&] { body(i); });
  }
  errors.rethrowIfFailed();
}

// As parallelFor, with a dynamic schedule for iterations of uneven cost.
template <typename Index, typename Body>
void parallelForDynamic(Index begin, Index end, Body&& body) {
  FirstError errors;
#pragma omp parallel for schedule(dynamic) default(shared)
  for (Index i = begin; i < end; i++) {
    errors.run([&] { body(i); });
  }
  errors.rethrowIfFailed();
}

}  // namespace velmora
