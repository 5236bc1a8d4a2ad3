/*
 * Implements the block-based extreme-classification backend, in which each integer class id is
 * assigned buckets by a MachIndex and the model predicts buckets instead of classes. The
 * constructor builds two tabular dataset factories. The labeled one yields inputs, bucket labels
 * from the index-holding MachBlock, and raw class ids. The pre-hashed one reads bucket ids
 * straight from the target column. Training and evaluation run through dataset loaders and a
 * trainer, while prediction featurises row slices, runs the model and decodes classes through the
 * index. Document and label introduction, forgetting and feedback change the index or the optional
 * balancing store; each index change ends with updateSamplingStrategy so output sampling follows
 * the index.
 */
#include "automl/qvm/qvm_mach_classifier.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>

#include "automl/featurization/featurizer.hpp"
#include "automl/qvm/classification_head.hpp"
#include "automl/qvm/mach_common.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/transformations/cold_start.hpp"
#include "dataset/blocks/categorical_blocks.hpp"
#include "dataset/blocks/simple_blocks.hpp"
#include "dataset/blocks/tabular_hash_features.hpp"
#include "dataset/text/text.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/trainer.hpp"
#include "module/console.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

using mach::integerLabel;

// Class ids are 32-bit; the class-id label input takes every one of them.
constexpr uint32_t kClassIdDim = std::numeric_limits<uint32_t>::max();
// Rows of a source drawn for the balancing store.
constexpr size_t kMaxBalancingRows = 100000;
// Rows per batch of document introduction.
constexpr size_t kIntroduceBatchSize = 2048;
// The message teach throws when no balancing sampler exists; enableRlhf or the 'rlhf' option
// creates one.
constexpr const char* kRlhfNotEnabled =
    "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
    "options or call enable_rlhf().";

// The class-id label of rows that have none (feedback and bucket-id rows):
// class 0, read only by class metrics.
kesh::TensorPtr placeholderClassIds(size_t rows) {
  // Every row carries class 0 with value 1.0, so the second label tensor has one nonzero per row
  // and the same shape as the class-id labels the labeled factory produces.
  std::vector<uint32_t> ids(rows, 0);
  std::vector<float> values(rows, 1.0F);
  // The width is kClassIdDim, so the tensor lines up with the class-id label block declared in the
  // constructor.
  return kesh::Tensor::fromArray(ids.data(), values.data(), rows, kClassIdDim, 1,
                                 /*withGradients=*/false);
}

// Selection sampling of min(n, size) buckets in list order, as a sparse
// label vector with activation 1.0 each.
kesh::KeshVector sampleBuckets(const std::vector<uint32_t>& buckets, uint32_t n,
                               std::mt19937& generator) {
  // For buckets {4, 9, 17} and n = 2 the result holds two of them in their list order, each with
  // activation 1.0; any n of 3 or more keeps all three.
  auto chosen = dataset::selectionSample(generator, buckets, n);
  return kesh::KeshVector::makeSparseVector(chosen, std::vector<float>(chosen.size(), 1.0F));
}

// The dense head of a plain input -> embedding -> sigmoid model, which
// computes a whole batch's outputs as matrix products; nothing for any other
// model.
std::optional<ClassificationHead> classificationHead(const kesh::Model& model) {
  // The checks below require exactly three ops: an input, then an embedding, then a fully
  // connected layer. A model with an extra hidden layer or another output activation gets nullopt,
  // and scoreTexts then uses the model's own forward pass.
  auto order = model.computationOrder();
  if (order.size() != 3 || !std::dynamic_pointer_cast<kesh::Input>(order[0]->op())) {
    return std::nullopt;
  }
  auto embedding = std::dynamic_pointer_cast<kesh::Embedding>(order[1]->op());
  auto output = std::dynamic_pointer_cast<kesh::FullyConnected>(order[2]->op());
  if (!embedding || !output ||
      output->kernel()->activation() != kesh::ActivationFunction::Sigmoid) {
    return std::nullopt;
  }
  return ClassificationHead(embedding, output);
}

// Each document's whole text as the fast cold start writes it: its weak
// cells, then its strong cells, each followed by a space, with punctuation
// and line breaks turned into spaces.
data::ColumnMap documentTexts(const data::ColumnMap& documents,
                              const std::vector<std::string>& strong_column_names,
                              const std::vector<std::string>& weak_column_names,
                              const std::string& text_column) {
  // The weak columns are collected before the strong ones, so the text order matches what the fast
  // cold start produces.
  std::vector<std::shared_ptr<data::ValueColumnBase<std::string>>> columns;
  for (const auto* names : {&weak_column_names, &strong_column_names}) {
    for (const auto& name : *names) {
      columns.push_back(documents.getValueColumn<std::string>(name));
    }
  }
  std::vector<std::string> texts(documents.numRows());
  for (size_t row = 0; row < texts.size(); row++) {
    // For a weak cell "a" and a strong cell "b, c" the text grows to "a b, c ", and the comma then
    // turns into a space.
    std::string text;
    for (const auto& column : columns) {
      text += column->value(row);
      text += ' ';
    }
    texts[row] = text::replaceNewlines(text::replacePunctuation(std::move(text), ' '), ' ');
  }
  // The result has one string column named after the model's text input and one row per document,
  // in document order.
  return data::ColumnMap({{text_column, data::StringColumn::make(std::move(texts))}});
}

// The options' batch count per in-memory pass, as the block trainer counts.
std::optional<uint32_t> inMemoryBatches(const TrainOptions& options) {
  // Without a cap the trainer gets nullopt. A larger cap is clamped to the uint32 maximum, so a
  // value of 2^40 becomes 4294967295.
  if (!options.max_in_memory_batches) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(
      std::min<uint64_t>(*options.max_in_memory_batches, std::numeric_limits<uint32_t>::max()));
}

