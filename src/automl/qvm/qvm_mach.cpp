/*
 * Runs extreme classification, in which every class is a set of buckets in an index kept in the
 * featurizer's state and the network scores buckets rather than classes. The classifier holds the
 * network and the featurizer holds both the index and the transforms that turn rows into tensors.
 * Prediction runs the network over slices of a batch and decodes bucket scores into classes
 * through the index. Each training or introduction path inserts its class ids into the index first
 * and then calls updateSamplingStrategy, which rebuilds the index-driven neuron sampling; any
 * change to the index must be followed by that call. An optional balancing store keeps featurized
 * rows that are mixed into feedback training (teach, associate, upvote) and cold start with
 * balancing samples.
 */
#include "automl/qvm/qvm_mach.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "automl/qvm/mach_common.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/column_map_iterators.hpp"
#include "dataset/uniform_index.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/trainer.hpp"
#include "module/console.hpp"
#include "module/exceptions.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

using mach::integerLabel;

// Labels offered per slot at which a bucket of the sparse-inference tables
// keeps its entries when new classes go in (mach::addToSparseIndex). This
// model's hidden codes gather texts of common words in a few table buckets
// (each offered hundreds of labels, where most are offered a few dozen),
// and an entry displaced there is missed by every trained class whose text
// leads there: without the limit, introducing as many classes as were
// trained cost the trained ones much of their sparse recall on such texts
// (docs/extreme-classification.md). The retriever's codes spread, and it
// keeps its trained documents without a limit.
constexpr uint32_t kCrowdedAt = 4;

// The text column of a model whose only input is text: a sample whose text
// there is blank gets no answer.
std::optional<std::string> queryTextColumn(const MachFeaturizer& featurizer) {
  // Yields a column only for a model with a text dataset. Models with other inputs get nullopt,
  // and the callers pass that on to mach::samplesToAnswer.
  if (featurizer.textDataset()) {
    return featurizer.textDataset()->textColumn();
  }
  return std::nullopt;
}

// Rows of a source drawn for the balancing store.
constexpr size_t kMaxBalancingRows = 100000;
// Thrown by teach, associate and coldStartWithBalancingSamples whenever the balancing store is
// absent.
constexpr const char* kRlhfNotEnabled =
    "This model was not configured to support rlhf. Please pass {'rlhf': True} in the model "
    "options or call enable_rlhf().";

}  // namespace

// The steps run in this order: the vault preset is applied, the class count is checked, the model
// and classifier are built, the target is checked for integer type, and then the index and
// featurizer are created. The sampling strategy is installed last because it reads both
// _classifier and _featurizer.
QVMMach::QVMMach(const ColumnDataTypes& data_types,
                 const UserTemporalRelationships& temporal_tracking_relationships,
                 const std::string& target_name,
                 const std::shared_ptr<CategoricalDataType>& target,
                 const TabularOptions& tabular_options,
                 const std::optional<std::string>& model_config, ParameterMap options) {
  // The options are copied because the vault preset overwrites feature_hash_range.
  TabularOptions tabular = tabular_options;
  uint32_t input_dim = tabular.feature_hash_range;
  // The preset edits the options map in place before any of the reads below, so those reads see
  // its values. The input dimension and the featurizer's hash range are set to the same constant.
  if (options.get<bool>("vault_ix", "boolean", false)) {
    mach::applyVaultPreset(options);
    input_dim = mach::kVaultInputDim;
    // The featurizer hashes into the model's input range, so that no index
    // reaches past the model's input.
    tabular.feature_hash_range = mach::kVaultInputDim;
  }
  // The class count must be known here because the default output dimension is derived from it.
  if (!target->n_classes) {
    throw std::invalid_argument(
        "For classification tasks the target categorical type must have the n_classes "
        "attribute specified. For example 'target': kesh.types.categorical(n_classes=10).");
  }
  uint64_t n_classes = *target->n_classes;
  uint32_t default_dim = mach::defaultOutputDim(n_classes);
  // The output dimension is also the bucket count of the index created below. This keeps the
  // number of model outputs equal to the number of index buckets, which checkParts requires when a
  // saved model is loaded.
  uint32_t output_dim = options.get<uint32_t>("extreme_output_dim", "integer", default_dim);
  uint32_t num_hashes = options.get<uint32_t>("extreme_num_hashes", "integer", 7);
  // The softmax option selects two things together: the loss (sigmoid BCE when softmax is false)
  // and the label fill (SumToOne rather than Ones for the featurizer's label values).
  bool softmax = options.get<bool>("softmax", "bool", false);
  // The same flag is read back through _classifier->freezeHashTables() every time a trainer is
  // made.
  bool freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);

  auto model = utils::buildModel(input_dim, output_dim, options, model_config,
                                 /*use_sigmoid_bce=*/!softmax, /*mach=*/true);
  auto classifier = utils::Classifier::make(model, freeze_hash_tables);
  // This check runs after the model is built but before _classifier is assigned, so a refused
  // target leaves the object unconstructed.
  if (!target->isInteger()) {
    throw std::invalid_argument(
        "Option type='int' for the target data type must be specified when using extreme "
        "classification options.");
  }
  _classifier = classifier;

  // The index starts with no entities, with output_dim buckets and num_hashes hashes per entity.
  // Classes enter it later through insertNewDocIds or through introduction.
  auto index = dataset::mach::MachIndex::make(output_dim, num_hashes, /*numEntities=*/0);
  // The seed is set while the index is still empty, so it governs the hashes of every class
  // inserted afterwards.
  if (options.contains("mach_index_seed")) {
    index->setSeed(options.get<uint32_t>("mach_index_seed", "integer"));
  }
  auto temporal =
      toTemporalConfigs(data_types, temporal_tracking_relationships, tabular.lookahead);
  _featurizer = std::make_shared<MachFeaturizer>(
      data_types, temporal, target_name, index, tabular,
      softmax ? data::ValueFillType::SumToOne : data::ValueFillType::Ones);
  // The threshold defaults to 0.01. It must be stored before updateSamplingStrategy reads it on
  // the next line.
  _machSamplingThreshold = options.get<float>("mach_sampling_threshold", "float", 0.01F);
  updateSamplingStrategy();
  // Asking for rlhf here enables the balancing store at construction, with defaults of 1000
  // documents and 10 samples per document.
  if (options.get<bool>("rlhf", "bool", false)) {
    enableRlhf(options.get<uint32_t>("rlhf_balancing_docs", "int", 1000),
               options.get<uint32_t>("rlhf_balancing_samples_per_doc", "int", 10));
  }
  console::write("Initialized a QuorumVectorModel for Extreme Classification\n");
}

