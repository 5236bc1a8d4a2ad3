// kesh.PretrainedBase: a bundle of trained text models a new QVM can start
// from. Only `load` makes one.

#include <string>

#include "automl/featurization/pretrained_base.hpp"
#include "python_bindings/binders.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createPretrainedBaseBindings(py::module_& kesh) {
  using automl::PretrainedBase;
  py::class_<PretrainedBase, std::shared_ptr<PretrainedBase>>(kesh, "PretrainedBase")
      .def("save", withHeldSelf(&PretrainedBase::save), py::arg("filename"))
      .def_static("load", &PretrainedBase::load, py::arg("filename"));
}

}  // namespace velmora::python
