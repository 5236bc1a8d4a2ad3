/*
 * Wraps one tagging backend behind the user-facing NER object: constructors pick or rebuild a
 * backend, tagging and training are forwarded to it, and persistence goes through an archive tree.
 * That tree's "type" entry selects the backend class that reads the nested "ner_backend_model"
 * tree. fromPretrained dispatches on the same "type" strings as fromArchive, so a new backend kind
 * needs both.
 */
#include "kesh/ner/ner.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "kesh/ner/ner_kesh_model.hpp"
#include "kesh/ner/ner_qvm_model.hpp"
#include "module/staged_save.hpp"
#include "module/files.hpp"

namespace velmora::kesh::NER {

NER::NER(NerBackendPtr backend) : _backend(std::move(backend)) {
  if (!_backend) {
    throw std::invalid_argument("A NER model needs a backend.");
  }
}

std::shared_ptr<NER> NER::make(std::string tokensColumn, std::string tagsColumn,
                               TagToLabel tagToLabel,
                               std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                               std::optional<data::FeatureEnhancementConfig> featureConfig) {
  return std::make_shared<NER>(std::make_shared<NerQVMModel>(
      std::move(tokensColumn), std::move(tagsColumn), std::move(tagToLabel),
      std::move(targetWordTokenizers), std::move(featureConfig)));
}

std::shared_ptr<NER> NER::fromPretrained(
    const std::string& modelPath, std::string tokensColumn, std::string tagsColumn,
    TagToLabel tagToLabel, std::optional<data::FeatureEnhancementConfig> featureConfig) {
  const std::shared_ptr<NER> pretrained = load(modelPath);
  // Any type other than "kesh_ner" is treated as a QVM backend, which holds because load accepts
  // only the two kinds. A reference dynamic_cast throws std::bad_cast if the object does not match
  // the kind type() reports. The new backend copies from the loaded one but takes the caller's
  // columns and tag map.
  if (pretrained->type() == "kesh_ner") {
    const auto& backend = dynamic_cast<const NerKeshModel&>(*pretrained->_backend);
    return std::make_shared<NER>(std::make_shared<NerKeshModel>(
        backend, std::move(tokensColumn), std::move(tagsColumn), std::move(tagToLabel)));
  }
  const auto& backend = dynamic_cast<const NerQVMModel&>(*pretrained->_backend);
  return std::make_shared<NER>(std::make_shared<NerQVMModel>(
      backend, std::move(tokensColumn), std::move(tagsColumn), std::move(tagToLabel),
      std::move(featureConfig)));
}

std::vector<SentenceTags> NER::getNerTags(const std::vector<std::vector<std::string>>& tokens,
                                          uint32_t top_k) const {
  return _backend->getTags(tokens, top_k);
}

History NER::train(const NerTrainArguments& args) const { return _backend->train(args); }

ar::ArchivePtr NER::toArchive() const {
  auto map = ar::Map::make();
  // Stored beside the backend's own tree so fromArchive can pick the class before reading that
  // tree.
  map->set("type", ar::Value<std::string>::make(_backend->type()));
  map->set("ner_backend_model", _backend->toArchive());
  return map;
}

std::shared_ptr<NER> NER::fromArchive(const ar::Archive& archive) {
  const std::string& type = archive.getAs<std::string>("type");
  if (type == "kesh_ner") {
    return std::make_shared<NER>(NerKeshModel::fromArchive(*archive.get("ner_backend_model")));
  }
  if (type == "qvm_ner") {
    return std::make_shared<NER>(NerQVMModel::fromArchive(*archive.get("ner_backend_model")));
  }
  throw std::invalid_argument("Cannot load a NER backend of type: " + type);
}

void NER::save(const std::string& path) const {
  // Build the tree before the file is touched: a failure leaves nothing.
  const ar::ArchivePtr archive = toArchive();
  writeFileReplacing(path, [&](std::ostream& output) { ar::serialize(archive, output); });
}

void NER::save(std::ostream& output) const { ar::serialize(toArchive(), output); }

std::shared_ptr<NER> NER::load(const std::string& path) {
  // The stream overload is handed over as the parser, so files and streams go through the same
  // fromArchive dispatch.
  return ar::loadSavedFile(path, ar::FileKind::NerModel,
                           [](std::istream& input) { return load(input); });
}

std::shared_ptr<NER> NER::load(std::istream& input) {
  // The whole tree is deserialized before dispatch, so an unknown "type" is reported only after
  // the input is read.
  return fromArchive(*ar::deserialize(input));
}

}  // namespace velmora::kesh::NER
