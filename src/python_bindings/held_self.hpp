#pragma once

// Binds a member function of a class held by shared pointer so that `self`
// arrives as its holder.
//
// An instance that holds no native object (made by `cls.__new__(cls)`, or
// left empty by a failed `__setstate__`) reaches a pointer or reference
// `self` as uninitialised memory in this pybind11 version. The guard
// installed over the whole module (never_initialised.hpp) refuses such an
// instance before any bound code runs. Members of such a class take `self`
// as its holder all the same, which pybind11 refuses on its own
// (RuntimeError "This object was never initialised: ...", see
// exceptions.cpp): through `withHeldSelf`, or as a
// `const std::shared_ptr<T>& self` parameter of its own lambda.
//
// A member inherited from a base class names the bound class first, so that
// `self` is checked as an instance of that class:
// `withHeldSelf<ValueColumn<T>>(&Column::dim)`.

#include <memory>
#include <type_traits>
#include <utility>

namespace velmora::python {

template <class Self, class C>
using HeldSelfType = std::conditional_t<std::is_void_v<Self>, C, Self>;

template <class Self = void, class C, class R, class... A>
auto withHeldSelf(R (C::*method)(A...)) {
  using T = HeldSelfType<Self, C>;
  static_assert(std::is_base_of_v<C, T>, "the bound class must derive from the method's class");
  return [method](const std::shared_ptr<T>& self, A... args) -> R {
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

template <class Self = void, class C, class R, class... A>
auto withHeldSelf(R (C::*method)(A...) const) {
  using T = HeldSelfType<Self, C>;
  static_assert(std::is_base_of_v<C, T>, "the bound class must derive from the method's class");
  return [method](const std::shared_ptr<T>& self, A... args) -> R {
    return ((*self).*method)(std::forward<A>(args)...);
  };
}

}  // namespace velmora::python