// Builds the model from a record of a block-based text classifier. The text transform is made from
// the block's tokenizer, encoder, lowercase flag and feature dimension, hashed into
// info.feature_hash_range.
QVMMach::QVMMach(const MachInfo& info)
    : _classifier(info.classifier),
      _defaultTopKToReturn(info.default_top_k_to_return),
      _numBucketsToEval(info.num_buckets_to_eval),
      _machSamplingThreshold(info.mach_sampling_threshold) {
  // Both pointers are checked before the block is dereferenced and before the classifier is used.
  if (!info.classifier || !info.text_block) {
    throw std::invalid_argument("Incomplete record of a block-based extreme classifier.");
  }
  const auto& block = *info.text_block;
  auto text = std::make_shared<data::TextCompat>(
      info.text_column, FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES, block.tokenizer(),
      block.encoder(), block.lowercase(), block.featureDim(), info.feature_hash_range);
  // The index is required before the featurizer is built and before the balancing store reads its
  // bucket count.
  if (!info.mach_index) {
    throw std::invalid_argument("Transformation state does not contain MachIndex.");
  }
  _featurizer = std::make_shared<MachFeaturizer>(
      text,
      std::vector<data::OutputColumns>{
          data::OutputColumns(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES)},
      info.label_column, info.mach_index, info.csv_delimiter, info.label_delimiter,
      data::ValueFillType::Ones);
  // A saved sampler restores the balancing store, sized by the model's first input dimension and
  // the index's bucket count.
  if (info.rlhf_sampler) {
    _balancing.emplace(*info.rlhf_sampler, FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES,
                       MACH_LABELS, MACH_DOC_IDS, _classifier->model()->inputDims().at(0),
                       info.mach_index->numBuckets());
  }
}

// Reads back the keys that toArchive writes. The counts were stored as uint64 and are narrowed to
// uint32 here.
QVMMach::QVMMach(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(MachFeaturizer::fromArchive(*archive.get("featurizer"))),
      _defaultTopKToReturn(
          static_cast<uint32_t>(archive.getAs<uint64_t>("default_top_k_to_return"))),
      _numBucketsToEval(static_cast<uint32_t>(archive.getAs<uint64_t>("num_buckets_to_eval"))),
      _machSamplingThreshold(archive.getAs<float>("mach_sampling_threshold")) {
  // The key exists only when the model was saved with the balancing store enabled.
  if (archive.contains("balancing_samples")) {
    _balancing.emplace(*archive.get("balancing_samples"));
  }
  // Any mismatch between model outputs and index buckets is refused before the sampling strategy
  // is built over that index.
  checkParts();
  // The index-driven neuron sampling is not part of the saved layer: it is
  // installed again over the restored index, so that sparse inference after
  // a load samples as it did before the save. Every other layer state stays
  // as saved (the LSH fallback only replaces an index-driven sampler).
  updateSamplingStrategy();
}

// Extends the classifier's own archive with the featurizer and the decode settings under the type
// tag qvm_mach. The reference dynamic_cast throws std::bad_cast if that archive is not an ar::Map.
ar::ArchivePtr QVMMach::toArchive(bool with_optimizer) const {
  auto map = _classifier->toArchive(with_optimizer);
  auto& entries = dynamic_cast<ar::Map&>(*map);
  entries.set("type", ar::Value<std::string>::make("qvm_mach"));
  entries.set("featurizer", _featurizer->toArchive());
  entries.set("default_top_k_to_return",
              ar::Value<uint64_t>::make(static_cast<uint64_t>(_defaultTopKToReturn)));
  entries.set("num_buckets_to_eval",
              ar::Value<uint64_t>::make(static_cast<uint64_t>(_numBucketsToEval)));
  entries.set("mach_sampling_threshold", ar::Value<float>::make(_machSamplingThreshold));
  // Writing the balancing store only when it exists matches the contains check in the archive
  // constructor.
  if (_balancing) {
    entries.set("balancing_samples", _balancing->toArchive());
  }
  return map;
}

// Rejects a model whose first output does not have one neuron per index bucket. For example, 50000
// outputs against an index of 40000 buckets throws and names both numbers.
void QVMMach::checkParts() const {
  if (!_classifier || !_featurizer) {
    throw std::invalid_argument(
        "Invalid saved extreme classification model: the classifier or the featurizer is "
        "missing.");
  }
  const uint32_t outputs = _classifier->model()->outputs().at(0)->dim();
  const uint32_t buckets = _featurizer->machIndex()->numBuckets();
  if (outputs != buckets) {
    throw std::invalid_argument("Invalid saved extreme classification model: the model has " +
                                std::to_string(outputs) + " outputs but the index has " +
                                std::to_string(buckets) + " buckets.");
  }
}

// Passes the model, the current index and the threshold to mach::updateSamplingStrategy. Every
// method in this class that changes the index or the threshold calls this afterwards.
void QVMMach::updateSamplingStrategy() {
  mach::updateSamplingStrategy(*_classifier->model(), _featurizer->machIndex(),
                               _machSamplingThreshold);
}

// The pair is validated against the index before either field changes, so a refused pair leaves
// both defaults as they were.
void QVMMach::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  mach::checkDecodeParams(*_featurizer->machIndex(), top_k_to_return, num_buckets_to_eval);
  _defaultTopKToReturn = top_k_to_return;
  _numBucketsToEval = num_buckets_to_eval;
}

