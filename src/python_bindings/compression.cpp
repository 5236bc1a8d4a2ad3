#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createCompressionSubmodule(py::module_& compression) {
  (void)compression;
}

}  // namespace velmora::python
