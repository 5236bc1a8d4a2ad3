#pragma once

// The one header through which binding sources include pybind11.
//
// NumPy caution: the binding library's NumPy support in this build reads the
// NumPy 1.x dtype layout, so under NumPy 2 `py::array::itemsize()`,
// `py::array::nbytes()` and the element-count constructor
// `py::array_t<T>(count, ptr)` (which takes its stride from the dtype) get a
// wrong item size. Build arrays from a shape container (`array_t<T>(shape,
// ptr, base)` uses sizeof(T)) or with explicit strides, and use
// `size() * sizeof(T)` for byte counts.
//
// Threads: no function-local static may import or call Python in its
// initialiser: the thread running it can give up the interpreter lock there,
// and another thread then waits for the static while holding the lock. Such
// lookups are made once at import, in module.cpp's makeFirstUseLookups (the
// binding library's NumPy interface is one).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python_bindings/binders.hpp"

#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pybind11::detail {

// List and dict arguments of objects held by shared pointer refuse None
// items: the standard casters turn None into a null pointer, which native
// code would dereference. Refusing the argument makes the call a TypeError
// that shows the expected List[...] or Dict[...] signature. (A single
// argument states whether it takes None with py::arg(...).none(...);
// containers have no such switch.)
template <typename Caster>
struct NoneRefusingCaster : Caster {
  template <typename T>
  static bool isNull(const std::shared_ptr<T>& item) {
    return !item;
  }
  template <typename K, typename T>
  static bool isNull(const std::pair<K, std::shared_ptr<T>>& entry) {
    return !entry.second;
  }

  bool load(handle src, bool convert) {
    if (!Caster::load(src, convert)) {
      return false;
    }
    for (const auto& item : this->value) {
      if (isNull(item)) {
        this->value.clear();
        return false;
      }
    }
    return true;
  }
};

template <typename T, typename Alloc>
struct type_caster<std::vector<std::shared_ptr<T>, Alloc>>
    : NoneRefusingCaster<list_caster<std::vector<std::shared_ptr<T>, Alloc>, std::shared_ptr<T>>> {
};

template <typename Key, typename T, typename Compare, typename Alloc>
struct type_caster<std::map<Key, std::shared_ptr<T>, Compare, Alloc>>
    : NoneRefusingCaster<map_caster<std::map<Key, std::shared_ptr<T>, Compare, Alloc>, Key,
                                    std::shared_ptr<T>>> {};

template <typename Key, typename T, typename Hash, typename Equal, typename Alloc>
struct type_caster<std::unordered_map<Key, std::shared_ptr<T>, Hash, Equal, Alloc>>
    : NoneRefusingCaster<map_caster<std::unordered_map<Key, std::shared_ptr<T>, Hash, Equal, Alloc>,
                                    Key, std::shared_ptr<T>>> {};

}  // namespace pybind11::detail