dataset::mach::MachIndexPtr QVMMach::getIndex() const { return _featurizer->machIndex(); }

// Swaps the index in the featurizer's shared state. The replacement must have the same bucket
// count, so the model's outputs still map one to one onto buckets. For example, a current count of
// 50000 with a new index of 60000 throws.
void QVMMach::setIndex(const dataset::mach::MachIndexPtr& index) {
  if (!index) {
    throw std::invalid_argument("Expected an index.");
  }
  uint32_t current = _featurizer->machIndex()->numBuckets();
  if (index->numBuckets() != current) {
    throw std::invalid_argument(
        "Output range mismatch in new index. Index output range should be " +
        std::to_string(current) + " but provided an index with range = " +
        std::to_string(index->numBuckets()) + ".");
  }
  _featurizer->state()->machIndex = index;
  // Sampling is rebuilt over the new index so that sparse inference follows its buckets.
  updateSamplingStrategy();
}

// Sampling is rebuilt immediately so that the new threshold takes effect on the next sparse pass.
void QVMMach::setMachSamplingThreshold(float threshold) {
  _machSamplingThreshold = threshold;
  updateSamplingStrategy();
}

// Returns a copy of the featurizer's text configuration, and throws for models without a text
// input.
TextDatasetConfig QVMMach::textDatasetConfig() const {
  if (!_featurizer->textDataset()) {
    throw std::runtime_error(
        "This method is only supported for models with a text input and a categorical output.");
  }
  return *_featurizer->textDataset();
}

// Builds the metric map from the model, the index and _numBucketsToEval. An unknown name throws,
// which the training paths use to refuse a call early.
kesh::metrics::MetricMap QVMMach::getMetrics(const std::vector<std::string>& names,
                                             const std::string& prefix) const {
  return mach::getMetrics(_classifier->model(), _featurizer->machIndex(), _numBucketsToEval,
                          names, prefix);
}

// Step order: the metric names are checked, the source's new ids are inserted into the index,
// sampling is rebuilt to cover them, and balancing rows are read. readBalancingSamples restarts
// the source before and after its read, so the shuffled training loader built next starts from the
// source's first row.
kesh::History QVMMach::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                             const std::vector<std::string>& train_metrics,
                             const DataSourcePtr& val_data,
                             const std::vector<std::string>& val_metrics,
                             const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                             TrainOptions options, const kesh::DistributedCommPtr& comm,
                             const ExtraArguments& kwargs) {
  // Names are checked before the index grows or any data is read.
  auto val = getMetrics(val_metrics, "val_");
  auto trained = getMetrics(train_metrics, "train_");
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  addBalancingSamples(data, {}, {}, std::nullopt);
  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultTrainBatchSize), /*shuffle=*/true,
      options.verbose, kwargs.splade_config, options.shuffle_config);
  // The validation loader is built after the index has grown, from the same featurizer.
  auto val_loader = validationLoader(*_featurizer, val_data, options.verbose, kwargs);
  // The trainer takes the classifier's freeze flag, the same one fixed at construction.
  auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
  return trainer.trainWithDataLoader(
      train_loader, learning_rate, epochs, options.max_in_memory_batches, trained, val_loader,
      val, options.steps_per_validation, options.sparse_validation, callbacks,
      /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, comm);
}

// Cold start trains on text built from the strong and weak columns, in passes over fresh loaders.
// The returned history is the one from the last pass.
std::optional<kesh::History> QVMMach::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics,
    const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) {
  // Names are checked before the index grows or any data is read.
  getMetrics(val_metrics, "val_");
  getMetrics(train_metrics, "train_");
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  addBalancingSamples(data, strong_column_names, weak_column_names, variable_length);
  auto val_loader = validationLoader(*_featurizer, val_data, options.verbose, kwargs);
  // The appended callback sets this flag when training stops, and the loop condition reads it, so
  // a stop inside one pass prevents any further passes.
  bool stopped = false;
  auto all_callbacks = callbacks;
  all_callbacks.push_back(
      std::make_shared<kesh::callbacks::LambdaOnStoppedCallback>([&] { stopped = true; }));
  // With variable-length augmentation every epoch prepares its text anew.
  uint32_t epochs_per_pass = variable_length ? 1 : epochs;
  // With zero epochs the call returns no history. By then the source's ids have already been
  // inserted and its balancing rows stored.
  if (epochs == 0) {
    return std::nullopt;
  }
  std::optional<kesh::History> history;
  // With variable-length augmentation, each epoch is its own pass with a new loader. For example,
  // 3 epochs run passes at done = 0, 1 and 2. Without it, a single pass trains all 3 epochs and
  // done jumps to 3.
  for (uint32_t done = 0; done < epochs && !stopped; done += epochs_per_pass) {
    auto loader = _featurizer->getColdStartDataLoader(
        data, strong_column_names, weak_column_names, variable_length, kwargs.splade_config,
        /*fast_approximation=*/false, options.batch_size.value_or(kDefaultTrainBatchSize),
        /*shuffle=*/true, options.verbose, options.shuffle_config);
    // The metric maps and the trainer are built anew for each pass.
    auto val = getMetrics(val_metrics, "val_");
    auto trained = getMetrics(train_metrics, "train_");
    auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
    history = trainer.trainWithDataLoader(
        loader, learning_rate, epochs_per_pass, options.max_in_memory_batches, trained,
        val_loader, val, options.steps_per_validation, options.sparse_validation, all_callbacks,
        /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, comm);
    // The source is restarted so that the next pass's loader reads it from the first row.
    data->restart();
  }
  return history;
}