// The trainer takes shared loaders, so the factory's unique loader is handed over here.
std::shared_ptr<dataset::DatasetLoader> shared(std::unique_ptr<dataset::DatasetLoader> loader) {
  return std::shared_ptr<dataset::DatasetLoader>(std::move(loader));
}

}  // namespace

QVMMachClassifier::QVMMachClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target,
    uint32_t n_target_classes, bool integer_target, const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, ParameterMap options) {
  // The copy lets the vault preset change the hash range without touching the caller's options.
  TabularOptions tabular = tabular_options;
  uint32_t input_dim = tabular.feature_hash_range;
  // With vault_ix, the preset rewrites the options, and the model's input width is fixed to
  // kVaultInputDim instead of the tabular hash range.
  if (options.get<bool>("vault_ix", "boolean", false)) {
    mach::applyVaultPreset(options);
    input_dim = mach::kVaultInputDim;
    // The factories hash into the model's input range, so that no index
    // reaches past the model's input.
    tabular.feature_hash_range = mach::kVaultInputDim;
  }
  // The bucket count defaults to a value derived from the number of classes, and num_hashes is the
  // number of hashes per class that the index is given.
  uint32_t num_buckets = options.get<uint32_t>("extreme_output_dim", "integer",
                                               mach::defaultOutputDim(n_target_classes));
  uint32_t num_hashes = options.get<uint32_t>("extreme_num_hashes", "integer", 7);
  bool freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);

  // The output layer has one neuron per bucket and uses sigmoid binary cross-entropy, because each
  // sample's label is a set of buckets.
  auto model = utils::buildModel(input_dim, num_buckets, options, model_config,
                                 /*use_sigmoid_bce=*/true, /*mach=*/true);
  _classifier = utils::Classifier::make(model, freeze_hash_tables);
  // Class ids must be integers because the index and parseEntityId map integer ids to buckets. The
  // check runs only after the model has been built.
  if (!integer_target) {
    throw std::invalid_argument(
        "Option 'integer_target=True' must be specified when using extreme classification "
        "options.");
  }
  // A fixed seed gives the same bucket assignment for the same bucket count, hash count and class
  // count.
  auto index = dataset::mach::MachIndex::make(num_buckets, num_hashes, n_target_classes,
                                              dataset::mach::kDefaultMachIndexSeed);
  // The label block holds the index that turns target classes into bucket labels. setIndex
  // replaces it there, so training labels always follow the current index.
  _machLabelBlock = dataset::mach::MachBlock::make(target_name, index, target->delimiter);
  bool force_parallel = options.get<bool>("force_parallel", "boolean", false);

  // There are two label lists, first the buckets and then the raw class ids. readBalancingSamples
  // and keepBalancingSamples rely on this order, reading input, buckets and class ids as lists 0,
  // 1 and 2.
  std::vector<dataset::BlockList> labels;
  labels.emplace_back(std::vector<dataset::BlockPtr>{_machLabelBlock});
  labels.emplace_back(std::vector<dataset::BlockPtr>{
      std::make_shared<dataset::NumericalCategoricalBlock>(target_name, kClassIdDim,
                                                           target->delimiter)});
  _datasetFactory =
      TabularDatasetFactory::make(data_types, temporal_tracking_relationships, std::move(labels),
                                  {target_name}, tabular, force_parallel);
  // In the pre-hashed factory the target column already holds space-separated bucket ids below
  // num_buckets, which trainWithHashes trains on directly.
  std::vector<dataset::BlockList> bucket_labels;
  bucket_labels.emplace_back(std::vector<dataset::BlockPtr>{
      std::make_shared<dataset::NumericalCategoricalBlock>(target_name, num_buckets, ' ')});
  _preHashedLabelsDatasetFactory =
      TabularDatasetFactory::make(data_types, temporal_tracking_relationships,
                                  std::move(bucket_labels), {target_name}, tabular, force_parallel);

  // The strategy can only be chosen once the model and the index exist.
  _machSamplingThreshold = options.get<float>("mach_sampling_threshold", "float", 0.01F);
  updateSamplingStrategy();
  // With rlhf, the balancing sampler is created here, by default for 1000 documents with 10
  // samples each.
  if (options.get<bool>("rlhf", "bool", false)) {
    _rlhfSampler.emplace(options.get<uint32_t>("rlhf_balancing_docs", "int", 1000),
                         options.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10));
  }
  console::write("Initialized a QuorumVectorModel for Extreme Classification\n");
}

// --- settings -----------------------------------------------------------------

ar::ArchivePtr QVMMachClassifier::toArchive(bool /*with_optimizer*/) const {
  // Archiving always fails for this backend; the old binary form is its only saved form.
  throw std::invalid_argument("To archive is not supported for v1 mach.");
}

// Introduction needs exactly one input column, and it must be text. A model with a text column and
// a numerical column fails here, and the message reports 2 input columns.
std::string QVMMachClassifier::textColumnForDocumentIntroduction() const {
  auto inputs = _datasetFactory->inputDataTypes();
  if (inputs.size() == 1 && std::dynamic_pointer_cast<TextDataType>(inputs.begin()->second)) {
    return inputs.begin()->first;
  }
  throw std::invalid_argument(
      "Introducing documents can only be used when QVM is configured with a single text input "
      "column and target column. The current model is configured with " +
      std::to_string(inputs.size()) + " input columns.");
}

// Cold-start sources use this metadata to find the label column and split its cell with the label
// delimiter.
cold_start::ColdStartMetaDataPtr QVMMachClassifier::coldStartMetaData() const {
  return std::make_shared<cold_start::ColdStartMetaData>(_machLabelBlock->delimiter(),
                                                         _machLabelBlock->column().name());
}

