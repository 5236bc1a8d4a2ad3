// Old binary form of the query-reformulation backend and its registered name.

#include "archive/cereal_archives.hpp"

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <stdexcept>

#include "automl/qvm/query_reformulation.hpp"
#include "automl/spell/flash_index.hpp"
#include "automl/spell/sym_pretrainer.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/thread_safe_vocabulary.hpp"

namespace velmora::automl::qvm {

// The spell checker's record follows only when the flag written just before it is set, so the flag
// must precede it; load reads the same fields in this order and makes the same decision.
void QVMQueryReformulation::save(cereal::BinaryOutputArchive& archive) const {
  archive(_flashIndex, _inferenceFeaturizer, _phraseIdMap, _incorrectColumnName, _correctColumnName,
          _delimiter, _nGrams, _useSpellChecker);
  if (_useSpellChecker) {
    archive(_spellChecker);
  }
}

// Fields are read straight into the members, in the order save writes them; the checks below run
// only once every record, including the optional spell checker, has been read.
void QVMQueryReformulation::load(serialization::BoundedBinaryInputArchive& archive) {
  archive(_flashIndex, _inferenceFeaturizer, _phraseIdMap, _incorrectColumnName, _correctColumnName,
          _delimiter, _nGrams, _useSpellChecker);
  if (_useSpellChecker) {
    archive(_spellChecker);
  }
  // Every operation needs these: refuse the file now rather than fail later.
  if (!_flashIndex || !_inferenceFeaturizer || !_phraseIdMap ||
      (_useSpellChecker && !_spellChecker)) {
    throw std::invalid_argument(
        "Invalid saved query reformulation model: the index, the featurizer, the phrase "
        "vocabulary or the spell checker is missing.");
  }
  // One dataset is required: a featurizer that reports 0 or 2 datasets is refused here, even
  // though every part is present.
  if (_inferenceFeaturizer->getNumDatasets() != 1) {
    throw std::invalid_argument(
        "Invalid saved query reformulation model: the featurizer must have one output.");
  }
}

}  // namespace velmora::automl::qvm

// Old files name the type by this string in their polymorphic records, so the string must stay
// fixed for them to load.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMQueryReformulation,
                               "velmora::automl::qvm::QVMQueryReformulation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMQueryReformulation)
