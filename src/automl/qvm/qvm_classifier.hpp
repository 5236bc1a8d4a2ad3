/*
 * Declares the classifier backend, which implements each QVMBackend operation in two steps:
 * featurize through _featurizer, then run _classifier. An instance is built from column types and
 * options, from a pretrained base's embedding, from a ready classifier and featurizer, or from an
 * archive. cereal can also fill a default-constructed object through the private constructor and
 * the friend declaration. Labels passed to explain and entityEmbedding become neuron ids through
 * labelToNeuronId, whose result depends on whether a vocabulary exists under _labelVocabKey.
 */
#pragma once

// The backend of a categorical target: a columnar featurizer feeding a
// single-output classifier.

#include <memory>
#include <optional>
#include <string>

#include "automl/config/parameter_map.hpp"
#include "automl/featurization/pretrained_base.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/classifier.hpp"

namespace cereal {
// Forward declarations are enough here, since the archives only appear as reference parameters and
// cereal::access is only named as a friend.
class access;
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// The class version of the old binary form.
inline constexpr uint32_t kQVMClassifierClassVersion = 1;

class QVMClassifier final : public QVMBackend {
 public:
  QVMClassifier(const ColumnDataTypes& data_types,
                const UserTemporalRelationships& temporal_tracking_relationships,
                const std::string& target_name,
                const std::shared_ptr<CategoricalDataType>& target,
                const TabularOptions& tabular_options,
                const std::optional<std::string>& model_config, const ParameterMap& options);

  // Over a pretrained base: its embedding (and, without "emb_only", its one
  // hidden layer) shared, not copied, under a new output layer; the text
  // column goes through the base's text transformation. Prints nothing.
  QVMClassifier(const ColumnDataTypes& data_types, uint32_t n_classes, bool integer_target,
                const PretrainedBasePtr& pretrained_base, char delimiter,
                const ParameterMap& options);
  QVMClassifier(utils::ClassifierPtr classifier, FeaturizerPtr featurizer);
  // Explicit, so an archive never converts to a classifier implicitly.
  explicit QVMClassifier(const ar::Archive& archive);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  std::optional<kesh::History> coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) final;
  void trainBatch(const MapInputBatch& batch, float learning_rate) final;
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  // model and setModel pass straight through to the classifier. setModel keeps the current
  // featurizer, so the new model is fed the same featurized inputs.
  kesh::ModelPtr model() const final { return _classifier->model(); }
  void setModel(const kesh::ModelPtr& model) final { _classifier->setModel(model); }
  FeaturizerPtr featurizer() const final { return _featurizer; }
  void verifyCanDistribute() const final;
  Explanations explain(const MapInput& sample, const std::optional<Label>& target_class) final;
  Embeddings embedding(const MapInputBatch& samples) final;
  std::vector<float> entityEmbedding(const Label& label) final;
  std::string className(uint32_t class_id) const final;
  void saveCppClassifier(const std::string& save_path) const final;

  // Returns the shared pointer by reference, so callers can read it without copying the pointer.
  const utils::ClassifierPtr& classifier() const { return _classifier; }

  // Old binary form (legacy_qvm.cpp): the build version string, the version
  // check, the classifier and the featurizer.
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

 private:
  friend class cereal::access;
  // Private, and reached by cereal through the friend declaration above. Both pointers stay null
  // until the object is loaded.
  QVMClassifier() = default;

  uint32_t labelToNeuronId(const Label& label) const;
  bool hasLabelVocab() const;

  utils::ClassifierPtr _classifier;
  FeaturizerPtr _featurizer;
  // Must equal the vocabulary key that labelTransformation passes to the string lookup, or
  // hasLabelVocab never finds the vocabulary.
  std::string _labelVocabKey = "__label_vocab__";
};

}  // namespace velmora::automl::qvm
