/*
 * Keeps a bounded store of training samples per document and draws random subsets back as column
 * maps, in the same four-column layout (indices, values, labels, doc id) that addSamples reads. It
 * holds at most _maxDocs documents and _maxSamplesPerDoc samples each; once a list is full, each
 * new sample overwrites a uniformly chosen slot. getBalancingSamples spreads a request evenly over
 * documents, then tops up from a random selection of them. The state can be copied from a
 * LabelBalancingStore, archived and restored, or cleared, and the one generator _rng drives all
 * randomness.
 */
#include "automl/qvm/balancing_samples.hpp"

#include <limits>
#include <stdexcept>

#include "data/columns.hpp"
#include "dataset/uniform_index.hpp"

namespace velmora::automl::qvm {

namespace {

// The dimension given to the doc-id column is the largest uint32_t value, as the ids carry no
// smaller bound here.
constexpr uint64_t kDocIdDim = std::numeric_limits<uint32_t>::max();

}  // namespace

BalancingSamples::BalancingSamples(std::string indices_col, std::string values_col,
                                   std::string labels_col, std::string doc_ids_col,
                                   uint64_t indices_dim, uint64_t label_dim, uint64_t max_docs,
                                   uint64_t max_samples_per_doc)
    : _indicesCol(std::move(indices_col)),
      _valuesCol(std::move(values_col)),
      _labelsCol(std::move(labels_col)),
      _docIdsCol(std::move(doc_ids_col)),
      _indicesDim(indices_dim),
      _labelDim(label_dim),
      _maxDocs(max_docs),
      _maxSamplesPerDoc(max_samples_per_doc) {}

// Takes the store's caps, doc ids and samples; only sparse vectors convert, and a single dense
// input or label aborts the whole construction.
BalancingSamples::BalancingSamples(const LabelBalancingStore& store, std::string indices_col,
                                   std::string values_col, std::string labels_col,
                                   std::string doc_ids_col, uint64_t indices_dim,
                                   uint64_t label_dim)
    : BalancingSamples(std::move(indices_col), std::move(values_col), std::move(labels_col),
                       std::move(doc_ids_col), indices_dim, label_dim, store.maxDocs(),
                       store.maxSamplesPerDoc()) {
  _docIds = store.docIds();
  _samples.reserve(store.samples().size());
  for (const auto& [doc, pairs] : store.samples()) {
    auto& list = _samples[doc];
    list.reserve(pairs.size());
    for (const auto& [input, label] : pairs) {
      if (input.isDense() || label.isDense()) {
        throw std::invalid_argument("Cannot convert balancing samples.");
      }
      // The first len entries of each sparse vector are copied, so the result shares no memory
      // with the store.
      list.push_back({{input.active_neurons, input.active_neurons + input.len},
                      {input.activations, input.activations + input.len},
                      {label.active_neurons, label.active_neurons + label.len}});
    }
  }
}

// Reads the layout that toArchive writes. The sample count per entry follows indices, while values
// and labels are read with at(), so a shorter list throws std::out_of_range. Loaded lists are not
// trimmed to the stored caps.
BalancingSamples::BalancingSamples(const ar::Archive& archive)
    : _indicesCol(archive.getAs<std::string>("indices_col")),
      _valuesCol(archive.getAs<std::string>("values_col")),
      _labelsCol(archive.getAs<std::string>("labels_col")),
      _docIdsCol(archive.getAs<std::string>("doc_ids_col")),
      _indicesDim(archive.getAs<uint64_t>("indices_dim")),
      _labelDim(archive.getAs<uint64_t>("label_dim")),
      _maxDocs(archive.getAs<uint64_t>("max_docs")),
      _maxSamplesPerDoc(archive.getAs<uint64_t>("max_samples_per_doc")) {
  for (const auto& entry : archive.get("balancing_samples")->list()) {
    auto doc = static_cast<uint32_t>(entry->getAs<uint64_t>("doc_id"));
    const auto& indices = entry->getAs<std::vector<std::vector<uint32_t>>>("indices");
    const auto& values = entry->getAs<std::vector<std::vector<float>>>("values");
    const auto& labels = entry->getAs<std::vector<std::vector<uint32_t>>>("labels");
    std::vector<BalancingSample> list;
    list.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); i++) {
      list.push_back({indices[i], values.at(i), labels.at(i)});
    }
    _samples[doc] = std::move(list);
    _docIds.insert(doc);
  }
}

