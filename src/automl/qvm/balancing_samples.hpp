#pragma once

// A bounded pool of featurised training rows per document, mixed into every
// feedback update of an extreme classifier so that the update also revisits
// the documents it already predicts.
//
// No lock: used by its backend from one thread at a time.

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.hpp"
#include "automl/qvm/label_balancing_store.hpp"
#include "data/column_map.hpp"

namespace velmora::automl::qvm {

struct BalancingSample {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  std::vector<uint32_t> labels;
};

class BalancingSamples {
 public:
  static constexpr uint32_t kSeed = 7240924;

  BalancingSamples(std::string indices_col, std::string values_col, std::string labels_col,
                   std::string doc_ids_col, uint64_t indices_dim, uint64_t label_dim,
                   uint64_t max_docs, uint64_t max_samples_per_doc);
  // The contents of a block-based model's store: its limits and id set as
  // they are, each pair's input ids and values and its label ids (caps not
  // applied). Throws std::invalid_argument "Cannot convert balancing
  // samples." for a dense vector.
  BalancingSamples(const LabelBalancingStore& store, std::string indices_col,
                   std::string values_col, std::string labels_col, std::string doc_ids_col,
                   uint64_t indices_dim, uint64_t label_dim);
  explicit BalancingSamples(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  // One sample per row under the row's first document id.
  void addSamples(const data::ColumnMap& columns);
  // Kept while the document has room (and, for a new document, while fewer
  // than max_docs are held); a full list has a random slot replaced.
  void addSample(uint32_t doc, BalancingSample sample);

  // n rows: every document n / D times in map order, then the remainder
  // from distinct random documents; each a random sample of its document.
  // Nothing for n = 0. Throws std::runtime_error "Cannot call associate
  // before training, coldstarting, or introducing documents." when empty.
  data::ColumnMap getBalancingSamples(uint64_t n);
  data::ColumnMap allSamples() const;
  uint64_t numSamples() const;
  void clear();

  uint64_t maxDocs() const { return _maxDocs; }
  uint64_t maxSamplesPerDoc() const { return _maxSamplesPerDoc; }
  const std::unordered_map<uint32_t, std::vector<BalancingSample>>& samples() const {
    return _samples;
  }
  const std::unordered_set<uint32_t>& docIds() const { return _docIds; }

  // Old binary form (loading and saving): the settings, the samples and the
  // id set; the generator is not saved. A default-constructed store (no
  // column names, no samples) is the target of loading.
  BalancingSamples() = default;
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  // Uniform in [0, m) from as many generator outputs as needed.
  uint64_t drawBelow(uint64_t m);
  const BalancingSample* pickOne(const std::vector<BalancingSample>& list);
  data::ColumnMap makeColumnMap(const std::vector<const BalancingSample*>& samples,
                                std::vector<uint32_t> ids) const;

  std::string _indicesCol;
  std::string _valuesCol;
  std::string _labelsCol;
  std::string _docIdsCol;
  uint64_t _indicesDim = 0;
  uint64_t _labelDim = 0;
  uint64_t _maxDocs = 0;
  uint64_t _maxSamplesPerDoc = 0;
  std::unordered_map<uint32_t, std::vector<BalancingSample>> _samples;
  std::unordered_set<uint32_t> _docIds;
  std::mt19937 _rng{kSeed};
};

}  // namespace velmora::automl::qvm
