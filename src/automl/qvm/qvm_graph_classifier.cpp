/*
 * Builds and runs a node classifier over a graph. A GraphFeaturizer supplies the two inputs of
 * buildGraphModel's network: a feature vector and neighbours. Training, evaluation and prediction
 * featurize through _featurizer and hand loaders or inputs to _classifier, while indexNodes and
 * clearGraph change the graph kept in the featurizer state. Only integer targets are accepted, so
 * labels are class ids with no vocabulary. Archives hold the classifier's map tagged "qvm_graph"
 * plus a "featurizer" entry.
 */
#include "automl/qvm/qvm_graph_classifier.hpp"

#include <limits>
#include <stdexcept>

#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/console.hpp"
#include "module/exceptions.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// These set the width of the feature input and of both hidden layers. The feature input is fixed
// at 100000 whatever the column types are.
constexpr uint32_t kFeatureInputDim = 100000;
constexpr uint32_t kHiddenDim = 256;

}  // namespace

// Two branches: the features pass through a dense 256-wide ReLU layer, and the neighbours are
// embedded by a RobeZ op with 4 lookups of size 128 and "average" reduction. The branches are
// concatenated and passed through a 256-wide ReLU layer at 0.5 sparsity with random sampling. A
// dense softmax output of n_classes follows, trained with categorical cross entropy and Adam, and
// the model inputs are ordered features then neighbours.
kesh::ModelPtr buildGraphModel(uint32_t n_classes) {
  auto features = kesh::Input::make(kFeatureInputDim);
  // The dimension is the largest uint32, so any 32-bit neighbour id is a valid index.
  auto neighbours = kesh::Input::make(std::numeric_limits<uint32_t>::max());
  auto neighbour_embedding =
      kesh::RobeZ::make(/*num_embedding_lookups=*/4, /*lookup_size=*/128,
                        /*log_embedding_block_size=*/20, "average",
                        /*num_tokens_per_input=*/std::nullopt, /*update_chunk_size=*/4,
                        seeding::drawSeed())
          ->apply({neighbours});
  auto hidden = kesh::FullyConnected::make(kHiddenDim, features->dim(), 1.0F, "relu",
                                           /*sampling_config=*/nullptr, /*use_bias=*/true,
                                           /*rebuild_hash_tables=*/4,
                                           /*reconstruct_hash_functions=*/100)
                    ->apply({features});
  auto joined = kesh::Concatenate::make()->apply({hidden, neighbour_embedding});
  auto sparse_hidden =
      kesh::FullyConnected::make(kHiddenDim, joined->dim(), 0.5F, "relu",
                                 std::make_shared<kesh::RandomSamplingConfig>(), true, 4, 100)
          ->apply({joined});
  auto output = kesh::FullyConnected::make(n_classes, sparse_hidden->dim(), 1.0F, "softmax",
                                           nullptr, true, 4, 100)
                    ->apply({sparse_hidden});
  auto labels = kesh::Input::make(n_classes);
  return kesh::Model::make({features, neighbours}, {output},
                           {kesh::CategoricalCrossEntropy::make(output, labels)}, {},
                           kesh::AdamFactory::make(0.9F, 0.999F, 1.0e-7F));
}

QVMGraphClassifier::QVMGraphClassifier(const ColumnDataTypes& data_types,
                                       const std::shared_ptr<CategoricalDataType>& target,
                                       const std::string& target_name,
                                       const TabularOptions& tabular_options) {
  // A non-integer target throws NotImplemented before anything is built, and a class count above
  // 32 bits throws invalid_argument.
  if (!target->isInteger()) {
    throw exceptions::NotImplemented("Graph Classification requires integer typed target.");
  }
  uint64_t n_classes = target->expectNClasses();
  if (n_classes > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("The number of classes must fit in 32 bits.");
  }
  _featurizer = std::make_shared<GraphFeaturizer>(data_types, target_name,
                                                  static_cast<uint32_t>(n_classes),
                                                  tabular_options);
  // Hash tables are not frozen for this model.
  _classifier = utils::Classifier::make(buildGraphModel(static_cast<uint32_t>(n_classes)),
                                        /*freeze_hash_tables=*/false);
  console::write("Initialized a QuorumVectorModel for Graph Classification\n");
}

QVMGraphClassifier::QVMGraphClassifier(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(GraphFeaturizer::fromArchive(*archive.get("featurizer"))) {}

kesh::History QVMGraphClassifier::train(
    const DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const kesh::DistributedCommPtr& comm, const ExtraArguments& /*kwargs*/) {
  // Unlike the tabular classifier, no tuning-data check runs here and kwargs is ignored. The
  // validation loader exists only when val_data is given.
  auto train_loader =
      _featurizer->getDataLoader(data, options.batch_size.value_or(kDefaultTrainBatchSize),
                                 /*shuffle=*/true, options.verbose, options.shuffle_config);
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = _featurizer->getDataLoader(val_data, kEvaluationBatchSize, /*shuffle=*/false,
                                            options.verbose, evaluationShuffleConfig());
  }
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm);
}

kesh::History QVMGraphClassifier::evaluate(const DataSourcePtr& data,
                                           const std::vector<std::string>& metrics,
                                           bool sparse_inference, bool verbose,
                                           const ExtraArguments& /*kwargs*/) {
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false,
                                           verbose, evaluationShuffleConfig());
  return _classifier->evaluate(loader, metrics, sparse_inference, verbose);
}

Prediction QVMGraphClassifier::predict(const MapInput& sample, bool sparse_inference,
                                       bool return_predicted_class,
                                       std::optional<uint32_t> top_k) {
  return _classifier->predict(_featurizer->featurizeInput(sample), sparse_inference,
                              return_predicted_class, /*single=*/true, top_k);
}

Prediction QVMGraphClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                            bool return_predicted_class,
                                            std::optional<uint32_t> top_k) {
  // An empty batch gets the classifier's empty prediction instead of being featurized.
  if (samples.empty()) {
    return _classifier->emptyPrediction(return_predicted_class, top_k);
  }
  return _classifier->predict(_featurizer->featurizeInputBatch(samples), sparse_inference,
                              return_predicted_class, /*single=*/false, top_k);
}

// Only the featurizer state changes; the model is left untouched.
void QVMGraphClassifier::indexNodes(const DataSourcePtr& data) { _featurizer->index(data); }

// Empties the graph held in the featurizer state. A state with no graph throws instead.
void QVMGraphClassifier::clearGraph() {
  const auto& graph = _featurizer->state()->graph;
  if (!graph) {
    throw std::invalid_argument("Transformation state does not contain Graph object.");
  }
  graph->clear();
}

ar::ArchivePtr QVMGraphClassifier::toArchive(bool with_optimizer) const {
  // Same layout as the tabular classifier's archive, but tagged "qvm_graph". The archive
  // constructor reads the "featurizer" entry back as a GraphFeaturizer.
  auto map = _classifier->toArchive(with_optimizer);
  auto& entries = dynamic_cast<ar::Map&>(*map);
  entries.set("type", ar::Value<std::string>::make("qvm_graph"));
  entries.set("featurizer", _featurizer->toArchive());
  return map;
}

}  // namespace velmora::automl::qvm
