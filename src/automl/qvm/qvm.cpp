/*
 * Picks one backend from the target column's type and the options when a QVM is built, then
 * forwards each operation to it. Train, evaluate, predict, batch predict and explain are timed
 * around the backend call, and the elapsed seconds go to the telemetry client. A model file starts
 * with the class version and the build string. The current form follows that with the backend's
 * archive tree, which fromArchive turns back into a backend by its "type" entry. Files of version
 * 2 or lower go through the legacy reader and are then moved onto the column-pipeline extreme
 * classifier.
 */
#include "automl/qvm/qvm.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "archive/cereal_archives.hpp"
#include "automl/qvm/legacy_qvm.hpp"
#include "automl/qvm/qvm_classifier.hpp"
#include "automl/qvm/qvm_graph_classifier.hpp"
#include "automl/qvm/qvm_recurrent_classifier.hpp"
#include "automl/qvm/qvm_regression.hpp"
#include "automl/qvm/query_reformulation.hpp"
#include "automl/qvm/qvm_ner.hpp"
#include "automl/qvm/qvm_mach.hpp"
#include "automl/qvm/qvm_mach_classifier.hpp"
#include "module/exceptions.hpp"
#include "module/files.hpp"
#include "module/staged_save.hpp"
#include "module/telemetry.hpp"
#include "module/version.hpp"

