// Old binary form of the block-based extreme classifier and its registered
// name: the build version string and the saved-version check, the
// classifier, the label block (which the labeled factory shares by
// reference), the two factories, the decode settings, the sampling threshold
// and the optional balancing store behind its absent byte.

#include "archive/cereal_archives.hpp"

#include <stdexcept>
#include <string>

#include "automl/qvm/qvm_mach_classifier.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

namespace {

constexpr const char* kRecord = "QVM_MACH_CLASSIFIER";

}  // namespace

void QVMMachClassifier::load(serialization::BoundedBinaryInputArchive& archive,
                             uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMMachClassifierClassVersion, saved, buildVersion(), kRecord);
  archive(_classifier, _machLabelBlock, _datasetFactory, _preHashedLabelsDatasetFactory,
          _defaultTopKToReturn, _numBucketsToEval, _machSamplingThreshold);
  uint8_t absent = 1;
  archive(absent);
  if (absent == 0) {
    _rlhfSampler.emplace(0, 0);
    archive(*_rlhfSampler);
  }
  if (!_classifier || !_machLabelBlock || !_datasetFactory || !_preHashedLabelsDatasetFactory ||
      !_datasetFactory->labeledFeaturizer() ||
      !_preHashedLabelsDatasetFactory->labeledFeaturizer()) {
    throw std::invalid_argument(
        "Invalid saved extreme classifier: the classifier, label block or a featurizer is "
        "missing.");
  }
  const auto& model = _classifier->model();
  if (model->outputs().size() != 1 || model->labels().size() != 2 ||
      model->outputs().front()->dim() != getIndex()->numBuckets()) {
    throw std::invalid_argument(
        "Invalid saved extreme classifier: the model's output does not match its index.");
  }
}

void QVMMachClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  std::string current(buildVersion());
  checkSavedVersion(version, kQVMMachClassifierClassVersion, current, buildVersion(), kRecord);
  archive(current, _classifier, _machLabelBlock, _datasetFactory, _preHashedLabelsDatasetFactory,
          _defaultTopKToReturn, _numBucketsToEval, _machSamplingThreshold);
  const uint8_t absent = _rlhfSampler ? 0 : 1;
  archive(absent);
  if (_rlhfSampler) {
    archive(*_rlhfSampler);
  }
}

}  // namespace velmora::automl::qvm

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMMachClassifier,
                     velmora::automl::qvm::kQVMMachClassifierClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMMachClassifier,
                               "velmora::automl::qvm::QVMMachClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMMachClassifier)
