/*
 * Builds a mask of every signal except those a thread's own fault raises and SIGPROF, then blocks
 * it either for good or for one object's lifetime, restoring the saved mask afterwards.
 */
#include "module/outside_signals.hpp"

#include <pthread.h>

#include <initializer_list>

namespace velmora {

namespace {

sigset_t outsideSignals() {
  sigset_t set;
  sigfillset(&set);
  for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF}) {
    sigdelset(&set, own);
  }
  return set;
}

}  // namespace

void blockOutsideSignals() {
  const sigset_t set = outsideSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

OutsideSignalsBlocked::OutsideSignalsBlocked() {
  const sigset_t set = outsideSignals();
  pthread_sigmask(SIG_BLOCK, &set, &_previous);
}

OutsideSignalsBlocked::~OutsideSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &_previous, nullptr); }

}  // namespace velmora