namespace velmora::automl::qvm {

namespace {

constexpr const char* kDocumentationLink = "https://velmora.dev/docs/qvm";

using Clock = std::chrono::steady_clock;

// Cuts the duration to whole milliseconds before dividing, so 1234.9 ms elapsed gives 1.234 s and
// anything under 1 ms gives 0.
double wholeMillisecondsInSeconds(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1000;
}

// Keeps nanosecond resolution: 1,500,000 ns gives 0.0015 s. Only trainBatch uses it, so a
// sub-millisecond batch still records a non-zero time.
double secondsSince(Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e9;
}

}  // namespace

// Counts columns by their dynamic type and ignores every other column type. With one neighbours
// column and no node-id column, neither early return matches, so it throws with the counts 1 and
// 0.
bool hasGraphInputs(const ColumnDataTypes& data_types) {
  size_t neighbours = 0;
  size_t node_ids = 0;
  for (const auto& [name, type] : data_types) {
    if (std::dynamic_pointer_cast<NeighborsDataType>(type)) {
      neighbours++;
    } else if (std::dynamic_pointer_cast<NodeIDDataType>(type)) {
      node_ids++;
    }
  }
  if (neighbours == 0 && node_ids == 0) {
    return false;
  }
  if (neighbours == 1 && node_ids == 1) {
    return true;
  }
  throw std::invalid_argument(
      "Expected either 1 of both neighbor and node id data types (for a graph learning problem) "
      "or 0 of both (for a non-graph learning problem). Instead, found " +
      std::to_string(neighbours) + " neighbor data types and " + std::to_string(node_ids) +
      " node id data types.\nRefer to " + kDocumentationLink +
      " for more details on how to use a QuorumVectorModel for a Graph Classification Problem.");
}

// Calls typeName on the target, so the pointer must not be null. The graph flag only adds a
// qualifier to the first sentence; the list of supported targets is the same either way.
void throwUnsupportedTarget(const DataTypePtr& target, bool graph) {
  std::stringstream message;
  message << "Target data type " << target->typeName() << " is not valid";
  if (graph) {
    message << " for a QuorumVectorModel model with graph classification";
  }
  message << ".\nThe following target types are supported to initialize a QuorumVectorModel:\n\n"
          << "* Graph Classification -> kesh.types.categorical(type='int', "
             "n_classes=<num_classes>)\n"
          << "* Text or Tabular Classification -> kesh.types.categorical(type='int' or 'str', "
             "n_classes=<num_classes>)\n"
          << "* Extreme Classification -> kesh.types.categorical(type='int', "
             "n_classes=<num_classes>)\n"
          << "* Regression -> kesh.types.numerical(range=(<expected_lower_limit>, "
             "<expected_upper_limit>))\n"
          << "* RecurrentClassifier -> kesh.types.sequence(n_classes=<num_classes>, "
             "max_length=<maximum_labels_in_sequence>)\n"
          << "* Named Entity Recognition -> kesh.types.token_tags(tags=<list_of_tag_strings>, "
             "default_tag=<ordinary_entity_tag>)\n"
          << "* Query Reformulation -> kesh.types.text()\n\n\n"
          << "Refer to " << kDocumentationLink
          << " for more details on how to use a QuorumVectorModel model for a specific task.\n";
  // Every path ends in this throw, which matches the [[noreturn]] declaration.
  throw std::invalid_argument(message.str());
}

// An unknown target name throws before any options are read.
QVM::QVM(ColumnDataTypes data_types,
         const UserTemporalRelationships& temporal_tracking_relationships,
         const std::string& target, char delimiter,
         const std::optional<std::string>& model_config, const ParameterMap& options) {
  auto found = data_types.find(target);
  if (found == data_types.end()) {
    throw std::invalid_argument("Target column '" + target + "' not found in data types.");
  }
  DataTypePtr target_type = found->second;

  TabularOptions tabular;
  tabular.contextual_columns = options.get<bool>("contextual_columns", "boolean", false);
  tabular.time_granularity = options.get<std::string>("time_granularity", "str", "d");
  tabular.lookahead = options.get<uint32_t>("lookahead", "integer", 0);
  // "input_dim" gives the feature hash range, and "fhr" overrides it when present. With input_dim
  // 50000 and fhr 2000 the range is 2000.
  tabular.feature_hash_range = options.get<uint32_t>("input_dim", "integer", 100000);
  if (options.contains("fhr")) {
    tabular.feature_hash_range = options.get<uint32_t>("fhr", "integer");
  }
  tabular.delimiter = delimiter;

  // Runs before the type dispatch, so a bad mix of neighbours and node-id columns throws even for
  // token-tags or text targets.
  bool graph = hasGraphInputs(data_types);

  // Categorical is tested first, and graph inputs win over every other option. The extreme flags
  // are only read for non-graph data.
  if (auto categorical = std::dynamic_pointer_cast<CategoricalDataType>(target_type)) {
    if (graph) {
      _backend = std::make_unique<QVMGraphClassifier>(data_types, categorical, target, tabular);
      return;
    }
    // Either flag name turns on extreme classification.
    bool extreme = options.get<bool>("extreme_classification", "boolean", false) ||
                   options.get<bool>("vault_ix", "boolean", false);
    if (extreme) {
      // "v1" selects the block-based classifier. Its constructor takes the class count as 32 bits,
      // so larger counts are rejected here rather than truncated.
      if (options.get<bool>("v1", "boolean", false)) {
        bool integer_target = categorical->isInteger();
        uint64_t n_classes = categorical->expectNClasses();
        if (n_classes > UINT32_MAX) {
          throw std::invalid_argument("The number of classes must fit in 32 bits.");
        }
        _backend = std::make_unique<QVMMachClassifier>(
            data_types, temporal_tracking_relationships, target, categorical,
            static_cast<uint32_t>(n_classes), integer_target, tabular, model_config, options);
        return;
      }
      _backend = std::make_unique<QVMMach>(data_types, temporal_tracking_relationships, target,
                                           categorical, tabular, model_config, options);
      return;
    }
    _backend = std::make_unique<QVMClassifier>(data_types, temporal_tracking_relationships,
                                               target, categorical, tabular, model_config,
                                               options);
    return;
  }
  auto numerical = std::dynamic_pointer_cast<NumericalDataType>(target_type);
  if (numerical && !graph) {
    // bins stays empty when the type gives no explicit granularity, and the backend receives
    // std::nullopt.
    std::optional<uint32_t> bins;
    if (numerical->explicit_granularity) {
      if (*numerical->explicit_granularity > UINT32_MAX) {
        throw std::invalid_argument("The explicit granularity must fit in 32 bits.");
      }
      bins = static_cast<uint32_t>(*numerical->explicit_granularity);
    }
    _backend = std::make_unique<QVMRegression>(data_types, temporal_tracking_relationships,
                                               target, *numerical, bins, tabular, model_config,
                                               options);
    return;
  }
  auto sequence = std::dynamic_pointer_cast<SequenceDataType>(target_type);
  // Numerical and sequence targets with graph inputs fall through the remaining checks. They end
  // in the "not valid ... with graph classification" message.
  if (sequence && !graph) {
    _backend = std::make_unique<QVMRecurrentClassifier>(data_types,
                                                        temporal_tracking_relationships, target,
                                                        sequence, tabular, model_config, options);
    return;
  }
  if (auto token_tags = std::dynamic_pointer_cast<TokenTagsDataType>(target_type)) {
    _backend = std::make_unique<QVMNer>(data_types, token_tags, target, nullptr, options);
    return;
  }
  // Token-tags and text targets do not test the graph flag.
  if (std::dynamic_pointer_cast<TextDataType>(target_type)) {
    _backend = std::make_unique<QVMQueryReformulation>(data_types, target, delimiter,
                                                       model_config, options);
    return;
  }
  throwUnsupportedTarget(target_type, graph);
}

// Telemetry is recorded only after the backend returns. If train throws, the exception propagates
// and nothing is recorded.
kesh::History QVM::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                         const std::vector<std::string>& train_metrics,
                         const DataSourcePtr& val_data,
                         const std::vector<std::string>& val_metrics,
                         const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const kesh::DistributedCommPtr& comm,
                         const ExtraArguments& kwargs) {
  auto start = Clock::now();
  auto history = _backend->train(data, learning_rate, epochs, train_metrics, val_data,
                                 val_metrics, callbacks, options, comm, kwargs);
  telemetry::client().recordTraining(wholeMillisecondsInSeconds(start));
  return history;
}

