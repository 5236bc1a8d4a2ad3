#pragma once

#include <csignal>

namespace velmora {

// Signals that come from outside the process (Ctrl-C, kill, a terminal
// closing, a timer) go to any thread that does not block them. Python runs
// their handlers on the main thread, and when the kernel gives one to
// another thread while the main thread sleeps in a system call (a write
// into a full pipe that nobody reads), the main thread is not woken: the
// handler waits for a call that never returns. The library's own threads
// therefore block these signals, so that the kernel hands them to the
// threads that run Python code. Signals raised by a fault of the thread
// itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) and
// SIGPROF (profilers) stay unblocked.

// Blocks those signals in the calling thread for good; threads it starts
// later inherit the mask.
void blockOutsideSignals();

// Blocks them in the calling thread for its lifetime and then restores the
// mask: threads started meanwhile (by a library that starts its own, say)
// keep them blocked.
class OutsideSignalsBlocked {
 public:
  OutsideSignalsBlocked();
  ~OutsideSignalsBlocked();
  OutsideSignalsBlocked(const OutsideSignalsBlocked&) = delete;
  OutsideSignalsBlocked& operator=(const OutsideSignalsBlocked&) = delete;

 private:
  sigset_t _previous;
};

}  // namespace velmora
