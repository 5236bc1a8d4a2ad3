#pragma once

// Calls that change a model run one at a time, and never under a call that
// reads it.
//
// Python code runs inside many native calls: an interrupt check runs signal
// handlers, a data source's next_batch and a training callback are Python,
// a status line is written to sys.stdout. Other calls on the same model can
// run there, from that code itself or from another thread while the
// interpreter lock is free. A call that changes a model holds a
// ChangingCall on it for as long as it runs:
// - a second changing call from another thread waits until the first has
//   returned, with the interpreter lock released (on the main thread a
//   signal still ends the wait, with the handler's exception);
// - a second changing call on the thread of the first, that is from inside
//   it (its data source, callback or signal handler, or a write to
//   sys.stdout), is refused with a RuntimeError that names both calls:
//   waiting there would never end.
// So a failed call can undo exactly what it did: nothing else has changed
// the model since it began.
//
// A call that only reads a model (predict, search, evaluate, save) and may
// run Python code holds a ReadingCall on it. Reading calls never wait and
// are never refused: they may run inside a changing call (its data source
// may predict) and beside one on another thread. A changing call waits for
// the reading calls of other threads to return, and is refused inside a
// reading call on its own thread: a changing call could otherwise replace
// or free what the reading call holds (the backend migrate_to_v2 replaces,
// the index set_index replaces) while that call waits in its Python code.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::python {

class ChangingCall {
 public:
  // `model` is the native object the call changes; `call` names the call as
  // the user wrote it, e.g. "QuorumVectorModel.introduce_documents". Needs
  // the interpreter lock.
  ChangingCall(const void* model, std::string call);
  ~ChangingCall();

  ChangingCall(const ChangingCall&) = delete;
  ChangingCall& operator=(const ChangingCall&) = delete;

 private:
  const void* _model;
};

class ReadingCall {
 public:
  // `models` are the native objects the call reads (one model, or every
  // model of an ensemble; one may appear twice); `call` names the call as
  // ChangingCall's does.
  ReadingCall(const void* model, std::string call);
  ReadingCall(std::vector<const void*> models, std::string call);
  ~ReadingCall();

  ReadingCall(const ReadingCall&) = delete;
  ReadingCall& operator=(const ReadingCall&) = delete;

 private:
  std::vector<const void*> _models;
  uint64_t _token;
};

// Binds a member function of a class held by shared pointer (as
// withHeldSelf does) so that it runs under a ChangingCall on `self`.
template <class Self = void, class C, class R, class... A>
auto changing(const char* call, R (C::*method)(A...)) {
  using T = std::conditional_t<std::is_void_v<Self>, C, Self>;
  static_assert(std::is_base_of_v<C, T>, "the bound class must derive from the method's class");
  return [call, method](const std::shared_ptr<T>& self, A... args) -> R {
    const ChangingCall running(self.get(), call);
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

// The same under a ReadingCall.
template <class Self = void, class C, class R, class... A>
auto reading(const char* call, R (C::*method)(A...)) {
  using T = std::conditional_t<std::is_void_v<Self>, C, Self>;
  static_assert(std::is_base_of_v<C, T>, "the bound class must derive from the method's class");
  return [call, method](const std::shared_ptr<T>& self, A... args) -> R {
    const ReadingCall running(self.get(), call);
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

template <class Self = void, class C, class R, class... A>
auto reading(const char* call, R (C::*method)(A...) const) {
  using T = std::conditional_t<std::is_void_v<Self>, C, Self>;
  static_assert(std::is_base_of_v<C, T>, "the bound class must derive from the method's class");
  return [call, method](const std::shared_ptr<T>& self, A... args) -> R {
    const ReadingCall running(self.get(), call);
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

// The objects behind a list of shared pointers (the models of an ensemble),
// for a ReadingCall.
template <class T>
std::vector<const void*> objectsOf(const std::vector<std::shared_ptr<T>>& pointers) {
  std::vector<const void*> objects;
  objects.reserve(pointers.size());
  for (const auto& pointer : pointers) {
    if (pointer) {
      objects.push_back(pointer.get());
    }
  }
  return objects;
}

// `doc` followed by what a changing call's docstring says of the rule.
std::string changingCallDoc(const std::string& doc);

}  // namespace velmora::python