// Each document becomes one entry of three parallel lists, one element per sample, written in
// _samples' iteration order.
ar::ArchivePtr BalancingSamples::toArchive() const {
  auto map = ar::Map::make();
  map->set("indices_col", ar::Value<std::string>::make(_indicesCol));
  map->set("values_col", ar::Value<std::string>::make(_valuesCol));
  map->set("labels_col", ar::Value<std::string>::make(_labelsCol));
  map->set("doc_ids_col", ar::Value<std::string>::make(_docIdsCol));
  map->set("indices_dim", ar::Value<uint64_t>::make(_indicesDim));
  map->set("label_dim", ar::Value<uint64_t>::make(_labelDim));
  map->set("max_docs", ar::Value<uint64_t>::make(_maxDocs));
  map->set("max_samples_per_doc", ar::Value<uint64_t>::make(_maxSamplesPerDoc));
  std::vector<ar::ArchivePtr> entries;
  entries.reserve(_samples.size());
  for (const auto& [doc, list] : _samples) {
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> labels;
    for (const auto& sample : list) {
      indices.push_back(sample.indices);
      values.push_back(sample.values);
      labels.push_back(sample.labels);
    }
    auto entry = ar::Map::make();
    entry->set("doc_id", ar::Value<uint64_t>::make(doc));
    entry->set("indices", ar::Value<std::vector<std::vector<uint32_t>>>::make(indices));
    entry->set("values", ar::Value<std::vector<std::vector<float>>>::make(values));
    entry->set("labels", ar::Value<std::vector<std::vector<uint32_t>>>::make(labels));
    entries.push_back(std::move(entry));
  }
  map->set("balancing_samples", ar::List::make(std::move(entries)));
  return map;
}

// Columns are looked up by the names given at construction. The doc id is the first element of
// each row's doc-id array, so a row whose array is empty throws from at(0).
void BalancingSamples::addSamples(const data::ColumnMap& columns) {
  auto docs = columns.getArrayColumn<uint32_t>(_docIdsCol);
  auto indices = columns.getArrayColumn<uint32_t>(_indicesCol);
  auto values = columns.getArrayColumn<float>(_valuesCol);
  auto labels = columns.getArrayColumn<uint32_t>(_labelsCol);
  for (size_t row = 0; row < columns.numRows(); row++) {
    auto rowIndices = indices->row(row);
    auto rowValues = values->row(row);
    auto rowLabels = labels->row(row);
    BalancingSample sample{{rowIndices.begin(), rowIndices.end()},
                           {rowValues.begin(), rowValues.end()},
                           {rowLabels.begin(), rowLabels.end()}};
    addSample(docs->row(row).at(0), std::move(sample));
  }
}

void BalancingSamples::addSample(uint32_t doc, BalancingSample sample) {
  // New documents are turned away once _maxDocs are held, while held ones keep taking samples:
  // with max_docs 2 and docs 7 and 9 held, a sample for doc 4 is dropped.
  if (_samples.size() >= _maxDocs && _samples.count(doc) == 0) {
    return;
  }
  // Checked before _samples[doc], so a zero cap never leaves behind an empty list, which pickOne
  // would turn into a null draw.
  if (_maxSamplesPerDoc == 0) {
    return;  // no slot to keep it in
  }
  auto& list = _samples[doc];
  if (list.size() < _maxSamplesPerDoc) {
    list.push_back(std::move(sample));
    // _docIds gains an id only together with a sample, so it stays a set of documents that can be
    // drawn from.
    _docIds.insert(doc);
    return;
  }
  // A full list always takes the newcomer into a uniformly chosen slot; with a cap of 3, each held
  // sample is replaced with chance 1/3.
  uint32_t slot = dataset::uniformIndex(_rng, static_cast<uint32_t>(_maxSamplesPerDoc));
  list[slot] = std::move(sample);
}

