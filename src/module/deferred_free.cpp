#include "module/deferred_free.hpp"

#include <omp.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "module/outside_signals.hpp"

namespace velmora {
namespace {

// At most this many bytes wait for the helper thread; a caller that would
// exceed it releases its block itself, so memory never runs far ahead of
// the releases.
constexpr size_t kMaxWaitingBytes = size_t{1} << 29;

struct Waiting {
  void* block;
  size_t bytes;
  void (*release)(void*) noexcept;
};

class Releaser {
 public:
  static Releaser& get() {
    // Never destroyed: the helper thread may still wait on it at exit.
    static Releaser* const releaser = new Releaser();
    return *releaser;
  }

  // False when the block must be released by the caller.
  bool defer(const Waiting& waiting) noexcept {
    try {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_forkSafe || _waitingBytes + waiting.bytes > kMaxWaitingBytes) {
        return false;
      }
      startHelper();
      _queue.push_back(waiting);
      _waitingBytes += waiting.bytes;
    } catch (...) {
      return false;  // no thread or no memory for the queue
    }
    _wake.notify_one();
    return true;
  }

  void waitUntilEmpty() {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_waitingBytes > 0) {
      startHelper();  // in a forked child, for the blocks that waited at the fork
    }
    _drained.wait(lock, [this] { return _waitingBytes == 0; });
  }

 private:
  Releaser() {
    // A forked child has no helper thread: its first deferred block starts
    // one, which also releases the blocks that were waiting at the fork.
    _forkSafe = pthread_atfork([] { get()._mutex.lock(); }, [] { get()._mutex.unlock(); },
                   [] {
                     // The block the parent's helper was releasing stays
                     // the parent's: the child leaves its copy alone.
                     Releaser& releaser = get();
                     releaser._running = false;
                     releaser._waitingBytes -= releaser._releasingBytes;
                     releaser._releasingBytes = 0;
                     releaser._mutex.unlock();
                   }) == 0;
  }

  // With _mutex held. Throws std::system_error when no thread can be had.
  void startHelper() {
    if (!_running) {
      std::thread([this] { run(); }).detach();
      _running = true;
    }
  }

  void run() {
    blockOutsideSignals();
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _wake.wait(lock, [this] { return !_queue.empty(); });
      const Waiting next = _queue.front();
      _queue.pop_front();
      _releasingBytes = next.bytes;
      lock.unlock();
      next.release(next.block);
      lock.lock();
      _waitingBytes -= _releasingBytes;
      _releasingBytes = 0;
      if (_waitingBytes == 0) {
        _drained.notify_all();
      }
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _drained;
  std::deque<Waiting> _queue;
  size_t _waitingBytes = 0;    // queued or being released
  size_t _releasingBytes = 0;  // of the block being released
  bool _running = false;
  bool _forkSafe = false;  // without the fork handlers, nothing is deferred
};

}  // namespace

void releaseLater(void* block, size_t bytes, void (*release)(void*) noexcept) noexcept {
  if (block == nullptr) {
    return;
  }
  if (bytes >= kDeferredReleaseMinBytes && omp_get_max_threads() > 1) {
    try {
      if (Releaser::get().defer(Waiting{block, bytes, release})) {
        return;
      }
    } catch (...) {
      // no memory for the releaser itself
    }
  }
  release(block);
}

void waitForDeferredReleases() { Releaser::get().waitUntilEmpty(); }

}  // namespace velmora
