/*
 * Shared helpers of the extreme-classification backends, whose models score buckets that a
 * MachIndex maps to classes, several buckets per class. They size the output layer, check decode
 * settings, turn output rows into ranked classes, scores or top buckets, build the metric map, and
 * switch the output layer's neuron sampling to follow the index. introduceDocuments drives
 * document introduction: it places classes through PlacedClasses and, optionally, writes document
 * buckets into the sparse-inference hash tables through SparseIndexChanges. Both undo their
 * changes when destroyed unless keep() was called, and introduceDocuments calls each keep only
 * after every step has succeeded.
 */
#include "automl/qvm/mach_common.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/classifier.hpp"
#include "data/column_map_iterators.hpp"
#include "dataset/text/text.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/loss.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"

namespace velmora::automl::qvm::mach {

namespace {

// Classes below this count get one bucket each; from it on, one per 25.
constexpr uint64_t kOneBucketPerClassBelow = 5000;
// For example 4999 classes give 4999 output buckets, while 5000 give 200 and 100000 give 4000.
constexpr uint64_t kClassesPerBucket = 25;

// The output layer is the last op in execution order; a model with no ops, or one ending in
// another kind of op, throws.
std::shared_ptr<kesh::FullyConnected> outputLayer(const kesh::Model& model) {
  auto order = model.opExecutionOrder();
  auto fc = order.empty() ? nullptr : std::dynamic_pointer_cast<kesh::FullyConnected>(order.back());
  if (!fc) {
    throw std::invalid_argument(
        "The extreme classification model must end in a fully connected layer.");
  }
  return fc;
}

}  // namespace

uint32_t defaultOutputDim(uint64_t n_classes) {
  return static_cast<uint32_t>(n_classes < kOneBucketPerClassBelow
                                   ? n_classes
                                   : n_classes / kClassesPerBucket);
}

void applyVaultPreset(ParameterMap& options) {
  options.set("embedding_dimension", uint32_t{2048});
  options.set("extreme_output_dim", uint32_t{50000});
  options.set("extreme_num_hashes", uint32_t{8});
  options.set("use_tanh", true);
  options.set("rlhf", true);
  options.set("hidden_bias", false);
  options.set("output_bias", false);
}

// Only the integer alternative of the label variant is accepted; any other alternative throws.
uint32_t integerLabel(const Label& label) {
  const auto* id = std::get_if<uint32_t>(&label);
  if (!id) {
    throw std::invalid_argument("Must use integer label.");
  }
  return *id;
}

std::invalid_argument tooManyResults(uint32_t entities) {
  return std::invalid_argument(
      "Cannot return more results than the model is trained to predict. Model currently can "
      "predict one of " +
      std::to_string(entities) + " classes.");
}

// With an index of 100 buckets and 50 classes, num_buckets_to_eval 101 or top_k_to_return 51
// throws, as does a zero for either.
void checkDecodeParams(const dataset::mach::MachIndex& index, uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval) {
  if (top_k_to_return == 0 || num_buckets_to_eval == 0) {
    throw std::invalid_argument("Params must not be 0.");
  }
  if (num_buckets_to_eval > index.numBuckets()) {
    throw std::invalid_argument("Cannot eval with num_buckets_to_eval greater than " +
                                std::to_string(index.numBuckets()) + ".");
  }
  if (top_k_to_return > index.numEntities()) {
    throw tooManyResults(index.numEntities());
  }
}

// Two cases. If the index's sparsity is above 0 and at most the threshold (for example 0.1 with
// threshold 0.2), the output layer runs at that sparsity with a MachNeuronIndex, so its active
// neurons come from the index. Otherwise, only a layer that currently uses a MachNeuronIndex is
// switched to an autotuned sparsity and a DWTA neuron index; any other neuron index is left alone.
void updateSamplingStrategy(const kesh::Model& model, const dataset::mach::MachIndexPtr& index,
                            float threshold) {
  auto fc = outputLayer(model);
  const auto& layer = fc->kernel();
  float sparsity = index->sparsity();
  if (sparsity > 0 && sparsity <= threshold) {
    fc->setSparsity(sparsity, /*rebuild_hash_tables=*/false, /*experimental_autotune=*/false);
    layer->setNeuronIndex(std::make_shared<kesh::MachNeuronIndex>(index));
    return;
  }
  if (std::dynamic_pointer_cast<kesh::MachNeuronIndex>(layer->neuronIndex())) {
    float tuned = utils::autotuneSparsity(index->numBuckets());
    auto config = kesh::DWTASamplingConfig::autotune(index->numBuckets(), tuned,
                                                     /*experimental=*/false);
    fc->setSparsity(tuned, /*rebuild_hash_tables=*/false, /*experimental_autotune=*/false);
    if (config) {
      layer->setNeuronIndex(config->getNeuronIndex(index->numBuckets(), fc->inputDim()));
    }
  }
}

// True only when the output layer uses an LshIndex that inserts labels it does not find and the
// layer is actually sparse (its sparse dimension is below its full dimension).
bool sparseIndexTakesIds(const kesh::Model& model) {
  const auto& layer = outputLayer(model)->kernel();
  const auto neurons = std::dynamic_pointer_cast<kesh::LshIndex>(layer->neuronIndex());
  return neurons && neurons->insertLabelsWhenNotFound() && layer->sparseDim() < layer->dim();
}

namespace {

// Null whenever sparseIndexTakesIds is false, so callers can test a single pointer.
std::shared_ptr<kesh::LshIndex> frozenTables(const kesh::Model& model) {
  if (!sparseIndexTakesIds(model)) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<kesh::LshIndex>(outputLayer(model)->kernel()->neuronIndex());
}

}  // namespace

// A no-op unless the tables take ids. Otherwise the model runs forward on the inputs and each
// row's hidden vector (the input of the output op) places that row's buckets into the LSH tables.
// With crowded_at 3 and a reservoir of 64, placement stops after 192 offers; without it, there is
// no limit.
void addToSparseIndex(kesh::Model& model, const kesh::TensorList& inputs,
                      const std::vector<std::vector<uint32_t>>& buckets,
                      SparseIndexChanges* changes, std::optional<uint32_t> crowded_at) {
  const auto neurons = frozenTables(model);
  if (!neurons) {
    return;
  }
  const auto& layer = outputLayer(model)->kernel();
  // The forward pass is needed so the hidden activations read below belong to these inputs rather
  // than to an earlier batch.
  model.forward(inputs, /*use_sparsity=*/true);
  const auto& hidden = model.outputs().at(0)->inputs().at(0)->tensor();
  if (hidden->batchSize() != buckets.size()) {
    throw std::invalid_argument("Expected one bucket list per input row.");
  }
  // Sparse inference reads this many stored ids (the active neurons of a
  // query without labels).
  const auto reach = static_cast<uint32_t>(layer->sparseDim());
  // Without a changes object nothing is backed up; with one, backupOf throws if its backup was
  // taken of different tables.
  auto* backup = changes != nullptr ? &changes->backupOf(*neurons->hashTable()) : nullptr;
  const uint64_t mostOffers =
      crowded_at ? uint64_t{*crowded_at} * neurons->hashTable()->reservoirSize()
                 : std::numeric_limits<uint64_t>::max();
  // In row order on one thread: which entry a row displaces depends on what
  // the rows before it put in, and so not on the thread count.
  for (size_t row = 0; row < buckets.size(); row++) {
    neurons->placeLabels(hidden->getVector(row), buckets[row], reach, backup, mostOffers);
  }
}

// The tables are backed up only when the model takes ids; otherwise _backup stays null and the
// destructor does nothing.
SparseIndexChanges::SparseIndexChanges(const kesh::Model& model) {
  if (const auto neurons = frozenTables(model)) {
    _table = neurons->hashTable();
    _backup = std::make_unique<hashtable::BucketBackup>(*_table);
  }
}

// Throws when nothing was backed up, or when the model's tables were replaced after construction,
// because restoring that backup would not undo these writes.
hashtable::BucketBackup& SparseIndexChanges::backupOf(const hashtable::SampledHashTable& table) {
  if (!_backup || _table.get() != &table) {
    throw std::logic_error("The sparse-inference tables changed while documents were introduced.");
  }
  return *_backup;
}

// Unless keep() ran, every bucket change made through this object since construction is put back.
SparseIndexChanges::~SparseIndexChanges() {
  if (!_kept && _backup) {
    _backup->restore();
  }
}

// The slice size is derived from the output dimension, so a wider output gives whatever row count
// sliceRows chooses for it.
size_t rowsPerSlice(const kesh::Model& model) {
  return sliceRows(model.outputs().at(0)->dim());
}

// A configured count of 0 means the count derived from the model.
size_t introductionRows(size_t configured, const kesh::Model& model) {
  return configured > 0 ? configured : rowsPerSlice(model);
}

// The model must have one output, two labels (bucket labels first, class labels second) and one
// loss. precision@k and recall@k decode classes through the index; the hash_ variants compare top
// buckets with the bucket labels.
kesh::metrics::MetricMap getMetrics(const kesh::ModelPtr& model,
                                    const dataset::mach::MachIndexPtr& index,
                                    uint32_t num_buckets_to_eval,
                                    const std::vector<std::string>& names,
                                    const std::string& prefix) {
  if (model->outputs().size() != 1 || model->labels().size() != 2 ||
      model->losses().size() != 1) {
    throw std::invalid_argument("Expected model to have single input, two labels, and one loss.");
  }
  const auto& output = model->outputs().front();
  const auto& bucket_labels = model->labels()[0];
  const auto& class_labels = model->labels()[1];

  kesh::metrics::MetricMap metrics;
  for (const auto& name : names) {
    auto invalid = [&] {
      return std::invalid_argument("Invalid metric '" + name +
                                   "'. Please use precision@k, recall@k, or loss.");
    };
    // The k of "<prefix>[1-9]<digits>", matched by a plain scan (a regular
    // expression recurses per character and overflows on long names); none
    // when the name has another shape. A k past 32 bits cannot be a count of
    // results: it is no valid name.
    auto k = [&](std::string_view prefix) -> std::optional<uint32_t> {
      // For example "precision@5" gives 5, "precision@x" gives none (the next prefix is then
      // tried), and "precision@12345678901" throws.
      const std::string_view view(name);
      if (!view.starts_with(prefix) ||
          !text::isDecimalNumber(view.substr(prefix.size()), /*positive=*/true)) {
        return std::nullopt;
      }
      const std::string digits(view.substr(prefix.size()));
      // The length test runs first, so stoull never sees more than 10 digits and cannot overflow;
      // 4294967296 passes it and is refused by the value test.
      if (digits.size() > 10 || std::stoull(digits) > 0xFFFFFFFFULL) {
        throw invalid();
      }
      return static_cast<uint32_t>(std::stoull(digits));
    };
    kesh::metrics::MetricPtr metric;
    if (auto precision = k("precision@")) {
      metric = std::make_shared<kesh::metrics::MachPrecision>(index, num_buckets_to_eval, output,
                                                              class_labels, *precision);
    } else if (auto recall = k("recall@")) {
      metric = std::make_shared<kesh::metrics::MachRecall>(index, num_buckets_to_eval, output,
                                                           class_labels, *recall);
    } else if (auto hash_precision = k("hash_precision@")) {
      metric = std::make_shared<kesh::metrics::PrecisionAtK>(output, bucket_labels,
                                                             *hash_precision);
    } else if (auto hash_recall = k("hash_recall@")) {
      metric = std::make_shared<kesh::metrics::RecallAtK>(output, bucket_labels, *hash_recall);
    } else if (name == "loss") {
      metric = std::make_shared<kesh::metrics::LossMetric>(model->losses().front());
    } else {
      throw invalid();
    }
    // The key is the prefix joined to the name, for example "val_" and "loss" give "val_loss"; a
    // repeated name replaces the earlier metric.
    metrics[prefix + name] = metric;
  }
  return metrics;
}

// One warning per name that is neither a hash_ metric nor loss: "precision@1" and "loss\nx" warn,
// while "hash_recall@3" does not.
void warnAboutClassMetrics(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // "((hash_)|(loss)).*" as a whole-name match: '.' stops at line breaks.
    const std::string_view view(name);
    const size_t head = view.starts_with("hash_") ? 5 : view.starts_with("loss") ? 4 : 0;
    if (head == 0 || view.find_first_of("\n\r", head) != std::string_view::npos) {
      std::cerr << "Warning: using precision/recall with associate_train can cause skewed "
                   "results since the association samples may not have a true label."
                << std::endl;
    }
  }
}