uint64_t BalancingSamples::drawBelow(uint64_t m) { return dataset::uniformBelow(_rng, m); }

// Each element is taken with chance 1/left. For three samples that is 1/3, then 1/2 of the
// remaining 2/3, then certainly, so each gets 1/3. Only an empty list returns nullptr.
const BalancingSample* BalancingSamples::pickOne(const std::vector<BalancingSample>& list) {
  // Selection sampling of one element.
  size_t left = list.size();
  for (const auto& sample : list) {
    if (drawBelow(left) < 1) {
      return &sample;
    }
    left--;
  }
  return nullptr;
}

data::ColumnMap BalancingSamples::getBalancingSamples(uint64_t n) {
  // Asking for zero samples gives an empty map, even before any sample exists.
  if (n == 0) {
    return data::ColumnMap();
  }
  if (_samples.empty()) {
    throw std::runtime_error(
        "Cannot call associate before training, coldstarting, or introducing documents.");
  }
  std::vector<const BalancingSample*> drawn;
  std::vector<uint32_t> ids;
  drawn.reserve(n);
  ids.reserve(n);
  auto take = [&](uint32_t doc, const std::vector<BalancingSample>& list) {
    drawn.push_back(pickOne(list));
    ids.push_back(doc);
  };
  // Whole passes come first: n = 7 over 3 documents gives 2 passes of one sample per document, or
  // 6 rows, leaving 1 for the top-up.
  auto passes = static_cast<uint32_t>(n / _samples.size());
  for (uint32_t pass = 0; pass < passes; pass++) {
    for (const auto& [doc, list] : _samples) {
      take(doc, list);
      n--;
    }
  }
  if (n > 0) {
    // The remainder, now smaller than the document count, comes from a selection of n ids out of
    // _docIds, with one sample each.
    for (uint32_t doc : dataset::selectionSample(_rng, _docIds, n)) {
      take(doc, _samples.at(doc));
    }
  }
  return makeColumnMap(drawn, std::move(ids));
}

// Returns every stored sample once, grouped by document in iteration order, with no randomness.
data::ColumnMap BalancingSamples::allSamples() const {
  std::vector<const BalancingSample*> all;
  std::vector<uint32_t> ids;
  for (const auto& [doc, list] : _samples) {
    for (const auto& sample : list) {
      all.push_back(&sample);
      ids.push_back(doc);
    }
  }
  return makeColumnMap(all, std::move(ids));
}

// Copies each sample into three array columns, matching samples to ids by position; the values
// column gets no dimension.
data::ColumnMap BalancingSamples::makeColumnMap(
    const std::vector<const BalancingSample*>& samples, std::vector<uint32_t> ids) const {
  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<uint32_t>> labels;
  for (const auto* sample : samples) {
    if (!sample) {
      // A document read without samples: its id has no row.
      throw std::invalid_argument("All columns must have the same number of rows.");
    }
    indices.push_back(sample->indices);
    values.push_back(sample->values);
    labels.push_back(sample->labels);
  }
  data::ColumnMap::Columns columns;
  columns[_indicesCol] = data::ArrayColumn<uint32_t>::make(std::move(indices), _indicesDim);
  columns[_valuesCol] = data::ArrayColumn<float>::make(std::move(values));
  columns[_labelsCol] = data::ArrayColumn<uint32_t>::make(std::move(labels), _labelDim);
  columns[_docIdsCol] = data::ValueColumn<uint32_t>::make(std::move(ids), kDocIdDim);
  return data::ColumnMap(std::move(columns));
}

// Walks every document on each call, since nothing caches the total.
uint64_t BalancingSamples::numSamples() const {
  uint64_t total = 0;
  for (const auto& [doc, list] : _samples) {
    total += list.size();
  }
  return total;
}

// Caps, column names and generator state survive, so later addSample calls refill under the same
// limits.
void BalancingSamples::clear() {
  _samples.clear();
  _docIds.clear();
}

}  // namespace velmora::automl::qvm