// Does nothing when the balancing store is disabled, because readBalancingSamples then returns
// nullopt.
void QVMMach::addBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  if (auto rows =
          readBalancingSamples(data, strong_column_names, weak_column_names, variable_length)) {
    _balancing->addSamples(*rows);
  }
}

// Draws at most kMaxBalancingRows featurized rows, skipping classes for which drop_class is true.
// The source is restarted before the read and again after it, so callers can read the source from
// its start afterwards.
std::optional<data::ColumnMap> QVMMach::readBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const std::function<bool(uint32_t)>& drop_class) {
  if (!_balancing) {
    return std::nullopt;
  }
  data->restart();
  auto rows = _featurizer->getBalancingSamples(data, strong_column_names, weak_column_names,
                                               variable_length, kMaxBalancingRows, drop_class);
  data->restart();
  return rows;
}

// Repeated calls keep the existing store and its original sizes, and ignore the new arguments.
void QVMMach::enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) {
  if (_balancing) {
    return;
  }
  const auto& index = _featurizer->machIndex();
  _balancing.emplace(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES, MACH_LABELS, MACH_DOC_IDS,
                     _classifier->model()->inputDims().at(0), index->numBuckets(),
                     num_balancing_docs, num_balancing_samples_per_doc);
}

// Mixes n_balancing rows from the store into the featurized feedback and shuffles the combination
// so that batches blend both kinds. It then trains directly on the model, batch by batch, for
// every epoch.
void QVMMach::teach(const FeedbackSamples& samples, uint64_t n_balancing, float learning_rate,
                    uint32_t epochs, uint32_t batch_size) {
  if (!_balancing) {
    throw std::runtime_error(kRlhfNotEnabled);
  }
  auto balancing = _balancing->getBalancingSamples(n_balancing);
  auto columns = _featurizer->featurizeRlhfSamples(samples);
  // An empty draw is skipped rather than concatenated.
  if (balancing.numRows() > 0) {
    columns = columns.concat(balancing);
  }
  columns.shuffle(seeding::drawSeed());
  // The inputs and labels are parallel vectors holding one entry per batch of batch_size rows.
  auto [inputs, labels] = _featurizer->columnsToTensors(columns, batch_size);
  const auto& model = _classifier->model();
  // The interrupt check runs before every batch: an interrupted call keeps
  // the batches it finished, each one's update whole, and no other.
  const kesh::python::CtrlCCheck interrupted;
  // Each batch gets one forward and backward pass followed by one parameter update. For example, 2
  // epochs over 5 batches make 10 updates.
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (size_t batch = 0; batch < inputs.size(); batch++) {
      interrupted();
      model->trainOnBatch(inputs[batch], labels[batch]);
      model->updateParameters(learning_rate);
    }
  }
}

// Predicts, with dense inference, the top buckets for each pair's target text. For each source
// text it then draws n_association_samples selections of n_buckets from those buckets. For
// example, 2 pairs with 4 samples each give 8 feedback samples, all labelled with buckets of their
// target. This throws for models without a text input.
QVMMach::FeedbackSamples QVMMach::getAssociateSamples(
    const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
    uint32_t n_association_samples, bool force_non_empty) {
  const auto& text = textDatasetConfig();
  MapInputBatch targets;
  targets.reserve(pairs.size());
  for (const auto& [source, target] : pairs) {
    targets.push_back({{text.textColumn(), target}});
  }
  // The number of top buckets asked for equals the index's hashes per entity.
  auto top = predictHashesBatch(targets, /*sparse_inference=*/false, force_non_empty,
                                _featurizer->machIndex()->numHashes());
  std::mt19937 generator(seeding::drawSeed());
  FeedbackSamples samples;
  samples.reserve(pairs.size() * n_association_samples);
  for (size_t pair = 0; pair < pairs.size(); pair++) {
    const auto& buckets = top[pair];
    for (uint32_t i = 0; i < n_association_samples; i++) {
      samples.emplace_back(pairs[pair].first,
                           dataset::selectionSample(generator, buckets, n_buckets));
    }
  }
  return samples;
}

void QVMMach::associate(const std::vector<std::pair<std::string, std::string>>& pairs,
                        uint32_t n_buckets, uint32_t n_association_samples,
                        uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                        bool force_non_empty, uint32_t batch_size) {
  // The store is checked before any prediction runs.
  if (!_balancing) {
    throw std::runtime_error(kRlhfNotEnabled);
  }
  auto samples = getAssociateSamples(pairs, n_buckets, n_association_samples, force_non_empty);
  // The balancing count grows with the number of pairs and is widened to 64 bits before the
  // multiplication. For example, 3 pairs with 5 balancing samples each draw 15 rows.
  teach(samples, uint64_t{n_balancing_samples} * pairs.size(), learning_rate, epochs,
        batch_size);
}