// With force_non_empty the index chooses among buckets that hold classes; otherwise the row's top
// k neurons are taken. The heap's pop order is reversed before the list is returned.
std::vector<uint32_t> topBuckets(const kesh::KeshVector& row,
                                 const dataset::mach::MachIndex& index, uint32_t k,
                                 bool force_non_empty) {
  auto heap = force_non_empty ? index.topKNonEmptyBuckets(row, k) : row.topKNeurons(k);
  std::vector<uint32_t> buckets;
  buckets.reserve(heap.size());
  while (!heap.empty()) {
    buckets.push_back(heap.top().second);
    heap.pop();
  }
  std::reverse(buckets.begin(), buckets.end());
  return buckets;
}

// Only an explicit top_k is checked against the class count; the default is used as given. One row
// is decoded on the calling thread, several in parallel, and zero rows gives an empty result.
std::vector<Ranked> decodeRows(const kesh::Tensor& output, const dataset::mach::MachIndex& index,
                               std::optional<uint32_t> top_k, uint32_t default_top_k,
                               uint32_t num_buckets_to_eval) {
  uint32_t k = default_top_k;
  if (top_k) {
    k = *top_k;
    if (index.numEntities() < k) {
      throw tooManyResults(index.numEntities());
    }
  }
  std::vector<Ranked> results(output.batchSize());
  auto decodeRow = [&](size_t row) {
    results[row] = index.decode(output.getVector(row), k, num_buckets_to_eval);
  };
  if (results.size() > 1) {
    parallelFor<size_t>(0, results.size(), decodeRow);
  } else if (results.size() == 1) {
    decodeRow(0);
  }
  return results;
}

