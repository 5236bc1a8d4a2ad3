/*
 * A query reformulation model that maps a possibly misspelled query to stored correct phrases by
 * nearest-neighbour search over character n-grams. Training numbers each target phrase through a
 * shared vocabulary, featurises the target column and an optional source column into n-gram
 * vectors labelled with those numbers, and adds them to a FlashIndex. Prediction featurises each
 * query the same way and turns the index's top ids back into phrases. With the spell checker on,
 * each query first becomes several correction candidates, whose result lists are merged per query.
 * The index, vocabulary, settings and spell checker round-trip through an archive, and the
 * inference featurizer is rebuilt on load.
 */
#include "automl/qvm/query_reformulation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "automl/config/config.hpp"
#include "automl/config/model_config.hpp"
#include "automl/spell/flash_index.hpp"
#include "automl/spell/sym_pretrainer.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/csv_parser.hpp"
#include "dataset/dataset_loader.hpp"
#include "dataset/featurizers/tabular_featurizer.hpp"
#include "dataset/text/text.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "hashing/minhash.hpp"
#include "module/parallel.hpp"
#include "module/progress_bar.hpp"
#include "module/seeding.hpp"

namespace velmora::automl {

// The hash settings are read from the JSON config, with `parameters` passed to each lookup. A
// config without "reservoir_size" gives the index an empty optional.
std::unique_ptr<FlashIndex> flashIndexFromConfig(const nlohmann::json& config,
                                                 const ParameterMap& parameters) {
  uint32_t num_tables = config::integer(config, "num_tables", parameters);
  uint32_t hashes_per_table = config::integer(config, "hashes_per_table", parameters);
  uint32_t range = config::integer(config, "range", parameters);
  std::string hash_fn = config::string(config, "hash_fn", parameters);
  auto hash_function = hashing::makeHashFunction(hash_fn, num_tables, hashes_per_table, range);
  std::optional<uint64_t> reservoir_size;
  if (config.contains("reservoir_size")) {
    reservoir_size = config::integer(config, "reservoir_size", parameters);
  }
  return std::make_unique<FlashIndex>(std::move(hash_function), reservoir_size);
}

namespace qvm {

namespace {

// This is the key under which phrases reach the inference featurizer and the spell checker,
// whichever column they came from.
constexpr const char* kPhraseColumn = "phrase";
constexpr size_t kDefaultBatchSize = 10000;
constexpr size_t kQueryEvaluationBatchSize = 10000;
constexpr size_t kFeaturizationBatchSize = 2048;
// The uint32_t maximum, used as the hash range of every n-gram block and of their block list.
constexpr uint32_t kFullHashRange = 4294967295U;

using Clock = std::chrono::steady_clock;

// The time is truncated to whole milliseconds before dividing, so 1234.9 ms reports 1.234.
double elapsedSeconds(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1000.0;
}

// Each loader gets a freshly drawn seed.
dataset::DatasetShuffleConfig loaderShuffleConfig() {
  dataset::DatasetShuffleConfig config;
  config.min_vecs_in_buffer = 64000;
  config.seed = seeding::drawSeed();
  return config;
}

std::unique_ptr<FlashIndex> defaultFlashIndex(const std::string& dataset_size) {
  struct Preset {
    const char* name;
    uint32_t hashes_per_table;
    uint32_t num_tables;
    uint32_t range;
    uint64_t reservoir_size;
  };
  static constexpr Preset kPresets[] = {{"small", 2, 64, 10000, 128},
                                        {"medium", 3, 128, 100000, 256},
                                        {"large", 4, 256, 1000000, 512}};
  // Matching is case-insensitive. For example, "Large" picks 4 hashes per table, 256 tables, a
  // range of 1000000 and a reservoir of 512. Each call draws a new MinHash seed.
  std::string size = text::lower(dataset_size);
  for (const Preset& preset : kPresets) {
    if (size == preset.name) {
      auto hash_function = std::make_shared<hashing::MinHash>(
          preset.hashes_per_table, preset.num_tables, preset.range, seeding::drawSeed());
      return std::make_unique<FlashIndex>(std::move(hash_function), preset.reservoir_size);
    }
  }
  throw std::invalid_argument(
      "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");
}

// The source column, when data_types names one besides the target.
std::optional<std::string> parseDataTypes(ColumnDataTypes data_types, const std::string& target) {
  // data_types is a copy, so erasing the target leaves the caller's map intact. With one entry,
  // the target gives no source and any other name becomes the source. With two entries, one of
  // them must be the target.
  if (data_types.empty() || data_types.size() > 2) {
    throw std::invalid_argument(
        "Only either target or source/target columns must be supplied to QueryReformulation.");
  }
  data_types.erase(target);
  if (data_types.empty()) {
    return std::nullopt;
  }
  if (data_types.size() != 1) {
    // Two columns, neither of them the target.
    throw std::invalid_argument(
        "Only either target or source/target columns must be supplied to QueryReformulation.");
  }
  const auto& [name, type] = *data_types.begin();
  if (!std::dynamic_pointer_cast<TextDataType>(type)) {
    throw std::invalid_argument(
        "Non target column should be kesh.types.text() in QueryReformulation.");
  }
  return name;
}

// The label of every vector: the id of its correct phrase.
std::vector<uint32_t> firstActiveIndices(const kesh::KeshBatch& labels, size_t count) {
  // If the sizes differed, the per-row read of labels below could run past the label batch.
  if (labels.size() != count) {
    throw std::invalid_argument("Query reformulation: input and label batches differ in size.");
  }
  std::vector<uint32_t> ids(count);
  parallelFor<size_t>(0, count, [&](size_t i) {
    const kesh::KeshVector& label = labels[i];
    // A row with no active label has no id to take. Only the first active neuron is used, even
    // when a row holds several.
    if (label.len == 0 || label.active_neurons == nullptr) {
      throw std::invalid_argument("Query reformulation: a row has no correct phrase.");
    }
    ids[i] = label.active_neurons[0];
  });
  return ids;
}

uint32_t countCorrect(const std::vector<std::vector<uint32_t>>& ids,
                      const kesh::KeshBatch& labels) {
  // A row scores at most once however many returned ids match, so hits never exceeds the row
  // count.
  std::vector<uint32_t> correct = firstActiveIndices(labels, ids.size());
  uint32_t hits = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    for (uint32_t id : ids[i]) {
      if (id == correct[i]) {
        hits++;
        break;
      }
    }
  }
  return hits;
}

// The child node under `key`, which must not be empty.
const ar::Archive& savedChild(const ar::Archive& archive, const std::string& key) {
  // This is used for nodes the loader cannot do without. A null node is refused with its key named
  // in the error.
  const ar::ArchivePtr& node = archive.get(key);
  if (!node) {
    throw std::invalid_argument("Invalid saved query reformulation model: '" + key + "' is empty.");
  }
  return *node;
}

// Shared by evaluate and predictBatch when they are called without a top_k.
[[noreturn]] void throwTopKRequired() {
  throw std::invalid_argument("top_k is a required argument for query reformulation.");
}

}  // namespace

QVMQueryReformulation::QVMQueryReformulation() = default;

QVMQueryReformulation::QVMQueryReformulation(const ColumnDataTypes& data_types,
                                             const std::string& target, char delimiter,
                                             const std::optional<std::string>& model_config,
                                             const ParameterMap& options)
    : _incorrectColumnName(parseDataTypes(data_types, target)),
      _correctColumnName(target),
      _useSpellChecker(options.get<bool>("use_spell_checker", "boolean", false)),
      _delimiter(delimiter) {
  // The flash index comes from the named model config file when one is given, and otherwise from
  // the dataset_size preset, which defaults to "medium".
  if (model_config) {
    auto config = nlohmann::json::parse(kesh::readModelConfig(*model_config));
    _flashIndex = flashIndexFromConfig(config, options);
  } else {
    _flashIndex = defaultFlashIndex(
        options.get<std::string>("dataset_size", "string", std::string("medium")));
  }
  if (_useSpellChecker) {
    _spellChecker = std::make_shared<SymPreTrainer>(3, 7, false);
  }
  // A fresh vocabulary: phrase ids are handed out from the first training onward.
  _phraseIdMap = dataset::ThreadSafeVocabulary::make();
  if (options.contains("n_grams")) {
    _nGrams = options.get<std::vector<uint32_t>>("n_grams", "List[int]");
    for (uint32_t n : _nGrams) {
      // The signed cast refuses 0 and also values from 2^31 up, which wrap to negatives; for
      // example, 3000000000 is refused.
      if (static_cast<int32_t>(n) < 1) {
        throw std::invalid_argument("n_grams argument must contain only positive integers.");
      }
    }
  }
  // This must run last, because ngramBlockList reads _nGrams.
  buildInferenceFeaturizer();
  std::cout << "Initialized a QuorumVectorModel for Query Reformulation" << std::endl;
}

// The flash index and phrase vocabulary must be present. The incorrect column name is optional,
// because toArchive writes it only when it is set.
QVMQueryReformulation::QVMQueryReformulation(const ar::Archive& archive)
    : _flashIndex(std::make_unique<FlashIndex>(savedChild(archive, "flash_index"))),
      _phraseIdMap(
          std::make_shared<dataset::ThreadSafeVocabulary>(savedChild(archive, "phrase_id_map"))),
      _incorrectColumnName(archive.getOpt<std::string>("incorrect_column_name")),
      _correctColumnName(archive.getAs<std::string>("correct_column_name")),
      _useSpellChecker(archive.getAs<bool>("use_spell_checker")),
      _nGrams(archive.getAs<std::vector<uint32_t>>("n_grams")),
      _delimiter(archive.getAs<char>("delimiter")) {
  if (archive.contains("symspell_backend")) {
    _spellChecker = std::make_shared<SymPreTrainer>(savedChild(archive, "symspell_backend"));
  }
  // A saved spell checker may go unused, but the reverse is refused: predictImpl dereferences
  // _spellChecker whenever _useSpellChecker is set.
  if (_useSpellChecker && !_spellChecker) {
    throw std::invalid_argument(
        "Invalid saved query reformulation model: it uses a spell checker but holds none.");
  }
  // The same rule as the options constructor, so a loaded model meets it too.
  for (uint32_t n : _nGrams) {
    if (static_cast<int32_t>(n) < 1) {
      throw std::invalid_argument("n_grams argument must contain only positive integers.");
    }
  }
  // The inference featurizer is never archived, so it is rebuilt from the restored n-grams.
  buildInferenceFeaturizer();
}

QVMQueryReformulation::~QVMQueryReformulation() = default;

// Optional parts are written only when present, matching the getOpt and contains checks of the
// archive constructor.
ar::ArchivePtr QVMQueryReformulation::toArchive(bool /*with_optimizer*/) const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("qvm_query_reformulation"));
  map->set("flash_index", _flashIndex->toArchive());
  map->set("phrase_id_map", _phraseIdMap->toArchive());
  if (_incorrectColumnName) {
    map->set("incorrect_column_name", ar::Value<std::string>::make(*_incorrectColumnName));
  }
  map->set("correct_column_name", ar::Value<std::string>::make(_correctColumnName));
  map->set("use_spell_checker", ar::Value<bool>::make(_useSpellChecker));
  if (_spellChecker) {
    map->set("symspell_backend", _spellChecker->toArchive());
  }
  map->set("n_grams", ar::Value<std::vector<uint32_t>>::make(_nGrams));
  map->set("delimiter", ar::Value<char>::make(_delimiter));
  return map;
}