// Trains on columns held in memory. The rows are shuffled once, converted into batches, and
// trained with no validation data and no distributed communicator.
kesh::History QVMMach::trainOnColumns(data::ColumnMap columns, float learning_rate,
                                      uint32_t epochs, const std::vector<std::string>& metrics,
                                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                                      const TrainOptions& options) {
  columns.shuffle(seeding::drawSeed());
  auto dataset =
      _featurizer->columnsToTensors(columns, options.batch_size.value_or(kDefaultTrainBatchSize));
  kesh::Trainer trainer(_classifier->model(), std::nullopt, /*gradient_update_interval=*/1,
                        kesh::python::CtrlCCheck{});
  return trainer.train(dataset, learning_rate, epochs, getMetrics(metrics, "train_"),
                       std::nullopt, {}, std::nullopt, /*use_sparsity_in_validation=*/false,
                       callbacks, /*autotune_rehash_rebuild=*/true, options.verbose,
                       options.logging_interval, nullptr);
}

// This is associateColdStart with no strong or weak columns.
kesh::History QVMMach::associateTrain(
    const DataSourcePtr& balancing_data,
    const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, const TrainOptions& options) {
  return associateColdStart(balancing_data, {}, {}, pairs, n_buckets, n_association_samples,
                            learning_rate, epochs, metrics, options);
}

// Step order: the ids of the balancing source are inserted and sampling is rebuilt, the metric
// warning is given, and streaming is refused. A refused call has therefore already grown the
// index. The whole source is then cold-start featurized in memory and joined with association
// feedback drawn with force_non_empty set.
kesh::History QVMMach::associateColdStart(
    const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
    uint32_t n_association_samples, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& metrics, const TrainOptions& options) {
  _featurizer->insertNewDocIds(balancing_data);
  updateSamplingStrategy();
  mach::warnAboutClassMetrics(metrics);
  if (options.max_in_memory_batches) {
    throw std::invalid_argument(
        "Streaming is not supported for associate_train/associate_cold_start. Please pass "
        "max_in_memory_batches=None.");
  }
  auto columns = _featurizer->featurizeColdStartDataset(balancing_data, strong_column_names,
                                                        weak_column_names, std::nullopt);
  auto feedback = _featurizer->featurizeRlhfSamples(
      getAssociateSamples(pairs, n_buckets, n_association_samples, /*force_non_empty=*/true));
  if (feedback.numRows() > 0) {
    columns = columns.concat(feedback);
  }
  return trainOnColumns(std::move(columns), learning_rate, epochs, metrics, {}, options);
}

// The source's ids are inserted and sampling is rebuilt before the store is checked. The source's
// own balancing rows are stored before its cold-start rows are featurized, so the draw below can
// include rows from this source.
kesh::History QVMMach::coldStartWithBalancingSamples(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
  if (!_balancing) {
    throw std::runtime_error(kRlhfNotEnabled);
  }
  addBalancingSamples(data, strong_column_names, weak_column_names, variable_length);
  mach::warnAboutClassMetrics(train_metrics);
  if (options.max_in_memory_batches) {
    throw std::invalid_argument(
        "Streaming is not supported for cold_start_with_balancing_samples. Please pass "
        "max_in_memory_batches=None.");
  }
  auto columns = _featurizer->featurizeColdStartDataset(data, strong_column_names,
                                                        weak_column_names, variable_length);
  // Balancing rows at most equal the cold-start rows. For example, with 800 cold-start rows, a
  // store of 5000 yields a draw of 800, while a store of 300 contributes all 300.
  uint64_t rows = columns.numRows();
  auto balancing = _balancing->numSamples() <= rows ? _balancing->allSamples()
                                                    : _balancing->getBalancingSamples(rows);
  if (balancing.numRows() > 0) {
    columns = columns.concat(balancing);
  }
  return trainOnColumns(std::move(columns), learning_rate, epochs, train_metrics, callbacks,
                        options);
}

// Teaches each text toward the buckets that the index already holds for its id, repeated
// n_upvote_samples times. For example, 2 pairs with 3 samples each give 6 feedback samples.
void QVMMach::upvote(const std::vector<std::pair<std::string, uint32_t>>& pairs,
                     uint32_t n_upvote_samples, uint32_t n_balancing_samples,
                     float learning_rate, uint32_t epochs, uint32_t batch_size) {
  const auto& index = _featurizer->machIndex();
  FeedbackSamples samples;
  samples.reserve(pairs.size() * n_upvote_samples);
  for (const auto& [text, id] : pairs) {
    const auto& hashes = index->getHashes(id);
    for (uint32_t i = 0; i < n_upvote_samples; i++) {
      samples.emplace_back(text, hashes);
    }
  }
  teach(samples, uint64_t{n_balancing_samples} * pairs.size(), learning_rate, epochs,
        batch_size);
}

