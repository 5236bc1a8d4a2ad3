#include "kesh/train/distributed.hpp"

#include <mutex>

namespace velmora::kesh::python {

namespace {

std::mutex& hookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const std::function<void()>>& hookSlot() {
  static std::shared_ptr<const std::function<void()>> slot;
  return slot;
}

}  // namespace

void setInterruptHook(std::function<void()> hook) {
  std::shared_ptr<const std::function<void()>> installed;
  if (hook) {
    installed = std::make_shared<const std::function<void()>>(std::move(hook));
  }
  std::lock_guard<std::mutex> lock(hookMutex());
  hookSlot() = std::move(installed);
}

void CtrlCCheck::operator()() const {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex());
    hook = hookSlot();
  }
  // Called outside the lock: the hook may throw, and may take its own locks.
  if (hook) {
    (*hook)();
  }
}

}  // namespace velmora::kesh::python
