#pragma once

// An integer argument taken whole, whatever its size or sign, so that the
// callable checks its range itself and names the argument and the range in
// its refusal. A C++ integer parameter would let the binding library refuse
// -1 or 2**64 with a bare "incompatible function arguments" beside a
// signature that says `int`, which they are.

#include <optional>
#include <string>

#include "python_bindings/pybind.hpp"

namespace velmora::python {

struct AnyInt {
  py::int_ value;

  // The value when it lies in [least, most].
  std::optional<long long> within(long long least, long long most) const {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred() != nullptr) {
      throw py::error_already_set();
    }
    if (overflow != 0 || number < least || number > most) {
      return std::nullopt;
    }
    return number;
  }

  // The value as Python writes it.
  std::string shown() const { return static_cast<std::string>(py::str(py::handle(value))); }
};

}  // namespace velmora::python

namespace pybind11::detail {

// Accepts what a C++ integer parameter accepts (a Python int, bools
// included, or with conversion an object with __index__; never a float) and
// keeps it as a Python int. Shown as `int` in signatures.
template <>
struct type_caster<velmora::python::AnyInt> {
  PYBIND11_TYPE_CASTER(velmora::python::AnyInt, const_name("int"));

  bool load(handle source, bool convert) {
    if (!source || PyFloat_Check(source.ptr()) != 0) {
      return false;
    }
    if (PyLong_Check(source.ptr()) == 0 && !(convert && PyIndex_Check(source.ptr()) != 0)) {
      return false;
    }
    PyObject* index = PyNumber_Index(source.ptr());
    if (index == nullptr) {
      PyErr_Clear();
      return false;
    }
    value.value = reinterpret_steal<int_>(index);
    return true;
  }

  static handle cast(const velmora::python::AnyInt& source, return_value_policy, handle) {
    return source.value.inc_ref();
  }
};

}  // namespace pybind11::detail
