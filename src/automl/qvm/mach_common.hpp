#pragma once

// What the two extreme-classification backends (over columns and over
// blocks) and the MACH retriever share: option presets, the output layer's
// sampling switch, decode checks, metric names, bucket rankings and entity
// embeddings.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/model.hpp"

namespace velmora::hashtable {
class BucketBackup;
class SampledHashTable;
}  // namespace velmora::hashtable

namespace velmora::automl::qvm::mach {

// The model's input range under the document-index preset.
inline constexpr uint32_t kVaultInputDim = 50000;

// Buckets of a model over n classes unless the options say otherwise: one
// per class below 5000 classes, one per 25 classes from there on.
uint32_t defaultOutputDim(uint64_t n_classes);

// The document-index preset: overwrites the model options whatever the
// caller gave (2048-wide embedding, 50000 buckets of 8 hashes, tanh, RLHF,
// no biases).
void applyVaultPreset(ParameterMap& options);

// A class id from a label; std::invalid_argument "Must use integer label."
// for a class name.
uint32_t integerLabel(const Label& label);

// "Cannot return more results than the model is trained to predict. ..."
std::invalid_argument tooManyResults(uint32_t entities);

// Refuses zero, more buckets to evaluate than the index has, or more results
// than it holds classes.
void checkDecodeParams(const dataset::mach::MachIndex& index, uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval);

// Shared by both MACH backends and the retriever: switches the output
// layer to index-driven sampling when the used fraction of buckets is above
// zero and within the threshold, and back to an autotuned LSH index when it
// is not.
void updateSamplingStrategy(const kesh::Model& model, const dataset::mach::MachIndexPtr& index,
                            float threshold);

class SparseIndexChanges;

// Sparse inference takes a text's active buckets from the output layer's
// LSH tables. Once training freezes them they are no longer rebuilt from the
// weights: they hold each trained text's buckets under that text's hash
// codes (a frozen table inserts the labels a training query misses), and an
// id placed without training is active only where a trained text or an
// earlier addToSparseIndex put its buckets. This makes the sparse query of
// the model's input row r (the text of an id just placed) find every bucket
// of `buckets[r]`; the weights do not change. Unlike a training pass it
// keeps what the tables hold (LshIndex::placeLabels): a bucket goes into
// every free slot under the row's hash codes, and only one the query would
// still miss takes the place of an entry in one in eight of the buckets
// the query reads, at least two, among those that are full
// (SampledHashTable::placeWithinReach); so a
// row displaces a few entries per bucket of its id, only where its query
// reads, where a training pass would displace one in every table. With
// `crowded_at`, a table bucket offered that many labels per slot (every
// change counts as an offer) keeps its entries: a bucket that many texts'
// codes lead to, where an entry given up would be missed by all of them;
// it gives way fewer than that many times per slot in its life. With
// `changes`, every table bucket is kept there before it changes. A model
// whose output layer is dense, samples through the MACH index or has
// tables that are not frozen is left as it is. Costs one sparse forward
// pass over the rows.
void addToSparseIndex(kesh::Model& model, const kesh::TensorList& inputs,
                      const std::vector<std::vector<uint32_t>>& buckets,
                      SparseIndexChanges* changes = nullptr,
                      std::optional<uint32_t> crowded_at = std::nullopt);
// Whether addToSparseIndex changes the model's tables (callers skip
// featurising the rows when it does not).
bool sparseIndexTakesIds(const kesh::Model& model);

// Rows of a caller's batch the model scores at once: its output over a batch
// is rows x buckets, so every call over a batch runs in slices of at most
// this many rows (module/row_slices.hpp) and holds one slice's outputs.
size_t rowsPerSlice(const kesh::Model& model);

// The fewest rows per slice among the models of `holders` (anything whose
// ->model() is a model: retrievers, backends): every one of them holds its
// output over each slice of a batch the ensemble runs.
template <typename Holders>
size_t ensembleRowsPerSlice(const Holders& holders) {
  size_t rows = std::numeric_limits<size_t>::max();
  for (const auto& holder : holders) {
    rows = std::min(rows, rowsPerSlice(*holder->model()));
  }
  return rows;
}

// Whether no object appears twice among those `pointers` (raw or shared)
// name. A model keeps the batch of its forward pass in itself, so one model
// cannot run on two threads at once: a loop over models (or what holds
// them) that names one twice runs serially.
template <typename Pointer>
bool allDistinct(const std::vector<Pointer>& pointers) {
  std::vector<const void*> objects;
  objects.reserve(pointers.size());
  for (const auto& pointer : pointers) {
    objects.push_back(std::to_address(pointer));
  }
  std::sort(objects.begin(), objects.end());
  return std::adjacent_find(objects.begin(), objects.end()) == objects.end();
}

// Rows of introduction texts scored at once: `configured` when not 0, else
// rowsPerSlice(model).
size_t introductionRows(size_t configured, const kesh::Model& model);

// Prefixed name to metric: precision@k, recall@k (classes decoded through
// the index from the second label), hash_precision@k, hash_recall@k
// (buckets, the first label) and loss; k from 1 to 2^32 - 1 without leading
// zeros. The model must have one output, two labels and one loss; any other
// name is refused with std::invalid_argument.
kesh::metrics::MetricMap getMetrics(const kesh::ModelPtr& model,
                                    const dataset::mach::MachIndexPtr& index,
                                    uint32_t num_buckets_to_eval,
                                    const std::vector<std::string>& names,
                                    const std::string& prefix);

// Prints the associate warning once for every name that is not a bucket or
// loss metric.
void warnAboutClassMetrics(const std::vector<std::string>& names);

// The k best buckets of an output row, best first (among equal activations
// the higher bucket first); with force_non_empty only buckets that hold a
// class.
std::vector<uint32_t> topBuckets(const kesh::KeshVector& row,
                                 const dataset::mach::MachIndex& index, uint32_t k,
                                 bool force_non_empty);

// How many of a new class's best-tallied buckets it chooses its num_hashes
// from: num_buckets_to_sample when given, else num_hashes; with load
// balancing, kBalancingCandidatesPerHash x num_hashes (at most every bucket)
// when not given, besides the generic buckets (bucket_sampler.hpp). The
// candidates are buckets the model scores well for the class's text: an id
// placed in buckets the model never learned to score for that text is not
// found again.
uint32_t introductionCandidates(const dataset::mach::MachIndex& index,
                                std::optional<uint32_t> num_buckets_to_sample,
                                bool load_balancing);

// The bucket choice of an introduction call, checked against the index
// (checkBucketChoice) before anything is scored: introductionCandidates
// compete, and each text votes for its num_buckets_to_sample best buckets
// (else num_hashes), with or without load balancing; with it, each text
// also names further candidates, and a candidate ranks by the scores of
// every text naming it (BucketSampler::choose). A text that voted
// for every candidate would tally the buckets every text lights a little
// (shared by many classes) above the few it lights most. With load
// balancing the caller adds the model's generic buckets (addGenericBuckets:
// genericBuckets of its scores for madeUpTexts, kept per model state).
// option_prefix names the settings in the refusals ("n_" or "num_").
BucketChoice introductionChoice(const dataset::mach::MachIndex& index,
                                std::optional<uint32_t> num_buckets_to_sample,
                                uint32_t num_random_hashes, bool load_balancing,
                                bool sort_random_hashes, const std::string& option_prefix);

// Per output row, the best classes decoded from the num_buckets_to_eval best
// non-empty buckets: top_k of them when given (more than the index holds is
// refused), else default_top_k. Rows are decoded in parallel.
using Ranked = std::vector<std::pair<uint32_t, double>>;
std::vector<Ranked> decodeRows(const kesh::Tensor& output, const dataset::mach::MachIndex& index,
                               std::optional<uint32_t> top_k, uint32_t default_top_k,
                               uint32_t num_buckets_to_eval);

// Per sample, its class ids; "Must use integer label." for a class name.
std::vector<std::unordered_set<uint32_t>> classIdSets(
    const std::vector<std::vector<Label>>& classes);

// Per sample, its classes scored by their buckets in its output row, best
// first, cut to top_k when given.
std::vector<Ranked> scoreRows(const kesh::Tensor& output, const dataset::mach::MachIndex& index,
                              const std::vector<std::unordered_set<uint32_t>>& ids,
                              std::optional<uint32_t> top_k);

// topBuckets of every output row (k = num_hashes, else the index's).
std::vector<std::vector<uint32_t>> topBucketRows(const kesh::Tensor& output,
                                                 const dataset::mach::MachIndex& index,
                                                 std::optional<uint32_t> num_hashes,
                                                 bool force_non_empty);

// Per label, how many of its buckets are among the sample's top buckets.
std::vector<uint32_t> countCorrectBuckets(const std::vector<std::vector<uint32_t>>& top,
                                          const dataset::mach::MachIndex& index,
                                          const std::vector<uint32_t>& labels);

// A text of nothing but white space (text::isBlank) has nothing to be
// found by: whatever tokens a tokeniser makes of it are blanks, which any
// text may hold. A query of blanks gets no answer, and a document of blanks
// is refused.

// The samples that are not blank queries, in order: all of them unless the
// model reads a single text column (`text_column`) and a sample's text
// there is blank.
std::vector<size_t> samplesToAnswer(const MapInputBatch& samples,
                                    const std::optional<std::string>& text_column);
// The class lists of `rows`, after checking every list as classIdSets does
// and every class against `index` (std::invalid_argument "Invalid entity in
// index: <id>." for the first, in order, it does not hold): a blank query's
// classes are refused alike, answered or not.
std::vector<std::vector<Label>> pickClasses(const std::vector<std::vector<Label>>& classes,
                                            const std::vector<size_t>& rows,
                                            const dataset::mach::MachIndex& index);
// Throws std::invalid_argument "Document <id> has no text to be found by:
// ..." for the first row whose strong and weak columns are all blank (every
// row when no column is named); idOf(row) names it.
void refuseBlankDocuments(const data::ColumnMap& documents,
                          const std::vector<std::string>& strong_columns,
                          const std::vector<std::string>& weak_columns,
                          const std::function<uint32_t(size_t)>& idOf);

// The sum of the output layer's weight rows of the class's buckets, divided
// by the embedding length (not the bucket count: saved models' users expect
// that scale).
std::vector<float> entityEmbedding(const kesh::Model& model,
                                   const dataset::mach::MachIndex& index, const Label& label);

// Unless kept, puts the output layer's sparse-inference tables back as they
// were when it was made once it goes out of scope (an interrupted or failed
// introduction call), down to the bytes they save as: the entries
// addToSparseIndex put in through it leave, and those they displaced come
// back. It keeps each table bucket it sees changed once, whatever the
// number of documents (hashtable::BucketBackup says what that takes: at 4
// slots a bucket up to 3.8 times the bucket's bytes in the tables while an
// array doubles, 2.9 times once kept, and one bit per table bucket). The
// model's tables must stay the same objects while it is in scope.
class SparseIndexChanges {
 public:
  explicit SparseIndexChanges(const kesh::Model& model);
  SparseIndexChanges(const SparseIndexChanges&) = delete;
  SparseIndexChanges& operator=(const SparseIndexChanges&) = delete;
  ~SparseIndexChanges();
  void keep() { _kept = true; }
  // The backup of `table`, which must be the model's tables it was made
  // for (std::logic_error otherwise).
  hashtable::BucketBackup& backupOf(const hashtable::SampledHashTable& table);

