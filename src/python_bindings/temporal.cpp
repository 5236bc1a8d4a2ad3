#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTemporalSubmodule(py::module_& kesh) {
  kesh.def_submodule("temporal");
}

}  // namespace velmora::python
