/*
 * Keeps a bounded list of (input, label) vector pairs per document id and hands out samples drawn
 * across those documents for balancing. addSample fills a list up to its cap, then overwrites a
 * random slot. getBalancingSamples spreads draws evenly over documents before drawing the
 * remainder from random ones. save and load use one fixed field order, and load builds everything
 * aside first.
 */
#include "archive/cereal_archives.hpp"

#include "automl/qvm/label_balancing_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "archive/bounded_input_archive.hpp"
#include "dataset/uniform_index.hpp"

namespace velmora::automl::qvm {

namespace {

// The fewest bytes one saved document, pair and id can take: a document is
// its id and its pair count; a vector its length and two flag bytes.
constexpr uint64_t kMinDocumentBytes = 4 + 8;
constexpr uint64_t kMinPairBytes = 2 * (4 + 1 + 1);
constexpr uint64_t kIdBytes = 4;

template <class Archive>
uint64_t readCount(Archive& archive, uint64_t element_bytes) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // The count is checked against at least element_bytes per element before the caller reserves or
  // sizes anything from it.
  archive.requireElements(static_cast<uint64_t>(count), element_bytes);
  return static_cast<uint64_t>(count);
}

template <class Archive>
void writeCount(Archive& archive, uint64_t count) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(count)));
}

}  // namespace

void LabelBalancingStore::addSample(uint32_t doc, const kesh::KeshVector& input,
                                    const kesh::KeshVector& label) {
  // Once the map holds _maxDocs documents, no sample is kept, not even for a document already in
  // it.
  if (_samples.size() >= _maxDocs) {
    return;
  }
  if (_maxSamplesPerDoc == 0) {
    return;  // no slot to keep it in
  }
  // The early returns above matter: operator[] adds an empty list for a new document.
  auto& list = _samples[doc];
  if (list.size() < _maxSamplesPerDoc) {
    list.emplace_back(input, label);
    _docIds.insert(doc);
    return;
  }
  // Example: with a cap of 3, a fourth sample for a document overwrites one of its three slots
  // chosen by uniformIndex, so the list never grows past the cap.
  uint32_t slot = dataset::uniformIndex(_rng, static_cast<uint32_t>(_maxSamplesPerDoc));
  list[slot] = Pair(input, label);
}

const LabelBalancingStore::Pair* LabelBalancingStore::pickOne(const std::vector<Pair>& list) {
  // Selection sampling of one element.
  uint64_t left = list.size();
  for (const auto& pair : list) {
    // At the last element left is 1, so a draw below 1 returns it; only an empty list ends with
    // nullptr.
    if (dataset::uniformBelow(_rng, left) < 1) {
      return &pair;
    }
    left--;
  }
  return nullptr;
}

std::vector<LabelBalancingStore::Pair> LabelBalancingStore::getBalancingSamples(uint64_t n) {
  std::vector<Pair> drawn;
  // n == 0 returns before the empty check, so it never throws.
  if (n == 0) {
    return drawn;
  }
  if (_samples.empty()) {
    throw std::runtime_error(
        "Cannot call associate before training, coldstarting, or introducing documents.");
  }
  drawn.reserve(n);
  auto take = [&](const std::vector<Pair>& list) {
    if (const Pair* pair = pickOne(list)) {
      drawn.push_back(*pair);
    }
  };
  // Example: n = 7 over 3 documents gives 2 passes that take 6 samples, one per document in each
  // pass, and leaves n = 1 for the random part.
  auto passes = static_cast<uint32_t>(n / _samples.size());
  for (uint32_t pass = 0; pass < passes; pass++) {
    for (const auto& [doc, list] : _samples) {
      take(list);
      n--;
    }
  }
  if (n > 0) {
    // The remainder is smaller than the document count and comes from that many ids picked by
    // selectionSample.
    for (uint32_t doc : dataset::selectionSample(_rng, _docIds, n)) {
      take(_samples.at(doc));
    }
  }
  // drawn holds one pair fewer than n for each draw from an empty list.
  return drawn;
}

void LabelBalancingStore::clear() {
  _samples.clear();
  _docIds.clear();
}

uint64_t LabelBalancingStore::numSamples() const {
  uint64_t total = 0;
  for (const auto& [doc, list] : _samples) {
    total += list.size();
  }
  return total;
}

template <class Archive>
void LabelBalancingStore::save(Archive& archive) const {
  writeCount(archive, _samples.size());
  for (const auto& [doc, list] : _samples) {
    archive(doc);
    writeCount(archive, list.size());
    for (const auto& [input, label] : list) {
      archive(input, label);
    }
  }
  writeCount(archive, _docIds.size());
  for (uint32_t doc : _docIds) {
    archive(doc);
  }
  archive(_maxDocs, _maxSamplesPerDoc);
}

template <class Archive>
void LabelBalancingStore::load(Archive& archive) {
  std::unordered_map<uint32_t, std::vector<Pair>> samples;
  uint64_t documents = readCount(archive, kMinDocumentBytes);
  samples.reserve(documents);
  for (uint64_t i = 0; i < documents; i++) {
    uint32_t doc = 0;
    archive(doc);
    uint64_t pairs = readCount(archive, kMinPairBytes);
    std::vector<Pair> list(pairs);
    for (auto& [input, label] : list) {
      archive(input, label);
    }
    // A repeated id keeps the later list, as a map read entry by entry does.
    samples[doc] = std::move(list);
  }
  std::unordered_set<uint32_t> ids;
  uint64_t count = readCount(archive, kIdBytes);
  ids.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t doc = 0;
    archive(doc);
    ids.insert(doc);
  }
  uint64_t max_docs = 0;
  uint64_t max_samples_per_doc = 0;
  archive(max_docs, max_samples_per_doc);
  // Members are set only after every read has succeeded, so a failed load leaves the store as it
  // was.
  _samples = std::move(samples);
  _docIds = std::move(ids);
  _maxDocs = max_docs;
  _maxSamplesPerDoc = max_samples_per_doc;
}

// save and load are compiled only for these two archive types.
template void LabelBalancingStore::save(cereal::BinaryOutputArchive&) const;
template void LabelBalancingStore::load(serialization::BoundedBinaryInputArchive&);

}  // namespace velmora::automl::qvm
