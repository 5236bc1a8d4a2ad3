#pragma once

// The single-output classifier shared by the classification backends (train,
// evaluate, predict, embed, tune a two-class decision threshold, save), and
// the construction of the default model.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"
#include "data/loader.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/trainer.hpp"

namespace velmora::kesh {
class Trainer;
}

namespace velmora::automl::qvm::utils {

// A Trainer with gradient update interval 1 and the interrupt check; hash
// tables are frozen after the first epoch when asked.
kesh::Trainer makeTrainer(const kesh::ModelPtr& model, bool freeze_hash_tables);

// Trains the model with such a Trainer: metrics named for the model with the
// "train_" and "val_" prefixes, the settings of `options`, autotuned rehash
// and rebuild.
kesh::History trainModel(const kesh::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_loader, float learning_rate,
                         uint32_t epochs, const std::vector<std::string>& train_metrics,
                         const data::LoaderPtr& val_loader,
                         const std::vector<std::string>& val_metrics,
                         const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const kesh::DistributedCommPtr& comm);

// Validates the model on the loader with metrics named "val_...".
kesh::History evaluateModel(const kesh::ModelPtr& model, bool freeze_hash_tables,
                            const data::LoaderPtr& loader,
                            const std::vector<std::string>& metrics, bool sparse_inference,
                            bool verbose);

// The output sparsity for an output of `dim` neurons: 1.0 below 450, then
// 0.2, 0.1, 0.05, 0.02, 0.01 and 0.005 from 20000 on.
float autotuneSparsity(uint32_t dim);

// Input -> embedding (tanh or relu) -> [layer norm] -> fully connected output
// (softmax, or sigmoid with binary cross-entropy); Adam (0.9, 0.999, 1e-7).
// With mach, one more label input of dim 4294967295.
kesh::ModelPtr buildDefaultModel(uint32_t input_dim, uint32_t hidden_dim, uint32_t output_dim,
                                 bool use_sigmoid_bce, bool use_tanh, bool hidden_bias,
                                 bool output_bias, bool mach, bool normalize_embeddings);

// The model of the JSON configuration at `path`, whose first output must have
// output_dim neurons. Every failure of reading or building it is reported as
// "Invalid model config found at the path: <path>\n".
kesh::ModelPtr modelFromJsonConfig(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                                   const std::string& path, bool mach);

// The configured model when a path is given, else the default model from the
// options "embedding_dimension", "use_tanh", "hidden_bias", "output_bias" and
// "normalize_embeddings" ("use_bias" is refused).
kesh::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ParameterMap& options,
                          const std::optional<std::string>& model_config, bool use_sigmoid_bce,
                          bool mach);

// A trainer over the model that freezes hash tables after the first epoch
// when asked, updates every batch and stops on Ctrl-C.
kesh::Trainer makeTrainer(const kesh::ModelPtr& model, bool freeze_hash_tables);

class Classifier {
 public:
  Classifier(kesh::ModelPtr model, bool freeze_hash_tables);
  static std::shared_ptr<Classifier> make(kesh::ModelPtr model, bool freeze_hash_tables) {
    return std::make_shared<Classifier>(std::move(model), freeze_hash_tables);
  }
  static std::shared_ptr<Classifier> fromArchive(const ar::Archive& archive);

  // Trains with metrics named for the model ("train_" and "val_" prefixes),
  // then tunes the binary threshold of a two-class output. The metric used
  // for tuning is checked before training starts.
  kesh::History train(const data::LoaderPtr& train_loader, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const data::LoaderPtr& val_loader,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const kesh::DistributedCommPtr& comm);

  kesh::History evaluate(const data::LoaderPtr& loader, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose);

  // What predict returns for a batch of no rows: no classes, or activations
  // of zero rows and the output's width (dense).
  Prediction emptyPrediction(bool return_predicted_class, std::optional<uint32_t> top_k) const;
  // The output's activations (with top_k set, over more rows than one slice,
  // only each row's top_k best, best first), or the predicted classes.
  Prediction predict(const kesh::TensorList& inputs, bool sparse_inference,
                     bool return_predicted_class, bool single,
                     std::optional<uint32_t> top_k) const;

  Embeddings embedding(const kesh::TensorList& inputs) const;

  ar::ArchivePtr toArchive(bool with_optimizer) const;

  // Refuses a replacement whose input, output or label dims differ.
  static void checkReplacement(const kesh::ModelPtr& current, const kesh::ModelPtr& replacement);
  // Replaces the model (checked as above); embeddings come from the new one.
  void setModel(const kesh::ModelPtr& model);

  // Which data the threshold of a two-class model is tuned on after a
  // training call with these metric names (and whether it is tuned at all).
  enum class TuningData { None, Validation, Training };
  TuningData thresholdTuningData(const std::vector<std::string>& train_metrics,
                                 bool has_validation_data,
                                 const std::vector<std::string>& val_metrics) const;

  // One output whose op is a fully connected layer with softmax.
  bool hasSoftmaxOutput() const;

  const kesh::ModelPtr& model() const { return _model; }
  const kesh::ComputationPtr& embeddingComputation() const { return _emb; }
  bool freezeHashTables() const { return _freezeHashTables; }
  const std::optional<float>& binaryPredictionThreshold() const {
    return _binaryPredictionThreshold;
  }

  // Old binary form (the model and embedding computation by shared pointer,
  // the freeze flag, the optional threshold); a default-constructed object
  // is the target of loading. The model is written in its current layout.
  Classifier() = default;
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::optional<float> tuneBinaryThreshold(const data::LoaderPtr& loader,
                                           const std::string& metric_name);
  // predict and embedding over rows that fit in one slice of the model's
  // output (module/row_slices.hpp); the public calls cut larger batches.
  Prediction predictSlice(const kesh::TensorList& inputs, bool sparse_inference,
                          bool return_predicted_class, bool single,
                          std::optional<uint32_t> top_k) const;
  Embeddings embedSlice(const kesh::TensorList& inputs) const;
  // The rows of the inputs when there are more than one slice holds, else
  // nullopt (also for inputs of unequal row counts, which the model refuses).
  std::optional<size_t> rowsBeyondOneSlice(const kesh::TensorList& inputs) const;

  kesh::ModelPtr _model;
  kesh::ComputationPtr _emb;
  bool _freezeHashTables = true;
  std::optional<float> _binaryPredictionThreshold;
};

using ClassifierPtr = std::shared_ptr<Classifier>;

}  // namespace velmora::automl::qvm::utils
