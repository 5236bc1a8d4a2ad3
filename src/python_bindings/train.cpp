#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTrainSubmodule(py::module_& kesh) {
  kesh.def_submodule("train");
}

}  // namespace velmora::python
