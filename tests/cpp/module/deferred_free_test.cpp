#include "module/deferred_free.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "data/columns.hpp"
#include "support/threads.hpp"

namespace velmora {
namespace {

// What the recording release saw: how many blocks, and on which thread.
std::atomic<int> released{0};
std::atomic<bool> releasedElsewhere{false};
std::thread::id caller;

void recordRelease(void* /*block*/) noexcept {
  released++;
  if (std::this_thread::get_id() != caller) {
    releasedElsewhere = true;
  }
}

TEST(DeferredRelease, OnlyLargeBlocksOnSeveralThreadsLeaveTheCaller) {
  struct Case {
    int threads;
    size_t bytes;
    bool elsewhere;
  };
  const std::vector<Case> cases = {
      {4, kDeferredReleaseMinBytes, true},
      {4, kDeferredReleaseMinBytes - 1, false},
      {1, size_t{1} << 30, false},
  };
  caller = std::this_thread::get_id();
  int block = 0;
  for (const Case& c : cases) {
    testing::Threads threads(c.threads);
    released = 0;
    releasedElsewhere = false;
    releaseLater(&block, c.bytes, recordRelease);
    if (!c.elsewhere) {
      EXPECT_EQ(released.load(), 1) << c.bytes;  // released before the call returned
    }
    waitForDeferredReleases();
    EXPECT_EQ(released.load(), 1) << c.bytes;
    EXPECT_EQ(releasedElsewhere.load(), c.elsewhere) << c.threads << " threads, " << c.bytes;
  }
  releaseLater(nullptr, size_t{1} << 30, recordRelease);  // nothing to release
  waitForDeferredReleases();
  EXPECT_EQ(released.load(), 1);
}

TEST(DeferredRelease, FlatBuffersReturnTheirMemoryToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces the allocator; mallinfo2 then reports nothing.";
#endif
  testing::Threads threads(4);
  waitForDeferredReleases();
  const size_t before = mallinfo2().hblkhd;  // bytes in blocks mapped on their own
  {
    std::vector<data::FlatVector<char>> buffers;
    for (int i = 0; i < 6; i++) {
      buffers.emplace_back(size_t{40} << 20);  // above any threshold for a mapped block
      buffers.back()[12345] = 'x';
    }
    EXPECT_GE(mallinfo2().hblkhd, before + (size_t{240} << 20));
  }
  waitForDeferredReleases();
  EXPECT_LE(mallinfo2().hblkhd, before);
}

// Holds the helper thread inside its first release until `letGo`.
std::atomic<bool> holding{false};
std::atomic<bool> letGo{false};

void holdRelease(void* /*block*/) noexcept {
  holding = true;
  while (!letGo) {
    std::this_thread::yield();
  }
  recordRelease(nullptr);
}

// Hands the helper thread a block of `bytes` that it holds until `letGo`.
void holdTheHelper(int& block, size_t bytes) {
  waitForDeferredReleases();
  caller = std::this_thread::get_id();
  released = 0;
  holding = false;
  letGo = false;
  releaseLater(&block, bytes, holdRelease);
  while (!holding) {
    std::this_thread::yield();
  }
}

TEST(DeferredRelease, ABoundedAmountWaitsAndTheRestIsReleasedByTheCaller) {
  testing::Threads threads(4);
  int block = 0;
  holdTheHelper(block, size_t{1} << 28);
  // 256 MiB wait in the helper's hands; 256 MiB more fit the 512 MiB bound,
  // the next block does not and is released at once.
  releaseLater(&block, size_t{1} << 28, recordRelease);
  EXPECT_EQ(released.load(), 0);
  releaseLater(&block, size_t{1} << 20 << 5, recordRelease);
  EXPECT_EQ(released.load(), 1);
  letGo = true;
  waitForDeferredReleases();
  EXPECT_EQ(released.load(), 3);
}

TEST(DeferredRelease, AForkedChildReleasesWhatWaitedAndWhatItDefers) {
  testing::Threads threads(4);
  int block = 0;
  holdTheHelper(block, size_t{1} << 23);
  releaseLater(&block, size_t{1} << 23, recordRelease);  // waits behind the held one
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang fails the test instead of stopping it
    // The held release belongs to the parent's helper, which the child lacks;
    // the waiting block is the child's to release, as is a new one.
    releaseLater(&block, size_t{1} << 23, recordRelease);
    waitForDeferredReleases();
    _exit(released.load() == 2 ? 0 : 1);
  }
  letGo = true;
  waitForDeferredReleases();
  EXPECT_EQ(released.load(), 2);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child stopped by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora
