/*
 * Builds a classifier on top of another seismic model's patch network and trains and queries it
 * over subcubes. The constructor checks the source model, then hands SeismicBase the source's
 * geometry and a model made by buildModel. buildModel reuses the source's ops, adds a softmax head
 * whose sparsity comes from headSparsity, and freezes the shared ops only once the new model
 * exists. trainOnPatches checks that each subcube has one label list, turns the lists into
 * per-batch tensors through labelBatches, and passes them to the base's training.
 * predictionsForPatches runs all subcubes as one forward batch.
 */
#include "kesh/seismic/seismic_classifier.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "data/tensor_conversion.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/seismic/impl/patch_network.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"

namespace velmora::kesh::seismic {

namespace {

// Both constructor arguments go through here, in whichever order they are
// evaluated.
const SeismicBase& nonEmpty(const std::shared_ptr<SeismicBase>& source) {
  // The constructor's initializer calls this twice. A null source throws here before either call
  // dereferences it.
  if (!source) {
    throw std::invalid_argument("Expected a seismic model to build the classifier on, but none "
                                "was given.");
  }
  return *source;
}

}  // namespace

SeismicClassifier::SeismicClassifier(const std::shared_ptr<SeismicBase>& source,
                                     uint64_t n_classes, bool freeze_emb_model)
    : SeismicBase(nonEmpty(source).geometry(),
                  buildModel(nonEmpty(source).model(), n_classes, freeze_emb_model)) {}

// n_classes 300 keeps the head dense. At 5000 the sparsity is 0.2, about 1000 active classes. At
// 20000 it is 2000/20000 = 0.1, still 2000 active. At exactly 10000 the last branch gives 0.2, the
// same as the branch before it, so the value has no jump there.
float SeismicClassifier::headSparsity(uint64_t n_classes) {
  if (n_classes < 500) {
    return 1.0F;
  }
  if (n_classes < 10000) {
    return 0.2F;
  }
  return 2000.0F / static_cast<float>(n_classes);
}

ModelPtr SeismicClassifier::buildModel(const ModelPtr& source, uint64_t n_classes,
                                       bool freeze_emb_model) {
  if (!source) {
    throw std::invalid_argument("Expected a model, but none was given.");
  }
  // The upper bound is needed because the count is narrowed to uint32_t below.
  if (n_classes == 0 || n_classes > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Expected n_classes to be between 1 and 4294967295, but it is " +
                                std::to_string(n_classes) + ".");
  }
  // The new input has the source's input width, so subcubes sized for the source's geometry fit
  // this model.
  auto input = Input::make(source->inputDims().at(0));
  PatchNetwork network = PatchNetwork::of(*source);
  // The embedding's width sizes the head's input.
  auto embedded = network.applyTo(input);

  const auto classes = static_cast<uint32_t>(n_classes);
  auto head = FullyConnected::make(classes, embedded->dim(), headSparsity(n_classes), "softmax",
                                   /*sampling_config=*/nullptr, /*use_bias=*/true,
                                   /*rebuild_hash_tables=*/4, /*reconstruct_hash_functions=*/100);
  auto output = head->applyToInput(embedded);
  // Its width matches the head's output, which the loss compares it with.
  auto labels = Input::make(classes);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  ModelPtr model = Model::make({input}, {output}, {loss}, /*additional_labels=*/{},
                               patchNetworkOptimizer());
  // Last, so that a construction that fails leaves the shared ops as they were.
  if (freeze_emb_model) {
    network.setTrainable(false);
  }
  return model;
}

History SeismicClassifier::trainOnPatches(const FloatArrayView& subcubes,
                                          std::vector<std::vector<uint32_t>> labels,
                                          float learning_rate, uint64_t batch_size,
                                          const std::vector<callbacks::CallbackPtr>& callbacks,
                                          std::optional<uint32_t> log_interval,
                                          const DistributedCommPtr& comm) {
  // A view with no shape counts as zero subcubes, so it passes only with an empty label list.
  const uint64_t nSubcubes = subcubes.shape.empty() ? 0 : subcubes.shape[0];
  if (labels.size() != nSubcubes) {
    throw std::invalid_argument("Expected one list of labels per subcube, but got " +
                                std::to_string(labels.size()) + " lists for " +
                                std::to_string(nSubcubes) + " subcubes.");
  }
  BatchList labelTensors = labelBatches(std::move(labels), batch_size);
  return SeismicBase::trainOnPatches(subcubes, std::move(labelTensors), learning_rate,
                                     batch_size, callbacks, log_interval, comm);
}

BatchList SeismicClassifier::labelBatches(std::vector<std::vector<uint32_t>> labels,
                                          uint64_t batch_size) const {
  // A bad batch size is rejected before any column is built.
  checkBatchSize(batch_size);
  // The head's width, which is the class count, becomes the column's dimension.
  const uint32_t nClasses = outputDim();
  auto column = data::TokenArrayColumn::make(std::move(labels), nClasses);
  data::ColumnMap columns({{"col", column}});
  // SumToOne spreads each row's weight over its ids. For example, labels {3, 7} give 0.5 at each
  // of classes 3 and 7.
  return data::toTensors(columns, {data::OutputColumns("col", data::ValueFillType::SumToOne)},
                         batch_size);
}

TensorPtr SeismicClassifier::predictionsForPatches(const FloatArrayView& subcubes,
                                                   bool sparse_inference) {
  // All subcubes go into one batch. at(0) takes the model's only output.
  TensorList batch = singleBatch(subcubes);
  return _model->forward(batch, sparse_inference).at(0);
}

}  // namespace velmora::kesh::seismic