dataset::BlockList QVMQueryReformulation::ngramBlockList(const std::string& column) const {
  std::vector<dataset::BlockPtr> blocks;
  // One block per n-gram size, each lowercasing and hashing over the full 32-bit range. For
  // example, _nGrams {3, 4} gives two blocks whose features share one vector.
  for (uint32_t n : _nGrams) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        dataset::ColumnIdentifier(column), dataset::CharKGramTokenizer::make(n),
        dataset::NGramEncoder::make(1), /*lowercase=*/true, kFullHashRange));
  }
  return dataset::BlockList(std::move(blocks), kFullHashRange);
}

void QVMQueryReformulation::buildInferenceFeaturizer() {
  // It reads rows with no header and a comma delimiter, taking the text under kPhraseColumn, as
  // predictImpl provides them.
  _inferenceFeaturizer = dataset::TabularFeaturizer::make({ngramBlockList(kPhraseColumn)},
                                                          /*hasHeader=*/false, ',',
                                                          /*parallel=*/true);
}

bool QVMQueryReformulation::containsColumn(const DataSourcePtr& data,
                                           const std::string& column) const {
  // The first line is read as the header, and the source is rewound at once so the caller reads
  // from the start.
  auto header = data->nextLine();
  data->restart();
  if (!header) {
    throw std::invalid_argument("File '" + data->resourceName() + "' is empty.");
  }
  // Fields are parsed with the model's delimiter, and a match must be exact.
  for (const auto& field : dataset::parseCsvLine(*header, _delimiter)) {
    if (field == column) {
      return true;
    }
  }
  return false;
}

