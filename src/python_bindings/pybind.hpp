#pragma once

// The one header through which binding sources include pybind11.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python_bindings/binders.hpp"
