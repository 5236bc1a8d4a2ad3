#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "kesh/nn/op.hpp"
#include "kesh/train/loss.hpp"

namespace cereal {
class access;
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}  // namespace velmora::serialization

namespace velmora::ar {
class Archive;
using ArchivePtr = std::shared_ptr<Archive>;
}  // namespace velmora::ar

namespace velmora::kesh {

class Model;
using ModelPtr = std::shared_ptr<Model>;
using TensorList = std::vector<TensorPtr>;

// The model record inside a binary archive of another file (a model held by
// shared pointer in a saved object): the archive writes the class version
// (kModelClassVersion) before the first model, then these bodies. Include
// "kesh/train/model_cereal.hpp" in the .cpp that saves or loads one.
void save(cereal::BinaryOutputArchive& archive, const Model& model, uint32_t version);
void load(serialization::BoundedBinaryInputArchive& archive, Model& model, uint32_t version);

// The class version of the current model file layout; 5 is the old
// class-graph layout, still read.
inline constexpr uint32_t kModelClassVersion = 6;
inline constexpr uint32_t kLegacyModelClassVersion = 5;

// A trainable network: the graph reachable from the given inputs, outputs
// and losses. On construction the computations are sorted so each comes after
// its inputs, the graph is checked, each computation is named "tensor_" + n,
// and the set of distinct ops is collected. In training the batch's rows are
// spread over parallel iterations (one row each); all other work happens on
// the caller's thread. Callers must not share one model concurrently.
class Model : public std::enable_shared_from_this<Model> {
 public:
  // Builds and validates the graph (std::invalid_argument on any fault),
  // then registers the model with its ops. Without an optimizer factory the
  // model uses Adam with the default hyperparameters.
  static ModelPtr make(ComputationList inputs, ComputationList outputs,
                       std::vector<LossPtr> losses, const ComputationList& additional_labels = {},
                       OptimizerFactoryPtr optimizer_factory = nullptr);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // --- Batches -------------------------------------------------------------

  // Installs one tensor per input (per label); returns the batch size.
  uint32_t setInputs(const TensorList& inputs);
  uint32_t setLabels(const TensorList& labels);

  // Forward pass without training; returns the outputs' live tensors. It
  // marks nothing for the next update, so predicting between training steps
  // never changes what training does.
  TensorList forward(const TensorList& inputs, bool use_sparsity);
  // The same after installing labels (for metrics that read them).
  TensorList forward(const TensorList& inputs, const TensorList& labels, bool use_sparsity);

  // Forward with sparsity, loss gradients and backward for every row. The
  // parameters are not updated (see updateParameters).
  void trainOnBatch(const TensorList& inputs, const TensorList& labels);

  // Computes the loss gradients against `labels` and backpropagates them
  // through the batch that forward last processed. Like trainOnBatch, it
  // records which parameters the following update will step.
  void backpropagate(const TensorList& labels);

  // One optimizer step on every op; the step number passed counts this one.
  void updateParameters(float learning_rate);

  void ensureOptimizerInitialized();
  void changeOptimizer(OptimizerFactoryPtr optimizer_factory);
  void reallocateTensors();

  // --- Parameters as flat arrays ---------------------------------------------

  std::vector<std::vector<float>*> parameters();
  std::vector<std::vector<float>*> gradients();
  std::vector<float> getFlattenedParameters();
  std::vector<float> getFlattenedGradients();
  // Copies `length` values into the parameters (std::invalid_argument when
  // the total differs), then gives every FullyConnected op new hash functions.
  void setParameters(const float* values, uint64_t length);
  void setFlattenedGradients(const float* values, uint64_t length);
  uint64_t numParams();

  // --- Switches on all ops -----------------------------------------------

  void disableSparseParameterUpdates();
  void enableSparseParameterUpdates();
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables();
  void setSerializeOptimizer(bool should_serialize_optimizer);

  void registerWithOps();

  // --- Saving --------------------------------------------------------------

  // The graph, parameters (optimizer state when with_optimizer), losses,
  // optimizer factory and counters as an archive tree.
  ar::ArchivePtr toArchive(bool with_optimizer) const;
  // A new model rebuilt from a toArchive tree; bad trees throw.
  static ModelPtr fromArchive(const ar::Archive& archive);

  // Write the model file (class version, build string, archive tree): save
  // without and checkpoint with optimizer state; both leave that setting on
  // the model and, with save_metadata, write path + ".metadata".
  void save(const std::string& path, bool save_metadata = true);
  void checkpoint(const std::string& path, bool save_metadata = true);
  // The bytes of the model file, with the model's current optimizer setting.
  void save(std::ostream& output) const;
  void saveMetadata(const std::string& path) const;

  // Reads a model file of the current or the old class-graph layout; the
  // bytes are untrusted.
  static ModelPtr load(const std::string& path);
  static ModelPtr load(std::istream& input);