 private:
  std::shared_ptr<hashtable::SampledHashTable> _table;
  std::unique_ptr<hashtable::BucketBackup> _backup;
  bool _kept = false;
};

// The classes one introduction call placed, in order, each with the buckets
// it was given. Unless kept, takes them out of the index again when it goes
// out of scope (an interrupted or failed call), last placed first, which
// puts every bucket's list of ids back as it was. Calls that change a model
// run one at a time (python_bindings/changing_calls.hpp), but Python code
// the call runs (a read of a Python data source, a signal handler) may
// still change the index itself: another model may share it (set_index)
// and forget or introduce classes there. A class that was taken out
// meanwhile stays out (it is neither put back nor erased twice), and a
// class the index holds with other buckets (placed again since) is not this
// call's and stays. Only the index changes back: the caller updates
// anything else (the neuron sampling) after keep().
class PlacedClasses {
 public:
  explicit PlacedClasses(dataset::mach::MachIndex& index) : _index(index) {}
  PlacedClasses(const PlacedClasses&) = delete;
  PlacedClasses& operator=(const PlacedClasses&) = delete;
  ~PlacedClasses();
  // MachIndex::insert (which refuses a class the index holds), recorded.
  void place(uint32_t id, const std::vector<uint32_t>& hashes);
  // Whether the index holds `id` with the buckets placed here: false for a
  // class not placed here, and for one forgotten (or placed again) since.
  bool holds(uint32_t id) const;
  // Whether `id` was placed here and the index no longer holds it so.
  bool lost(uint32_t id) const { return _hashes.count(id) > 0 && !holds(id); }
  void keep() { _kept = true; }

