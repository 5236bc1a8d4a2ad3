// Construction, persistence, training, cold start and evaluation of a
// MachRetriever. Introduction and feedback are in mach_feedback.cpp, queries
// in mach_search.cpp.

#include "mach/mach_retriever.hpp"

#include <fstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "archive/saved_files.hpp"
#include "archive/serialize.hpp"
#include "automl/featurization/featurizer.hpp"
#include "automl/qvm/mach_common.hpp"
#include "data/loader.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/state.hpp"
#include "data/transformation.hpp"
#include "data/transformations/cold_start.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/sequences.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/trainer.hpp"
#include "mach/mach_config.hpp"
#include "module/files.hpp"
#include "module/seeding.hpp"
#include "module/staged_save.hpp"

namespace velmora::mach {

namespace {

// Number of rows the loader holds in its shuffle buffer; both the training and evaluation loaders
// get the same value.
constexpr size_t kShuffleBufferRows = 64000;
// Evaluation batches are always this size, whatever batch size training used.
constexpr size_t kEvaluateBatchSize = 2048;
// Scratch column: it first holds the strong and weak text joined, then the SPLADE augmentation's
// output written back into it, and it is finally read by cold start as one more strong column.
constexpr const char* kSpladeTokens = "__splade_tokens__";

// Takes the first list by value and appends to that copy, keeping order; for example {"title"} and
// {"body"} give {"title", "body"}.
std::vector<std::string> concatNames(std::vector<std::string> first,
                                     const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

// Builds every member from the config; the label columns set here are the two labels the archive
// constructor later requires the model to have.
MachRetriever::MachRetriever(const MachConfig& config)
    : _state(config.buildState()), _model(config.buildModel()) {
  _textColumn = config.requireTextCol();
  _idColumn = config.requireIdCol();
  _textTransform = config.buildTextTransform();
  _idToBuckets = config.buildIdToBuckets();
  _addMachMemorySamples = std::make_shared<data::AddMachMemorySamples>();
  _keshInputColumns = {data::OutputColumns(kInputIndices, kInputValues)};
  // With a softmax output, a row's bucket labels sum to one, so four buckets get 0.25 each;
  // otherwise each bucket gets 1. The id column is always filled with ones.
  _keshLabelColumns = {
      data::OutputColumns(kBuckets, config.softmaxOutput() ? data::ValueFillType::SumToOne
                                                           : data::ValueFillType::Ones),
      data::OutputColumns(_idColumn, data::ValueFillType::Ones)};
  // trainWithBalancingSamples selects exactly these columns from feedback rows and from memory
  // samples before concatenating them, so both must carry all four.
  _allKeshColumns = {kInputIndices, kInputValues, kBuckets, _idColumn};
  _machSamplingThreshold = config.mach_sampling_threshold;
  _nBucketsToEval = static_cast<uint32_t>(config.n_buckets_to_eval);
  _freezeHashTablesEpoch = config.freeze_hash_tables_epoch;
}

// Reads back every key toArchive writes, with the same names and types; n_buckets_to_eval is
// stored as uint64_t and narrowed here.
MachRetriever::MachRetriever(const ar::Archive& archive)
    : _state(data::State::fromArchive(*archive.get("state"))),
      _model(kesh::Model::fromArchive(*archive.get("model"))),
      _textColumn(archive.getAs<std::string>("text_column")),
      _idColumn(archive.getAs<std::string>("id_column")),
      _textTransform(data::Transformation::fromArchive(*archive.get("text_transform"))),
      _idToBuckets(data::Transformation::fromArchive(*archive.get("id_to_buckets"))),
      _addMachMemorySamples(
          data::Transformation::fromArchive(*archive.get("add_mach_memory_samples"))),
      _keshInputColumns(data::outputColumnsFromArchive(*archive.get("kesh_input_columns"))),
      _keshLabelColumns(data::outputColumnsFromArchive(*archive.get("kesh_label_columns"))),
      _allKeshColumns(archive.getAs<std::vector<std::string>>("all_kesh_columns")),
      _machSamplingThreshold(archive.getAs<float>("mach_sampling_threshold")),
      _nBucketsToEval(static_cast<uint32_t>(archive.getAs<uint64_t>("n_buckets_to_eval"))) {
  // The key is optional because toArchive writes it only when an epoch is set; when it is absent,
  // the member keeps its default.
  if (archive.contains("freeze_hash_tables_epoch")) {
    _freezeHashTablesEpoch =
        static_cast<uint32_t>(archive.getAs<uint64_t>("freeze_hash_tables_epoch"));
  }
  // Every query reads the model's scores at the index's buckets: the two
  // must agree before anything runs on bytes from a file.
  const auto& index = this->index();
  // One input, one output and one loss, plus the two labels the constructor sets up (buckets and
  // id); a model of any other shape is refused before it is used.
  if (_model->outputs().size() != 1 || _model->labels().size() != 2 ||
      _model->losses().size() != 1 || _model->inputDims().size() != 1) {
    throw std::invalid_argument("Expected model to have single input, two labels, and one loss.");
  }
  // For example, a model with 50000 outputs loaded with an index of 40000 buckets is refused here,
  // so no bucket id can fall outside the score vector.
  if (_model->outputs().front()->dim() != index->numBuckets()) {
    throw std::invalid_argument("The saved model scores " +
                                std::to_string(_model->outputs().front()->dim()) +
                                " buckets but its MACH index has " +
                                std::to_string(index->numBuckets()) + ".");
  }
  // The index-driven neuron sampling is not part of the saved layer.
  updateSamplingStrategy();
}

// with_optimizer reaches only the model's archive; every other key is written unconditionally, and
// the archive constructor reads each one back.
ar::ArchivePtr MachRetriever::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("state", _state->toArchive());
  map->set("model", _model->toArchive(with_optimizer));
  map->set("text_column", ar::Value<std::string>::make(_textColumn));
  map->set("id_column", ar::Value<std::string>::make(_idColumn));
  map->set("text_transform", _textTransform->toArchive());
  map->set("id_to_buckets", _idToBuckets->toArchive());
  map->set("add_mach_memory_samples", _addMachMemorySamples->toArchive());
  map->set("kesh_input_columns", data::outputColumnsToArchive(_keshInputColumns));
  map->set("kesh_label_columns", data::outputColumnsToArchive(_keshLabelColumns));
  map->set("all_kesh_columns", ar::Value<std::vector<std::string>>::make(_allKeshColumns));
  map->set("mach_sampling_threshold", ar::Value<float>::make(_machSamplingThreshold));
  map->set("n_buckets_to_eval", ar::Value<uint64_t>::make(_nBucketsToEval));
  // Left out when unset, which is why the archive constructor checks for the key.
  if (_freezeHashTablesEpoch) {
    map->set("freeze_hash_tables_epoch", ar::Value<uint64_t>::make(*_freezeHashTablesEpoch));
  }
  return map;
}

void MachRetriever::save(const std::string& filename, bool with_optimizer) const {
  // The tree is built before the file is touched: a failure leaves nothing.
  const ar::ArchivePtr archive = toArchive(with_optimizer);
  // The callback only serializes the tree built above, so nothing that can fail because of the
  // retriever's state runs after the file is opened.
  writeFileReplacing(filename, [&](std::ostream& output) { ar::serialize(archive, output); });
}

// The file must be of kind MachRetriever; the reader goes through the archive constructor, so
// every loaded retriever passes its shape and bucket-count checks.
std::shared_ptr<MachRetriever> MachRetriever::load(const std::string& filename) {
  return ar::loadSavedFile(filename, ar::FileKind::MachRetriever, [](std::istream& input) {
    const ar::ArchivePtr archive = ar::deserialize(input);
    return std::make_shared<MachRetriever>(*archive);
  });
}

// The index belongs to the state; this returns a reference to the state's pointer, so callers that
// must keep the index across Python calls copy it.
const std::shared_ptr<dataset::mach::MachIndex>& MachRetriever::index() const {
  return _state->getMachIndex();
}

// --- metrics -----------------------------------------------------------------

MetricMap MachRetriever::makeMetrics(const std::vector<std::string>& names,
                                     const std::string& prefix) const {
  // Builds metrics from the model, the index and the stored bucket count; the callers rely on this
  // call to check the metric names.
  return automl::qvm::mach::getMetrics(_model, index(), _nBucketsToEval, names, prefix);
}

// --- training -------------------------------------------------------------

void MachRetriever::insertNewIds(const data::ColumnMapIteratorPtr& data) {
  // A copy of the pointer: reading `data` runs Python code.
  const auto index = this->index();
  // Rewinds so that every batch is seen, then rewinds again afterwards so that training reads the
  // data from its start.
  data->restart();
  while (auto batch = data->next()) {
    // The id column is read as arrays: a row may name several ids, and each of them enters the
    // index.
    auto ids = batch->getArrayColumn<uint32_t>(_idColumn);
    // Ids repeated inside a batch are merged before the index sees them; the index is updated once
    // per batch.
    std::unordered_set<uint32_t> batchIds;
    for (size_t row = 0; row < ids->numRows(); row++) {
      for (uint32_t id : ids->row(row)) {
        batchIds.insert(id);
      }
    }
    index->insertNewEntities(batchIds);
  }
  data->restart();
  // Ids entered through training may make the index's buckets the wrong
  // sampler for the output layer (it may have been chosen while few
  // buckets were in use).
  updateSamplingStrategy();
}

kesh::History MachRetriever::trainOnIterator(
    const data::ColumnMapIteratorPtr& data, float learning_rate, uint32_t epochs,
    const MetricMap& metrics,
    const CallbackList& callbacks, const MachTrainOptions& options) {
  // Featurizes text, maps ids to bucket labels, then adds memory samples; the memory step comes
  // last, after the bucket labels exist.
  auto pipeline = data::Pipeline::make({_textTransform, _idToBuckets, _addMachMemorySamples});
  // Shuffles through the buffer, with a seed drawn on each call, so two training calls see rows in
  // different orders.
  auto loader = data::Loader::make(data, pipeline, _state, _keshInputColumns, _keshLabelColumns,
                                   options.batch_size, /*shuffle=*/true, options.verbose,
                                   kShuffleBufferRows, seeding::drawSeed());
  // Hash tables stop being rebuilt from the configured epoch on, if one is set.
  kesh::Trainer trainer(_model, _freezeHashTablesEpoch, /*gradient_update_interval=*/1,
                        options.interrupt_check);
  // Trains without validation; rehash and rebuild intervals are tuned automatically.
  return trainer.trainWithDataLoader(
      loader, learning_rate, epochs, options.max_in_memory_batches, metrics,
      /*validation_loader=*/nullptr, /*validation_metrics=*/{},
      /*steps_per_validation=*/std::nullopt, /*use_sparsity_in_validation=*/false, callbacks,
      /*autotune_rehash_rebuild=*/true, options.verbose, /*logging_interval=*/std::nullopt,
      /*comm=*/nullptr);
}

kesh::History MachRetriever::train(const data::ColumnMapIteratorPtr& data, float learning_rate,
                                   uint32_t epochs, const std::vector<std::string>& metrics,
                                   const CallbackList& callbacks,
                                   const MachTrainOptions& options) {
  // A null iterator is refused before the metrics are built or the index is touched.
  if (!data) {
    throw std::invalid_argument("Expected a data iterator.");
  }
  // The names are checked before any id enters the index.
  auto trainMetrics = makeMetrics(metrics, "train_");
  // Ids enter the index before the loader's pipeline maps them to buckets.
  insertNewIds(data);
  return trainOnIterator(data, learning_rate, epochs, trainMetrics, callbacks, options);
}

kesh::History MachRetriever::coldstart(const data::ColumnMapIteratorPtr& data,
                                       const std::vector<std::string>& strong_cols,
                                       const std::vector<std::string>& weak_cols,
                                       float learning_rate, uint32_t epochs,
                                       const std::vector<std::string>& metrics,
                                       const CallbackList& callbacks,
                                       const MachColdStartOptions& options) {
  if (!data) {
    throw std::invalid_argument("Expected a data iterator.");
  }
  // Names and augmentation settings are checked before any id enters the
  // index.
  auto trainMetrics = makeMetrics(metrics, "train_");
  auto transform =
      coldStartTransform(strong_cols, weak_cols, options.variable_length, options.splade_config);
  // The augmentation keeps every row's ids, so they are read from the
  // documents themselves rather than from their augmented text.
  insertNewIds(data);
  // Wraps the data with the shared state; insertNewIds has already rewound it, so augmentation
  // starts from the first row.
  auto augmented = std::make_shared<data::TransformedIterator>(data, transform, _state);
  return trainOnIterator(augmented, learning_rate, epochs, trainMetrics, callbacks, options);
}

std::shared_ptr<data::Transformation> MachRetriever::coldStartAugmentation(
    const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
    const std::optional<data::VariableLengthConfig>& variable_length) const {
  // Drawn on each call, so each cold start samples different phrases.
  const uint32_t seed = seeding::drawSeed();
  // A variable-length config selects variable-length sampling; without one, the default
  // augmentation config is used.
  if (variable_length) {
    return std::make_shared<data::VariableLengthColdStart>(strong_cols, weak_cols, _textColumn,
                                                           *variable_length, seed);
  }
  return std::make_shared<data::ColdStartTextAugmentation>(
      strong_cols, weak_cols, _textColumn, automl::defaultTextAugmentationConfig(),
      seed);
}

std::shared_ptr<data::Transformation> MachRetriever::coldStartTransform(
    const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
    std::optional<data::VariableLengthConfig> variable_length,
    const std::shared_ptr<data::SpladeConfig>& splade) const {
  // With no SPLADE config, or with no text columns to expand, the plain augmentation is used.
  if (!splade || (strong_cols.empty() && weak_cols.empty())) {
    return coldStartAugmentation(strong_cols, weak_cols, variable_length);
  }
  // variable_length is a copy taken by value, so the override changes only this call's config; it
  // applies only when variable-length sampling is on.
  if (splade->strong_sample_override && variable_length) {
    variable_length->strong_sample_num_words = *splade->strong_sample_override;
  }
  // Joins strong and weak text with spaces into the scratch column, lets SPLADE rewrite that
  // column in place, then treats it as an extra strong column. For example, strong {"title"} and
  // weak {"body"} become strong {"title", "__splade_tokens__"} and weak {"body"}.
  return data::Pipeline::make(
      {std::make_shared<data::StringConcat>(concatNames(strong_cols, weak_cols), kSpladeTokens,
                                            " "),
       std::make_shared<data::SpladeAugmentation>(kSpladeTokens, kSpladeTokens, *splade),
       coldStartAugmentation(concatNames(strong_cols, {kSpladeTokens}), weak_cols,
                             variable_length)});
}

kesh::History MachRetriever::evaluate(const data::ColumnMapIteratorPtr& data,
                                      const std::vector<std::string>& metrics,
                                      const MachEvaluateOptions& options) {
  if (!data) {
    throw std::invalid_argument("Expected a data iterator.");
  }
  // Interruptible like training: evaluation changes nothing a check could
  // leave half done.
  kesh::Trainer trainer(_model, _freezeHashTablesEpoch, /*gradient_update_interval=*/1,
                        kesh::python::CtrlCCheck{});
  // Evaluation adds no memory samples, so the metrics see only the given rows.
  auto pipeline = data::Pipeline::make({_textTransform, _idToBuckets});
  auto valMetrics = makeMetrics(metrics, "val_");
  // Rows are kept in order and batched at a fixed size; the index is not changed, so ids not yet
  // in it are not inserted.
  auto loader = data::Loader::make(data, pipeline, _state, _keshInputColumns, _keshLabelColumns,
                                   kEvaluateBatchSize, /*shuffle=*/false, options.verbose,
                                   kShuffleBufferRows, seeding::drawSeed());
  // use_sparsity chooses whether scoring uses sparse inference during validation.
  return trainer.validateWithDataLoader(loader, valMetrics, options.use_sparsity,
                                        options.verbose);
}

}  // namespace velmora::mach
