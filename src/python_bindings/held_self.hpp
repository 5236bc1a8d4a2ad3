#pragma once

// Binds a member function of a class held by shared pointer so that `self`
// arrives as its holder.
//
// An instance that holds no native object (made by `cls.__new__(cls)`, or
// left empty by a failed `__setstate__`) reaches a pointer or reference
// `self` as uninitialised memory in this pybind11 version; a holder `self`
// is refused with RuntimeError before any native code runs. Every member of
// such a class takes `self` this way.

#include <memory>
#include <utility>

namespace velmora::python {

template <class C, class R, class... A>
auto withHeldSelf(R (C::*method)(A...)) {
  return [method](const std::shared_ptr<C>& self, A... args) -> R {
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

template <class C, class R, class... A>
auto withHeldSelf(R (C::*method)(A...) const) {
  return [method](const std::shared_ptr<C>& self, A... args) -> R {
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

}  // namespace velmora::python
