#include "module/console.hpp"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace velmora::console {

namespace {

std::atomic<const Sink*> activeSink{nullptr};
// Serialises the writers to standard output, so lines from different
// threads do not interleave.
std::mutex writeMutex;
std::mutex pendingMutex;
std::string pending;  // guarded by pendingMutex
std::atomic<bool> hasPending{false};

thread_local bool t_poolWorker = false;

bool onWorkerThread() {
  return t_poolWorker || (omp_in_parallel() && omp_get_thread_num() != 0);
}

std::string takePending() {
  if (!hasPending.load()) {
    return {};
  }
  std::lock_guard<std::mutex> lock(pendingMutex);
  std::string text;
  text.swap(pending);
  hasPending.store(false);
  return text;
}

void emit(const Sink* sink, std::string_view text) {
  if (sink != nullptr) {
    // No lock of ours is held across a sink: the module's sink takes the
    // interpreter lock and gives it up inside the write, so a thread that
    // holds the interpreter lock and waited here for a lock of ours would
    // wait for ever.
    sink->write(text);
    return;
  }
  std::lock_guard<std::mutex> lock(writeMutex);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

}  // namespace

void markWorkerThread() { t_poolWorker = true; }

void setSink(const Sink* sink) {
  flushPending();
  activeSink.store(sink);
}

void write(std::string_view text) {
  const Sink* sink = activeSink.load();
  if (sink != nullptr && onWorkerThread()) {
    std::lock_guard<std::mutex> lock(pendingMutex);
    pending.append(text);
    hasPending.store(true);
    return;
  }
  const std::string waiting = takePending();
  if (!waiting.empty()) {
    emit(sink, waiting);
  }
  emit(sink, text);
}

void flushPending() {
  if (onWorkerThread()) {
    return;
  }
  const std::string waiting = takePending();
  if (!waiting.empty()) {
    emit(activeSink.load(), waiting);
  }
}

bool redrawsInPlace() {
  const Sink* sink = activeSink.load();
  if (sink != nullptr) {
    return sink->redrawsInPlace();
  }
  return ::isatty(STDOUT_FILENO) != 0;
}

}  // namespace velmora::console
