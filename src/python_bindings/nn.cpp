// The Python face of engine models: the submodule `nn` of `kesh` with the
// class `Model` (saving, loading, pickling, flat gradients, optimizer and
// hash-table switches) and its submodule `optimizers`.
//
// Every member holds the interpreter lock throughout, so two Python threads
// never work on one model at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/pybind.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/numpy_tensor.hpp"

namespace velmora::python {

namespace {

using kesh::Model;
using kesh::ModelPtr;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

void setGradients(const ModelPtr& model, const FloatArray& new_values) {
  // A matrix of the right element count is refused too: the flat order is
  // the only layout the model knows.
  if (new_values.ndim() != 1) {
    throw std::invalid_argument("Expected grads to be flattened.");
  }
  model->setFlattenedGradients(new_values.data(), static_cast<uint64_t>(new_values.shape(0)));
}

void createOptimizersSubmodule(py::module_& nn) {
  auto optimizers = nn.def_submodule("optimizers");

  py::class_<kesh::OptimizerFactory, kesh::OptimizerFactoryPtr>(optimizers, "Optimizer");

  py::class_<kesh::AdamFactory, kesh::OptimizerFactory, std::shared_ptr<kesh::AdamFactory>>(
      optimizers, "Adam")
      .def(py::init<float, float, float>(), py::arg("beta1") = 0.9, py::arg("beta2") = 0.999,
           py::arg("eps") = 1e-07);

  py::class_<kesh::SGDFactory, kesh::OptimizerFactory, std::shared_ptr<kesh::SGDFactory>>(
      optimizers, "SGD")
      .def(py::init<std::optional<float>>(), py::arg("grad_clip") = py::none());
}

}  // namespace

void createNnSubmodule(py::module_& kesh) {
  auto nn = kesh.def_submodule("nn");

  // Before Model: change_optimizer names the Optimizer class in its signature.
  createOptimizersSubmodule(nn);

  auto pickle = kesh::python::getPickleFunction<Model>();

  py::class_<Model, ModelPtr>(nn, "Model")
      .def(
          "change_optimizer",
          [](const ModelPtr& model, kesh::OptimizerFactoryPtr optimizer) {
            model->changeOptimizer(std::move(optimizer));
          },
          py::arg("optimizer").none(false))
      .def("disable_sparse_parameter_updates",
           withHeldSelf(&Model::disableSparseParameterUpdates))
      .def("get_gradients",
           [](const ModelPtr& model) { return kesh::python::toOwningArray(model->getFlattenedGradients()); })
      .def("set_gradients", &setGradients, py::arg("new_values").none(false))
      .def("num_params", withHeldSelf(&Model::numParams))
      .def("velmora_version", withHeldSelf(&Model::velmoraVersion))
      .def("enable_sparse_parameter_updates",
           withHeldSelf(&Model::enableSparseParameterUpdates))
      .def("freeze_hash_tables", withHeldSelf(&Model::freezeHashTables),
           py::arg("insert_labels_if_not_found") = true)
      .def("unfreeze_hash_tables", withHeldSelf(&Model::unfreezeHashTables))
      .def("save", withHeldSelf(py::overload_cast<const std::string&, bool>(&Model::save)),
           py::arg("filename"), py::arg("save_metadata") = true)
      .def("checkpoint", withHeldSelf(&Model::checkpoint), py::arg("filename"),
           py::arg("save_metadata") = true)
      .def_static("load", py::overload_cast<const std::string&>(&Model::load),
                  py::arg("filename"))
      .def(py::pickle(pickle.first, pickle.second));
}

}  // namespace velmora::python
