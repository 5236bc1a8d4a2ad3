// The Python face of the generative models: `GenerativeDecoder` (the
// streaming iterator) and `GenerativeModel` (generate, stream, train, save,
// load, pickle, the engine model) in the `kesh` submodule. Neither has a
// constructor: models come from load or unpickling.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesh/generative/generative_model.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

namespace {

using Tokens = std::vector<uint32_t>;

void defineGenerativeDecoder(py::module_& kesh) {
  py::class_<BeamSearchDecoder, std::shared_ptr<BeamSearchDecoder>>(kesh, "GenerativeDecoder")
      .def("__iter__",
           [](const std::shared_ptr<BeamSearchDecoder>& self) {
             // A copy in the current state: iterating over it leaves this one
             // where it is.
             return std::make_shared<BeamSearchDecoder>(*self);
           })
      .def("__next__", [](const std::shared_ptr<BeamSearchDecoder>& self) {
        std::optional<Tokens> tokens = self->next();
        if (!tokens) {
          throw py::stop_iteration();
        }
        return std::move(*tokens);
      });
}

void defineGenerativeModel(py::module_& kesh) {
  auto pickle = getPickleFunction<GenerativeModel>(
      [](const GenerativeModel& model, std::ostream& output) { model.save(output); },
      [](std::istream& input) { return GenerativeModel::load(input); });

  py::class_<GenerativeModel, std::shared_ptr<GenerativeModel>>(kesh, "GenerativeModel")
      .def(
          "generate",
          [](const std::shared_ptr<GenerativeModel>& self, const Tokens& input_tokens,
             Tokens prompt, uint64_t max_predictions, uint64_t beam_width,
             std::optional<float> temperature) {
            return self->generate(input_tokens, std::move(prompt), max_predictions, beam_width,
                                  temperature);
          },
          py::arg("input_tokens"), py::arg("prompt") = Tokens{}, py::arg("max_predictions"),
          py::arg("beam_width"), py::arg("temperature") = py::none())
      .def(
          "streaming_generate",
          [](const std::shared_ptr<GenerativeModel>& self, const Tokens& input_tokens,
             Tokens prompt, uint64_t prediction_chunk_size, uint64_t max_predictions,
             uint64_t beam_width, std::optional<float> temperature) {
            return std::make_shared<BeamSearchDecoder>(
                self->streamingGenerate(input_tokens, std::move(prompt), prediction_chunk_size,
                                        max_predictions, beam_width, temperature));
          },
          py::arg("input_tokens"), py::arg("prompt") = Tokens{}, py::arg("prediction_chunk_size"),
          py::arg("max_predictions"), py::arg("beam_width"), py::arg("temperature") = py::none())
      .def(
          "train",
          [](const std::shared_ptr<GenerativeModel>& self, const dataset::DataSourcePtr& train_data,
             float learning_rate, uint32_t epochs, uint64_t batch_size,
             const std::vector<std::string>& train_metrics, const dataset::DataSourcePtr& val_data,
             const std::vector<std::string>& val_metrics,
             std::optional<uint64_t> max_in_memory_batches,
             const std::vector<callbacks::CallbackPtr>& callbacks, const DistributedCommPtr& comm) {
            const History history = self->train(GenerativeTrainArguments{
                train_data, learning_rate, epochs, batch_size, train_metrics, val_data, val_metrics,
                max_in_memory_batches, callbacks, comm});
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
          py::arg("comm") = py::none())
      // The path is positional only: it has no keyword name.
      .def("save", [](const std::shared_ptr<GenerativeModel>& self,
                      const std::string& path) { self->save(path); })
      .def_static(
          "load", [](const std::string& filename) { return GenerativeModel::load(filename); },
          py::arg("filename"))
      .def_property_readonly(
          "model", [](const std::shared_ptr<GenerativeModel>& self) { return self->getModel(); })
      .def(py::pickle(pickle.first, pickle.second));
}

}  // namespace

void createGenerativeModelBindings(py::module_& kesh) {
  defineGenerativeDecoder(kesh);
  defineGenerativeModel(kesh);
}

}  // namespace velmora::kesh::python
