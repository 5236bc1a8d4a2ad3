#include "module/parallel.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(ParallelFor, VisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> visits(10000);
  parallelFor<int64_t>(0, visits.size(), [&](int64_t i) { visits[i]++; });
  for (auto& v : visits) EXPECT_EQ(v.load(), 1);
}

TEST(ParallelFor, RethrowsTheOriginalExceptionTypeAfterTheRegion) {
  EXPECT_THROW(parallelFor<int>(0, 1000,
                                [](int i) {
                                  if (i % 97 == 13) throw std::out_of_range("bad " + std::to_string(i));
                                }),
               std::out_of_range);
  EXPECT_THROW(parallelForDynamic<int>(0, 100,
                                       [](int i) {
                                         if (i == 99) throw std::invalid_argument("last");
                                       }),
               std::invalid_argument);
}

TEST(ParallelFor, EmptyRangeDoesNothing) {
  bool called = false;
  parallelFor<int>(5, 5, [&](int) { called = true; });
  EXPECT_FALSE(called);
}

TEST(FirstError, KeepsTheFirstFailureOnly) {
  FirstError errors;
  errors.run([] { throw std::runtime_error("first"); });
  errors.run([] { throw std::logic_error("second"); });
  EXPECT_TRUE(errors.failed());
  try {
    errors.rethrowIfFailed();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// Each helper over counts around the thread count and the chunk sizes: every
// item once, whatever share of it each thread takes.
TEST(ParallelLoops, EveryHelperVisitsEveryItemOnceAtEveryCount) {
  const int saved = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    for (size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, size_t{129}, size_t{5000},
                         size_t{100003}}) {
      for (int helper = 0; helper < 5; helper++) {
        std::vector<std::atomic<int>> visits(count);
        switch (helper) {
          case 0:
            parallelFor<size_t>(0, count, [&](size_t i) { visits[i]++; });
            break;
          case 1:
            parallelForDynamic<int64_t>(0, static_cast<int64_t>(count),
                                        [&](int64_t i) { visits[i]++; });
            break;
          case 2:
          case 3:
            parallelForRanges(
                count,
                [&](size_t begin, size_t end) {
                  for (size_t i = begin; i < end; i++) visits[i]++;
                },
                /*minPerRange=*/16, /*pinned=*/helper == 3);
            break;
          default:
            parallelForEachItem(count, [&](size_t i) { visits[i]++; });
        }
        for (size_t i = 0; i < count; i++) {
          ASSERT_EQ(visits[i].load(), 1)
              << "helper " << helper << ", " << threads << " threads, count " << count;
        }
      }
    }
  }
  omp_set_num_threads(saved);
}