// Any non-integer label throws; a repeated id is kept once per row.
std::vector<std::unordered_set<uint32_t>> classIdSets(
    const std::vector<std::vector<Label>>& classes) {
  std::vector<std::unordered_set<uint32_t>> ids(classes.size());
  for (size_t i = 0; i < classes.size(); i++) {
    for (const auto& label : classes[i]) {
      ids[i].insert(integerLabel(label));
    }
  }
  return ids;
}

// Row r is scored only against the id set ids[r]; there must be one set per output row.
std::vector<Ranked> scoreRows(const kesh::Tensor& output, const dataset::mach::MachIndex& index,
                              const std::vector<std::unordered_set<uint32_t>>& ids,
                              std::optional<uint32_t> top_k) {
  std::vector<Ranked> results(output.batchSize());
  parallelFor<size_t>(0, results.size(), [&](size_t row) {
    results[row] = index.scoreEntities(output.getVector(row), ids.at(row), top_k);
  });
  return results;
}

// Without num_hashes each row gets as many top buckets as the index has hashes per class, for
// example 8.
std::vector<std::vector<uint32_t>> topBucketRows(const kesh::Tensor& output,
                                                 const dataset::mach::MachIndex& index,
                                                 std::optional<uint32_t> num_hashes,
                                                 bool force_non_empty) {
  uint32_t k = num_hashes.value_or(index.numHashes());
  std::vector<std::vector<uint32_t>> results(output.batchSize());
  parallelFor<size_t>(0, results.size(), [&](size_t row) {
    results[row] = topBuckets(output.getVector(row), index, k, force_non_empty);
  });
  return results;
}

