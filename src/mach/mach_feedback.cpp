// Introducing, erasing and clearing ids, and the feedback operations
// (upvote, associate) of a MachRetriever.

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/mach_common.hpp"
#include "data/mach_memory.hpp"
#include "data/state.hpp"
#include "data/transformation.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/sequences.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "mach/mach_config.hpp"
#include "mach/mach_retriever.hpp"
#include "mach/text_windows.hpp"
#include "module/row_slices.hpp"
#include "module/seeding.hpp"

namespace velmora::mach {

namespace {

constexpr uint64_t kIdLabelDim = std::numeric_limits<uint32_t>::max();

using automl::qvm::mach::ClassIntroduction;

// The id column as one unsigned integer per row. A column of another kind
// (the strings a CSV file is read into, or several ids per row) is refused
// with the column map's message and what the column needs.
std::shared_ptr<data::ValueColumnBase<uint32_t>> idValues(const data::ColumnMap& batch,
                                                          const std::string& idColumn) {
  try {
    return batch.getValueColumn<uint32_t>(idColumn);
  } catch (const std::invalid_argument& error) {
    if (!batch.containsColumn(idColumn)) {
      throw;
    }
    throw std::invalid_argument(
        std::string(error.what()) + " Introducing reads one unsigned integer id per row from '" +
        idColumn + "'; columns read from a CSV file hold strings, so cast it first, for example " +
        "data.TransformedIterator(data.CsvIterator(path), data.transformations.ToTokens('" +
        idColumn + "', '" + idColumn + "')).");
  }
}

// The ids of a batch in row order; a repeated id, or one the index holds,
// is refused.
std::vector<uint32_t> uniqueNewIds(const data::ColumnMap& batch, const std::string& idColumn,
                                   const dataset::mach::MachIndex& index) {
  auto ids = idValues(batch, idColumn);
  std::vector<uint32_t> ordered;
  ordered.reserve(ids->numRows());
  std::unordered_set<uint32_t> seen;
  for (size_t row = 0; row < ids->numRows(); row++) {
    const uint32_t id = ids->value(row);
    if (!seen.insert(id).second || index.contains(id)) {
      throw std::invalid_argument("Found duplicate ID " + std::to_string(id));
    }
    ordered.push_back(id);
  }
  return ordered;
}

}  // namespace

data::ColumnMap MachRetriever::wholeTexts(const data::ColumnMap& batch,
                                          const std::vector<std::string>& strong_cols,
                                          const std::vector<std::string>& weak_cols,
                                          bool text_augmentation) const {
  if (!text_augmentation) {
    std::vector<std::string> joined = weak_cols;
    joined.insert(joined.end(), strong_cols.begin(), strong_cols.end());
    return data::StringConcat(std::move(joined), _textColumn, "").apply(batch, *_state);
  }
  // As a reader (and cold start's whole-document text) writes it: the
  // strong columns first, words apart.
  return automl::qvm::mach::wholeTexts(batch, strong_cols, weak_cols, _textColumn);
}

std::shared_ptr<kesh::Tensor> MachRetriever::scoreTexts(const data::ColumnMap& columns,
                                                        data::State& state, bool sparse_inference,
                                                        bool interruptible) const {
  std::function<void()> interrupted;
  if (interruptible) {
    interrupted = kesh::python::CtrlCCheck{};
  }
  return scoreInWindows(
      columns, _textColumn, rowsPerSlice(),
      [&](const data::ColumnMap& texts) {
        auto featurized = _textTransform->apply(texts, state);
        auto inputs = data::toTensorBatch(featurized, _keshInputColumns);
        return _model->forward(inputs, sparse_inference).at(0);
      },
      WindowLengths{}, interrupted);
}

void MachRetriever::updateSamplingStrategy() {
  automl::qvm::mach::updateSamplingStrategy(*_model, index(), _machSamplingThreshold);
}

// --- introduction ---------------------------------------------------------

void MachRetriever::addToSparseIndex(const data::ColumnMap& texts, const std::vector<uint32_t>& ids,
                                     size_t rowsPerPass,
                                     automl::qvm::mach::SparseIndexChanges& changes,
                                     const automl::qvm::mach::PlacedClasses& placed) {
  if (!automl::qvm::mach::sparseIndexTakesIds(*_model)) {
    return;
  }
  // A long text's search scores its windows too (scoreInWindows): each
  // window enters the tables with the document's buckets.
  auto column = texts.getValueColumn<std::string>(_textColumn);
  std::vector<std::string> rows;
  std::vector<std::vector<uint32_t>> buckets;
  std::vector<uint32_t> rowIds;
  auto flush = [&] {
    if (rows.empty()) {
      return;
    }
    kesh::python::CtrlCCheck{}();
    // The check runs Python code, which may have erased ids through the
    // index (another model's call on the index this retriever shares):
    // rows of an id no longer placed as it was are left out.
    std::vector<size_t> kept;
    kept.reserve(rows.size());
    for (size_t r = 0; r < rows.size(); r++) {
      if (placed.holds(rowIds[r])) {
        kept.push_back(r);
      }
    }
    if (!kept.empty()) {
      std::vector<std::string> passRows;
      std::vector<std::vector<uint32_t>> passBuckets;
      passRows.reserve(kept.size());
      passBuckets.reserve(kept.size());
      for (size_t r : kept) {
        passRows.push_back(std::move(rows[r]));
        passBuckets.push_back(std::move(buckets[r]));
      }
      const data::ColumnMap pass(
          {{_textColumn, data::ValueColumn<std::string>::make(std::move(passRows))}});
      auto featurized = _textTransform->apply(pass, *_state);
      automl::qvm::mach::addToSparseIndex(
          *_model, data::toTensorBatch(featurized, _keshInputColumns), passBuckets, &changes);
    }
    rows.clear();
    buckets.clear();
    rowIds.clear();
  };
  auto add = [&](std::string text, uint32_t id, const std::vector<uint32_t>& hashes) {
    rows.push_back(std::move(text));
    buckets.push_back(hashes);
    rowIds.push_back(id);
  };
  const size_t passRows = std::max<size_t>(1, rowsPerPass);
  for (size_t d = 0; d < ids.size(); d++) {
    if (!placed.holds(ids[d])) {
      continue;
    }
    const std::string& text = column->value(d);
    // A copy: the index's own list goes with the id, which a flush (its
    // interrupt check) may see erased before the document's last window.
    const std::vector<uint32_t> hashes = index()->getHashes(ids[d]);
    // The whole of a long text lights few hidden units, nearly none at
    // some length (text_windows.hpp): its hash codes are about the same for
    // every long text, and buckets put there would light for any long
    // query. Its windows alone enter the tables.
    const auto windows = textWindows(text, WindowLengths{});
    if (windows.empty()) {
      add(text, ids[d], hashes);
    }
    for (const auto& [begin, end] : windows) {
      if (rows.size() >= passRows) {
        flush();
      }
      add(text.substr(begin, end - begin), ids[d], hashes);
    }
    if (rows.size() >= passRows) {
      flush();
    }
  }
  flush();
}

void MachRetriever::introduce(const data::ColumnMap& batch,
                              const std::vector<std::string>& strong_cols,
                              const std::vector<std::string>& weak_cols, bool text_augmentation,
                              std::optional<uint32_t> n_buckets_to_sample,
                              uint32_t n_random_hashes, bool load_balancing,
                              bool sort_random_hashes) {
  const auto index = this->index();
  const std::vector<uint32_t> ids = uniqueNewIds(batch, _idColumn, *index);

  // Every setting is checked before the text is scored and before any id of
  // the batch enters the index.
  auto choice = automl::qvm::mach::introductionChoice(
      *index, n_buckets_to_sample, n_random_hashes, load_balancing, sort_random_hashes, "n_");
  // A document of blanks has nothing to be found by.
  automl::qvm::mach::refuseBlankDocuments(batch, strong_cols, weak_cols,
                                          [&](size_t row) { return ids[row]; });
  if (ids.empty()) {
    updateSamplingStrategy();
    return;
  }

  // The interrupt check runs before every model pass.
  const auto score = [this](const data::ColumnMap& texts) {
    return scoreTexts(texts, *_state, /*sparse_inference=*/false, /*interruptible=*/true);
  };
  automl::qvm::mach::addGenericBuckets(choice, *index, _textColumn, score, _genericBuckets,
                                        _model->parameterVersion());
  // An interrupted or failed call adds no id of the batch.
  automl::qvm::mach::PlacedClasses placed(*index);
  ClassIntroduction introduction(*index, choice, &placed);
  const size_t perSlice = std::max<size_t>(1, _introductionSlices.documents);
  const size_t rowsPerPass =
      automl::qvm::mach::introductionRows(_introductionSlices.rows, *_model);
  // Ids are sampled and inserted in the batch's row order; each insertion
  // changes the loads the next id sees.
  for (size_t first = 0; first < ids.size(); first += perSlice) {
    const size_t count = std::min(perSlice, ids.size() - first);
    const data::ColumnMap slice = rowRange(batch, first, first + count);
    // Each document's whole text alone (introductionTexts says why its
    // cold-start phrases are not scored).
    auto texts = automl::qvm::mach::introductionTexts(
        wholeTexts(slice, strong_cols, weak_cols, text_augmentation), _textColumn);
    introduction.addDocuments(texts, sliceOf(ids, first, first + count),
                              std::vector<bool>(count, true), score, rowsPerPass);
  }
  // Once every id is in, the texts carry their buckets into the
  // sparse-inference tables; an interrupted or failed call puts them back
  // as they were, and takes the ids out of the index again.
  automl::qvm::mach::SparseIndexChanges changes(*_model);
  for (size_t first = 0; first < ids.size(); first += perSlice) {
    const size_t count = std::min(perSlice, ids.size() - first);
    const data::ColumnMap slice = rowRange(batch, first, first + count);
    auto texts = automl::qvm::mach::introductionTexts(
        wholeTexts(slice, strong_cols, weak_cols, text_augmentation), _textColumn);
    addToSparseIndex(texts, sliceOf(ids, first, first + count), rowsPerPass, changes, placed);
  }
  // A signal that came during the last pass stops the call too.
  kesh::python::CtrlCCheck{}();
  changes.keep();
  placed.keep();
  updateSamplingStrategy();
}

// Erasing and clearing change the index alone: the model and the balancing
// samples stay, so feedback training after a clear still has the samples of
// the earlier training to balance with. A sample of an erased id only
// teaches its text the buckets it had; search decodes through the index,
// which no longer names the id.
void MachRetriever::erase(const std::vector<uint32_t>& ids) {
  for (uint32_t id : ids) {
    index()->erase(id);
  }
}

void MachRetriever::clear() { index()->clear(); }

// --- feedback -------------------------------------------------------------

void MachRetriever::trainWithBalancingSamples(data::ColumnMap columns, float learning_rate,
                                              uint32_t repeats, uint64_t n_balancing,
                                              uint32_t epochs, uint64_t batch_size) {
  if (!_state->machMemory) {
    throw std::invalid_argument("Transformation state does not contain MachMemory.");
  }
  auto balancing = _state->machMemory->getBalancingSamples(n_balancing);

  std::vector<size_t> permutation;
  permutation.reserve(columns.numRows() * repeats);
  for (size_t row = 0; row < columns.numRows(); row++) {
    permutation.insert(permutation.end(), repeats, row);
  }
  auto samples = columns.permute(permutation).selectColumns(_allKeshColumns);
  if (balancing) {
    auto extra = balancing->selectColumns(_allKeshColumns);
    samples = samples.concat(extra);
  }
  samples.shuffle(seeding::drawSeed());

  auto [inputs, labels] =
      data::toLabeledDataset(samples, _keshInputColumns, _keshLabelColumns, batch_size);
  // The interrupt check runs before every batch: an interrupted call keeps
  // the batches it finished, each one's update whole, and no other.
  const kesh::python::CtrlCCheck interrupted;
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (size_t batch = 0; batch < inputs.size(); batch++) {
      interrupted();
      _model->trainOnBatch(inputs[batch], labels[batch]);
      _model->updateParameters(learning_rate);
    }
  }
}

