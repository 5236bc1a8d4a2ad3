#pragma once

// Calls that change a model run one at a time.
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
// the model since it began. Calls that only read a model (predict, search,
// evaluate, save) take none and may run at those points.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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

}  // namespace velmora::python