std::pair<std::shared_ptr<dataset::InMemoryDataset>, std::shared_ptr<dataset::InMemoryDataset>>
QVMQueryReformulation::loadData(const DataSourcePtr& data, const std::string& column,
                                size_t batch_size, bool verbose) {
  // Labels number the correct column through _phraseIdMap, the same vocabulary that predictBatch
  // later decodes.
  dataset::BlockList labels({dataset::StringLookupCategoricalBlock::make(
      dataset::ColumnIdentifier(_correctColumnName), _phraseIdMap, std::nullopt, false)});
  auto featurizer = dataset::TabularFeaturizer::make({ngramBlockList(column), std::move(labels)},
                                                     /*hasHeader=*/true, _delimiter,
                                                     /*parallel=*/true);
  // This must run before loading so that ids follow row order. It leaves the source rewound.
  assignPhraseIds(data, *featurizer);
  dataset::DatasetLoader loader(data, featurizer, /*shuffle=*/false, loaderShuffleConfig(),
                                kFeaturizationBatchSize);
  auto datasets = loader.loadAll(batch_size, verbose);
  // Dataset 0 holds the n-gram inputs and dataset 1 the phrase-id labels, in the order of the
  // featurizer's block lists.
  return {datasets.at(0), datasets.at(1)};
}

