#include "python_bindings/pybind.hpp"

namespace velmora::search::python {

void createSearchSubmodule(py::module_& module) {
  module.def_submodule("search");
}

}  // namespace velmora::search::python
