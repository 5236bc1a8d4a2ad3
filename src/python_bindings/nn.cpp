#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createNnSubmodule(py::module_& kesh) {
  auto nn = kesh.def_submodule("nn");
  nn.def_submodule("optimizers");
}

}  // namespace velmora::python