void QVMQueryReformulation::assignPhraseIds(const DataSourcePtr& data,
                                            dataset::TabularFeaturizer& featurizer) {
  // The featurizer runs rows in parallel and would hand out the ids of new
  // phrases in thread order: one serial pass first gives them in row order,
  // and featurisation then only finds them. The rows are parsed as the
  // featurizer parses them, so a file it refuses is refused here alike.
  const std::optional<std::string> header = data->nextLine();
  if (!header) {
    // Nothing to number; loading reports the empty file.
    data->restart();
    return;
  }
  featurizer.processHeader(*header);
  // The loop stops when the source returns no batch.
  while (auto lines = data->nextBatch(kQueryEvaluationBatchSize)) {
    for (const MapInput& row :
         featurizer.convertToMapInputBatch(*lines, kPhraseColumn, _correctColumnName, *header)) {
      // getUid returns a phrase's existing id or assigns the next one, so a repeated phrase keeps
      // its first id.
      _phraseIdMap->getUid(row.at(kPhraseColumn));
    }
  }
  data->restart();
}

std::vector<MapInputBatch> QVMQueryReformulation::loadPhraseRows(const DataSourcePtr& data,
                                                                 const std::string& column) {
  auto featurizer = dataset::TabularFeaturizer::make({ngramBlockList(column)},
                                                     /*hasHeader=*/true, _delimiter,
                                                     /*parallel=*/true);
  dataset::DatasetLoader loader(data, featurizer, /*shuffle=*/false, loaderShuffleConfig(),
                                kFeaturizationBatchSize);
  // Each row carries the text of `column` under kPhraseColumn, the key that the spell checker and
  // the inference featurizer read.
  return loader.loadAllMapInputs(kQueryEvaluationBatchSize, kPhraseColumn, column);
}

void QVMQueryReformulation::addDataToIndex(const dataset::InMemoryDataset& inputs,
                                           const dataset::InMemoryDataset& labels,
                                           ProgressBar* bar) {
  for (size_t b = 0; b < inputs.numBatches(); b++) {
    const kesh::KeshBatch& input = inputs.at(b);
    std::vector<uint32_t> ids = firstActiveIndices(labels.at(b), input.size());
    // Each vector is stored under the id of its correct phrase, so a query near any stored
    // spelling returns that phrase's id.
    _flashIndex->addBatch(input, ids);
    if (bar) {
      bar->increment();
    }
  }
}