// The text column, the label column and its delimiter come from the same places that introduction
// and cold start use.
TextDatasetConfig QVMMachClassifier::textDatasetConfig() const {
  return TextDatasetConfig(textColumnForDocumentIntroduction(), _machLabelBlock->column().name(),
                           _machLabelBlock->delimiter());
}

// Temporal tracking keeps history inside the featuriser, so distributed training is refused for
// such models.
void QVMMachClassifier::verifyCanDistribute() const {
  if (_datasetFactory->hasTemporalTracking()) {
    throw std::invalid_argument(
        "QVM with temporal relationships cannot be trained in a distributed setting.");
  }
}

// Called after every index or threshold change, so the output layer's active-neuron selection
// matches the classes now in the index.
void QVMMachClassifier::updateSamplingStrategy() {
  mach::updateSamplingStrategy(*_classifier->model(), getIndex(), _machSamplingThreshold);
}

// The label block gets the new index first, so the sampling update already sees it.
void QVMMachClassifier::setIndex(const dataset::mach::MachIndexPtr& index) {
  _machLabelBlock->setIndex(index);
  updateSamplingStrategy();
}

// Values are checked against the index before being stored, so a refused pair leaves the old
// settings in place.
void QVMMachClassifier::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  mach::checkDecodeParams(*getIndex(), top_k_to_return, num_buckets_to_eval);
  _defaultTopKToReturn = top_k_to_return;
  _numBucketsToEval = num_buckets_to_eval;
}

// The threshold is stored as given and takes effect at once through the sampling update.
void QVMMachClassifier::setMachSamplingThreshold(float threshold) {
  _machSamplingThreshold = threshold;
  updateSamplingStrategy();
}

// Class metrics decode through the current index using _numBucketsToEval buckets.
kesh::metrics::MetricMap QVMMachClassifier::getMetrics(const std::vector<std::string>& names,
                                                       const std::string& prefix) const {
  return mach::getMetrics(_classifier->model(), getIndex(), _numBucketsToEval, names, prefix);
}

// --- training -------------------------------------------------------------------

kesh::History QVMMachClassifier::train(const DataSourcePtr& data, float learning_rate,
                                       uint32_t epochs,
                                       const std::vector<std::string>& train_metrics,
                                       const DataSourcePtr& val_data,
                                       const std::vector<std::string>& val_metrics,
                                       const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                                       TrainOptions options, const kesh::DistributedCommPtr& comm,
                                       const ExtraArguments& /*kwargs*/) {
  // Names are checked before any data is read or stored.
  auto val = getMetrics(val_metrics, "val_");
  // Validation and training metric names are both resolved before any loader is built or any data
  // is read.
  auto trained = getMetrics(train_metrics, "train_");
  std::shared_ptr<dataset::DatasetLoader> val_loader;
  // The validation loader reads in order, because only the training loader shuffles.
  if (val_data) {
    val_loader = shared(_datasetFactory->getLabeledDatasetLoader(val_data, /*shuffle=*/false));
  }
  // Balancing rows are read before the training loader is made, and readBalancingSamples restarts
  // the source afterwards, so training still sees every row.
  addBalancingSamples(data);
  auto loader =
      shared(_datasetFactory->getLabeledDatasetLoader(data, /*shuffle=*/true,
                                                      options.shuffle_config));
  // The trainer respects the classifier's frozen-hash-table setting.
  auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
  // Batch size defaults to kDefaultTrainBatchSize, and with autotune the trainer sets how often
  // hash tables are rebuilt.
  return trainer.trainWithDatasetLoader(
      loader, learning_rate, epochs,
      static_cast<uint32_t>(options.batch_size.value_or(kDefaultTrainBatchSize)),
      inMemoryBatches(options),
      trained, val_loader, val, options.steps_per_validation, options.sparse_validation,
      callbacks, /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval,
      comm);
}

// Nothing is stored when readBalancingSamples returns none, which happens without RLHF or with
// temporal tracking.
void QVMMachClassifier::addBalancingSamples(const DataSourcePtr& data) {
  if (auto rows = readBalancingSamples(data)) {
    keepBalancingSamples(*rows);
  }
}

std::optional<QVMMachClassifier::BalancingRows> QVMMachClassifier::readBalancingSamples(
    const DataSourcePtr& data) {
  // The labeled featurizer records every row it reads in the temporal
  // history; reading the rows here as well as in training would enter them
  // twice. Feedback needs a plain text model anyway.
  if (!_rlhfSampler || _datasetFactory->hasTemporalTracking()) {
    return std::nullopt;
  }
  // The source is rewound first because it may have been partly read already.
  data->restart();
  auto loader = _datasetFactory->getLabeledDatasetLoader(data, /*shuffle=*/true);
  // Reads one shuffled load bounded by kMaxBalancingRows, so a large source adds only a sample of
  // its rows to the store.
  auto loaded = loader->loadSome(kMaxBalancingRows, 1, /*verbose=*/false);
  // Three tensor lists are expected (input, buckets, class ids). An empty source or a short list
  // counts as no data and throws.
  if (!loaded || loaded->size() < 3 || loaded->at(0)->numBatches() == 0) {
    throw std::invalid_argument("No data found for training.");
  }
  // The second rewind leaves the source at its start for the caller's own pass.
  data->restart();
  return std::move(*loaded);
}

// Only the first batch of each list is read, the single load made by readBalancingSamples.
void QVMMachClassifier::keepBalancingSamples(const BalancingRows& rows) {
  const auto& inputs = rows.at(0)->at(0);
  const auto& buckets = rows.at(1)->at(0);
  const auto& class_ids = rows.at(2)->at(0);
  for (size_t row = 0; row < inputs.size(); row++) {
    const auto& ids = class_ids[row];
    // Rows without a class id are skipped. A row with several ids is stored under its first one
    // only, with its input and bucket vectors.
    if (ids.len == 0) {
      continue;
    }
    _rlhfSampler->addSample(ids.neuronAt(0), inputs[row], buckets[row]);
  }
}

