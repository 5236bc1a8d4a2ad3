// Old binary forms (read only) of the QVM classification backend and its classifier, and
// their registered names.

#include "archive/cereal_archives.hpp"

#include "automl/qvm/legacy_qvm.hpp"

#include <stdexcept>
#include <string>

#include "automl/qvm/qvm_classifier.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

namespace utils {

template <class Archive>
void Classifier::load(Archive& archive) {
  kesh::ModelPtr model;
  kesh::ComputationPtr emb;
  bool freeze = true;
  archive(model, emb, freeze);
  bool absent = true;
  archive(absent);
  std::optional<float> threshold;
  if (!absent) {
    float value = 0;
    archive(value);
    threshold = value;
  }
  if (!model || model->outputs().size() != 1) {
    throw std::invalid_argument("Classifier utility is intended for single output models.");
  }
  // The embedding computation must be one of the model's own.
  bool found = false;
  for (const auto& computation : model->computationOrder()) {
    found = found || computation == emb;
  }
  if (!emb || !found) {
    throw std::invalid_argument(
        "Invalid saved classifier: the embedding computation is not part of the model.");
  }
  _model = std::move(model);
  _emb = std::move(emb);
  _freezeHashTables = freeze;
  _binaryPredictionThreshold = threshold;
}

template void Classifier::load(serialization::BoundedBinaryInputArchive&);

}  // namespace utils

void QVMClassifier::load(serialization::BoundedBinaryInputArchive& archive, uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMClassifierClassVersion, saved, buildVersion(), "QVM_CLASSIFIER");
  archive(_classifier, _featurizer);
  if (!_classifier || !_featurizer) {
    throw std::invalid_argument(
        "Invalid saved QVM classifier: the classifier or the featurizer is missing.");
  }
  _labelVocabKey = "__label_vocab__";
}

std::unique_ptr<QVMBackend> readLegacyBackend(serialization::BoundedBinaryInputArchive& archive) {
  std::unique_ptr<QVMBackend> backend;
  archive(backend);
  if (!backend) {
    throw std::invalid_argument("Invalid saved QuorumVectorModel: the backend is missing.");
  }
  return backend;
}

}  // namespace velmora::automl::qvm

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMClassifier,
                     velmora::automl::qvm::kQVMClassifierClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMClassifier,
                               "velmora::automl::qvm::QVMClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMClassifier)
