// Python bindings for generative models, registered in the `kesh`
// submodule. `GenerativeDecoder` is the iterator behind streaming;
// `GenerativeModel` exposes generate, stream, train, save and load, supports
// pickling and gives access to the underlying engine model. No constructor
// is bound for either: a model is obtained through load or by unpickling.
// Training holds a ChangingCall on the model: its data sources, callbacks and
// the communication hook run Python code inside it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesh/generative/generative_model.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "python_bindings/changing_calls.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

namespace {

using Tokens = std::vector<uint32_t>;

// Registers BeamSearchDecoder under the Python name GenerativeDecoder. The class is held by
// shared_ptr, so it matches what streaming_generate returns.
void defineGenerativeDecoder(py::module_& kesh) {
  py::class_<BeamSearchDecoder, std::shared_ptr<BeamSearchDecoder>>(kesh, "GenerativeDecoder",
      "Iterator over the chunks of a streaming_generate call: each chunk is the whole "
      "sequence generated so far.")
      .def("__iter__",
           [](const std::shared_ptr<BeamSearchDecoder>& self) {
             // A copy in the current state: iterating over it leaves this one
             // where it is.
             return std::make_shared<BeamSearchDecoder>(*self);
           })
      .def("__next__", [](const std::shared_ptr<BeamSearchDecoder>& self) {
        // next() yields the whole sequence generated so far, or nothing once generation has
        // finished.
        std::optional<Tokens> tokens = self->next();
        if (!tokens) {
          // exceptions.cpp maps py::stop_iteration to Python's StopIteration, which ends a for
          // loop instead of surfacing as an error.
          throw py::stop_iteration();
        }
        // Moving the tokens out of the optional avoids copying the vector before pybind11 turns it
        // into a list of int.
        return std::move(*tokens);
      });
}

// Every method takes `self` as `const std::shared_ptr<GenerativeModel>&`, so an instance that
// holds no native object (made by __new__, say) is refused before any model code runs.
void defineGenerativeModel(py::module_& kesh) {
  // The two functions go through the stream overloads of save and load. At the end of the class
  // chain they become the __getstate__ and __setstate__ of py::pickle, as pickle.first and
  // pickle.second.
  auto pickle = getPickleFunction<GenerativeModel>(
      [](const GenerativeModel& model, std::ostream& output) { model.save(output); },
      [](std::istream& input) { return GenerativeModel::load(input); },
      ar::FileKind::GenerativeModel);

  // The shared_ptr holder must match the holder type named by each lambda's `self` parameter and
  // by the shared pointer that the model property hands out.
  py::class_<GenerativeModel, std::shared_ptr<GenerativeModel>>(kesh, "GenerativeModel", R"doc(
A next-token model that continues token-id sequences by beam search. Loaded
with ``GenerativeModel.load(filename)`` or from a pickle (no constructor):
the module cannot make a generative model, so the first file comes from
elsewhere. Trained on JSON lines with ``train``.
)doc")
      .def(
          "generate",
          [](const std::shared_ptr<GenerativeModel>& self, const Tokens& input_tokens,
             Tokens prompt, uint64_t max_predictions, uint64_t beam_width,
             std::optional<float> temperature) {
            // The prompt is taken by value and moved on. A temperature of None arrives as an empty
            // optional.
            return self->generate(input_tokens, std::move(prompt), max_predictions, beam_width,
                                  temperature);
          },
          py::arg("input_tokens"), py::arg("prompt") = Tokens{}, py::arg("max_predictions"),
          py::arg("beam_width"), py::arg("temperature") = py::none(), R"doc(
Continues ``input_tokens`` by beam search.

Parameters
----------
input_tokens : list of int
prompt : list of int, default []
    Prompt tokens, for models with a prompt input.
max_predictions : int
    Tokens to generate.
beam_width : int
temperature : float, optional
    Softens the next-token scores; None keeps them.

Returns
-------
list of int
    The generated tokens.
)doc")
      .def(
          "streaming_generate",
          [](const std::shared_ptr<GenerativeModel>& self, const Tokens& input_tokens,
             Tokens prompt, uint64_t prediction_chunk_size, uint64_t max_predictions,
             uint64_t beam_width, std::optional<float> temperature) {
            // Builds the decoder on the heap because its class is bound with a shared_ptr holder.
            // Each call returns a separate decoder.
            return std::make_shared<BeamSearchDecoder>(
                self->streamingGenerate(input_tokens, std::move(prompt), prediction_chunk_size,
                                        max_predictions, beam_width, temperature));
          },
          py::arg("input_tokens"), py::arg("prompt") = Tokens{}, py::arg("prediction_chunk_size"),
          py::arg("max_predictions"), py::arg("beam_width"), py::arg("temperature") = py::none(),
          "As generate, in chunks of prediction_chunk_size tokens: returns a GenerativeDecoder "
          "whose items are the sequence so far after each chunk.")
      .def(
          "train",
          [](const std::shared_ptr<GenerativeModel>& self, const dataset::DataSourcePtr& train_data,
             float learning_rate, uint32_t epochs, uint64_t batch_size,
             const std::vector<std::string>& train_metrics, const dataset::DataSourcePtr& val_data,
             const std::vector<std::string>& val_metrics,
             std::optional<uint64_t> max_in_memory_batches,
             const std::vector<callbacks::CallbackPtr>& callbacks, const DistributedCommPtr& comm) {
            // The guard lives until the lambda returns, so it covers both the training and the
            // building of the result dict. Per the docstring below, a nested call on the same
            // model raises RuntimeError, and a call from another thread waits.
            const velmora::python::ChangingCall running(self.get(), "GenerativeModel.train");
            // The values are given positionally, so their order must follow the order that
            // GenerativeTrainArguments declares.
            const History history = self->train(GenerativeTrainArguments{
                train_data, learning_rate, epochs, batch_size, train_metrics, val_data, val_metrics,
                max_in_memory_batches, callbacks, comm});
            // Converts the history the same way as historyToDict: each metric name becomes a str
            // key whose value is the list of that metric's values.
            py::dict result;
            for (const auto& [name, values] : history) {
              result[py::str(name)] = py::cast(values);
            }
            return result;
          },
          py::arg("train_data").none(false), py::arg("learning_rate") = 1e-5, py::arg("epochs") = 5,
          py::arg("batch_size") = 10000,
          py::arg("train_metrics") = std::vector<std::string>{"loss"},
          py::arg("val_data") = py::none(), py::arg("val_metrics") = std::vector<std::string>{},
          py::arg("max_in_memory_batches") = py::none(),
          py::arg("callbacks") = std::vector<callbacks::CallbackPtr>{},
          py::arg("comm") = py::none(), R"doc(
Trains on JSON lines: one object per line with "target" (blank-separated
token ids) and, for models with a prompt, "prompt".

Parameters
----------
train_data : dataset.DataSource
learning_rate : float, default 1e-05
epochs : int, default 5
batch_size : int, default 10000
train_metrics : list of str, default ["loss"]
val_data : dataset.DataSource, optional
val_metrics : list of str, default []
max_in_memory_batches : int, optional
    Stream the data in chunks of this many batches (dyadic models only).
callbacks : list of Callback, default []
comm : kesh.train.Communication, optional

Returns
-------
dict
    Metric history.

Raises
------
RuntimeError
    Made from inside a running train call of this model (its data source,
    callbacks, communication hook, a signal handler or a write to
    sys.stdout): training calls of one model run one at a time, and one
    made from another thread waits until the running one has returned.
)doc")
      // The path is positional only: it has no keyword name.
      .def("save", [](const std::shared_ptr<GenerativeModel>& self,
                      const std::string& path) { self->save(path); },
           "Saves the model to a file (path: str, positional).")
      .def_static(
          "load", [](const std::string& filename) { return GenerativeModel::load(filename); },
          py::arg("filename"), "Loads a model file (filename: str).")
      .def_property_readonly(
          "model", [](const std::shared_ptr<GenerativeModel>& self) { return self->getModel(); },
          "The engine model underneath (kesh.nn.Model), shared.")
      .def(py::pickle(pickle.first, pickle.second));
}

}  // namespace

// Registers the decoder first. When GenerativeModel's method signatures are generated,
// streaming_generate's return type is then already known by its Python name.
void createGenerativeModelBindings(py::module_& kesh) {
  defineGenerativeDecoder(kesh);
  defineGenerativeModel(kesh);
}

}  // namespace velmora::kesh::python
