#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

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

namespace detail {

// A callable taking (begin, end) without its type: what the thread pool runs.
struct RangeTask {
  void (*call)(void* body, size_t begin, size_t end) noexcept;
  void* body;
};

// Runs task over [0, items) in chunks of `chunk` items on up to
// omp_get_max_threads() threads, the calling thread among them, and returns
// when every chunk is done. Chunks are handed out as threads come free; with
// `pinned`, thread k first takes the k-th share of the items in order (the
// same thread for the same share from one loop to the next), then helps
// with shares other threads have not started. A loop started inside
// another loop, or while another thread's loop uses the pool, runs on the
// calling thread alone. The task must not throw.
void runOnThreads(size_t items, size_t chunk, bool pinned, RangeTask task) noexcept;

template <typename Body>
void runOnThreads(size_t items, size_t chunk, bool pinned, Body& body) noexcept {
  runOnThreads(items, chunk, pinned,
               RangeTask{[](void* erased, size_t begin, size_t end) noexcept {
                           (*static_cast<Body*>(erased))(begin, end);
                         },
                         &body});
}

}  // namespace detail

// Runs body(i) for i in [begin, end) on the threads, thread k taking the
// k-th share of the indices first, then rethrows the first exception any
// iteration threw. Once an iteration has failed the remaining ones are
// skipped.
template <typename Index, typename Body>
void parallelFor(Index begin, Index end, Body&& body) {
  if (!(begin < end)) {
    return;
  }
  FirstError errors;
  const size_t count = static_cast<size_t>(end - begin);
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  auto run = [&](size_t first, size_t last) noexcept {
    for (size_t k = first; k < last; k++) {
      errors.run([&] { body(static_cast<Index>(begin + static_cast<Index>(k))); });
    }
  };
  detail::runOnThreads(count, std::max<size_t>(1, count / (threads * 16)), /*pinned=*/true, run);
  errors.rethrowIfFailed();
}

// As parallelFor, the indices handed out one by one as threads come free,
// for iterations of uneven cost.
template <typename Index, typename Body>
void parallelForDynamic(Index begin, Index end, Body&& body) {
  if (!(begin < end)) {
    return;
  }
  FirstError errors;
  auto run = [&](size_t first, size_t last) noexcept {
    for (size_t k = first; k < last; k++) {
      errors.run([&] { body(static_cast<Index>(begin + static_cast<Index>(k))); });
    }
  };
  detail::runOnThreads(static_cast<size_t>(end - begin), 1, /*pinned=*/false, run);
  errors.rethrowIfFailed();
}

// The number of ranges parallelForRanges cuts `count` items into.
inline size_t rangeCount(size_t count, size_t minPerRange = 256) {
  const size_t threads = static_cast<size_t>(std::max(omp_get_max_threads(), 1));
  return std::max<size_t>(1, std::min(threads * 16, count / std::max<size_t>(minPerRange, 1)));
}

namespace detail {

// parallelForNumberedRanges over numRanges ranges.
template <typename Body>
void runNumberedRanges(size_t count, size_t numRanges, Body&& body, bool pinned) {
  if (count == 0) {
    return;
  }
  std::vector<std::exception_ptr> errors(numRanges);
  std::atomic<size_t> firstFailed{numRanges};
  auto runRanges = [&](size_t first, size_t last) noexcept {
    for (size_t range = first; range < last; range++) {
      if (firstFailed.load(std::memory_order_relaxed) < range) {
        return;  // an earlier range failed: this one's error would not be reported
      }
      try {
        body(range, count * range / numRanges, count * (range + 1) / numRanges);
      } catch (...) {
        errors[range] = std::current_exception();
        size_t seen = firstFailed.load(std::memory_order_relaxed);
        while (range < seen && !firstFailed.compare_exchange_weak(seen, range)) {
        }
      }
    }
  };
  runOnThreads(numRanges, 1, pinned, runRanges);
  for (auto& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

}  // namespace detail

// As parallelForRanges, with the range's number first: body(range, begin,
// end) for range in [0, rangeCount(count, minPerRange)), so a range can keep
// its output in a slot of its own.
// With `pinned`, thread k takes the k-th share of the ranges in order first,
// as parallelFor deals out items: memory allocated for item i is then
// mostly freed by the thread that allocated it when a later parallelFor over
// the same count frees it (few cross-thread frees).
template <typename Body>
void parallelForNumberedRanges(size_t count, Body&& body, size_t minPerRange = 256,
                               bool pinned = false) {
  detail::runNumberedRanges(count, rangeCount(count, minPerRange), std::forward<Body>(body),
                            pinned);
}

// Runs body(i) for i in [0, count), each item on its own, handed out as
// threads come free: for a few hundred items of uneven cost, where ranges
// would leave threads idle at the end. Errors as parallelForRanges reports
// them: the first failing item in order.
template <typename Body>
void parallelForEachItem(size_t count, Body&& body) {
  detail::runNumberedRanges(
      count, count, [&](size_t item, size_t /*begin*/, size_t /*end*/) { body(item); },
      /*pinned=*/false);
}

// Runs body(begin, end) over consecutive ranges that together cover
// [0, count), the ranges in parallel (up to sixteen per thread, handed out
// as threads come free, so uneven rows and a thread the system briefly takes
// away even out). A range's body goes through its rows in order and stops at its first
// exception; afterwards the exception of the earliest failing range is
// rethrown, so the error is the one a pass over the rows in order meets
// first, whatever the thread count.
// Ranges hold at least `minPerRange` items, so a short loop stays on the
// calling thread.
template <typename Body>
void parallelForRanges(size_t count, Body&& body, size_t minPerRange = 256,
                       bool pinned = false) {
  parallelForNumberedRanges(
      count, [&](size_t /*range*/, size_t begin, size_t end) { body(begin, end); }, minPerRange,
      pinned);
}

}  // namespace velmora