void MachRetriever::upvote(const data::ColumnMap& upvotes, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                           uint64_t batch_size) {
  auto pipeline = data::Pipeline::make({_textTransform, _idToBuckets});
  auto columns = pipeline->apply(upvotes, *_state);
  trainWithBalancingSamples(std::move(columns), learning_rate, n_upvote_samples,
                            uint64_t{n_balancing_samples} * upvotes.numRows(), epochs,
                            batch_size);
}

void MachRetriever::associate(const data::ColumnMap& sources, const data::ColumnMap& targets,
                              uint32_t n_buckets, uint32_t n_association_samples,
                              uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                              bool force_non_empty, uint64_t batch_size) {
  // Pairs by row: a source without a target, or a target without a source,
  // would be dropped without a word or read past the end.
  if (sources.numRows() != targets.numRows()) {
    throw std::invalid_argument("Expected one target per source, but found " +
                                std::to_string(sources.numRows()) + " sources and " +
                                std::to_string(targets.numRows()) + " targets.");
  }
  const auto& index = this->index();
  // Each target's shortlist holds at least n_buckets buckets (as many as
  // the index has at most), so every sample draws n_buckets of them.
  const uint32_t shortlist =
      std::min(std::max(index->numHashes(), n_buckets), index->numBuckets());
  auto targetBuckets = predictBuckets(targets, /*sparse_inference=*/false, shortlist,
                                      force_non_empty);
  auto sourceTexts = sources.getValueColumn<std::string>(_textColumn);

  std::mt19937 rng(seeding::drawSeed());
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> sampled;
  texts.reserve(targetBuckets.size() * n_association_samples);
  sampled.reserve(targetBuckets.size() * n_association_samples);
  for (size_t target = 0; target < targetBuckets.size(); target++) {
    const auto& list = targetBuckets[target];
    for (uint32_t sample = 0; sample < n_association_samples; sample++) {
      sampled.push_back(dataset::selectionSample(rng, list, n_buckets));
      texts.push_back(sourceTexts->value(target));
    }
  }

  const size_t rows = texts.size();
  data::ColumnMap columns({{_textColumn, data::ValueColumn<std::string>::make(std::move(texts))}});
  columns = _textTransform->applyStateless(std::move(columns));
  columns.setColumn(kBuckets,
                    data::ArrayColumn<uint32_t>::make(std::move(sampled), index->numBuckets()));
  columns.setColumn(_idColumn,
                    data::ValueColumn<uint32_t>::make(std::vector<uint32_t>(rows, 0), kIdLabelDim));
  trainWithBalancingSamples(std::move(columns), learning_rate, /*repeats=*/1,
                            uint64_t{n_balancing_samples} * targets.numRows(), epochs,
                            batch_size);
}

std::vector<std::vector<uint32_t>> MachRetriever::predictBuckets(const data::ColumnMap& columns,
                                                                 bool sparse_inference,
                                                                 std::optional<uint32_t> k,
                                                                 bool force_non_empty) {
  data::State fresh;
  return concatSlices(columns.numRows(), rowsPerSlice(), [&](size_t begin, size_t end) {
    auto output = scoreTexts(rowRange(columns, begin, end), fresh, sparse_inference,
                             /*interruptible=*/true);
    return automl::qvm::mach::topBucketRows(*output, *index(), k, force_non_empty);
  });
}

}  // namespace velmora::mach
