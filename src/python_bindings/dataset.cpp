#include "python_bindings/pybind.hpp"

namespace velmora::dataset::python {

void createDatasetSubmodule(py::module_& module) {
  module.def_submodule("dataset_internal");
  auto dataset = module.def_submodule("dataset");
  dataset.def_submodule("blocks");
}

}  // namespace velmora::dataset::python