 private:
  dataset::mach::MachIndex& _index;
  std::vector<uint32_t> _order;
  std::unordered_map<uint32_t, std::vector<uint32_t>> _hashes;
  bool _kept = false;
};

// What a backend's introduceDocuments supplies to the frame both
// extreme-classification backends share (introduceDocuments below).
struct DocumentIntroductionSteps {
  // The class id of every document (row) of the source, in order, read
  // `rows_per_read` rows at a time; refuses what it must (a blank document)
  // before any class is placed.
  std::function<std::vector<uint32_t>(size_t rows_per_read)> classes;
  // The texts of a slice of the source's documents, one row each
  // (introductionTexts).
  std::function<data::ColumnMap(const data::ColumnMap& documents)> texts;
  // The model's output for rows of texts; the frame checks for an
  // interrupt before every call.
  ClassIntroduction::Score score;
  // When set, a second pass over the source, once every class is placed,
  // hands it each slice's texts and classes to put into the model's sparse
  // tables (addToSparseIndex), keeping every table bucket in `changes`
  // before it changes and leaving out the classes `placed` no longer holds.
  std::function<void(const data::ColumnMap& texts, const std::vector<uint32_t>& classes,
                     SparseIndexChanges& changes, const PlacedClasses& placed)>
      addToSparseIndex;
  // Reads and featurises the source's balancing rows, leaving out the
  // classes for which `lost` holds, without keeping them; keepBalancing
  // keeps them once the call keeps its classes.
  std::function<void(const std::function<bool(uint32_t)>& lost)> readBalancing;
  std::function<void()> keepBalancing;
};

// The frame of introduceDocuments on both extreme-classification backends.
// A first pass reads the class of every document (steps.classes): a class
// the index already holds is refused before any document is scored. Then
// the source is read again `slices.documents` rows at a time, each slice's
// texts scored and tallied (ClassIntroduction, at most `slices.rows` rows
// per pass, 0: introductionRows), a class placed at its last document.
// With steps.addToSparseIndex a third read carries the documents into the
// sparse tables; then the balancing rows are read. Only then does the call
// keep its classes, the tables and the balancing rows: a failure anywhere
// (the source's, a refusal, an interrupt) leaves nothing of the call. The
// interrupt check (kesh::python::CtrlCCheck) runs before every model pass,
// after every slice and once more before anything is kept. The caller
// updates the neuron sampling afterwards.
void introduceDocuments(const std::shared_ptr<dataset::DataSource>& data, char delimiter,
                        dataset::mach::MachIndex& index, const BucketChoice& choice,
                        const IntroductionSlices& slices, const kesh::Model& model,
                        const DocumentIntroductionSteps& steps);

}  // namespace velmora::automl::qvm::mach