// One gradient step on one batch, with no hash-table rebuild schedule.
void QVMMachClassifier::trainBatch(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _datasetFactory->featurizeTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

// The placeholder class-id tensor is appended so the label list has the same two entries as
// labeled training.
void QVMMachClassifier::trainWithHashes(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _preHashedLabelsDatasetFactory->featurizeTrainingBatch(batch);
  labels.push_back(placeholderClassIds(batch.size()));
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

std::optional<kesh::History> QVMMachClassifier::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics,
    const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const kesh::DistributedCommPtr& comm, const ExtraArguments& /*kwargs*/) {
  auto metadata = coldStartMetaData();
  // Without variable length, one cold-start source serves every epoch in a single train call.
  if (!variable_length) {
    auto source = makeColdStartDataSource(data, strong_column_names, weak_column_names,
                                          *_datasetFactory, metadata, std::nullopt);
    return train(source, learning_rate, epochs, train_metrics, val_data, val_metrics, callbacks,
                 options, comm, ExtraArguments());
  }
  // The variable-length augmentation prepares its text anew for every epoch.
  std::optional<kesh::History> history;
  // Each epoch builds a new source, so its augmented text is drawn again, and trains on it once.
  // Only the last epoch's history is returned, and epochs = 0 returns nullopt.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    auto source = makeColdStartDataSource(data, strong_column_names, weak_column_names,
                                          *_datasetFactory, metadata, variable_length);
    history = train(source, learning_rate, 1, train_metrics, val_data, val_metrics, callbacks,
                    options, comm, ExtraArguments());
    // Both sources are rewound so the next epoch's source and validation read them from the start.
    data->restart();
    if (val_data) {
      val_data->restart();
    }
  }
  return history;
}

kesh::History QVMMachClassifier::evaluate(const DataSourcePtr& data,
                                          const std::vector<std::string>& metrics,
                                          bool sparse_inference, bool verbose,
                                          const ExtraArguments& /*kwargs*/) {
  // Evaluation reads in order and records validation metrics under the "val_" prefix.
  auto loader = shared(_datasetFactory->getLabeledDatasetLoader(data, /*shuffle=*/false));
  auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
  return trainer.validateWithDatasetLoader(loader, getMetrics(metrics, "val_"), sparse_inference,
                                           verbose);
}

// --- prediction -----------------------------------------------------------------

namespace {

// The input column of a model whose only input is text: a sample whose text
// there is blank gets no answer.
std::optional<std::string> queryTextColumn(const TabularDatasetFactory& factory) {
  // Any model with more than one input, or a non-text input, gets nullopt here, so blank text
  // drops no rows.
  const auto inputs = factory.inputDataTypes();
  if (inputs.size() == 1 && std::dynamic_pointer_cast<TextDataType>(inputs.begin()->second)) {
    return inputs.begin()->first;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::vector<std::pair<uint32_t, double>>> QVMMachClassifier::predictImpl(
    const MapInputBatch& samples, bool sparse_inference, std::optional<uint32_t> top_k,
    bool interruptible) {
  // Rows with blank query text are removed and the rest are predicted in a recursive call.
  // spreadRows then sizes the result back to the whole batch.
  if (const auto kept = mach::samplesToAnswer(samples, queryTextColumn(*_datasetFactory));
      kept.size() < samples.size()) {
    return spreadRows(
        predictImpl(pickRows(samples, kept), sparse_inference, top_k, interruptible), kept,
        samples.size());
  }
  const auto& model = _classifier->model();
  // Samples are processed in slices of rowsPerSlice rows; each slice is featurised, forwarded and
  // decoded through the index, and the slices are concatenated in order.
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    if (interruptible) {
      kesh::python::CtrlCCheck{}();
    }
    auto inputs = _datasetFactory->featurizeInputBatch(sliceOf(samples, begin, end));
    auto output = model->forward(inputs, sparse_inference).at(0);
    // An explicit top_k takes precedence over _defaultTopKToReturn, and only the _numBucketsToEval
    // best buckets are decoded into classes.
    return mach::decodeRows(*output, *getIndex(), top_k, _defaultTopKToReturn,
                            _numBucketsToEval);
  });
}

namespace {

// Decoding ranks classes through the index, so asking for a single predicted class is refused.
void refusePredictedClass(bool return_predicted_class) {
  if (return_predicted_class) {
    throw std::invalid_argument(
        "QVM Extreme Classification does not support the return_predicted_class flag.");
  }
}

}  // namespace

// The single sample becomes a batch of one and is marked single, so callers receive one ranked
// list.
Prediction QVMMachClassifier::predict(const MapInput& sample, bool sparse_inference,
                                      bool return_predicted_class,
                                      std::optional<uint32_t> top_k) {
  refusePredictedClass(return_predicted_class);
  Prediction prediction;
  prediction.single = true;
  prediction.ranked = predictImpl({sample}, sparse_inference, top_k, /*interruptible=*/true);
  return prediction;
}

Prediction QVMMachClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                           bool return_predicted_class,
                                           std::optional<uint32_t> top_k) {
  // An empty batch returns an empty ranked list before the flag is checked, so
  // return_predicted_class = true with no samples does not throw.
  if (samples.empty()) {
    Prediction prediction;
    prediction.ranked.emplace();
    return prediction;
  }
  refusePredictedClass(return_predicted_class);
  Prediction prediction;
  prediction.ranked = predictImpl(samples, sparse_inference, top_k, /*interruptible=*/true);
  return prediction;
}