// The batch's ids are inserted and sampling is rebuilt before featurizing, so that the labels map
// to buckets the index already holds. The method then runs a single update.
void QVMMach::trainBatch(const MapInputBatch& batch, float learning_rate) {
  _featurizer->insertNewDocIds(data::ColumnMap::fromMapInputBatch(batch));
  updateSamplingStrategy();
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

// No ids are inserted here. The labels come from the hashes that featurizeHashTrainingBatch reads
// from the batch, so the index is left unchanged.
void QVMMach::trainWithHashes(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeHashTrainingBatch(batch);
  const auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

// Evaluation runs without shuffling, at a fixed batch size, using metrics prefixed val_.
kesh::History QVMMach::evaluate(const DataSourcePtr& data,
                                const std::vector<std::string>& metrics, bool sparse_inference,
                                bool verbose, const ExtraArguments& kwargs) {
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false, verbose,
                                           kwargs.splade_config, evaluationShuffleConfig());
  auto trainer = utils::makeTrainer(_classifier->model(), _classifier->freezeHashTables());
  return trainer.validateWithDataLoader(loader, getMetrics(metrics, "val_"), sparse_inference,
                                        verbose);
}

// Samples that mach::samplesToAnswer drops are removed. Prediction runs on the rest, and
// spreadRows returns the results at their original positions within a list the size of the
// original batch. The remaining rows are processed slice by slice, with rowsPerSlice rows per
// model pass, and each slice's bucket scores are decoded through the index using top_k or the
// default.
std::vector<std::vector<std::pair<uint32_t, double>>> QVMMach::predictImpl(
    const MapInputBatch& samples, bool sparse_inference, bool return_predicted_class,
    std::optional<uint32_t> top_k, bool interruptible) {
  if (return_predicted_class) {
    throw std::invalid_argument(
        "QVM Extreme Classification does not support the return_predicted_class flag.");
  }
  if (const auto kept = mach::samplesToAnswer(samples, queryTextColumn(*_featurizer));
      kept.size() < samples.size()) {
    // For example, in three samples where the middle one is dropped, kept holds rows 0 and 2. The
    // call then runs on those two rows, and their results are placed back at positions 0 and 2.
    return spreadRows(predictImpl(pickRows(samples, kept), sparse_inference,
                                           return_predicted_class, top_k, interruptible),
                               kept, samples.size());
  }
  const auto& model = _classifier->model();
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    // When interruptible is set, the check runs before each slice. Both callers in this class set
    // it.
    if (interruptible) {
      kesh::python::CtrlCCheck{}();
    }
    auto inputs = _featurizer->featurizeInputBatch(sliceOf(samples, begin, end));
    auto output = model->forward(inputs, sparse_inference).at(0);
    return mach::decodeRows(*output, *_featurizer->machIndex(), top_k, _defaultTopKToReturn,
                            _numBucketsToEval);
  });
}

Prediction QVMMach::predict(const MapInput& sample, bool sparse_inference,
                            bool return_predicted_class, std::optional<uint32_t> top_k) {
  Prediction prediction;
  // Marking the prediction as single distinguishes this result from the result of a batch of one.
  prediction.single = true;
  prediction.ranked = predictImpl({sample}, sparse_inference, return_predicted_class, top_k,
                                  /*interruptible=*/true);
  return prediction;
}

Prediction QVMMach::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                 bool return_predicted_class, std::optional<uint32_t> top_k) {
  // An empty batch gets an empty ranked list without running the model.
  if (samples.empty()) {
    Prediction prediction;
    prediction.ranked.emplace();
    return prediction;
  }
  Prediction prediction;
  prediction.ranked =
      predictImpl(samples, sparse_inference, return_predicted_class, top_k, /*interruptible=*/true);
  return prediction;
}

// Scores only the given candidate classes of each sample, using a dense pass of the model over
// each slice. Dropped samples are handled as in predictImpl, with their class lists picked
// alongside them.
std::vector<std::vector<std::pair<uint32_t, double>>> QVMMach::scoreBatch(
    const MapInputBatch& samples, const std::vector<std::vector<Label>>& classes,
    std::optional<uint32_t> top_k) {
  if (classes.size() != samples.size()) {
    throw std::invalid_argument("Expected one list of classes per sample.");
  }
  if (const auto kept = mach::samplesToAnswer(samples, queryTextColumn(*_featurizer));
      kept.size() < samples.size()) {
    auto picked = mach::pickClasses(classes, kept, *_featurizer->machIndex());
    return spreadRows(scoreBatch(pickRows(samples, kept), picked, top_k), kept, samples.size());
  }
  auto ids = mach::classIdSets(classes);
  const auto& model = _classifier->model();
  // The interrupt check runs before every model pass.
  const kesh::python::CtrlCCheck interrupted;
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    interrupted();
    auto output =
        model->forward(_featurizer->featurizeInputBatch(sliceOf(samples, begin, end)),
                       /*use_sparsity=*/false)
            .at(0);
    return mach::scoreRows(*output, *_featurizer->machIndex(), sliceOf(ids, begin, end), top_k);
  });
}

// Predicts the top buckets with force_non_empty set and counts how many of them belong to each
// sample's label.
std::vector<uint32_t> QVMMach::outputCorrectness(const MapInputBatch& samples,
                                                 const std::vector<uint32_t>& labels,
                                                 bool sparse_inference,
                                                 std::optional<uint32_t> num_hashes) {
  if (labels.size() != samples.size()) {
    throw std::invalid_argument("Expected one label per sample.");
  }
  auto top = predictHashesBatch(samples, sparse_inference, /*force_non_empty=*/true, num_hashes);
  return mach::countCorrectBuckets(top, *_featurizer->machIndex(), labels);
}

// The prediction is flagged as single exactly when the batch holds one sample.
Prediction QVMMach::predictActivationsBatch(const MapInputBatch& samples,
                                            bool sparse_inference) {
  // The classifier runs a batch wider than a slice a slice at a time and
  // copies the activations out, so the model never holds the whole batch.
  return _classifier->predict(_featurizer->featurizeInputBatch(samples), sparse_inference,
                              /*return_predicted_class=*/false, samples.size() == 1,
                              std::nullopt);
}

// Returns the top buckets of each sample, num_hashes of them when given, with an interrupt check
// before each slice.
std::vector<std::vector<uint32_t>> QVMMach::predictHashesBatch(
    const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  const auto& model = _classifier->model();
  // The interrupt check runs before every model pass.
  const kesh::python::CtrlCCheck interrupted;
  return concatSlices(samples.size(), mach::rowsPerSlice(*model), [&](size_t begin, size_t end) {
    interrupted();
    auto inputs = _featurizer->featurizeInputBatch(sliceOf(samples, begin, end));
    auto output = model->forward(inputs, sparse_inference).at(0);
    return mach::topBucketRows(*output, *_featurizer->machIndex(), num_hashes, force_non_empty);
  });
}

