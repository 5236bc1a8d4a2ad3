// Old binary forms of the QVM classification backend and its classifier,
// their registered names, and the writer of whole old model files.

#include "archive/cereal_archives.hpp"

#include "automl/qvm/legacy_qvm.hpp"

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "automl/qvm/query_reformulation.hpp"
#include "automl/qvm/qvm_classifier.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/qvm/qvm_mach_classifier.hpp"
#include "automl/qvm/qvm_recurrent_classifier.hpp"
#include "automl/qvm/qvm_regression.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

namespace utils {

namespace {

// The embedding computation is written as a pointer record after the model.
// Old files held the model as an object graph, so that record refers back to
// one of the graph's computations. A model in its current layout is a single
// record that numbers none of its computations; so that the same reference
// still finds one, both sides give the model's computations, in computation
// order, the pointer ids that come next, as if their records had followed
// the model. Old files never use those ids: a later record that brings a new
// object with one of them replaces the stand-in, as the reader registers
// whatever a new record brings.
void numberComputations(cereal::BinaryOutputArchive& archive, const kesh::Model& model) {
  for (const auto& computation : model.computationOrder()) {
    archive.registerSharedPointer(computation);
  }
}

void numberComputations(serialization::BoundedBinaryInputArchive& archive,
                        const kesh::Model& model) {
  serialization::BoundedStreamReader& reader = archive.reader();
  uint32_t id = reader.highestSharedId();
  for (const auto& computation : model.computationOrder()) {
    if (id == UINT32_MAX >> 1) {
      throw std::invalid_argument("Invalid saved classifier: too many objects in the file.");
    }
    id++;
    archive.registerSharedPointer(id, computation);
    reader.recordShared(id, typeid(kesh::Computation), /*constructed=*/true);
  }
}

}  // namespace

template <class Archive>
void Classifier::save(Archive& archive) const {
  if (!_model || !_emb) {
    throw std::invalid_argument("Cannot save a classifier without a model.");
  }
  // After setModel the embedding may belong to the previous model; as in the
  // archive form, the new model's computation of that name stands for it.
  kesh::ComputationPtr emb;
  for (const auto& computation : _model->computationOrder()) {
    if (computation == _emb || (!emb && computation->name() == _emb->name())) {
      emb = computation;
    }
  }
  if (!emb) {
    throw std::invalid_argument("Could not find computation with name '" + _emb->name() + "'.");
  }
  archive(_model);
  numberComputations(archive, *_model);
  archive(emb, _freezeHashTables);
  const uint8_t absent = _binaryPredictionThreshold ? 0 : 1;
  archive(absent);
  if (_binaryPredictionThreshold) {
    archive(*_binaryPredictionThreshold);
  }
}

template void Classifier::save(cereal::BinaryOutputArchive&) const;

template <class Archive>
void Classifier::load(Archive& archive) {
  kesh::ModelPtr model;
  kesh::ComputationPtr emb;
  bool freeze = true;
  const uint32_t before = archive.reader().highestSharedId();
  archive(model);
  // Only a model record that brought a new model numbers its computations
  // (as on the writing side, where a model written again adds no ids).
  if (model && archive.reader().highestSharedId() > before) {
    numberComputations(archive, *model);
  }
  archive(emb, freeze);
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

void QVMClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  std::string current(buildVersion());
  checkSavedVersion(version, kQVMClassifierClassVersion, current, buildVersion(),
                    "QVM_CLASSIFIER");
  archive(current, _classifier, _featurizer);
}

std::unique_ptr<QVMBackend> readLegacyBackend(serialization::BoundedBinaryInputArchive& archive) {
  std::unique_ptr<QVMBackend> backend;
  archive(backend);
  if (!backend) {
    throw std::invalid_argument("Invalid saved QuorumVectorModel: the backend is missing.");
  }
  return backend;
}

void writeLegacyBackend(cereal::BinaryOutputArchive& archive, const QVMBackend& backend) {
  const bool hasOldForm =
      dynamic_cast<const QVMClassifier*>(&backend) || dynamic_cast<const QVMRegression*>(&backend) ||
      dynamic_cast<const QVMRecurrentClassifier*>(&backend) ||
      dynamic_cast<const QVMQueryReformulation*>(&backend) ||
      dynamic_cast<const QVMMach*>(&backend) || dynamic_cast<const QVMMachClassifier*>(&backend);
  if (!hasOldForm) {
    throw std::invalid_argument("This type of model has no old file form to write.");
  }
  // cereal writes a polymorphic object through an owning pointer; this one
  // only borrows the backend.
  struct Borrowed {
    void operator()(QVMBackend* /*backend*/) const noexcept {}
  };
  const std::unique_ptr<QVMBackend, Borrowed> record(const_cast<QVMBackend*>(&backend));
  archive(record);
}

void writeLegacyModelFile(std::ostream& output, const QVMBackend& backend) {
  {
    cereal::BinaryOutputArchive archive(output);
    archive(uint32_t{2}, std::string(buildVersion()));
    writeLegacyBackend(archive, backend);
  }
  output.flush();
  if (!output) {
    throw std::runtime_error("Failed to write the QuorumVectorModel.");
  }
}

}  // namespace velmora::automl::qvm

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMClassifier,
                     velmora::automl::qvm::kQVMClassifierClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMClassifier,
                               "velmora::automl::qvm::QVMClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMClassifier)
