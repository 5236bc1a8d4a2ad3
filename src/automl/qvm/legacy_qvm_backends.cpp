// Old binary forms of the regression, sequence and graph backends, and their
// registered names. Each body begins with the build version string and the
// saved-version check (on saving too), then the backend's members. The graph
// body is only read.

#include "archive/cereal_archives.hpp"

#include <stdexcept>
#include <string>

#include "automl/qvm/qvm_graph_classifier.hpp"
#include "automl/qvm/qvm_recurrent_classifier.hpp"
#include "automl/qvm/qvm_regression.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

// The build version string comes first, so checkSavedVersion can compare it and the archive's
// class version before any member is read.
void QVMRegression::load(serialization::BoundedBinaryInputArchive& archive, uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMRegressionClassVersion, saved, buildVersion(), "QVM_REGRESSION");
  // The members must be read in exactly the order save writes them at 391; checkParts runs only
  // once all three are in.
  archive(_model, _featurizer, _regressionBinning);
  checkParts();
}

// The string written is this build's version, which a later load reads back and passes to
// checkSavedVersion as the saved one.
void QVMRegression::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  std::string current(buildVersion());
  checkSavedVersion(version, kQVMRegressionClassVersion, current, buildVersion(),
                    "QVM_REGRESSION");
  archive(current, _model, _featurizer, _regressionBinning);
}

void QVMRecurrentClassifier::load(serialization::BoundedBinaryInputArchive& archive,
                                  uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMRecurrentClassifierClassVersion, saved, buildVersion(),
                    "QVM_RECURRENT_CLASSIFIER");
  // The target name precedes the target, matching the order at 408; reordering either side makes
  // old files unreadable.
  archive(_targetName, _target, _model, _featurizer, _freezeHashTables);
  checkParts();
}

void QVMRecurrentClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  std::string current(buildVersion());
  checkSavedVersion(version, kQVMRecurrentClassifierClassVersion, current, buildVersion(),
                    "QVM_RECURRENT_CLASSIFIER");
  archive(current, _targetName, _target, _model, _featurizer, _freezeHashTables);
}

// Only a reader exists for this backend; a missing classifier or featurizer is refused once both
// have been read, with no further check of their contents.
void QVMGraphClassifier::load(serialization::BoundedBinaryInputArchive& archive,
                              uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMGraphClassifierClassVersion, saved, buildVersion(),
                    "QVM_GRAPH_CLASSIFIER");
  archive(_classifier, _featurizer);
  if (!_classifier || !_featurizer) {
    throw std::invalid_argument(
        "Invalid saved graph model: the classifier or the featurizer is missing.");
  }
}

}  // namespace velmora::automl::qvm

// CEREAL_CLASS_VERSION ties each version constant to its type; cereal stores the version with the
// record and passes it to load and save as `version`. The registered names are the strings old
// files hold, so they must not change.
CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMRegression,
                     velmora::automl::qvm::kQVMRegressionClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMRegression,
                               "velmora::automl::qvm::QVMRegression")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMRegression)

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMRecurrentClassifier,
                     velmora::automl::qvm::kQVMRecurrentClassifierClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMRecurrentClassifier,
                               "velmora::automl::qvm::QVMRecurrentClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMRecurrentClassifier)

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMGraphClassifier,
                     velmora::automl::qvm::kQVMGraphClassifierClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMGraphClassifier,
                               "velmora::automl::qvm::QVMGraphClassifier")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMGraphClassifier)