std::vector<std::vector<std::pair<uint32_t, double>>> QVMMachClassifier::scoreBatch(
    const MapInputBatch& samples, const std::vector<std::vector<Label>>& classes,
    std::optional<uint32_t> top_k) {
  // Each sample must come with its own candidate list, even if that list is empty.
  if (classes.size() != samples.size()) {
    throw std::invalid_argument("Expected one list of classes per sample.");
  }
  if (const auto kept = mach::samplesToAnswer(samples, queryTextColumn(*_datasetFactory));
      kept.size() < samples.size()) {
    // Candidate lists are filtered with the same kept positions as the samples, so each list stays
    // paired with its row.
    auto picked = mach::pickClasses(classes, kept, *getIndex());
    return spreadRows(scoreBatch(pickRows(samples, kept), picked, top_k), kept, samples.size());
  }
  // Class-id sets are built once for the whole batch and then sliced to match each model pass.
  auto ids = mach::classIdSets(classes);
  const auto& model = _classifier->model();
  // The interrupt check runs before every model pass.
  const kesh::python::CtrlCCheck interrupted;
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    interrupted();
    // Scoring always runs dense, so every candidate's buckets have activations.
    auto output =
        model->forward(_datasetFactory->featurizeInputBatch(sliceOf(samples, begin, end)),
                       /*use_sparsity=*/false)
            .at(0);
    return mach::scoreRows(*output, *getIndex(), sliceOf(ids, begin, end), top_k);
  });
}

// Returns the best buckets per sample; with force_non_empty, topBucketRows receives the flag, and
// num_hashes bounds the count.
std::vector<std::vector<uint32_t>> QVMMachClassifier::predictHashesImpl(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  const auto& model = _classifier->model();
  // The interrupt check runs before every model pass.
  const kesh::python::CtrlCCheck interrupted;
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    interrupted();
    auto inputs = _datasetFactory->featurizeInputBatch(sliceOf(samples, begin, end));
    auto output = model->forward(inputs, sparse_inference).at(0);
    return mach::topBucketRows(*output, *getIndex(), num_hashes, force_non_empty);
  });
}

std::vector<std::vector<uint32_t>> QVMMachClassifier::predictHashesBatch(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  return predictHashesImpl(samples, sparse_inference, force_non_empty, num_hashes);
}

std::vector<uint32_t> QVMMachClassifier::outputCorrectness(const MapInputBatch& samples,
                                                           const std::vector<uint32_t>& labels,
                                                           bool sparse_inference,
                                                           std::optional<uint32_t> num_hashes) {
  if (labels.size() != samples.size()) {
    throw std::invalid_argument("Expected one label per sample.");
  }
  // Correctness always forces non-empty bucket lists, then countCorrectBuckets compares them with
  // each label's buckets in the index.
  auto top = predictHashesImpl(samples, sparse_inference, /*force_non_empty=*/true, num_hashes);
  return mach::countCorrectBuckets(top, *getIndex(), labels);
}

Embeddings QVMMachClassifier::embedding(const MapInputBatch& samples) {
  // Embeddings come from the classifier applied to unlabeled input features.
  return _classifier->embedding(_datasetFactory->featurizeInputBatch(samples));
}

std::vector<float> QVMMachClassifier::entityEmbedding(const Label& label) {
  // The entity's vector is built from the model's output layer at the label's buckets in the
  // index.
  return mach::entityEmbedding(*_classifier->model(), *getIndex(), label);
}

// --- documents ------------------------------------------------------------------

void QVMMachClassifier::insertIntoIndex(uint32_t label, const std::vector<uint32_t>& hashes) {
  // Adds the label under the given buckets without touching the output layer's sampling; callers
  // that need it must run updateSamplingStrategy themselves.
  getIndex()->insert(label, hashes);
}

mach::BucketChoice QVMMachClassifier::introductionChoice(
    std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
    bool sort_random_hashes) const {
  // Load balancing is always off here, whatever a caller asked for, so the choice is checked
  // against the index alone.
  return mach::introductionChoice(*getIndex(), num_buckets_to_sample, num_random_hashes,
                                  /*load_balancing=*/false, sort_random_hashes, "num_");
}

std::shared_ptr<kesh::Tensor> QVMMachClassifier::scoreTexts(const data::ColumnMap& texts,
                                                            const std::string& text_column) const {
  // Each text row becomes a one-column sample, so featurisation treats it exactly like a query.
  auto column = texts.getValueColumn<std::string>(text_column);
  MapInputBatch batch;
  batch.reserve(texts.numRows());
  for (size_t row = 0; row < texts.numRows(); row++) {
    batch.push_back({{text_column, column->value(row)}});
  }
  auto inputs = _datasetFactory->featurizeInputBatch(batch);
  // When the model has the three-op shape, the whole batch is computed as dense matrix products;
  // otherwise a dense forward pass is run.
  auto head = classificationHead(*_classifier->model());
  return head ? head->predict(*inputs.at(0))
              : _classifier->model()->forward(inputs, /*use_sparsity=*/false).at(0);
}