// Records a time but returns nothing, since the backend's trainBatch returns void.
void QVM::trainBatch(const MapInputBatch& batch, float learning_rate) {
  auto start = Clock::now();
  _backend->trainBatch(batch, learning_rate);
  telemetry::client().recordTraining(secondsSince(start));
}

void QVM::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  _backend->setOutputSparsity(sparsity, rebuild_hash_tables);
}

kesh::History QVM::evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                            bool sparse_inference, bool verbose, const ExtraArguments& kwargs) {
  auto start = Clock::now();
  auto history = _backend->evaluate(data, metrics, sparse_inference, verbose, kwargs);
  telemetry::client().recordEvaluation(wholeMillisecondsInSeconds(start));
  return history;
}

Prediction QVM::predict(const MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) {
  auto start = Clock::now();
  auto prediction = _backend->predict(sample, sparse_inference, return_predicted_class, top_k);
  telemetry::client().recordPrediction(wholeMillisecondsInSeconds(start));
  return prediction;
}

Prediction QVM::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) {
  auto start = Clock::now();
  auto prediction =
      _backend->predictBatch(samples, sparse_inference, return_predicted_class, top_k);
  // Also passes the batch size, narrowed to 32 bits.
  telemetry::client().recordBatchPrediction(wholeMillisecondsInSeconds(start),
                                            static_cast<uint32_t>(samples.size()));
  return prediction;
}

Explanations QVM::explain(const MapInput& sample, const std::optional<Label>& target_class) {
  auto start = Clock::now();
  auto explanations = _backend->explain(sample, target_class);
  telemetry::client().recordExplanation(wholeMillisecondsInSeconds(start));
  return explanations;
}

// Only the block-based extreme classifier makes this true; QVMMach and all other backends give
// false.
bool QVM::isV1() const { return dynamic_cast<const QVMMachClassifier*>(_backend.get()) != nullptr; }

// Does nothing unless the backend is the block-based classifier.
void QVM::migrateToMachV2() {
  const auto* v1 = dynamic_cast<const QVMMachClassifier*>(_backend.get());
  if (!v1) {
    return;
  }
  // The new backend is built while v1 still points into the old one. Only afterwards does the
  // assignment destroy the old backend, so v1 must not be used past this step.
  QVMBackendPtr migrated = std::make_unique<QVMMach>(v1->getMachInfo());
  _backend = std::move(migrated);
}

std::vector<uint32_t> QVM::modelDims() const {
  std::vector<uint32_t> dims;
  // The order follows computationOrder.
  for (const auto& computation : _backend->model()->computationOrder()) {
    dims.push_back(computation->dim());
  }
  return dims;
}

void QVM::write(std::ostream& output, bool with_optimizer) const {
  {
    cereal::BinaryOutputArchive archive(output);
    // The version and build string are written in the order load reads them back.
    archive(kQVMClassVersion, std::string(buildVersion()));
    ar::ArchivePtr root = _backend->toArchive(with_optimizer);
    archive(root);
  }
  output.flush();
  // The stream is checked after flushing, so a failed write throws instead of leaving a truncated
  // file unnoticed.
  if (!output) {
    throw std::runtime_error("Failed to write the QuorumVectorModel.");
  }
}

