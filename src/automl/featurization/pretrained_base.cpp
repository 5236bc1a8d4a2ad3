/*
 * Builds, saves and restores a bundle of trained models, a list of indexes and the text tokenizer
 * transformation that feeds the models. The constructor derives the text transformation and the
 * summed output width from the models, so fromArchive only rebuilds the stored parts and hands
 * them to it. toArchive and fromArchive use the same keys. save writes the serialized tree through
 * writeFileReplacing, and load reads it back through loadSavedFile with the PretrainedBase file
 * kind.
 */
#include "automl/featurization/pretrained_base.hpp"

#include <stdexcept>
#include <utility>

#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "dataset/text/text_encoder.hpp"
#include "kesh/train/computation.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"

namespace velmora::automl {

PretrainedBase::PretrainedBase(std::string input_column, std::vector<kesh::ModelPtr> models,
                               std::vector<dataset::mach::MachIndexPtr> indexes,
                               dataset::TextTokenizerPtr tokenizer, bool lowercase)
    : _models(std::move(models)),
      _indexes(std::move(indexes)),
      _inputColumn(std::move(input_column)) {
  // Only the first model's first input is read, so the input sizes of the other models are never
  // compared with it.
  uint32_t input_dim = _models.at(0)->inputDims().at(0);
  // _sourceColumn already holds "__source__" here because every default member initializer runs
  // before the constructor body.
  _text = std::make_shared<data::TextTokenizer>(_inputColumn, _sourceColumn, std::nullopt,
                                                std::move(tokenizer),
                                                dataset::NGramEncoder::make(1), lowercase,
                                                input_dim);
  // Example: two models whose first outputs have dims 100 and 50 give a _totalOutputDim of 150.
  for (const auto& model : _models) {
    _totalOutputDim += model->outputs().at(0)->dim();
  }
}

// Models and indexes are rebuilt in list order. The constructor then recomputes the text
// transformation and the total output width rather than reading them from the archive.
std::shared_ptr<PretrainedBase> PretrainedBase::fromArchive(const ar::Archive& archive) {
  std::vector<kesh::ModelPtr> models;
  for (const auto& child : archive.get("models")->list()) {
    models.push_back(kesh::Model::fromArchive(*child));
  }
  std::vector<dataset::mach::MachIndexPtr> indexes;
  for (const auto& child : archive.get("indexes")->list()) {
    indexes.push_back(dataset::mach::MachIndex::fromArchive(*child));
  }
  auto tokenizer =
      dataset::TextTokenizer::fromArchive(*archive.get("tokenizer"));
  return std::make_shared<PretrainedBase>(archive.getAs<std::string>("input_column"),
                                          std::move(models), std::move(indexes),
                                          std::move(tokenizer), archive.getAs<bool>("lowercase"));
}

// Only what the constructor needs is stored. The tokenizer and the lowercase flag are read back
// out of _text. The total output width and the source and target column names are not written,
// since they are recomputed or fixed.
ar::ArchivePtr PretrainedBase::toArchive() const {
  auto map = ar::Map::make();
  auto models = ar::List::make({});
  for (const auto& model : _models) {
    models->append(model->toArchive(/*with_optimizer=*/false));
  }
  map->set("models", models);
  auto indexes = ar::List::make({});
  for (const auto& index : _indexes) {
    indexes->append(index->toArchive());
  }
  map->set("indexes", indexes);
  map->set("tokenizer", _text->tokenizer()->toArchive());
  map->set("lowercase", ar::Value<bool>::make(_text->lowercase()));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  return map;
}

void PretrainedBase::save(const std::string& path) const {
  // The whole tree is built before writeFileReplacing is called, so every model, index and the
  // tokenizer is converted before any output is written.
  auto tree = toArchive();
  writeFileReplacing(path, [&tree](std::ostream& output) { ar::serialize(tree, output); });
}

std::shared_ptr<PretrainedBase> PretrainedBase::load(const std::string& path) {
  // The reader deserializes the tree and rebuilds the object through fromArchive, so the layout it
  // expects is exactly what save wrote.
  return ar::loadSavedFile(path, ar::FileKind::PretrainedBase, [](std::istream& input) {
    auto tree = ar::deserialize(input);
    return fromArchive(*tree);
  });
}

kesh::ModelPtr PretrainedBase::model() const {
  if (_models.empty()) {
    throw std::invalid_argument("Cannot access model attribute of pretrained base.");
  }
  return _models.front();
}

}  // namespace velmora::automl