// Computes a class's vector from the model together with the index's buckets for that label.
std::vector<float> QVMMach::entityEmbedding(const Label& label) {
  return mach::entityEmbedding(*_classifier->model(), *_featurizer->machIndex(), label);
}

// Inserts the source's ids and then rebuilds sampling so that it covers the new entities.
void QVMMach::insertNewDocIds(const DataSourcePtr& data) {
  _featurizer->insertNewDocIds(data);
  updateSamplingStrategy();
}

// Builds the bucket choice from the index and the given options. For a text model it also adds
// generic buckets, found by scoring texts with the current model, and passes along _genericBuckets
// and the model's parameter version.
mach::BucketChoice QVMMach::introductionChoice(std::optional<uint32_t> num_buckets_to_sample,
                                               uint32_t num_random_hashes, bool load_balancing,
                                               bool sort_random_hashes) const {
  auto choice =
      mach::introductionChoice(*_featurizer->machIndex(), num_buckets_to_sample,
                               num_random_hashes, load_balancing, sort_random_hashes, "num_");
  // A model without a text input has no texts to compare.
  if (_featurizer->textDataset()) {
    mach::addGenericBuckets(
        choice, *_featurizer->machIndex(), _featurizer->textDataset()->textColumn(),
        [this](const data::ColumnMap& texts) { return scoreIntroductionTexts(texts); },
        _genericBuckets, _classifier->model()->parameterVersion());
  }
  return choice;
}

// Runs a dense forward pass over the featurized introduction texts and returns the first output.
std::shared_ptr<kesh::Tensor> QVMMach::scoreIntroductionTexts(const data::ColumnMap& texts) const {
  return _classifier->model()
      ->forward(_featurizer->featurizeIntroductionTexts(texts), /*use_sparsity=*/false)
      .at(0);
}

// With fast_approximation set, the cold-start transform is applied to the documents without state
// before the texts are extracted. Otherwise the whole strong and weak texts are joined into the
// text column.
data::ColumnMap QVMMach::introductionTexts(
    const data::ColumnMap& documents, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names, bool fast_approximation) const {
  const auto& text_column = _featurizer->textDataset()->textColumn();
  if (fast_approximation) {
    auto whole = _featurizer
                     ->coldStartTransform(strong_column_names, weak_column_names, std::nullopt,
                                          /*fast_approximation=*/true)
                     ->applyStateless(documents);
    return mach::introductionTexts(whole, text_column);
  }
  return mach::introductionTexts(
      mach::wholeTexts(documents, strong_column_names, weak_column_names, text_column),
      text_column);
}

// Wires this model's featurizing, scoring, sparse-index and balancing steps into
// mach::introduceDocuments, which decides when each step runs. Sampling is rebuilt once at the
// end, over the grown index.
void QVMMach::introduceDocuments(const DataSourcePtr& data,
                                 const std::vector<std::string>& strong_column_names,
                                 const std::vector<std::string>& weak_column_names,
                                 std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes, bool load_balancing,
                                 bool fast_approximation, bool /*verbose*/,
                                 bool sort_random_hashes) {
  const auto index = _featurizer->machIndex();
  // Without a text input there is nothing to introduce from.
  _featurizer->coldStartTransform(strong_column_names, weak_column_names, std::nullopt,
                                  /*fast_approximation=*/true);
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, load_balancing,
                                   sort_random_hashes);
  // Rows are filled by readBalancing, which skips classes the lost predicate rejects, and are
  // added to the store only when keepBalancing runs.
  std::optional<data::ColumnMap> balancing;
  mach::DocumentIntroductionSteps steps;
  steps.classes = [&](size_t rows_per_read) {
    // A document of blanks has nothing to be found by.
    return _featurizer->introductionIds(
        data, rows_per_read, [&](const data::ColumnMap& rows, std::span<const uint32_t> ids) {
          mach::refuseBlankDocuments(rows, strong_column_names, weak_column_names,
                                     [&](size_t row) { return ids[row]; });
        });
  };
  steps.texts = [&](const data::ColumnMap& documents) {
    return introductionTexts(documents, strong_column_names, weak_column_names,
                             fast_approximation);
  };
  steps.score = [this](const data::ColumnMap& texts) { return scoreIntroductionTexts(texts); };
  // The changes record and the classes placed during this run are passed by pointer. This makes
  // addToSparseIndex test membership against this run's placements rather than against the whole
  // index.
  steps.addToSparseIndex = [this](const data::ColumnMap& texts, const std::vector<uint32_t>& ids,
                                  mach::SparseIndexChanges& changes,
                                  const mach::PlacedClasses& placed) {
    addToSparseIndex(
        texts, ids,
        [this](const data::ColumnMap& rows) {
          return _featurizer->featurizeIntroductionTexts(rows);
        },
        &changes, &placed);
  };
  steps.readBalancing = [&](const std::function<bool(uint32_t)>& lost) {
    balancing = readBalancingSamples(data, strong_column_names, weak_column_names, std::nullopt,
                                     lost);
  };
  steps.keepBalancing = [&] {
    if (balancing) {
      _balancing->addSamples(*balancing);
    }
  };
  mach::introduceDocuments(data, _featurizer->delimiter(), *index, choice, _introductionSlices,
                           *_classifier->model(), steps);
  updateSamplingStrategy();
}