void QVM::save(std::ostream& output) const {
  // _saveOptimizer is mutable, which lets this const method record that the written file holds no
  // optimizer state.
  _saveOptimizer = false;
  write(output, false);
}

void QVM::saveFile(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) { save(output); });
}

// Sets the flag before writing, so it reads true even if the write then throws.
void QVM::checkpoint(const std::string& path) {
  _saveOptimizer = true;
  writeFileReplacing(path, [this](std::ostream& output) { write(output, true); });
}

// Rejects everything but a categorical target, with the same 32-bit class-count limit as the
// constructor.
std::shared_ptr<QVM> QVM::overPretrainedBase(const ColumnDataTypes& data_types,
                                             const std::string& target, char delimiter,
                                             const PretrainedBasePtr& pretrained_base,
                                             const ParameterMap& options) {
  auto found = data_types.find(target);
  if (found == data_types.end()) {
    throw std::invalid_argument("Target column '" + target + "' not found in data types.");
  }
  auto categorical = std::dynamic_pointer_cast<CategoricalDataType>(found->second);
  if (!categorical) {
    throw std::invalid_argument(
        "Pretrained models are only supported for classification or NER tasks.");
  }
  bool integer_target = categorical->isInteger();
  uint64_t n_classes = categorical->expectNClasses();
  if (n_classes > UINT32_MAX) {
    throw std::invalid_argument("The number of classes must fit in 32 bits.");
  }
  // Uses new rather than make_shared because the default constructor is private.
  std::shared_ptr<QVM> qvm(new QVM());
  qvm->_backend = std::make_unique<QVMClassifier>(data_types, static_cast<uint32_t>(n_classes),
                                                  integer_target, pretrained_base, delimiter,
                                                  options);
  return qvm;
}

std::shared_ptr<QVM> QVM::load(std::istream& input) {
  std::shared_ptr<QVM> qvm(new QVM());
  serialization::BoundedBinaryInputArchive archive(input);
  uint32_t version = 0;
  std::string saved_build_version;
  try {
    // Header read failures become NotAModelFile rather than a cereal exception.
    archive(version, saved_build_version);
  } catch (const cereal::Exception&) {
    // Too short for the header every model file begins with, or a length
    // no file could hold: these bytes were never a saved model.
    throw NotAModelFile();
  }
  // A header that parses but whose build string is implausible is treated the same as unreadable
  // bytes.
  if (!isPlausibleBuildVersion(saved_build_version)) {
    throw NotAModelFile();
  }
  // Version 3 (kQVMClassVersion) and any higher number take the archive route. A null root from a
  // well-formed stream throws runtime_error.
  if (version > 2) {
    ar::ArchivePtr root;
    archive(root);
    if (!root) {
      throw std::runtime_error("Deserialization resulted in null archive.");
    }
    qvm->_backend = QVMBackend::fromArchive(*root);
    return qvm;
  }
  // Only versions 2 and below reach this check, against the expected legacy version 2.
  checkSavedVersion(version, 2, saved_build_version, buildVersion(), "QVM_BASE");
  qvm->_backend = readLegacyBackend(archive);
  // Legacy files can hold the block-based classifier, which is converted here. Every other legacy
  // backend comes back unchanged.
  qvm->migrateToMachV2();
  return qvm;
}

// Dispatches on the archive's "type" string, and an unknown string throws invalid_argument. There
// is no entry for the block-based classifier, so an archive tree always rebuilds extreme
// classification as QVMMach.
std::unique_ptr<QVMBackend> QVMBackend::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "qvm_classifier") {
    return std::make_unique<QVMClassifier>(archive);
  }
  if (type == "qvm_query_reformulation") {
    return std::make_unique<QVMQueryReformulation>(archive);
  }
  if (type == "qvm_graph") {
    return std::make_unique<QVMGraphClassifier>(archive);
  }
  if (type == "qvm_recurrent") {
    return std::make_unique<QVMRecurrentClassifier>(archive);
  }
  if (type == "qvm_regression") {
    return std::make_unique<QVMRegression>(archive);
  }
  if (type == "qvm_ner") {
    return std::make_unique<QVMNer>(archive);
  }
  if (type == "qvm_mach") {
    return std::make_unique<QVMMach>(archive);
  }
  throw std::invalid_argument("Invalid backend type '" + type + "'.");
}

}  // namespace velmora::automl::qvm
