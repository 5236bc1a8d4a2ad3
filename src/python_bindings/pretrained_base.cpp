// kesh.PretrainedBase: a bundle of trained text models a new QVM can start
// from. Only `load` makes one.

#include <string>

#include "automl/featurization/pretrained_base.hpp"
#include "python_bindings/binders.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

// Registers the class on the module with a std::shared_ptr holder, so Python code and the other
// bindings share one PretrainedBase object rather than copies of it.
void createPretrainedBaseBindings(py::module_& kesh) {
  using automl::PretrainedBase;
  // No py::init is bound, so Python cannot construct one directly and only the static load returns
  // one. save runs through withHeldSelf, which hands the method the instance's holder, and load
  // takes just the filename.
  py::class_<PretrainedBase, std::shared_ptr<PretrainedBase>>(
      kesh, "PretrainedBase",
      "A bundle of trained text models (tokenizer, encoder, embedding) that a new "
      "QuorumVectorModel can start from. It has no constructor: obtain one with "
      "PretrainedBase.load.")
      .def("save", withHeldSelf(&PretrainedBase::save), py::arg("filename"),
           "Writes this pretrained base to a file.\n\n"
           "Parameters\n----------\nfilename : str\n    Path of the file to write.")
      .def_static("load", &PretrainedBase::load, py::arg("filename"),
                  "Reads a pretrained base written by save.\n\n"
                  "Parameters\n----------\nfilename : str\n    Path of the file to read.\n\n"
                  "Returns\n-------\nPretrainedBase");
}

}  // namespace velmora::python