kesh::History QVMQueryReformulation::train(
    const DataSourcePtr& data, float /*learning_rate*/, uint32_t /*epochs*/,
    const std::vector<std::string>& /*train_metrics*/, const DataSourcePtr& /*val_data*/,
    const std::vector<std::string>& /*val_metrics*/,
    const std::vector<kesh::callbacks::CallbackPtr>& /*callbacks*/, TrainOptions options,
    const kesh::DistributedCommPtr& /*comm*/, const ExtraArguments& /*kwargs*/) {
  // Learning rate, epochs, metrics, validation data and callbacks are ignored, because training
  // only fills the index.
  size_t batch_size = options.batch_size.value_or(kDefaultBatchSize);
  // This is checked before loading, and containsColumn rewinds the source. A named source column
  // that the file lacks is skipped rather than refused.
  bool has_source = _incorrectColumnName && containsColumn(data, *_incorrectColumnName);

  // Targets are indexed under their own ids, so a correctly spelled query finds itself.
  auto [inputs, labels] = loadData(data, _correctColumnName, batch_size, options.verbose);

  if (_useSpellChecker) {
    // loadData consumed the source, so it is rewound before this second read.
    data->restart();
    _spellChecker->pretrain(loadPhraseRows(data, _correctColumnName), kPhraseColumn);
  }

  std::optional<ProgressBar> bar;
  if (options.verbose) {
    // The bar takes one step per batch of each pass, so the count doubles when a source pass
    // follows.
    auto steps = static_cast<uint32_t>(inputs->numBatches() * (has_source ? 2 : 1));
    bar.emplace("train", steps);
  }
  auto start = Clock::now();
  addDataToIndex(*inputs, *labels, bar ? &*bar : nullptr);

  if (has_source) {
    data->restart();
    // Source text is labelled with its target's id; the targets were already numbered in the first
    // pass.
    auto [source_inputs, source_labels] =
        loadData(data, *_incorrectColumnName, batch_size, /*verbose=*/false);
    addDataToIndex(*source_inputs, *source_labels, bar ? &*bar : nullptr);
  }
  if (bar) {
    bar->close(fmt::format("train | time {}s | complete", elapsedSeconds(start)));
  }
  // No metrics are tracked, so the history is empty.
  return {};
}

kesh::History QVMQueryReformulation::evaluate(const DataSourcePtr& data,
                                              const std::vector<std::string>& /*metrics*/,
                                              bool /*sparse_inference*/, bool verbose,
                                              const ExtraArguments& kwargs) {
  if (!kwargs.top_k) {
    throwTopKRequired();
  }
  uint32_t top_k = *kwargs.top_k;
  if (!_incorrectColumnName || !containsColumn(data, *_incorrectColumnName) ||
      !containsColumn(data, _correctColumnName)) {
    throw std::invalid_argument(
        "Cannot evalate query reformulation without both source and target columns.");
  }
  // The labels pass through assignPhraseIds, so a target not seen in training gets a new id. The
  // index never returns that id, so it counts as a miss.
  auto [inputs, labels] = loadData(data, *_incorrectColumnName, kQueryEvaluationBatchSize, verbose);
  data->restart();

  std::optional<ProgressBar> bar;
  if (verbose) {
    bar.emplace("evaluate", static_cast<uint32_t>(inputs->numBatches()));
  }
  auto start = Clock::now();
  uint32_t hits = 0;
  uint32_t total = 0;
  if (_useSpellChecker) {
    auto rows = loadPhraseRows(data, *_incorrectColumnName);
    // Spell-checked queries come from a second read. Their batches must line up with the label
    // batches, both cut at kQueryEvaluationBatchSize rows.
    if (rows.size() != labels->numBatches()) {
      throw std::invalid_argument(
          "Query reformulation: the phrases and their labels were read in different batches.");
    }
    for (size_t u = 0; u < rows.size(); u++) {
      auto result = predictImpl(rows[u], top_k);
      if (bar) {
        bar->increment();
      }
      hits += countCorrect(result.first, labels->at(u));
      total += static_cast<uint32_t>(rows[u].size());
    }
  } else {
    for (size_t u = 0; u < inputs->numBatches(); u++) {
      auto result = _flashIndex->queryBatch(inputs->at(u), top_k, /*padZeros=*/false);
      if (bar) {
        bar->increment();
      }
      hits += countCorrect(result.first, labels->at(u));
      total += static_cast<uint32_t>(result.first.size());
    }
  }
  // The share of rows whose correct id is among the top_k; for example, 8 hits over 10 rows gives
  // 0.8.
  float recall = static_cast<float>(hits) / static_cast<float>(total);
  if (bar) {
    bar->close(
        fmt::format("evaluate | recall={} | time {}s | complete", recall, elapsedSeconds(start)));
  }
  return {{"val_recall", {recall}}};
}

