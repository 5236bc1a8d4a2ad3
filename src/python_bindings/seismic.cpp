// The Python face of the seismic models: the submodule `seismic` of `kesh`
// with `SeismicBase` (no constructor), `SeismicEmbedding`,
// `SeismicClassifier` and the `Checkpoint` callback.
//
// Patch arrays arrive as C-ordered float32 arrays (anything else is
// converted first); results come back as NumPy copies. Every member holds
// the interpreter lock throughout. The members that change a model (its
// training and fine-tuning steps, setting `model`) hold a ChangingCall on it:
// its callbacks, the communication hook, a signal handler or a write to
// sys.stdout may run Python code inside them, which may not change the
// model under them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kesh/seismic/checkpoint.hpp"
#include "kesh/seismic/seismic_base.hpp"
#include "kesh/seismic/seismic_classifier.hpp"
#include "kesh/seismic/seismic_embedding.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "python_bindings/changing_calls.hpp"
#include "python_bindings/numpy_tensor.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/history.hpp"
#include "python_bindings/pybind.hpp"
#include "python_bindings/seismic_docs.hpp"

namespace velmora::kesh::python {

namespace {

namespace D = velmora::python::docs;

using seismic::Checkpoint;
using seismic::FloatArrayView;
using seismic::SeismicBase;
using seismic::SeismicClassifier;
using seismic::SeismicEmbedding;
using seismic::Shape3D;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Triple = std::array<uint64_t, 3>;
using MetadataTuple = std::tuple<std::string, uint64_t, uint64_t, uint64_t>;

// Describes a NumPy array to the native models without copying it: the data pointer plus, for each
// axis, its length and its stride in bytes as NumPy reports them. The view borrows `array`, so it
// is valid only while that array lives; every caller passes it straight into a single model call.
// Because FloatArray is C-ordered float32, a (2, 4, 8) input yields shape {2, 4, 8} and strides
// {128, 32, 4}.
FloatArrayView viewOf(const FloatArray& array) {
  FloatArrayView view;
  view.data = array.data();
  for (py::ssize_t axis = 0; axis < array.ndim(); axis++) {
    view.shape.push_back(static_cast<uint64_t>(array.shape(axis)));
    view.strides.push_back(static_cast<int64_t>(array.strides(axis)));
  }
  return view;
}

// The key of a seismic model's changing calls, whichever class binds them.
const void* changed(const SeismicBase* model) { return model; }

// Maps indices 0, 1 and 2 to x, y and z, so a Python (4, 8, 16) gives x=4, y=8, z=16. toTuple
// below does the reverse.
Shape3D toShape(const Triple& triple) { return Shape3D{triple[0], triple[1], triple[2]}; }

py::tuple toTuple(const Shape3D& shape) { return py::make_tuple(shape.x, shape.y, shape.z); }

// Registers the shared base of both seismic models. It gives no py::init, so Python cannot
// construct a SeismicBase itself. Its std::shared_ptr holder is the one both subclasses reuse,
// since pybind11 requires derived classes to have a compatible holder.
void defineSeismicBase(py::module_& seismic) {
  py::class_<SeismicBase, std::shared_ptr<SeismicBase>>(seismic, "SeismicBase", D::kSeismicBase)
      .def(
          "embeddings_for_patches",
          [](const std::shared_ptr<SeismicBase>& self, const FloatArray& subcubes,
             bool sparse_inference) {
            // The patches go in through viewOf and come back through tensorToNumpy. false is
            // passed for squeeze_single_row, in line with the documented (n, embedding_dim)
            // result.
            return tensorToNumpy(self->embeddingsForPatches(viewOf(subcubes), sparse_inference),
                                 /*squeeze_single_row=*/false);
          },
          py::arg("subcubes"), py::arg("sparse_inference") = false, D::kEmbeddingsForPatches)
      .def_property_readonly("subcube_shape",
                             [](const std::shared_ptr<SeismicBase>& self) {
                               return toTuple(self->subcubeShape());
                             },
                             D::kSubcubeShape)
      .def_property_readonly("patch_shape",
                             [](const std::shared_ptr<SeismicBase>& self) {
                               return toTuple(self->patchShape());
                             },
                             D::kPatchShape)
      .def_property_readonly("max_pool",
                             [](const std::shared_ptr<SeismicBase>& self) -> py::object {
                               // maxPool() is optional-like: an empty one becomes Python None, and
                               // a set one becomes an (x, y, z) tuple.
                               if (!self->maxPool()) {
                                 return py::none();
                               }
                               return toTuple(*self->maxPool());
                             },
                             D::kMaxPool)
      .def_property(
          "model", [](const std::shared_ptr<SeismicBase>& self) { return self->model(); },
          [](const std::shared_ptr<SeismicBase>& self, ModelPtr model) {
            // The guard is built before setModel and lives until the lambda ends, so the whole
            // replacement counts as one changing call on this model. Its text is the name reported
            // when a nested changing call is refused. The getter above takes no guard, because
            // reading is allowed inside changing calls.
            const velmora::python::ChangingCall running(changed(self.get()),
                                                        "setting SeismicBase.model");
            // An empty model (None) is refused by setModel itself.
            self->setModel(std::move(model));
          },
          D::kSeismicModel);
}

void defineSeismicEmbedding(py::module_& seismic) {
  // Builds the state getter and setter from SeismicEmbedding's stream save and load, tagged with
  // its file kind, for the py::pickle registration at the end of the chain.
  auto pickle = getPickleFunction<SeismicEmbedding>(
      [](const SeismicEmbedding& model, std::ostream& output) { model.saveToStream(output); },
      [](std::istream& input) { return SeismicEmbedding::loadFromStream(input); },
      ar::FileKind::SeismicEmbedding);

  // Two constructors follow, and pybind11 tries them in order. A plain int for the shapes picks
  // the first (equal edges). An (x, y, z) sequence cannot become a uint64_t, so it falls through
  // to the second.
  py::class_<SeismicEmbedding, SeismicBase, std::shared_ptr<SeismicEmbedding>>(seismic,
                                                                              "SeismicEmbedding",
                                                                              D::kSeismicEmbedding)
      .def(py::init([](uint64_t subcube_shape, uint64_t patch_shape, uint64_t embedding_dim,
                       const std::string& size, std::optional<uint64_t> max_pool) {
             return SeismicEmbedding::make(subcube_shape, patch_shape, embedding_dim, size,
                                           max_pool);
           }),
           py::arg("subcube_shape"), py::arg("patch_shape"), py::arg("embedding_dim"),
           py::arg("size") = "large", py::arg("max_pool") = py::none(),
           "See the class docstring (equal edge lengths).")
      .def(py::init([](const Triple& subcube_shape, const Triple& patch_shape,
                       uint64_t embedding_dim, const std::string& size,
                       std::optional<Triple> max_pool) {
             // max_pool stays empty when None was passed; otherwise its triple is turned into a
             // Shape3D, the same way as the two shapes.
             std::optional<Shape3D> pool;
             if (max_pool) {
               pool = toShape(*max_pool);
             }
             return SeismicEmbedding::make(toShape(subcube_shape), toShape(patch_shape),
                                           embedding_dim, size, pool);
           }),
           py::arg("subcube_shape"), py::arg("patch_shape"), py::arg("embedding_dim"),
           py::arg("size") = "large", py::arg("max_pool") = py::none(),
           "See the class docstring ((x, y, z) shapes).")
      .def(
          "train_on_patches",
          [](const std::shared_ptr<SeismicEmbedding>& self, const FloatArray& subcubes,
             const std::vector<MetadataTuple>& subcube_metadata, float learning_rate,
             uint64_t batch_size, const std::vector<callbacks::CallbackPtr>& callbacks,
             std::optional<uint32_t> log_interval, const DistributedCommPtr& comm) {
            // The guard is held for the whole training run, including every callback,
            // communication-hook call and log write the run makes, so none of them can start
            // another changing call on this model.
            const velmora::python::ChangingCall running(changed(self.get()),
                                                        "SeismicEmbedding.train_on_patches");
            // Each Python (volume, x, y, z) tuple becomes one SubcubeMetadata, filled in that
            // field order. The vector is reserved to the list's length because exactly one entry
            // is pushed per tuple.
            std::vector<seismic::SubcubeMetadata> metadata;
            metadata.reserve(subcube_metadata.size());
            for (const auto& [volume, x, y, z] : subcube_metadata) {
              metadata.push_back({volume, x, y, z});
            }
            // The history that trainOnPatches returns is turned into a Python dict of metric name
            // to values.
            return velmora::python::historyToDict(
                self->trainOnPatches(viewOf(subcubes), metadata, learning_rate, batch_size,
                                     callbacks, log_interval, comm));
          },
          py::arg("subcubes"), py::arg("subcube_metadata"), py::arg("learning_rate"),
          py::arg("batch_size"), py::arg("callbacks"), py::arg("log_interval"),
          py::arg("comm") = py::none(), D::kSeismicTrain)
      .def(
          "forward_finetuning",
          [](const std::shared_ptr<SeismicEmbedding>& self, const FloatArray& subcubes) {
            // Each fine-tuning step takes its own guard, which ends when the step returns. So
            // forward, backpropagate and update are three separate changing calls; no guard spans
            // the whole sequence that the docstrings ask for.
            const velmora::python::ChangingCall running(changed(self.get()),
                                                        "SeismicEmbedding.forward_finetuning");
            return tensorToNumpy(self->forwardFinetuning(viewOf(subcubes)),
                                 /*squeeze_single_row=*/false);
          },
          py::arg("subcubes"), D::kForwardFinetuning)
      .def(
          "backpropagate_finetuning",
          [](const std::shared_ptr<SeismicEmbedding>& self, const FloatArray& gradients) {
            const velmora::python::ChangingCall running(
                changed(self.get()), "SeismicEmbedding.backpropagate_finetuning");
            // The gradients must match the (n, embedding_dim) embeddings that the preceding
            // forward_finetuning returned.
            self->backpropagateFinetuning(viewOf(gradients));
          },
          py::arg("gradients"), D::kBackpropagateFinetuning)
      .def(
          "update_parameters",
          [](const std::shared_ptr<SeismicEmbedding>& self, float learning_rate) {
            const velmora::python::ChangingCall running(changed(self.get()),
                                                        "SeismicEmbedding.update_parameters");
            self->updateParameters(learning_rate);
          },
          py::arg("learning_rate"), D::kUpdateParameters)
      .def(
          "save",
          [](const std::shared_ptr<SeismicEmbedding>& self, const std::string& filename) {
            // Saving only reads the model, so unlike the training members it takes no ChangingCall
            // and may run inside one.
            self->save(filename);
          },
          py::arg("filename"), D::kSeismicSave)
      .def_static(
          "load", [](const std::string& filename) { return SeismicEmbedding::load(filename); },
          py::arg("filename"), D::kSeismicLoad)
      .def(py::pickle(pickle.first, pickle.second));
}

void defineSeismicClassifier(py::module_& seismic) {
  // The same kind of state getter and setter as for SeismicEmbedding, built from
  // SeismicClassifier's own stream save and load and its own file kind.
  auto pickle = getPickleFunction<SeismicClassifier>(
      [](const SeismicClassifier& model, std::ostream& output) { model.saveToStream(output); },
      [](std::istream& input) { return SeismicClassifier::loadFromStream(input); },
      ar::FileKind::SeismicClassifier);

  // The classifier derives from SeismicBase in Python as well. So embeddings_for_patches, the
  // shape properties and `model` work on a classifier, and a classifier is accepted wherever a
  // SeismicBase is taken.
  py::class_<SeismicClassifier, SeismicBase, std::shared_ptr<SeismicClassifier>>(
      seismic, "SeismicClassifier", D::kSeismicClassifier)
      .def(py::init([](const std::shared_ptr<SeismicBase>& emb_model, uint64_t n_classes,
                       bool freeze_emb_model) {
             // emb_model is declared none(false), so pybind11 rejects None before this lambda runs
             // and the constructor never receives an empty pointer.
             return std::make_shared<SeismicClassifier>(emb_model, n_classes, freeze_emb_model);
           }),
           py::arg("emb_model").none(false), py::arg("n_classes"),
           py::arg("freeze_emb_model") = false, "See the class docstring.")
      .def(
          "train_on_patches",
          [](const std::shared_ptr<SeismicClassifier>& self, const FloatArray& subcubes,
             std::vector<std::vector<uint32_t>> labels, float learning_rate, uint64_t batch_size,
             const std::vector<callbacks::CallbackPtr>& callbacks,
             std::optional<uint32_t> log_interval, const DistributedCommPtr& comm) {
            // Guarded like the embedding's training, so callbacks and hooks run inside this call
            // cannot start another changing call on this classifier. labels is taken by value so
            // that it can be moved into trainOnPatches.
            const velmora::python::ChangingCall running(changed(self.get()),
                                                        "SeismicClassifier.train_on_patches");
            return velmora::python::historyToDict(
                self->trainOnPatches(viewOf(subcubes), std::move(labels), learning_rate,
                                     batch_size, callbacks, log_interval, comm));
          },
          py::arg("subcubes"), py::arg("labels"), py::arg("learning_rate"),
          py::arg("batch_size"), py::arg("callbacks"), py::arg("log_interval"),
          py::arg("comm") = py::none(), D::kClassifierTrain)
      .def(
          "predictions_for_patches",
          [](const std::shared_ptr<SeismicClassifier>& self, const FloatArray& subcubes,
             bool sparse_inference) {
            // Read-only like embeddings_for_patches: it takes no guard, so it may run from a
            // callback during training.
            return tensorToNumpy(self->predictionsForPatches(viewOf(subcubes), sparse_inference),
                                 /*squeeze_single_row=*/false);
          },
          py::arg("subcubes"), py::arg("sparse_inference") = false, D::kPredictionsForPatches)
      .def(
          "save",
          [](const std::shared_ptr<SeismicClassifier>& self, const std::string& filename) {
            self->save(filename);
          },
          py::arg("filename"), D::kSeismicSave)
      .def_static(
          "load", [](const std::string& filename) { return SeismicClassifier::load(filename); },
          py::arg("filename"), D::kSeismicLoad)
      .def(py::pickle(pickle.first, pickle.second));
}

void defineCheckpoint(py::module_& seismic) {
  // Checkpoint is a Callback subclass, so its instances go in the callbacks lists of
  // train_on_patches. pybind11 requires Callback's Python class to be registered before this line
  // runs. The constructor arguments are forwarded in order, and seismic_model refuses None.
  py::class_<Checkpoint, callbacks::Callback, std::shared_ptr<Checkpoint>>(seismic, "Checkpoint",
                                                                           D::kCheckpoint)
      .def(py::init<std::shared_ptr<SeismicBase>, const std::string&, uint64_t>(),
           py::arg("seismic_model").none(false), py::arg("checkpoint_dir"), py::arg("interval"),
           "See the class docstring.");
}

}  // namespace

// SeismicBase is registered before the two subclasses that name it as their base, because pybind11
// looks up each base when a class is defined.
void createSeismicSubmodule(py::module_& kesh) {
  auto seismic = kesh.def_submodule("seismic");
  defineSeismicBase(seismic);
  defineSeismicEmbedding(seismic);
  defineSeismicClassifier(seismic);
  defineCheckpoint(seismic);
}

}  // namespace velmora::kesh::python
