#include "python_bindings/pybind.hpp"

namespace velmora::hashing::python {

void createHashingSubmodule(py::module_& module) {
  module.def_submodule("hashing");
}

}  // namespace velmora::hashing::python
