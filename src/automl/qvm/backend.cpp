/*
 * Supplies the QVMBackend base's default behaviour and the helpers that backends share. Each base
 * method defined here throws the error built by notSupported, naming the snake_case operation the
 * caller used, so a backend overrides only what it supports and any other call fails with a
 * readable message. The free helpers build validation loaders with optional SPLADE expansion, draw
 * fresh shuffle seeds for evaluation, expand user temporal relationships into tracking configs,
 * and order gradients by magnitude.
 */
#include "automl/qvm/backend.hpp"

#include <algorithm>
#include <cmath>

#include "module/seeding.hpp"

namespace velmora::automl::qvm {

// The seed is fixed when the record is built, not when training reads it, so two trainings handed
// the same record shuffle with the same seed.
TrainOptions::TrainOptions() { shuffle_config.seed = seeding::drawSeed(); }

// The error is returned rather than thrown, so each stub writes throw notSupported(...) itself,
// and a non-void stub such as model() then needs no return statement.
std::runtime_error notSupported(const std::string& name) {
  return std::runtime_error("Method '" + name + "' is not supported for this type of model.");
}

// A null val_data gives a null loader. The flag alone decides SPLADE: a splade_config is ignored
// when use_splade_in_validation is false, and setting the flag without a config passes an empty
// optional.
data::LoaderPtr validationLoader(const Featurizer& featurizer, const DataSourcePtr& val_data,
                                 bool verbose, const ExtraArguments& kwargs) {
  if (!val_data) {
    return nullptr;
  }
  std::optional<data::SpladeConfig> splade;
  if (kwargs.use_splade_in_validation) {
    splade = kwargs.splade_config;
  }
  // Rows stay in source order, though the shuffle config still goes along, carrying a seed from
  // evaluationShuffleConfig.
  return featurizer.getDataLoader(val_data, kEvaluationBatchSize, /*shuffle=*/false, verbose,
                                  splade, evaluationShuffleConfig());
}

// All the stubs that follow throw; the name passed is the snake_case operation the user called,
// such as 'train_batch' here.
void QVMBackend::trainBatch(const MapInputBatch& /*batch*/, float /*learning_rate*/) {
  throw notSupported("train_batch");
}

void QVMBackend::setOutputSparsity(float /*sparsity*/, bool /*rebuild_hash_tables*/) {
  throw notSupported("set_output_sparsity");
}

// Some stubs name an action instead of a method, which gives "Method 'accessing underlying model'
// is not supported for this type of model."
kesh::ModelPtr QVMBackend::model() const { throw notSupported("accessing underlying model"); }

void QVMBackend::setModel(const kesh::ModelPtr& /*model*/) {
  throw notSupported("modifying underlying model");
}

// The default refuses, so a backend passes this check only by overriding it.
void QVMBackend::verifyCanDistribute() const { throw notSupported("train_distributed"); }

void QVMBackend::trainWithHashes(const MapInputBatch& /*batch*/, float /*learning_rate*/) {
  throw notSupported("train_with_hashes");
}

std::vector<std::vector<uint32_t>> QVMBackend::predictHashesBatch(
    const MapInputBatch& /*samples*/, bool /*sparse_inference*/, bool /*force_non_empty*/,
    std::optional<uint32_t> /*num_hashes*/) {
  throw notSupported("predict_hashes");
}

Prediction QVMBackend::predictActivationsBatch(const MapInputBatch& /*samples*/,
                                               bool /*sparse_inference*/) {
  throw notSupported("predict_activations_batch");
}

std::vector<std::vector<std::pair<uint32_t, double>>> QVMBackend::scoreBatch(
    const MapInputBatch& /*samples*/, const std::vector<std::vector<Label>>& /*classes*/,
    std::optional<uint32_t> /*top_k*/) {
  throw notSupported("scoring");
}

std::vector<uint32_t> QVMBackend::outputCorrectness(const MapInputBatch& /*samples*/,
                                                    const std::vector<uint32_t>& /*labels*/,
                                                    bool /*sparse_inference*/,
                                                    std::optional<uint32_t> /*num_hashes*/) {
  throw notSupported("output correctness");
}

void QVMBackend::setDecodeParams(uint32_t /*top_k_to_return*/, uint32_t /*num_buckets_to_eval*/) {
  throw notSupported("set_decode_params");
}

// This getter throws when the backend has no index support, unlike featurizer(), which returns an
// empty pointer.
dataset::mach::MachIndexPtr QVMBackend::getIndex() const { throw notSupported("get_index"); }

void QVMBackend::setIndex(const dataset::mach::MachIndexPtr& /*index*/) {
  throw notSupported("set_index");
}

void QVMBackend::setMachSamplingThreshold(float /*threshold*/) {
  throw notSupported("set_mach_sampling_threshold");
}

void QVMBackend::insertNewDocIds(const DataSourcePtr& /*data*/) {
  throw notSupported("insert_new_doc_ids");
}

void QVMBackend::introduceDocuments(const DataSourcePtr& /*data*/,
                                    const std::vector<std::string>& /*strong_column_names*/,
                                    const std::vector<std::string>& /*weak_column_names*/,
                                    std::optional<uint32_t> /*num_buckets_to_sample*/,
                                    uint32_t /*num_random_hashes*/, bool /*load_balancing*/,
                                    bool /*fast_approximation*/, bool /*verbose*/,
                                    bool /*sort_random_hashes*/) {
  throw notSupported("introduce_documents");
}

void QVMBackend::introduceDocument(const MapInput& /*document*/,
                                   const std::vector<std::string>& /*strong_column_names*/,
                                   const std::vector<std::string>& /*weak_column_names*/,
                                   const Label& /*label*/,
                                   std::optional<uint32_t> /*num_buckets_to_sample*/,
                                   uint32_t /*num_random_hashes*/, bool /*load_balancing*/,
                                   bool /*sort_random_hashes*/) {
  throw notSupported("introduce_document");
}

void QVMBackend::introduceLabel(const MapInputBatch& /*samples*/, const Label& /*label*/,
                                std::optional<uint32_t> /*num_buckets_to_sample*/,
                                uint32_t /*num_random_hashes*/, bool /*load_balancing*/,
                                bool /*sort_random_hashes*/) {
  throw notSupported("introduce_label");
}

void QVMBackend::forget(const Label& /*label*/) { throw notSupported("forget"); }

void QVMBackend::associate(const std::vector<std::pair<std::string, std::string>>& /*pairs*/,
                           uint32_t /*n_buckets*/, uint32_t /*n_association_samples*/,
                           uint32_t /*n_balancing_samples*/, float /*learning_rate*/,
                           uint32_t /*epochs*/, bool /*force_non_empty*/,
                           uint32_t /*batch_size*/) {
  throw notSupported("associate");
}

void QVMBackend::upvote(const std::vector<std::pair<std::string, uint32_t>>& /*pairs*/,
                        uint32_t /*n_upvote_samples*/, uint32_t /*n_balancing_samples*/,
                        float /*learning_rate*/, uint32_t /*epochs*/, uint32_t /*batch_size*/) {
  throw notSupported("upvote");
}

kesh::History QVMBackend::associateTrain(
    const DataSourcePtr& /*balancing_data*/,
    const std::vector<std::pair<std::string, std::string>>& /*pairs*/, uint32_t /*n_buckets*/,
    uint32_t /*n_association_samples*/, float /*learning_rate*/, uint32_t /*epochs*/,
    const std::vector<std::string>& /*metrics*/, const TrainOptions& /*options*/) {
  throw notSupported("associate_train");
}

kesh::History QVMBackend::associateColdStart(
    const DataSourcePtr& /*balancing_data*/,
    const std::vector<std::string>& /*strong_column_names*/,
    const std::vector<std::string>& /*weak_column_names*/,
    const std::vector<std::pair<std::string, std::string>>& /*pairs*/, uint32_t /*n_buckets*/,
    uint32_t /*n_association_samples*/, float /*learning_rate*/, uint32_t /*epochs*/,
    const std::vector<std::string>& /*metrics*/, const TrainOptions& /*options*/) {
  throw notSupported("associate_cold_start");
}

kesh::History QVMBackend::coldStartWithBalancingSamples(
    const DataSourcePtr& /*data*/, const std::vector<std::string>& /*strong_column_names*/,
    const std::vector<std::string>& /*weak_column_names*/, float /*learning_rate*/,
    uint32_t /*epochs*/, const std::vector<std::string>& /*train_metrics*/,
    const std::vector<kesh::callbacks::CallbackPtr>& /*callbacks*/,
    const TrainOptions& /*options*/,
    const std::optional<data::VariableLengthConfig>& /*variable_length*/) {
  throw notSupported("cold_start_with_balancing_samples");
}

void QVMBackend::enableRlhf(uint32_t /*num_balancing_docs*/,
                            uint32_t /*num_balancing_samples_per_doc*/) {
  throw notSupported("enable_rlhf");
}

void QVMBackend::clearIndex() { throw notSupported("clear_index"); }
void QVMBackend::saveCppClassifier(const std::string& /*save_path*/) const {
  throw notSupported("save_cpp_classifier");
}

Explanations QVMBackend::explain(const MapInput& /*sample*/,
                                 const std::optional<Label>& /*target_class*/) {
  throw notSupported("explain");
}

Embeddings QVMBackend::embedding(const MapInputBatch& /*samples*/) {
  throw notSupported("embedding");
}

std::vector<float> QVMBackend::entityEmbedding(const Label& /*label*/) {
  throw notSupported("entity_embedding");
}

// The base cannot map an id to a name, so any caller that needs class names depends on an
// overriding backend.
std::string QVMBackend::className(uint32_t /*class_id*/) const {
  throw notSupported("class_name");
}

// A default-built config keeps its default buffer; only the seed is replaced, and it is drawn
// again on every call rather than shared between loaders.
dataset::DatasetShuffleConfig evaluationShuffleConfig() {
  dataset::DatasetShuffleConfig config;
  config.seed = seeding::drawSeed();
  return config;
}

TextDatasetConfig QVMBackend::textDatasetConfig() const {
  throw notSupported("text_dataset_config");
}

void QVMBackend::indexNodes(const DataSourcePtr& /*data*/) { throw notSupported("index_nodes"); }

void QVMBackend::clearGraph() { throw notSupported("clear_graph"); }

// The base throws even for zero epochs, so the empty-history case exists only in overriding
// backends.
std::optional<kesh::History> QVMBackend::coldstart(
    const DataSourcePtr& /*data*/, const std::vector<std::string>& /*strong_column_names*/,
    const std::vector<std::string>& /*weak_column_names*/,
    const std::optional<data::VariableLengthConfig>& /*variable_length*/,
    float /*learning_rate*/, uint32_t /*epochs*/,
    const std::vector<std::string>& /*train_metrics*/, const DataSourcePtr& /*val_data*/,
    const std::vector<std::string>& /*val_metrics*/,
    const std::vector<kesh::callbacks::CallbackPtr>& /*callbacks*/, TrainOptions /*options*/,
    const kesh::DistributedCommPtr& /*comm*/, const ExtraArguments& /*kwargs*/) {
  throw notSupported("cold_start");
}

// Expands each key's items in order, appending to one list per key; the first unknown or
// untrackable column aborts the whole conversion.
TemporalRelationships toTemporalConfigs(const ColumnDataTypes& data_types,
                                        const UserTemporalRelationships& relationships,
                                        uint32_t lookahead) {
  TemporalRelationships configs;
  for (const auto& [key, items] : relationships) {
    for (const TemporalItem& item : items) {
      // The list is created on the first item, so a key with an empty item vector gets no entry in
      // the result.
      auto& list = configs[key];
      // Ready configs pass through without their column being checked against data_types.
      if (const auto* config = std::get_if<TemporalConfig>(&item)) {
        list.push_back(*config);
        continue;
      }
      const std::string& column = std::get<std::string>(item);
      // A plain column name must appear in data_types, because its type decides which views are
      // built for it.
      auto found = data_types.find(column);
      if (found == data_types.end()) {
        throw std::invalid_argument("The tracked column '" + column +
                                    "' is not found in data_types.");
      }
      // A numerical column gets one view of 4 x lookahead steps, so lookahead 3 gives 12, and
      // lookahead 0 gives 4 instead of 0.
      if (std::dynamic_pointer_cast<NumericalDataType>(found->second)) {
        list.push_back(TemporalConfig::numerical(column, lookahead == 0 ? 4 : 4 * lookahead));
      } else if (std::dynamic_pointer_cast<CategoricalDataType>(found->second)) {
        // A categorical column gets five views, one per last_n; the third argument is false in all
        // of them, and the fourth is true only for last_n 5.
        for (uint32_t last_n : {1U, 2U, 5U, 10U, 25U}) {
          list.push_back(TemporalConfig::categorical(column, last_n, false, last_n == 5));
        }
      } else {
        // Any other data type is rejected with an error naming the column.
        throw std::invalid_argument(
            column +
            " is neither numerical nor categorical. Only numerical and categorical columns can be "
            "tracked temporally.");
      }
    }
  }
  return configs;
}

// Returns a new vector with one pair per gradient; an empty gradient list gives an empty result
// without error.
std::vector<std::pair<float, uint32_t>> sortGradientsWithIndices(
    const std::vector<float>& gradients, const std::optional<std::vector<uint32_t>>& indices) {
  // Lengths are checked only when indices are given; without them, position i serves as the
  // feature index.
  if (indices && indices->size() != gradients.size()) {
    throw std::invalid_argument("Expected one feature index per gradient.");
  }
  std::vector<std::pair<float, uint32_t>> pairs;
  pairs.reserve(gradients.size());
  for (size_t i = 0; i < gradients.size(); i++) {
    pairs.emplace_back(gradients[i], indices ? (*indices)[i] : static_cast<uint32_t>(i));
  }
  // stable_sort keeps equal magnitudes in input order, so gradients {0.5, -2, 2} give (-2, 1), (2,
  // 2), (0.5, 0).
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::fabs(a.first) > std::fabs(b.first);
  });
  return pairs;
}

}  // namespace velmora::automl::qvm
