#include "module/parallel.hpp"

#include "module/outside_signals.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <memory>
#include <thread>

namespace velmora::detail {
namespace {

// How an idle thread waits (a worker for its next loop, the calling thread
// for the workers still finishing): first it spins, so loops that follow
// each other closely start without a wake-up; then it yields the core, which
// on a quiet machine returns at once (still a quick start) and on a machine
// whose cores are all busy lets the other work and this loop's own late
// threads run; then it sleeps until woken. The spin is short: on a busy
// machine every microsecond spent spinning is taken from a thread with real
// work. Yielding costs a busy machine little, and keeps a quiet one from
// paying a wake-up between loops a few milliseconds apart (measured on the
// CSV road and in training: 0.2 and 2 ms of yielding run alike on a busy
// machine).
constexpr int kSpinChecks = 1000;
constexpr std::chrono::microseconds kYieldTime{2000};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until `value` no longer holds `old`; returns the new value.
template <typename T>
T awaitChange(const std::atomic<T>& value, T old) {
  for (int i = 0; i < kSpinChecks; i++) {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) {
      return now;
    }
    relax();
  }
  const auto until = std::chrono::steady_clock::now() + kYieldTime;
  do {
    const T now = value.load(std::memory_order_acquire);
    if (now != old) {
      return now;
    }
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  for (;;) {
    value.wait(old, std::memory_order_acquire);
    const T now = value.load(std::memory_order_acquire);
    if (now != old) {
      return now;
    }
  }
}

// The part of a pinned loop's items that one thread takes first.
struct alignas(64) Share {
  std::atomic<size_t> next{0};
  size_t end = 0;
};

// A worker's mailbox: the number of the last loop it was asked to join.
struct alignas(64) Mailbox {
  std::atomic<uint32_t> ticket{0};
};

// The join state of the current loop: its number in the high 32 bits, a
// closed flag, and the count of workers inside it.
constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kCountMask = kClosed - 1;

// True on the pool's workers, and on a calling thread while its loop runs:
// a loop started there runs on that thread alone.
thread_local bool t_inLoop = false;

// True on a thread that holds the pool's mutex across its fork.
thread_local bool t_holdsPoolForFork = false;

class Pool {
 public:
  static Pool& get() {
    // Never destroyed: the workers sleep on it until the process ends.
    static Pool* const first = makePool();
    Pool*& pool = current();
    if (pool == nullptr) {
      pool = first;
    }
    if (forkedChild()) {
      // The parent's workers do not exist in a forked child: a new pool
      // starts its own. The old one is left as it was.
      forkedChild() = false;
      pool = new Pool();
    }
    return *pool;
  }

  // Runs the loop with up to `threads` threads (this one included); false
  // when the pool is in use by another thread, so the caller runs it alone.
  bool run(size_t items, size_t chunk, bool pinned, RangeTask task, size_t threads) noexcept {
    std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      return false;
    }
    const size_t team = std::min(threads, startWorkers(threads - 1) + 1);
    if (team < 2) {
      return false;
    }
    _items = items;
    _chunk = chunk;
    _pinned = pinned;
    _task = task;
    _team = team;
    _next.store(0, std::memory_order_relaxed);
    if (pinned) {
      for (size_t t = 0; t < team; t++) {
        _shares[t].next.store(items * t / team, std::memory_order_relaxed);
        _shares[t].end = items * (t + 1) / team;
      }
    }
    const uint32_t loop = ++_loop;
    _state.store(static_cast<uint64_t>(loop) << 32, std::memory_order_release);
    for (size_t w = 0; w + 1 < team; w++) {
      _mailboxes[w]->ticket.store(loop, std::memory_order_release);
      _mailboxes[w]->ticket.notify_one();
    }
    t_inLoop = true;
    work(0);
    t_inLoop = false;
    // Every item is taken: close the loop to latecomers and wait for the
    // workers still inside.
    uint64_t state = _state.fetch_or(kClosed, std::memory_order_acq_rel) | kClosed;
    while ((state & kCountMask) != 0) {
      state = awaitChange(_state, state);
    }
    return true;
  }

 private:
  static Pool* makePool() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    return new Pool();
  }

  static bool& forkedChild() {
    static bool forked = false;
    return forked;
  }

  // The pool in use in this process (null until the first loop).
  static Pool*& current() {
    static Pool* pool = nullptr;
    return pool;
  }

