#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

void createGenerativeModelBindings(py::module_& kesh) {
  (void)kesh;
}

}  // namespace velmora::kesh::python
