#include "python_bindings/changing_calls.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "kesh/train/distributed.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace py = pybind11;

namespace {

struct Running {
  std::thread::id thread;
  std::string call;
};

// The changing calls that run now, by model. Never released: a thread still
// waiting at exit must not find it destroyed. Its mutex is never held while
// the interpreter lock is waited for.
struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<const void*, Running> running;
};

Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

// How long a waiting call sleeps between two looks for a signal.
constexpr std::chrono::milliseconds kWaitSlice{50};

}  // namespace

ChangingCall::ChangingCall(const void* model, std::string call) : _model(model) {
  Registry& calls = registry();
  const std::thread::id self = std::this_thread::get_id();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(calls.mutex);
      const auto found = calls.running.find(model);
      if (found == calls.running.end()) {
        calls.running.emplace(model, Running{self, std::move(call)});
        return;
      }
      if (found->second.thread == self) {
        throw std::logic_error(
            call + " cannot run while " + found->second.call +
            " runs on the same model and calls it (from its data source, a callback, a signal "
            "handler or a write to sys.stdout): calls that change a model run one at a time. "
            "Make the call after " + found->second.call + " has returned.");
      }
    }
    {
      py::gil_scoped_release released;
      std::unique_lock<std::mutex> lock(calls.mutex);
      calls.ended.wait_for(lock, kWaitSlice,
                           [&] { return calls.running.find(model) == calls.running.end(); });
    }
    // A signal that came while waiting ends the wait on the main thread, as
    // it ends a native call's own loop.
    kesh::python::CtrlCCheck{}();
  }
}

ChangingCall::~ChangingCall() {
  Registry& calls = registry();
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.running.erase(_model);
  }
  calls.ended.notify_all();
}

}  // namespace velmora::python
