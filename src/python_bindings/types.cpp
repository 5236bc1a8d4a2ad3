#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTypesSubmodule(py::module_& kesh) {
  kesh.def_submodule("types");
}

}  // namespace velmora::python
