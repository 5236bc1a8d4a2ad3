#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createNerBindings(py::module_& kesh) {
  (void)kesh;
}

}  // namespace velmora::python
