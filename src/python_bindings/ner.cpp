// The Python class `NER` of the `kesh` submodule: a learned NER model made
// new (a "qvm_ner" backend), transferred from a saved one, loaded or
// unpickled; it tags token lists, trains, saves and pickles. Training holds
// a ChangingCall on the model: its data sources (and a signal handler or a
// write to sys.stdout) run Python code inside it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/ner/ner.hpp"
#include "python_bindings/changing_calls.hpp"
#include "python_bindings/ner_docs.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

using kesh::NER::NER;
using kesh::NER::TagToLabel;

// Binds the NER class onto the kesh submodule. defineModule calls it after createTypesSubmodule,
// whose column types model signatures may name, and before guardUninitialisedInstances, which
// later replaces the implementation of each method bound here with a guarded one.
void createNerBindings(py::module_& kesh) {
  using Tokenizers = std::vector<dataset::TextTokenizerPtr>;
  using FeatureConfig = std::optional<data::FeatureEnhancementConfig>;

  // Made once: every NER built without tokenizers shares these two objects.
  const Tokenizers defaultTokenizers = {dataset::NaiveSplitTokenizer::make(' '),
                                        dataset::CharKGramTokenizer::make(4)};

  // The pair becomes the class's pickle support at the end of the chain. The first writes the
  // model through NER::save into a stream, the second rebuilds one with NER::load from a stream,
  // and ar::FileKind::NerModel goes to getPickleFunction with them.
  auto pickle = kesh::python::getPickleFunction<NER>(
      [](const NER& model, std::ostream& output) { model.save(output); },
      [](std::istream& input) { return NER::load(input); }, ar::FileKind::NerModel);

  // The holder is std::shared_ptr, so the factory's result is held shared and every method below
  // takes self as const std::shared_ptr<NER>&. train hands the raw pointer to ChangingCall while
  // that reference keeps the model alive.
  py::class_<NER, std::shared_ptr<NER>>(kesh, "NER", docs::kNer)
      .def(py::init([](std::string tokens_column, std::string tags_column,
                       TagToLabel tag_to_label, Tokenizers target_word_tokenizers,
                       FeatureConfig feature_config) {
             // Parameters arrive by value, already converted from Python, and are moved into
             // NER::make, so none is copied again on the way into the model.
             return NER::make(std::move(tokens_column), std::move(tags_column),
                              std::move(tag_to_label), std::move(target_word_tokenizers),
                              std::move(feature_config));
           }),
           py::arg("tokens_column"), py::arg("tags_column"), py::arg("tag_to_label"),
           py::arg_v("target_word_tokenizers", defaultTokenizers,
                     "[NaiveSplitTokenizer(' '), CharKGramTokenizer(4)]"),
           py::arg("feature_config") = py::none(), "A new tagger; see the class docstring.")
      .def_static(
          "from_pretrained",
          [](const std::string& model_path, std::string tokens_column, std::string tags_column,
             TagToLabel tag_to_label, FeatureConfig feature_config) {
            // Static, so it is called on the class; it builds a tagger from the file at model_path
            // with the columns and tag set given here.
            return NER::fromPretrained(model_path, std::move(tokens_column),
                                       std::move(tags_column), std::move(tag_to_label),
                                       std::move(feature_config));
          },
          py::arg("model_path"), py::arg("tokens_column"), py::arg("tags_column"),
          py::arg("tag_to_label"), py::arg("feature_config") = py::none(),
          docs::kNerFromPretrained)
      .def(
          "train",
          [](const std::shared_ptr<NER>& self, const dataset::DataSourcePtr& train_data,
             float learning_rate, uint32_t epochs, uint64_t batch_size,
             std::vector<std::string> train_metrics, const dataset::DataSourcePtr& val_data,
             std::vector<std::string> val_metrics) {
            // Lives across the whole try block, so the model stays marked as changing until train
            // returns or an exception, rethrown or rewritten, leaves the lambda. The train
            // docstring describes the RuntimeError and waiting this gives.
            const ChangingCall running(self.get(), "NER.train");
            try {
              // The result, a metric history, goes back to Python as the call's value.
              return self->train(kesh::NER::NerTrainArguments{
                  train_data, learning_rate, epochs, batch_size, std::move(train_metrics),
                  val_data, std::move(val_metrics)});
            } catch (const std::exception& error) {
              // A CSV file (or any text that is not JSON) fails in the JSON
              // parser; say what the data should look like.
              const std::string what = error.what();
              // rfind with position 0 tests only for a prefix. A message such as
              // "[json.exception.parse_error.101] ..." is rewritten, while one from any other JSON
              // error kind or from the model itself keeps its type and text.
              if (what.rfind("[json.exception.parse_error", 0) != 0) {
                // A bare throw rethrows the caught object with its own dynamic type, not a sliced
                // std::exception copy.
                throw;
              }
              // As the train docstring states, this reaches Python as ValueError. The example line
              // uses the model's own columns: with tokens_column "source" and tags_column "tags"
              // it reads {"source": ["Ann", "lives"], "tags": ["NAME", "O"]}, and the parser's
              // message is appended.
              throw std::invalid_argument(
                  "NER.train reads JSON lines: one JSON object per line holding the tokens "
                  "column and the tags column as lists of strings of equal length, e.g. "
                  "{\"" + self->getTokensColumn() + "\": [\"Ann\", \"lives\"], \"" +
                  self->getTagsColumn() + "\": [\"NAME\", \"O\"]}. A line of the data is not JSON: " +
                  what);
            }
          },
          py::arg("train_data").none(false), py::arg("learning_rate") = 1e-5F,
          py::arg("epochs") = 5, py::arg("batch_size") = 2000,
          py::arg("train_metrics") = std::vector<std::string>{"loss"},
          py::arg("val_data") = py::none(), py::arg("val_metrics") = std::vector<std::string>{},
          docs::kNerTrain)
      .def(
          "get_ner_tags",
          [](const std::shared_ptr<NER>& self, const std::vector<std::vector<std::string>>& tokens,
             uint32_t top_k) { return self->getNerTags(tokens, top_k); },
          py::arg("tokens"), py::arg("top_k") = 1, docs::kNerGetTags)
      // The path is positional only: it has no keyword name.
      .def("save",
           [](const std::shared_ptr<NER>& self, const std::string& path) { self->save(path); },
           docs::kNerSave)
      .def("type", [](const std::shared_ptr<NER>& self) { return self->type(); },
           docs::kNerType)
      .def("tags_column", [](const std::shared_ptr<NER>& self) { return self->getTagsColumn(); },
           docs::kNerTagsColumn)
      .def("tokens_column",
           [](const std::shared_ptr<NER>& self) { return self->getTokensColumn(); },
           docs::kNerTokensColumn)
      .def_static(
          "load", [](const std::string& filename) { return NER::load(filename); },
          py::arg("filename"), docs::kNerLoad)
      .def(py::pickle(pickle.first, pickle.second));
}

}  // namespace velmora::python