void QVMMachClassifier::introduceDocuments(const DataSourcePtr& data,
                                           const std::vector<std::string>& strong_column_names,
                                           const std::vector<std::string>& weak_column_names,
                                           std::optional<uint32_t> num_buckets_to_sample,
                                           uint32_t num_random_hashes, bool /*load_balancing*/,
                                           bool fast_approximation, bool /*verbose*/,
                                           bool sort_random_hashes) {
  // Both checks require a single text input. load_balancing and verbose are accepted but never
  // read.
  checkSingleTextInput(*_datasetFactory);
  const std::string text_column = textColumnForDocumentIntroduction();
  auto metadata = coldStartMetaData();
  const auto index = getIndex();
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, sort_random_hashes);
  const char delimiter = _datasetFactory->delimiter();
  std::optional<BalancingRows> balancing;
  mach::DocumentIntroductionSteps steps;
  // Reads the whole source in slices and parses one entity id per row. `first` maps a slice row
  // back to its position in `ids` for the blank check.
  steps.classes = [&](size_t rows_per_read) {
    std::vector<uint32_t> ids;
    data::CsvIterator reader(data, delimiter, rows_per_read);
    while (auto slice = reader.next()) {
      auto labels = slice->getValueColumn<std::string>(metadata->label_column_name);
      const size_t first = ids.size();
      for (size_t row = 0; row < slice->numRows(); row++) {
        ids.push_back(dataset::mach::parseEntityId(labels->value(row)));
      }
      // A document of blanks has nothing to be found by.
      mach::refuseBlankDocuments(*slice, strong_column_names, weak_column_names,
                                 [&](size_t row) { return ids[first + row]; });
    }
    return ids;
  };
  // One row per document: with fast_approximation as the fast cold start
  // writes it.
  steps.texts = [&](const data::ColumnMap& documents) {
    return mach::introductionTexts(
        fast_approximation
            ? documentTexts(documents, strong_column_names, weak_column_names, text_column)
            : mach::wholeTexts(documents, strong_column_names, weak_column_names, text_column),
        text_column);
  };
  steps.score = [&](const data::ColumnMap& texts) { return scoreTexts(texts, text_column); };
  // The source is always rewound, even without RLHF. `lost` is passed to the cold-start source
  // builders so rows of the classes it flags are left out.
  steps.readBalancing = [&](const std::function<bool(uint32_t)>& lost) {
    data->restart();
    if (!_rlhfSampler) {
      return;
    }
    // The balancing store keeps rows as cold start writes them.
    auto source = fast_approximation
                      ? makeDocumentsColdStartDataSource(data, strong_column_names,
                                                         weak_column_names, *_datasetFactory,
                                                         metadata, lost)
                      : makeColdStartDataSource(data, strong_column_names, weak_column_names,
                                                *_datasetFactory, metadata, std::nullopt, lost);
    // An empty cold-start source is skipped, because readBalancingSamples throws when it finds no
    // data.
    if (source->numRows() > 0) {
      balancing = readBalancingSamples(source);
    }
  };
  // Storing is separate from reading, so rows are added to the store only when
  // mach::introduceDocuments calls this step.
  steps.keepBalancing = [&] {
    if (balancing) {
      keepBalancingSamples(*balancing);
    }
  };
  mach::introduceDocuments(data, delimiter, *index, choice, _introductionSlices,
                           *_classifier->model(), steps);
  // Introduction has changed the index, so sampling is chosen again.
  updateSamplingStrategy();
}

void QVMMachClassifier::introduceDocument(const MapInput& document,
                                          const std::vector<std::string>& strong_column_names,
                                          const std::vector<std::string>& weak_column_names,
                                          const Label& label,
                                          std::optional<uint32_t> num_buckets_to_sample,
                                          uint32_t num_random_hashes, bool /*load_balancing*/,
                                          bool sort_random_hashes) {
  const std::string text_column = textColumnForDocumentIntroduction();
  // Strong columns are checked first, and the first missing name decides whether the message says
  // Strong or Weak.
  for (const auto* names : {&strong_column_names, &weak_column_names}) {
    for (const auto& name : *names) {
      if (document.find(name) == document.end()) {
        throw std::invalid_argument(std::string(names == &strong_column_names ? "Strong" : "Weak") +
                                    " column not found in the provided document.");
      }
    }
  }
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, sort_random_hashes);
  // The label is turned into an integer id before the document is checked, so a non-integer label
  // fails before any text is scored.
  const uint32_t id = integerLabel(label);
  const auto documents = data::ColumnMap::fromMapInput(document);
  mach::refuseBlankDocuments(documents, strong_column_names, weak_column_names,
                             [&](size_t) { return id; });
  auto texts = mach::introductionTexts(
      mach::wholeTexts(documents, strong_column_names, weak_column_names, text_column),
      text_column);
  // The document's whole text is one row that votes once, scored by the same path as batch
  // introduction.
  introduceClass(texts, id, choice,
                 [&](const data::ColumnMap& rows) { return scoreTexts(rows, text_column); });
}

void QVMMachClassifier::introduceLabel(const MapInputBatch& samples, const Label& label,
                                       std::optional<uint32_t> num_buckets_to_sample,
                                       uint32_t num_random_hashes, bool /*load_balancing*/,
                                       bool sort_random_hashes) {
  // An empty batch is refused here, before the label is converted or the index is read.
  if (samples.empty()) {
    throw std::invalid_argument("Cannot introduce a label without samples.");
  }
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, sort_random_hashes);
  const uint32_t id = integerLabel(label);
  // Every sample votes once.
  introduceClass(mach::sampleNumbers(samples.size()), id, choice,
                 [&](const data::ColumnMap& rows) {
                   return _classifier->model()
                       ->forward(_datasetFactory->featurizeInputBatch(
                                     mach::numberedSamples(samples, rows)),
                                 /*use_sparsity=*/false)
                       .at(0);
                 });
}

void QVMMachClassifier::introduceClass(const data::ColumnMap& rows, uint32_t label,
                                       const mach::BucketChoice& choice,
                                       const mach::ClassIntroduction::Score& score) {
  const auto& index = getIndex();
  mach::ClassIntroduction introduction(*index, choice);
  // An empty row set is refused before `last.back()` below, which would otherwise read past the
  // end of an empty vector.
  const size_t documents = rows.numRows();
  if (documents == 0) {
    throw std::invalid_argument("Cannot introduce a label without samples.");
  }
  // Only the final row is flagged last, so every row contributes to a single placement of the
  // class.
  std::vector<bool> last(documents, false);
  last.back() = true;
  introduction.addDocuments(rows, std::vector<uint32_t>(documents, label), last, score,
                            mach::introductionRows(_introductionSlices.rows,
                                                   *_classifier->model()));
  // The new class's buckets are now in the index, so sampling is chosen again.
  updateSamplingStrategy();
}

