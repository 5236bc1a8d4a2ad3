#include "python_bindings/interrupt.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTrainSubmodule(py::module_& kesh) {
  kesh.def_submodule("train");
  kesh::python::installInterruptCheck();
}

}  // namespace velmora::python
