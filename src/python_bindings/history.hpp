#pragma once

// A training or validation history (metric name -> values) as a Python dict.

#include "kesh/train/train_state.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

inline pybind11::dict historyToDict(const kesh::History& history) {
  pybind11::dict result;
  for (const auto& [name, values] : history) {
    result[pybind11::str(name)] = pybind11::cast(values);
  }
  return result;
}

}  // namespace velmora::python