// Does nothing when the model's sparse index does not take ids. Otherwise it keeps the rows whose
// id counts as placed and indexes them under that id's buckets, with the crowding limit of
// kCrowdedAt. For example, ids [5, 9, 5] where 9 is not placed give rows 0 and 2, each with the
// hashes of 5.
void QVMMach::addToSparseIndex(const data::ColumnMap& rows, const std::vector<uint32_t>& ids,
                               const Featurize& featurize, mach::SparseIndexChanges* changes,
                               const mach::PlacedClasses* placed_here) {
  if (!mach::sparseIndexTakesIds(*_classifier->model())) {
    return;
  }
  const auto& index = _featurizer->machIndex();
  std::vector<size_t> placed;
  std::vector<std::vector<uint32_t>> buckets;
  for (size_t row = 0; row < ids.size(); row++) {
    // When placed_here is given it decides membership. When it is absent, membership in the index
    // decides.
    if (placed_here != nullptr ? placed_here->holds(ids[row]) : index->contains(ids[row])) {
      placed.push_back(row);
      const auto& hashes = index->getHashes(ids[row]);
      buckets.emplace_back(hashes.begin(), hashes.end());
    }
  }
  if (!placed.empty()) {
    mach::addToSparseIndex(*_classifier->model(), featurize(rows.permute(placed)), buckets,
                           changes, kCrowdedAt);
  }
}

// Places a single label using every row as one of its documents. The rows are scored with dense
// passes, then entered into the sparse index, and then sampling is rebuilt.
void QVMMach::introduceClass(const data::ColumnMap& rows, uint32_t label,
                             const mach::BucketChoice& choice, const Featurize& featurize) {
  const auto& model = _classifier->model();
  const auto score = [&](const data::ColumnMap& scored) {
    return model->forward(featurize(scored), /*use_sparsity=*/false).at(0);
  };
  if (rows.numRows() == 0) {
    throw std::invalid_argument("Cannot introduce a label without samples.");
  }
  const auto& index = _featurizer->machIndex();
  mach::ClassIntroduction introduction(*index, choice);
  const size_t documents = rows.numRows();
  // Only the final row is flagged. For example, 3 rows give [false, false, true], marking the
  // label's last document.
  std::vector<bool> last(documents, false);
  last.back() = true;
  introduction.addDocuments(rows, std::vector<uint32_t>(documents, label), last, score,
                            mach::introductionRows(_introductionSlices.rows,
                                                   *_classifier->model()));
  addToSparseIndex(rows, std::vector<uint32_t>(rows.numRows(), label), featurize);
  updateSamplingStrategy();
}

// Introduces one document as a new label. The cold-start transform is built first, and its result
// discarded, before any index change. A blank document is refused before its text is built.
void QVMMach::introduceDocument(const MapInput& document,
                                const std::vector<std::string>& strong_column_names,
                                const std::vector<std::string>& weak_column_names,
                                const Label& label,
                                std::optional<uint32_t> num_buckets_to_sample,
                                uint32_t num_random_hashes, bool load_balancing,
                                bool sort_random_hashes) {
  _featurizer->coldStartTransform(strong_column_names, weak_column_names, std::nullopt,
                                  /*fast_approximation=*/true);
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, load_balancing,
                                   sort_random_hashes);
  const uint32_t id = integerLabel(label);
  auto documents = data::ColumnMap::fromMapInput(document);
  mach::refuseBlankDocuments(documents, strong_column_names, weak_column_names,
                             [&](size_t) { return id; });
  auto texts = introductionTexts(std::move(documents), strong_column_names, weak_column_names,
                                 /*fast_approximation=*/false);
  introduceClass(texts, id, choice, [&](const data::ColumnMap& rows) {
    return _featurizer->featurizeInputColumns(rows);
  });
}

void QVMMach::introduceLabel(const MapInputBatch& samples, const Label& label,
                             std::optional<uint32_t> num_buckets_to_sample,
                             uint32_t num_random_hashes, bool load_balancing,
                             bool sort_random_hashes) {
  // An empty batch is refused before a bucket choice is made.
  if (samples.empty()) {
    throw std::invalid_argument("Cannot introduce a label without samples.");
  }
  auto choice = introductionChoice(num_buckets_to_sample, num_random_hashes, load_balancing,
                                   sort_random_hashes);
  // Rows are sample numbers. The featurize callback maps those numbers back to the samples, so
  // each sample is featurized once.
  const uint32_t id = integerLabel(label);
  // Every sample votes once.
  introduceClass(mach::sampleNumbers(samples.size()), id, choice,
                 [&](const data::ColumnMap& rows) {
                   return _featurizer->featurizeInputBatch(mach::numberedSamples(samples, rows));
                 });
}

// Removes the label's entity from the index and warns when no entity remains. Sampling is rebuilt
// so that the erased buckets stop being favoured.
void QVMMach::forget(const Label& label) {
  const auto& index = _featurizer->machIndex();
  index->erase(integerLabel(label));
  if (index->numEntities() == 0) {
    console::write("Warning. Every learned class has been forgotten. The model will currently "
                 "return nothing on calls to evaluate, predict, or predictBatch.\n");
  }
  updateSamplingStrategy();
}

// Empties the index and, when the store is enabled, the balancing store, so that no stored row
// keeps a label of a removed class.
void QVMMach::clearIndex() {
  _featurizer->machIndex()->clear();
  updateSamplingStrategy();
  if (_balancing) {
    _balancing->clear();
  }
}

// Refuses distributed training for models with temporal transformations and allows every other
// model.
void QVMMach::verifyCanDistribute() const {
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "QVM with temporal relationships cannot be trained in a distributed setting.");
  }
}

}  // namespace velmora::automl::qvm
