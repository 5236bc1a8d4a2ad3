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
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python_bindings/binders.hpp"