  // The body after the class version: the build string and the tree.
  void saveBinary(cereal::BinaryOutputArchive& archive) const;
  // Reads either layout into this bare model (as made by the archive).
  void loadBinary(serialization::BoundedBinaryInputArchive& archive, uint32_t class_version);

  // --- Read access -----------------------------------------------------------

  const ComputationList& inputs() const { return _inputs; }
  const ComputationList& outputs() const { return _outputs; }
  const ComputationList& labels() const { return _labels; }
  const std::vector<LossPtr>& losses() const { return _losses; }
  const std::vector<OpPtr>& ops() const { return _ops; }
  const OptimizerFactoryPtr& optimizerFactory() const { return _optimizerFactory; }

  // Inputs followed by the ordered computations (labels not included).
  ComputationList computationOrder() const;
  ComputationList computationOrderWithoutInputs() const { return _computations; }
  // The op of each ordered computation, in order.
  std::vector<OpPtr> opExecutionOrder() const;
  std::vector<uint32_t> inputDims() const;
  std::vector<uint32_t> labelDims() const;

  // std::invalid_argument when no op (no ordered computation) has the name.
  OpPtr getOp(const std::string& name) const;
  ComputationPtr getComputation(const std::string& name) const;

  uint32_t trainSteps() const { return _trainSteps; }
  uint32_t epochs() const { return _epochs; }
  void incrementEpochs() { _epochs++; }
  uint64_t totalTrainingSamples() const { return _totalTrainingSamples; }
  // Names the model's current parameters: drawn from one process-wide
  // counter when the model is made or loaded and again after every update
  // and setParameters, so no two models, nor two states of one model, share
  // a value. What is computed from the model's outputs alone can be kept
  // under it (the generic buckets of document introduction).
  uint64_t parameterVersion() const { return _parameterVersion.load(std::memory_order_acquire); }
  const std::string& modelId() const { return _modelId; }
  std::string velmoraVersion() const { return _velmoraVersion; }
  bool serializeOptimizer() const { return _serializeOptimizer; }

 private:
  friend class cereal::access;
  // Explanations run a training step and then take back its effects.
  friend class RCA;
  // A bare model, to be filled by loadBinary.
  Model() = default;

  // Takes over every field of `other` (a freshly built model).
  void adopt(Model&& other);
  void loadLegacyFields(serialization::BoundedBinaryInputArchive& archive);

  Model(ComputationList inputs, ComputationList outputs, std::vector<LossPtr> losses,
        const ComputationList& additional_labels, OptimizerFactoryPtr optimizer_factory);

  // The tensors of the ordered computations, allocated for one batch size and
  // sparsity mode and replaced when either changes.
  struct AllocationManager {
    ComputationList computations;
    uint32_t batchSize = 0;
    bool useSparsity = true;

    void reallocateIfNeeded(uint32_t batch_size, bool use_sparsity);
    void reallocateAll();
    void resetOutputGradients(uint32_t index_in_batch);
  };

  uint32_t setTensors(const ComputationList& computations, const TensorList& tensors,
                      const std::string& word);
  void forwardRow(uint32_t index_in_batch, bool training);
  void backpropagateRow(uint32_t index_in_batch, uint32_t batch_size);
  // trainOnBatch for a training step or (for RCA) an explanation, whose
  // backward pass marks nothing for the next update.
  void forwardBackward(const TensorList& inputs, const TensorList& labels, BackwardPass kind);
  // Runs `pass` (the parallel backward pass of a batch) inside every op's
  // batch bracket, closing the brackets even when it throws.
  void inBatchBackward(uint32_t batch_size, BackwardPass kind,
                       const std::function<void()>& pass);
  void nameComputations();
  void gatherOps();
  void attachLabelsToOutputs();
  // The next value of the process-wide counter behind parameterVersion.
  static uint64_t drawParameterVersion();
  // A fresh parameterVersion.
  void newParameterVersion();

  ComputationList _inputs;
  ComputationList _outputs;
  ComputationList _labels;
  std::vector<LossPtr> _losses;
  std::vector<OpPtr> _ops;
  ComputationList _computations;
  AllocationManager _allocationManager;
  OptimizerFactoryPtr _optimizerFactory;
  bool _optimizerInitialized = false;
  uint32_t _epochs = 0;
  uint32_t _trainSteps = 0;
  std::string _modelId;
  std::string _velmoraVersion;
  uint64_t _totalTrainingSamples = 0;
  bool _serializeOptimizer = false;
  std::atomic<uint64_t> _parameterVersion{drawParameterVersion()};
};

// The non-input computations of the graph that the losses depend on,
// producers before consumers; validates the graph on the way.
ComputationList getComputationOrder(const ComputationList& inputs,
                                    const ComputationList& outputs,
                                    const std::vector<LossPtr>& losses);

}  // namespace velmora::kesh
