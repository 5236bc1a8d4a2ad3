// Old binary forms of the extreme-classification backend and of its
// balancing store, and the backend's registered name.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>

#include <stdexcept>
#include <string>

#include "archive/legacy_io.hpp"
#include "automl/qvm/balancing_samples.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/files.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

namespace {

// Counts are written as cereal size tags, the form readCount reads back.
template <class Archive>
void writeCount(Archive& archive, uint64_t count) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(count)));
}

// A count of entries that each take at least `entry_bytes` bytes, checked
// against the bytes left before anything is sized by it.
uint64_t readCount(serialization::BoundedBinaryInputArchive& archive, uint64_t entry_bytes) {
  // The count is checked against the bytes left before any container is sized by it, so a corrupt
  // count fails here instead of reserving a huge vector.
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(static_cast<uint64_t>(count), entry_bytes);
  return static_cast<uint64_t>(count);
}

}  // namespace

template <class Archive>
void BalancingSamples::save(Archive& archive) const {
  // Column names first, then dimensions and limits, then the documents and the id set: the same
  // order load reads.
  archive(_indicesCol, _valuesCol, _labelsCol, _docIdsCol);
  archive(_indicesDim, _labelDim, _maxDocs, _maxSamplesPerDoc);
  writeCount(archive, _samples.size());
  // Documents are written in the unordered map's iteration order; load does not depend on that
  // order.
  for (const auto& [doc, list] : _samples) {
    archive(doc);
    writeCount(archive, list.size());
    for (const auto& sample : list) {
      serialization::saveNumbers(archive, sample.indices);
      serialization::saveNumbers(archive, sample.values);
      serialization::saveNumbers(archive, sample.labels);
    }
  }
  writeCount(archive, _docIds.size());
  for (uint32_t doc : _docIds) {
    archive(doc);
  }
}

template <class Archive>
void BalancingSamples::load(Archive& archive) {
  // Everything is read into locals and moved into the members only at the end, so a throw partway
  // through leaves the store as it was.
  std::string indicesCol;
  std::string valuesCol;
  std::string labelsCol;
  std::string docIdsCol;
  archive(indicesCol, valuesCol, labelsCol, docIdsCol);
  uint64_t indicesDim = 0;
  uint64_t labelDim = 0;
  uint64_t maxDocs = 0;
  uint64_t maxSamplesPerDoc = 0;
  archive(indicesDim, labelDim, maxDocs, maxSamplesPerDoc);

  // A document takes at least its id and its sample count, a sample its
  // three counts.
  std::unordered_map<uint32_t, std::vector<BalancingSample>> samples;
  // 4 + 8 is a u32 id plus a u64 sample count; a claimed 1000 documents needs at least 12000 bytes
  // left.
  const uint64_t numDocs = readCount(archive, 4 + 8);
  for (uint64_t d = 0; d < numDocs; d++) {
    uint32_t doc = 0;
    archive(doc);
    // A claimed 10 samples needs at least 240 bytes left.
    const uint64_t numSamples = readCount(archive, 3 * 8);
    std::vector<BalancingSample> list;
    list.reserve(numSamples);
    for (uint64_t i = 0; i < numSamples; i++) {
      BalancingSample& sample = list.emplace_back();
      serialization::loadNumbers(archive, sample.indices);
      serialization::loadNumbers(archive, sample.values);
      serialization::loadNumbers(archive, sample.labels);
    }
    // As in the archive form, a later list for the same id replaces an
    // earlier one.
    samples[doc] = std::move(list);
  }
  std::unordered_set<uint32_t> docIds;
  // Each id takes 4 bytes; a repeated id is kept once in the set.
  const uint64_t numIds = readCount(archive, 4);
  for (uint64_t i = 0; i < numIds; i++) {
    uint32_t doc = 0;
    archive(doc);
    docIds.insert(doc);
  }

  _indicesCol = std::move(indicesCol);
  _valuesCol = std::move(valuesCol);
  _labelsCol = std::move(labelsCol);
  _docIdsCol = std::move(docIdsCol);
  _indicesDim = indicesDim;
  _labelDim = labelDim;
  _maxDocs = maxDocs;
  _maxSamplesPerDoc = maxSamplesPerDoc;
  _samples = std::move(samples);
  _docIds = std::move(docIds);
  // Reseeding makes draws after a load start from the fixed seed rather than from wherever this
  // object's generator had got to.
  _rng.seed(kSeed);
}

template void BalancingSamples::save(cereal::BinaryOutputArchive&) const;
template void BalancingSamples::load(serialization::BoundedBinaryInputArchive&);

// The classifier and decode settings are read straight into the members; only the balancing store
// is rebuilt from scratch.
void QVMMach::load(serialization::BoundedBinaryInputArchive& archive, uint32_t version) {
  std::string saved;
  archive(saved);
  checkSavedVersion(version, kQVMMachClassVersion, saved, buildVersion(), "QVM_MACH_CLASSIFIER");
  archive(_classifier, _featurizer, _defaultTopKToReturn, _numBucketsToEval,
          _machSamplingThreshold);
  uint8_t absent = 1;
  archive(absent);
  // Only 0 (present) and 1 (absent) are valid; any other byte, for example 2, is refused.
  if (absent > 1) {
    throw std::invalid_argument("Invalid saved extreme classification model: the balancing "
                                "samples flag is " +
                                std::to_string(absent) + ".");
  }
  // Reset first, so that a file without a store drops any store this object already held.
  _balancing.reset();
  if (absent == 0) {
    _balancing.emplace();
    _balancing->load(archive);
  }
  checkParts();
  // As after loading the archive form: the index-driven output sampling is
  // installed again over the loaded index.
  updateSamplingStrategy();
}

// Written in the order load reads: version string, members, absent byte, then the store only when
// the byte is 0.
void QVMMach::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  std::string current(buildVersion());
  checkSavedVersion(version, kQVMMachClassVersion, current, buildVersion(), "QVM_MACH_CLASSIFIER");
  archive(current, _classifier, _featurizer, _defaultTopKToReturn, _numBucketsToEval,
          _machSamplingThreshold);
  const uint8_t absent = _balancing ? 0 : 1;
  archive(absent);
  if (_balancing) {
    _balancing->save(archive);
  }
}

}  // namespace velmora::automl::qvm

CEREAL_CLASS_VERSION(velmora::automl::qvm::QVMMach, velmora::automl::qvm::kQVMMachClassVersion)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::automl::qvm::QVMMach, "velmora::automl::qvm::QVMMach")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::automl::qvm::QVMBackend,
                                     velmora::automl::qvm::QVMMach)