  // A fork copies memory as it is, locks included, but no thread besides
  // the forking one. So that no worker is inside the memory allocator then
  // (an allocator without fork handlers of its own, as the address
  // sanitizer's, would stay locked in the child for good), the pool is
  // quiet at a fork: the running loop, if any, has ended, no new one starts
  // until the fork is done, and every worker has finished starting up and
  // waits for its next loop, where it allocates nothing. A fork from inside
  // a loop cannot wait for that loop; it goes ahead as it is. Nor does a
  // fork wait long for a loop of another thread: that loop may itself wait
  // for the forking thread (for the interpreter lock it holds while it
  // forks, say), so past a short while the fork goes ahead as it is too.
  static void beforeFork() noexcept {
    Pool* pool = current();
    if (pool == nullptr || t_inLoop) {
      return;
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!pool->_mutex.try_lock()) {
      if (std::chrono::steady_clock::now() >= giveUp) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    t_holdsPoolForFork = true;
    const size_t started = pool->_mailboxes.size();
    while (pool->_waiting.load(std::memory_order_acquire) < started) {
      sched_yield();
    }
  }

  static void afterForkInParent() noexcept {
    if (t_holdsPoolForFork) {
      t_holdsPoolForFork = false;
      current()->_mutex.unlock();
    }
  }

  static void afterForkInChild() noexcept {
    afterForkInParent();
    forkedChild() = true;
  }

  // With _mutex held: makes sure `count` workers run; returns how many do.
  size_t startWorkers(size_t count) noexcept {
    try {
      if (_shares.size() < count + 1) {
        std::vector<Share> shares(count + 1);
        _shares.swap(shares);
      }
      while (_mailboxes.size() < count) {
        _mailboxes.push_back(std::make_unique<Mailbox>());
        const size_t index = _mailboxes.size() - 1;
        const Mailbox* mailbox = _mailboxes.back().get();
        try {
          std::thread([this, mailbox, index] { serve(*mailbox, index); }).detach();
        } catch (...) {
          _mailboxes.pop_back();
          throw;
        }
      }
    } catch (...) {
      // No more threads or memory: run with the workers there are.
    }
    return std::min(count, _mailboxes.size());
  }

  // The loop of worker `index` (thread index + 1 in a loop); `mailbox` is
  // its own (the list of mailboxes may grow meanwhile).
  void serve(const Mailbox& mailbox, size_t index) {
    t_inLoop = true;
    blockOutsideSignals();
    console::markWorkerThread();
    // Started: from here on the worker allocates only inside loops.
    _waiting.fetch_add(1, std::memory_order_release);
    uint32_t seen = 0;
    for (;;) {
      const uint32_t loop = awaitChange(mailbox.ticket, seen);
      seen = loop;
      uint64_t state = _state.load(std::memory_order_acquire);
      bool joined = false;
      while ((state >> 32) == loop && (state & kClosed) == 0) {
        if (_state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
          joined = true;
          break;
        }
      }
      if (!joined) {
        continue;  // the loop ended before this worker came
      }
      work(index + 1);
      state = _state.fetch_sub(1, std::memory_order_acq_rel) - 1;
      if ((state & kCountMask) == 0 && (state & kClosed) != 0) {
        _state.notify_all();
      }
    }
  }

  // Takes chunks of items until none is left: in a pinned loop the thread's
  // own share first, then what other threads have not started.
  void work(size_t self) noexcept {
    if (!_pinned) {
      for (;;) {
        const size_t begin = _next.fetch_add(_chunk, std::memory_order_relaxed);
        if (begin >= _items) {
          return;
        }
        _task.call(_task.body, begin, std::min(begin + _chunk, _items));
      }
    }
    for (size_t k = 0; k < _team; k++) {
      Share& share = _shares[(self + k) % _team];
      for (;;) {
        const size_t begin = share.next.fetch_add(_chunk, std::memory_order_relaxed);
        if (begin >= share.end) {
          break;
        }
        _task.call(_task.body, begin, std::min(begin + _chunk, share.end));
      }
    }
  }

  std::mutex _mutex;  // held by the thread whose loop runs
  std::vector<std::unique_ptr<Mailbox>> _mailboxes;
  std::vector<Share> _shares;
  uint32_t _loop = 0;
  std::atomic<size_t> _waiting{0};  // workers past their start-up
  alignas(64) std::atomic<uint64_t> _state{0};
  alignas(64) std::atomic<size_t> _next{0};
  size_t _items = 0;
  size_t _chunk = 1;
  bool _pinned = false;
  size_t _team = 0;
  RangeTask _task{};
};

}  // namespace

void runOnThreads(size_t items, size_t chunk, bool pinned, RangeTask task) noexcept {
  if (items == 0) {
    return;
  }
  chunk = std::max<size_t>(chunk, 1);
  const size_t chunks = (items + chunk - 1) / chunk;
  const size_t threads =
      std::min(chunks, static_cast<size_t>(std::max(omp_get_max_threads(), 1)));
  if (threads < 2 || t_inLoop || !Pool::get().run(items, chunk, pinned, task, threads)) {
    task.call(task.body, 0, items);
  }
}

}  // namespace velmora::detail
