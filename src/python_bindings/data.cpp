#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createDataSubmodule(py::module_& data) {
  data.def_submodule("columns");
  data.def_submodule("transformations");
}

}  // namespace velmora::python