void QVMMachClassifier::forget(const Label& label) {
  const auto& index = getIndex();
  // After erasing, an index with no entities makes every prediction empty; the warning only
  // reports this and changes nothing.
  index->erase(integerLabel(label));
  if (index->numEntities() == 0) {
    console::write("Warning. Every learned class has been forgotten. The model will currently "
                 "return nothing on calls to evaluate, predict, or predictBatch.\n");
  }
  updateSamplingStrategy();
}

void QVMMachClassifier::clearIndex() {
  // The index is emptied and sampling updated, and any stored balancing rows are dropped as well.
  getIndex()->clear();
  updateSamplingStrategy();
  if (_rlhfSampler) {
    _rlhfSampler->clear();
  }
}

void QVMMachClassifier::enableRlhf(uint32_t num_balancing_docs,
                                   uint32_t num_balancing_samples_per_doc) {
  // A second call keeps the existing store and its settings, and only prints a notice.
  if (_rlhfSampler) {
    console::write("rlhf already enabled.\n");
    return;
  }
  _rlhfSampler.emplace(num_balancing_docs, num_balancing_samples_per_doc);
}

// --- feedback -------------------------------------------------------------------

QVMMachClassifier::FeedbackSamples QVMMachClassifier::targetBuckets(
    const std::vector<std::pair<MapInput, MapInput>>& pairs, bool force_non_empty) {
  // Targets are predicted dense in one batch, and each target's buckets are paired with its source
  // text in input order.
  MapInputBatch targets;
  targets.reserve(pairs.size());
  for (const auto& pair : pairs) {
    targets.push_back(pair.second);
  }
  auto buckets = predictHashesImpl(targets, /*sparse_inference=*/false, force_non_empty,
                                   std::nullopt);
  FeedbackSamples samples;
  samples.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); i++) {
    samples.emplace_back(pairs[i].first, std::move(buckets[i]));
  }
  return samples;
}

void QVMMachClassifier::teach(const FeedbackSamples& samples, uint32_t n_buckets,
                              uint32_t samples_per_pair, uint64_t n_balancing_samples,
                              float learning_rate, uint32_t epochs, uint32_t batch_size) {
  // Feedback requires the balancing store, and a batch size of 0 is refused before any rows are
  // drawn.
  if (!_rlhfSampler) {
    throw std::runtime_error(kRlhfNotEnabled);
  }
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
  // The balancing share scales with the feedback: 4 samples with n_balancing_samples = 5 draw 20
  // stored rows, and samples_per_pair = 3 adds 12 feedback rows.
  auto pairs = _rlhfSampler->getBalancingSamples(samples.size() * n_balancing_samples);
  std::mt19937 generator(seeding::drawSeed());
  for (const auto& [source, buckets] : samples) {
    auto input = _datasetFactory->featurizeInput(source).at(0)->getVector(0);
    // Each copy of a feedback pair draws its buckets again, so copies may train on different
    // subsets of the target buckets.
    for (uint32_t i = 0; i < samples_per_pair; i++) {
      pairs.emplace_back(input, sampleBuckets(buckets, n_buckets, generator));
    }
  }
  // Fisher–Yates shuffle: position i swaps with a uniform j in [0, i], mixing feedback rows and
  // balancing rows.
  for (size_t i = 1; i < pairs.size(); i++) {
    size_t j = dataset::uniformIndex(generator, static_cast<uint32_t>(i + 1));
    std::swap(pairs[i], pairs[j]);
  }
  const auto& model = _classifier->model();
  uint32_t input_dim = model->inputDims().at(0);
  uint32_t label_dim = model->labelDims().at(0);
  std::vector<std::pair<kesh::TensorList, kesh::TensorList>> batches;
  // Rows are cut into consecutive batches; 23 rows with batch size 10 give batches of 10, 10 and
  // 3.
  for (size_t start = 0; start < pairs.size(); start += batch_size) {
    size_t end = std::min(pairs.size(), start + batch_size);
    std::vector<kesh::KeshVector> inputs;
    std::vector<kesh::KeshVector> labels;
    for (size_t i = start; i < end; i++) {
      inputs.push_back(std::move(pairs[i].first));
      labels.push_back(std::move(pairs[i].second));
    }
    // Input and label vectors are converted to the model's first input and label widths, and the
    // class-id placeholder completes the label list.
    batches.emplace_back(
        kesh::TensorList{kesh::Tensor::convert(kesh::KeshBatch(std::move(inputs)), input_dim)},
        kesh::TensorList{kesh::Tensor::convert(kesh::KeshBatch(std::move(labels)), label_dim),
                         placeholderClassIds(end - start)});
  }
  // The interrupt check runs before every batch: an interrupted call keeps
  // the batches it finished, each one's update whole, and no other.
  const kesh::python::CtrlCCheck interrupted;
  // Every epoch reuses the same prebuilt batches in the same shuffled order.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (const auto& [inputs, labels] : batches) {
      interrupted();
      model->trainOnBatch(inputs, labels);
      model->updateParameters(learning_rate);
    }
  }
}