// A loop inside a loop, and loops started by several threads at once, run
// to the end (an inner or concurrent loop runs on its own thread) and keep
// errors to the loop that threw them.
TEST(ParallelLoops, NestedAndConcurrentLoopsFinishWithTheirOwnErrors) {
  std::vector<std::atomic<int>> visits(64 * 300);
  parallelFor<size_t>(0, 64, [&](size_t outer) {
    parallelForRanges(
        300,
        [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; i++) visits[outer * 300 + i]++;
        },
        /*minPerRange=*/8);
  });
  for (auto& v : visits) ASSERT_EQ(v.load(), 1);

  std::vector<std::thread> callers;
  std::vector<std::string> caught(6);
  std::vector<long> sums(6, 0);
  for (size_t t = 0; t < 6; t++) {
    callers.emplace_back([&, t] {
      for (int repeat = 0; repeat < 50; repeat++) {
        std::atomic<long> sum{0};
        parallelFor<int>(0, 2000, [&](int i) { sum += i; });
        sums[t] += sum.load();
        try {
          parallelForDynamic<int>(0, 500, [&](int i) {
            if (i == 250) throw std::runtime_error("caller " + std::to_string(t));
          });
        } catch (const std::runtime_error& e) {
          caught[t] = e.what();
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (size_t t = 0; t < 6; t++) {
    EXPECT_EQ(sums[t], 50L * 1999 * 2000 / 2);
    EXPECT_EQ(caught[t], "caller " + std::to_string(t));
  }
}

// The earliest failing range's error is the one rethrown, as a pass over the
// ranges in order would meet it, though later ranges fail first in time.
TEST(ParallelLoops, RangesRethrowTheEarliestFailingRange) {
  for (bool pinned : {false, true}) {
    try {
      parallelForRanges(
          10000,
          [&](size_t begin, size_t /*end*/) {
            if (begin >= 3000) throw std::out_of_range("from " + std::to_string(begin));
          },
          /*minPerRange=*/100, pinned);
      FAIL();
    } catch (const std::out_of_range& e) {
      const size_t ranges = rangeCount(10000, 100);
      const size_t first = (3000 * ranges + 9999) / 10000;  // the first range at or past 3000
      EXPECT_EQ(std::string(e.what()), "from " + std::to_string(10000 * first / ranges));
    }
  }
}

// The exit status of `child`, or -1 when it has not ended within a minute
// (it is then killed): a child stuck on a lock the fork copied fails the
// test instead of hanging it.
int waitForChild(pid_t child) {
  for (int waited = 0; waited < 60 * 100; waited++) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0) {
      return -1;
    }
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// A forked child has none of the parent's threads: its loops still run.
TEST(ParallelLoops, AForkedChildRunsLoops) {
  std::atomic<long> sum{0};
  parallelFor<int>(0, 1000, [&](int i) { sum += i; });  // the parent's threads exist
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<long> childSum{0};
    parallelFor<int>(0, 1000, [&](int i) { childSum += i; });
    parallelForRanges(100000, [&](size_t begin, size_t end) { childSum += end - begin; });
    _exit(childSum.load() == 499500 + 100000 ? 0 : 1);
  }
  EXPECT_EQ(waitForChild(child), 0);
  EXPECT_EQ(sum.load(), 499500);
}

// Runs a loop, which in a fresh pool starts its workers, and forks right
// after it, while those may still be starting up; the child does the same
// `generations - 1` more times, the last one allocates in a loop of its own.
// Returns 0 when every generation finished.
int loopThenFork(int generations) {
  std::atomic<long> sum{0};
  parallelFor<int>(0, 1000, [&](int i) { sum += i; });
  const pid_t child = fork();
  if (child < 0) {
    return 1;
  }
  if (child == 0) {
    if (generations > 1) {
      _exit(loopThenFork(generations - 1));
    }
    std::vector<std::vector<int>> blocks(256);
    std::atomic<long> childSum{0};
    parallelFor<size_t>(0, blocks.size(), [&](size_t i) {
      blocks[i].assign(i + 1, 1);
      childSum += static_cast<long>(blocks[i].size());
    });
    _exit(childSum.load() == 256 * 257 / 2 ? 0 : 1);
  }
  const int status = waitForChild(child);
  return status == 0 && sum.load() == 499500 ? 0 : 1;
}

// No worker may be inside the memory allocator at a fork (an allocator
// without fork handlers would stay locked in the child): a chain of forks,
// each right after the first loop of a fresh pool, ends.
TEST(ParallelLoops, ForksRightAfterWorkersStartLeaveEveryChildWorking) {
  EXPECT_EQ(loopThenFork(16), 0);
}

// A fork waits for a loop of another thread only a short while: here that
// loop waits for a lock the forking thread holds, as a loop might wait for
// the interpreter lock of a thread that forks. (A fork that waited for good
// would hang: the alarm then ends the test.)
TEST(ParallelLoops, AForkDoesNotWaitForALoopThatWaitsForTheForkingThread) {
  std::mutex held;
  held.lock();
  std::atomic<bool> inside{false};
  std::thread other([&] {
    parallelFor<int>(0, 64, [&](int) {
      inside = true;
      std::lock_guard<std::mutex> wait(held);
    });
  });
  while (!inside.load()) {
    std::this_thread::yield();
  }
  alarm(60);
  const pid_t child = fork();
  alarm(0);
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(0);
  }
  held.unlock();
  other.join();
  EXPECT_EQ(waitForChild(child), 0);
}

}  // namespace
}  // namespace velmora