// Row i's top buckets are compared with every hash of labels[i]: hashes {3, 7, 9} and top buckets
// {7, 1, 3} count 2.
std::vector<uint32_t> countCorrectBuckets(const std::vector<std::vector<uint32_t>>& top,
                                          const dataset::mach::MachIndex& index,
                                          const std::vector<uint32_t>& labels) {
  std::vector<uint32_t> counts(labels.size(), 0);
  parallelFor<size_t>(0, labels.size(), [&](size_t i) {
    for (uint32_t bucket : index.getHashes(labels[i])) {
      if (std::find(top.at(i).begin(), top.at(i).end(), bucket) != top.at(i).end()) {
        counts[i]++;
      }
    }
  });
  return counts;
}

// The weight vectors of every bucket of the class are summed; a model whose single output op is
// not fully connected, or more than one output, throws.
std::vector<float> entityEmbedding(const kesh::Model& model,
                                   const dataset::mach::MachIndex& index, const Label& label) {
  const auto& hashes = index.getHashes(integerLabel(label));
  auto fc = model.outputs().size() == 1
                ? std::dynamic_pointer_cast<kesh::FullyConnected>(model.outputs()[0]->op())
                : nullptr;
  if (!fc) {
    throw std::invalid_argument(
        "This QVM architecture currently doesn't support getting entity embeddings.");
  }
  std::vector<float> embedding(fc->inputDim(), 0.0F);
  for (uint32_t bucket : hashes) {
    auto weights = fc->kernel()->getWeightsByNeuron(bucket);
    if (weights.size() != embedding.size()) {
      throw std::invalid_argument("Output dim mismatch.");
    }
    for (size_t i = 0; i < embedding.size(); i++) {
      embedding[i] += weights[i];
    }
  }
  for (float& value : embedding) {
    value /= static_cast<float>(embedding.size());
  }
  return embedding;
}

