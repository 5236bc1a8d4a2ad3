#include "python_bindings/changing_calls.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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
  // Tells one reading call's entries apart from another's.
  uint64_t token = 0;
};

// The calls that run now on one model.
struct OnModel {
  std::optional<Running> changing;
  std::vector<Running> reading;
};

// The calls that run now, by model. Never released: a thread still waiting
// at exit must not find it destroyed. Its mutex is never held while the
// interpreter lock is waited for.
struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<const void*, OnModel> models;
  uint64_t lastToken = 0;
};

Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

// How long a waiting call sleeps between two looks for a signal.
constexpr std::chrono::milliseconds kWaitSlice{50};

// The call of `model` that runs on `thread` and that a changing call made
// there would run inside: the changing call, else the last reading call.
const Running* runningOn(const OnModel& model, std::thread::id thread) {
  if (model.changing && model.changing->thread == thread) {
    return &*model.changing;
  }
  for (auto call = model.reading.rbegin(); call != model.reading.rend(); ++call) {
    if (call->thread == thread) {
      return &*call;
    }
  }
  return nullptr;
}

std::logic_error refusal(const std::string& call, const Running& running, bool changes) {
  return std::logic_error(
      call + " cannot run while " + running.call +
      " runs on the same model and calls it (from its data source, a callback, a signal "
      "handler or a write to sys.stdout): " +
      (changes ? "calls that change a model run one at a time."
               : "a call that changes a model never runs inside a call that reads it.") +
      " Make the call after " + running.call + " has returned.");
}

void forget(Registry& calls, std::unordered_map<const void*, OnModel>::iterator found) {
  if (!found->second.changing && found->second.reading.empty()) {
    calls.models.erase(found);
  }
}

// Takes the entries of the reading call `token` off `models`. Needs the
// registry's mutex.
void withdraw(Registry& calls, const std::vector<const void*>& models, uint64_t token) {
  for (const void* model : models) {
    const auto found = calls.models.find(model);
    if (found == calls.models.end()) {
      continue;
    }
    auto& reading = found->second.reading;
    reading.erase(std::remove_if(reading.begin(), reading.end(),
                                 [&](const Running& call) { return call.token == token; }),
                  reading.end());
    forget(calls, found);
  }
}

}  // namespace

ChangingCall::ChangingCall(const void* model, std::string call) : _model(model) {
  Registry& calls = registry();
  const std::thread::id self = std::this_thread::get_id();
  auto free = [&] {
    const auto found = calls.models.find(model);
    return found == calls.models.end() ||
           (!found->second.changing && found->second.reading.empty());
  };
  while (true) {
    {
      std::lock_guard<std::mutex> lock(calls.mutex);
      const auto found = calls.models.find(model);
      if (found != calls.models.end()) {
        if (const Running* inside = runningOn(found->second, self)) {
          const bool changes =
              found->second.changing && inside == &*found->second.changing;
          throw refusal(call, *inside, changes);
        }
      }
      if (free()) {
        calls.models[model].changing = Running{self, std::move(call)};
        return;
      }
    }
    {
      py::gil_scoped_release released;
      std::unique_lock<std::mutex> lock(calls.mutex);
      calls.ended.wait_for(lock, kWaitSlice, free);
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
    const auto found = calls.models.find(_model);
    if (found != calls.models.end()) {
      found->second.changing.reset();
      forget(calls, found);
    }
  }
  calls.ended.notify_all();
}

ReadingCall::ReadingCall(const void* model, std::string call)
    : ReadingCall(std::vector<const void*>{model}, std::move(call)) {}

ReadingCall::ReadingCall(std::vector<const void*> models, std::string call)
    : _models(std::move(models)) {
  Registry& calls = registry();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(calls.mutex);
  _token = ++calls.lastToken;
  try {
    for (const void* model : _models) {
      calls.models[model].reading.push_back(Running{self, call, _token});
    }
  } catch (...) {
    withdraw(calls, _models, _token);
    throw;
  }
}

ReadingCall::~ReadingCall() {
  Registry& calls = registry();
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    withdraw(calls, _models, _token);
  }
  calls.ended.notify_all();
}

std::string changingCallDoc(const std::string& doc) {
  return doc +
         "\n\nOne call at a time changes a model: made while another thread's call changes or "
         "reads this model (predict, search, evaluate, save, ...), this call waits for it to "
         "return (the interpreter lock released; Ctrl-C ends the wait on the main thread); "
         "made from inside such a call on the same thread (its data source, a callback, a "
         "signal handler, a write to sys.stdout), it raises RuntimeError naming both calls.";
}

}  // namespace velmora::python
