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

  py::class_<kesh::OptimizerFactory, kesh::OptimizerFactoryPtr>(optimizers, "Optimizer",
                                                                  "Base class of the optimizers.");

  py::class_<kesh::AdamFactory, kesh::OptimizerFactory, std::shared_ptr<kesh::AdamFactory>>(
      optimizers, "Adam", "The Adam optimizer.")
      .def(py::init<float, float, float>(), py::arg("beta1") = 0.9, py::arg("beta2") = 0.999,
           py::arg("eps") = 1e-07,
           "Adam with moment decays beta1 (default 0.9) and beta2 (default 0.999) and eps "
           "(default 1e-07).");

  py::class_<kesh::SGDFactory, kesh::OptimizerFactory, std::shared_ptr<kesh::SGDFactory>>(
      optimizers, "SGD", "Plain stochastic gradient descent.")
      .def(py::init<std::optional<float>>(), py::arg("grad_clip") = py::none(),
           "SGD; with grad_clip (float) each gradient is clipped to [-grad_clip, grad_clip].");
}

}  // namespace

void createNnSubmodule(py::module_& kesh) {
  auto nn = kesh.def_submodule("nn");

  // Before Model: change_optimizer names the Optimizer class in its signature.
  createOptimizersSubmodule(nn);

  auto pickle = kesh::python::getPickleFunction<Model>(ar::FileKind::EngineModel);

  py::class_<Model, ModelPtr>(nn, "Model",
                                 "An engine model: a graph of ops with its losses and optimizer "
                                 "state (what the QVM, retrievers and other models train).")
      .def(
          "change_optimizer",
          [](const ModelPtr& model, kesh::OptimizerFactoryPtr optimizer) {
            model->changeOptimizer(std::move(optimizer));
          },
          py::arg("optimizer").none(false),
          "Replaces the optimizer of every parameter (optimizers.Adam or optimizers.SGD); the "
          "optimizer state starts afresh.")
      .def("disable_sparse_parameter_updates",
           withHeldSelf(&Model::disableSparseParameterUpdates),
           "Update every parameter row at each step (needed when gradients come from "
           "elsewhere, e.g. averaged over processes).")
      .def("get_gradients",
           [](const ModelPtr& model) { return kesh::python::toOwningArray(model->getFlattenedGradients()); },
           "All gradients as one flat float32 NumPy array (a copy).")
      .def("set_gradients", &setGradients, py::arg("new_values").none(false),
           "Sets all gradients from one flat float32 array of num_params() values.")
      .def("num_params", withHeldSelf(&Model::numParams), "The number of parameters (int).")
      .def("velmora_version", withHeldSelf(&Model::velmoraVersion),
           "The build version that made the model (str).")
      .def("enable_sparse_parameter_updates",
           withHeldSelf(&Model::enableSparseParameterUpdates),
           "Update only the parameter rows a batch touched (the default).")
      .def("freeze_hash_tables", withHeldSelf(&Model::freezeHashTables),
           py::arg("insert_labels_if_not_found") = true,
           "Stops rebuilding the neuron-sampling hash tables; with insert_labels_if_not_found "
           "(default True) a sample's label neurons are still added to its active neurons "
           "when the tables miss them.")
      .def("unfreeze_hash_tables", withHeldSelf(&Model::unfreezeHashTables),
           "Rebuilds the hash tables during training again.")
      .def("save", withHeldSelf(py::overload_cast<const std::string&, bool>(&Model::save)),
           py::arg("filename"), py::arg("save_metadata") = true,
           "Saves the parameters to a file (and a .metadata file beside it unless "
           "save_metadata is False).")
      .def("checkpoint", withHeldSelf(&Model::checkpoint), py::arg("filename"),
           py::arg("save_metadata") = true,
           "As save, with the optimizer state, so training can resume.")
      .def_static("load", py::overload_cast<const std::string&>(&Model::load),
                  py::arg("filename"),
                  "Loads a model file (filename: str). A file of another kind, or one cut short "
                  "or damaged, raises ValueError or RuntimeError naming the file and saying "
                  "which, the reader's detail after it.")
      .def(py::pickle(pickle.first, pickle.second));
}

}  // namespace velmora::python