// An explicit count wins; without load balancing it is the hash count; with it, the per-hash
// multiple is capped at the bucket count, and the product is taken in 64 bits so it cannot wrap
// before the cap.
uint32_t introductionCandidates(const dataset::mach::MachIndex& index,
                                std::optional<uint32_t> num_buckets_to_sample,
                                bool load_balancing) {
  if (num_buckets_to_sample) {
    return *num_buckets_to_sample;
  }
  if (!load_balancing) {
    return index.numHashes();
  }
  const uint64_t balanced = uint64_t{kBalancingCandidatesPerHash} * index.numHashes();
  return static_cast<uint32_t>(std::min<uint64_t>(balanced, index.numBuckets()));
}

// The voting count never includes the load-balancing multiple: it is the explicit count or the
// hash count. The whole choice is checked against the index before it is returned.
BucketChoice introductionChoice(const dataset::mach::MachIndex& index,
                                std::optional<uint32_t> num_buckets_to_sample,
                                uint32_t num_random_hashes, bool load_balancing,
                                bool sort_random_hashes, const std::string& option_prefix) {
  BucketChoice choice;
  choice.candidates = introductionCandidates(index, num_buckets_to_sample, load_balancing);
  choice.voting = introductionCandidates(index, num_buckets_to_sample, /*load_balancing=*/false);
  choice.n_random_hashes = num_random_hashes;
  choice.load_balancing = load_balancing;
  choice.sort_random_hashes = sort_random_hashes;
  choice.option_prefix = option_prefix;
  checkBucketChoice(index, choice);
  return choice;
}

// A row is skipped only when the text column is present and blank; a row without the column is
// kept, and with no text column every row is kept.
std::vector<size_t> samplesToAnswer(const MapInputBatch& samples,
                                    const std::optional<std::string>& text_column) {
  std::vector<size_t> kept;
  kept.reserve(samples.size());
  for (size_t row = 0; row < samples.size(); row++) {
    if (text_column) {
      const auto found = samples[row].find(*text_column);
      if (found != samples[row].end() && text::isBlank(found->second)) {
        continue;
      }
    }
    kept.push_back(row);
  }
  return kept;
}

std::vector<std::vector<Label>> pickClasses(const std::vector<std::vector<Label>>& classes,
                                            const std::vector<size_t>& rows,
                                            const dataset::mach::MachIndex& index) {
  // These calls are made only for their checks: every label must be an integer, and each is looked
  // up in the index, before any row is picked.
  static_cast<void>(classIdSets(classes));
  for (const auto& list : classes) {
    for (const auto& label : list) {
      static_cast<void>(index.getHashes(integerLabel(label)));
    }
  }
  return pickRows(classes, rows);
}

// A row is blank only if every strong and weak column is blank in it; with no columns at all,
// every row counts as blank. The first blank row throws, naming its document by idOf.
void refuseBlankDocuments(const data::ColumnMap& documents,
                          const std::vector<std::string>& strong_columns,
                          const std::vector<std::string>& weak_columns,
                          const std::function<uint32_t(size_t)>& idOf) {
  // Column by column: the joined texts are built a slice at a time later.
  std::vector<bool> blank(documents.numRows(), true);
  for (const auto* names : {&strong_columns, &weak_columns}) {
    for (const auto& name : *names) {
      const auto column = documents.getValueColumn<std::string>(name);
      for (size_t row = 0; row < blank.size(); row++) {
        blank[row] = blank[row] && text::isBlank(column->view(row));
      }
    }
  }
  for (size_t row = 0; row < blank.size(); row++) {
    if (blank[row]) {
      throw std::invalid_argument(
          "Document " + std::to_string(idOf(row)) +
          " has no text to be found by: its strong and weak columns hold nothing but blanks.");
    }
  }
}

