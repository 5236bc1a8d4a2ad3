#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createPretrainedBaseBindings(py::module_& kesh) {
  (void)kesh;
}

}  // namespace velmora::python
