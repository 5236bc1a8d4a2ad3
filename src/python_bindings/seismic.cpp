#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

void createSeismicSubmodule(py::module_& kesh) {
  kesh.def_submodule("seismic");
}

}  // namespace velmora::kesh::python