void PlacedClasses::place(uint32_t id, const std::vector<uint32_t>& hashes) {
  // Recorded before it goes in, so that no class is in the index unrecorded;
  // the room for its place in the order is made first (doubling, as
  // push_back would), so that recording it after the insertion cannot fail.
  if (_order.size() == _order.capacity()) {
    _order.reserve(std::max<size_t>(16, 2 * _order.capacity()));
  }
  const auto recorded = _hashes.insert_or_assign(id, hashes).first;
  try {
    _index.insert(id, hashes);
  } catch (...) {
    _hashes.erase(recorded);
    throw;
  }
  _order.push_back(id);
}

// Holds only while the index still has the id with the recorded hashes, so the destructor does not
// erase a class the index has since changed.
bool PlacedClasses::holds(uint32_t id) const {
  const auto placed = _hashes.find(id);
  return placed != _hashes.end() && _index.contains(id) &&
         _index.getHashes(id) == placed->second;
}

// Classes are erased newest first, the reverse of the order in which they were placed.
PlacedClasses::~PlacedClasses() {
  if (_kept) {
    return;
  }
  for (auto id = _order.rbegin(); id != _order.rend(); ++id) {
    if (holds(*id)) {
      _index.erase(*id);
    }
  }
}

// Two passes over the data: the first places classes slice by slice, and the second, only when
// addToSparseIndex is set, writes each document's buckets into the sparse tables. The balancing
// rows are read last, then every change is kept.
void introduceDocuments(const std::shared_ptr<dataset::DataSource>& data, char delimiter,
                        dataset::mach::MachIndex& index, const BucketChoice& choice,
                        const IntroductionSlices& slices, const kesh::Model& model,
                        const DocumentIntroductionSteps& steps) {
  const size_t perSlice = std::max<size_t>(1, slices.documents);
  // A class is placed once its last document is tallied.
  const std::vector<uint32_t> ids = steps.classes(perSlice);
  // Marks each document that is the last of its class in the id list, since the class is placed
  // only once that document has been tallied.
  const std::vector<bool> last = lastOfEachClass(ids, index);
  kesh::python::CtrlCCheck interrupted;
  const auto score = [&](const data::ColumnMap& texts) {
    interrupted();
    return steps.score(texts);
  };
  const size_t rowsPerPass = introductionRows(slices.rows, model);
  // An interrupted or failed call places no class.
  PlacedClasses placed(index);
  ClassIntroduction introduction(index, choice, &placed);
  {
    data::CsvIterator reader(data, delimiter, perSlice);
    size_t first = 0;
    while (auto slice = reader.next()) {
      const size_t count = slice->numRows();
      // The id list was built from an earlier read; more rows now than ids means the source
      // differs.
      if (first + count > ids.size()) {
        throw std::invalid_argument("The data source changed while documents were introduced.");
      }
      introduction.addDocuments(steps.texts(*slice), sliceOf(ids, first, first + count),
                                sliceOf(last, first, first + count), score, rowsPerPass);
      first += count;
      interrupted();
    }
  }
  // Once every class is in, the documents carry their classes' buckets into
  // the sparse-inference tables, each class by every one of its documents,
  // whichever slice holds them; a failed call puts the tables back.
  std::optional<SparseIndexChanges> changes;
  if (steps.addToSparseIndex) {
    changes.emplace(model);
    // The source is restarted so the second pass sees the same documents from the start.
    data->restart();
    data::CsvIterator again(data, delimiter, perSlice);
    size_t first = 0;
    while (auto slice = again.next()) {
      // The count is capped at the ids that are left, so a longer second read cannot run past the
      // id list.
      const size_t count = std::min(slice->numRows(), ids.size() - first);
      auto texts = steps.texts(*slice);
      interrupted();
      // One row per document: row d is of class ids[first + d].
      steps.addToSparseIndex(texts, sliceOf(ids, first, first + count), *changes, placed);
      first += count;
    }
  }
  // The balancing rows are read before anything is kept, so that a failed
  // read keeps nothing either; they are kept with the classes.
  steps.readBalancing([&](uint32_t id) { return placed.lost(id); });
  // A signal that came during the last pass or read stops the call too.
  interrupted();
  // Tables, classes and balancing are kept in this order, and only after the final interrupt
  // check; a throw anywhere before leaves each guard to undo its part.
  if (changes) {
    changes->keep();
  }
  placed.keep();
  steps.keepBalancing();
}

}  // namespace velmora::automl::qvm::mach