void QVMMachClassifier::associate(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  uint32_t n_buckets, uint32_t n_association_samples,
                                  uint32_t n_balancing_samples, float learning_rate,
                                  uint32_t epochs, bool force_non_empty, uint32_t batch_size) {
  // Both texts of each pair go into the single text column: the source is trained on and the
  // target is predicted for its buckets.
  std::string text = textColumnForDocumentIntroduction();
  std::vector<std::pair<MapInput, MapInput>> maps;
  maps.reserve(pairs.size());
  for (const auto& [source, target] : pairs) {
    maps.emplace_back(MapInput{{text, source}}, MapInput{{text, target}});
  }
  teach(targetBuckets(maps, force_non_empty), n_buckets, n_association_samples,
        n_balancing_samples, learning_rate, epochs, batch_size);
}

void QVMMachClassifier::upvote(const std::vector<std::pair<std::string, uint32_t>>& pairs,
                               uint32_t n_upvote_samples, uint32_t n_balancing_samples,
                               float learning_rate, uint32_t epochs, uint32_t batch_size) {
  // Upvoting uses a class's own buckets from the index. With n_buckets set to the index's hash
  // count, a class holding that many buckets receives all of them in every sample.
  std::string text = textColumnForDocumentIntroduction();
  const auto& index = getIndex();
  FeedbackSamples samples;
  samples.reserve(pairs.size());
  for (const auto& [source, id] : pairs) {
    samples.emplace_back(MapInput{{text, source}}, index->getHashes(id));
  }
  teach(samples, index->numHashes(), n_upvote_samples, n_balancing_samples, learning_rate,
        epochs, batch_size);
}

kesh::History QVMMachClassifier::associateTrain(
    const DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, const TrainOptions& options) {
  // Association rows carry placeholder class 0, so class metrics on this run are flagged.
  mach::warnAboutClassMetrics(metrics);
  // The feedback rows are inserted into this shuffled loader's buffer, so they are trained on
  // together with the balancing data.
  auto loader =
      shared(_datasetFactory->getLabeledDatasetLoader(balancing_data, /*shuffle=*/true));
  std::string text = textColumnForDocumentIntroduction();
  std::vector<std::pair<MapInput, MapInput>> maps;
  maps.reserve(pairs.size());
  for (const auto& [source, target] : pairs) {
    maps.emplace_back(MapInput{{text, source}}, MapInput{{text, target}});
  }
  auto samples = targetBuckets(maps, /*force_non_empty=*/true);
  std::mt19937 generator(seeding::drawSeed());
  for (const auto& [source, buckets] : samples) {
    auto input = _datasetFactory->featurizeInput(source).at(0)->getVector(0);
    // The single-element class-id vector fills the third label slot the labeled loader expects.
    auto placeholder = kesh::KeshVector::singleElementSparseVector(0, 1.0F);
    for (uint32_t i = 0; i < n_association_samples; i++) {
      loader->insertIntoBuffer({input, sampleBuckets(buckets, n_buckets, generator), placeholder});
    }
  }
  auto trained = getMetrics(metrics, "train_");
  auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
  // No validation data, callbacks or distributed communicator are passed, and training uses the
  // default batch size unless the options set one.
  return trainer.trainWithDatasetLoader(
      loader, learning_rate, epochs,
      static_cast<uint32_t>(options.batch_size.value_or(kDefaultTrainBatchSize)),
      inMemoryBatches(options),
      trained, nullptr, {}, options.steps_per_validation, options.sparse_validation, {},
      /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, nullptr);
}

kesh::History QVMMachClassifier::associateColdStart(
    const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, const TrainOptions& options) {
  // The balancing data is first rewritten as cold-start rows from its strong and weak columns,
  // then trained on exactly as in associateTrain.
  auto source = makeColdStartDataSource(balancing_data, strong_column_names, weak_column_names,
                                        *_datasetFactory, coldStartMetaData(), std::nullopt);
  return associateTrain(source, pairs, n_buckets, n_association_samples, learning_rate, epochs,
                        metrics, options);
}

// --- migration ------------------------------------------------------------------

MachInfo QVMMachClassifier::getMachInfo() const {
  const auto& lists = _datasetFactory->labeledFeaturizer()->blockLists();
  size_t first_blocks = lists.empty() ? 0 : lists.front().blocks().size();
  // Conversion accepts only three block lists with two input blocks, a text block followed by
  // tabular hash features; any other layout prints the counts and throws.
  if (lists.size() != 3 || first_blocks != 2) {
    std::cerr << "n block lists: " << lists.size() << std::endl;
    std::cerr << "blocks in first list: " << first_blocks << std::endl;
    throw std::invalid_argument("Unexpected number of blocks in featurizer.");
  }
  const auto& inputs = lists.front();
  // The converted model needs the input list's hash range to rebuild the same feature space.
  if (!inputs.hashRange()) {
    throw std::invalid_argument("Invalid parameterization of featurization for conversion.");
  }
  if (!std::dynamic_pointer_cast<dataset::TabularHashFeatures>(inputs.blocks()[1])) {
    throw std::invalid_argument("Invalid combinations of blocks.");
  }
  auto text_block = std::dynamic_pointer_cast<dataset::TextBlock>(inputs.blocks()[0]);
  if (!text_block) {
    throw std::invalid_argument("Cannot convert non text based models.");
  }
  MachInfo info;
  // The classifier, index and balancing sampler are passed as handles, so the converted model
  // works on the same instances.
  info.classifier = _classifier;
  info.text_block = text_block;
  info.feature_hash_range = *inputs.hashRange();
  info.mach_index = getIndex();
  info.text_column = textColumnForDocumentIntroduction();
  info.label_column = _machLabelBlock->column().name();
  info.label_delimiter = _machLabelBlock->delimiter();
  info.csv_delimiter = _datasetFactory->delimiter();
  info.default_top_k_to_return = _defaultTopKToReturn;
  info.num_buckets_to_eval = _numBucketsToEval;
  info.mach_sampling_threshold = _machSamplingThreshold;
  info.rlhf_sampler = _rlhfSampler;
  return info;
}

}  // namespace velmora::automl::qvm