std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>>
QVMQueryReformulation::predictImpl(const MapInputBatch& rows, uint32_t top_k) {
  // Without spell checking, the rows are featurised and searched directly. Output 0 of the
  // featurizer is the n-gram vector.
  if (!_useSpellChecker) {
    dataset::MapBatchRef batch(rows);
    auto vectors = _inferenceFeaturizer->featurizeBatch(batch);
    return _flashIndex->queryBatch(kesh::KeshBatch(std::move(vectors.at(0))), top_k, false);
  }
  // candidates.rows holds every query's candidates in one flat list, and offsets[i] marks where
  // query i's candidates end.
  CandidateBatch candidates = _spellChecker->correctBatch(rows, kPhraseColumn);
  // A query that needs no correction gives its own phrase twice, and a batch
  // may repeat queries: each distinct phrase is featurised and searched once.
  std::vector<uint32_t> slots(candidates.rows.size());
  MapInputBatch distinct;
  {
    std::unordered_map<std::string_view, uint32_t> seen;
    seen.reserve(candidates.rows.size());
    std::vector<size_t> firsts;
    for (size_t c = 0; c < candidates.rows.size(); c++) {
      const auto found = candidates.rows[c].find(kPhraseColumn);
      // A candidate without the phrase key is keyed by the empty view, so all such candidates
      // share one slot.
      const std::string_view phrase =
          found == candidates.rows[c].end() ? std::string_view() : found->second;
      // slots maps each candidate to its distinct phrase. For example, candidates "cat", "cat",
      // "hat" give slots 0, 0, 1 and distinct "cat", "hat".
      const auto [entry, inserted] = seen.emplace(phrase, static_cast<uint32_t>(firsts.size()));
      if (inserted) {
        firsts.push_back(c);
      }
      slots[c] = entry->second;
    }
    distinct.reserve(firsts.size());
    for (size_t c : firsts) {
      // Rows are moved only after every key has been added; the map's views are not read again.
      distinct.push_back(std::move(candidates.rows[c]));
    }
  }
  dataset::MapBatchRef batch(distinct);
  auto vectors = _inferenceFeaturizer->featurizeBatch(batch);
  auto [candidate_ids, candidate_scores] =
      _flashIndex->queryBatch(kesh::KeshBatch(std::move(vectors.at(0))), top_k, false);

  std::vector<std::vector<uint32_t>> ids(rows.size());
  std::vector<std::vector<float>> scores(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    // For example, offsets [2, 3] make query 0 use candidates 0 and 1, and query 1 use candidate
    // 2.
    size_t begin = i == 0 ? 0 : candidates.offsets[i - 1];
    size_t end = candidates.offsets[i];
    std::vector<std::vector<uint32_t>> row_ids;
    std::vector<std::vector<float>> row_scores;
    row_ids.reserve(end - begin);
    row_scores.reserve(end - begin);
    for (size_t c = begin; c < end; c++) {
      row_ids.push_back(candidate_ids[slots[c]]);
      row_scores.push_back(candidate_scores[slots[c]]);
    }
    // Merges the query's per-candidate lists into one list of at most top_k ids with their scores.
    std::tie(ids[i], scores[i]) = SymPreTrainer::mergeTopK(row_ids, row_scores, top_k);
  }
  return {std::move(ids), std::move(scores)};
}

Prediction QVMQueryReformulation::predictBatch(const MapInputBatch& samples,
                                               bool /*sparse_inference*/,
                                               bool /*return_predicted_class*/,
                                               std::optional<uint32_t> top_k) {
  if (!top_k) {
    throwTopKRequired();
  }
  auto [ids, scores] = predictImpl(samples, *top_k);
  std::vector<std::vector<std::string>> phrases(ids.size());
  // Each task fills only its own row of phrases.
  parallelFor<size_t>(0, ids.size(), [&](size_t i) {
    phrases[i].reserve(ids[i].size());
    for (uint32_t id : ids[i]) {
      // An id missing from the vocabulary is shown as "[UNSEEN CLASS]".
      phrases[i].push_back(_phraseIdMap->getString(id, "[UNSEEN CLASS]"));
    }
  });
  Prediction prediction;
  prediction.phrases.emplace(std::move(phrases), std::move(scores));
  return prediction;
}

Prediction QVMQueryReformulation::predict(const MapInput& sample, bool sparse_inference,
                                          bool return_predicted_class,
                                          std::optional<uint32_t> top_k) {
  // Runs as a one-row batch, so the prediction holds a single row.
  return predictBatch({sample}, sparse_inference, return_predicted_class, top_k);
}

}  // namespace qvm

}  // namespace velmora::automl
