#pragma once

// Backend for text targets. Training stores the target phrases (and, when
// given, the source phrases that should map to them) in a MinHash index of
// character n-grams. A query returns the stored correct phrases that look
// most like it; a spell checker built from the correct phrases can clean
// the query up first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"

namespace velmora {
class ProgressBar;
}  // namespace velmora

namespace velmora::dataset {
class BlockList;
class InMemoryDataset;
class TabularFeaturizer;
class ThreadSafeVocabulary;
}  // namespace velmora::dataset

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}  // namespace velmora::serialization

namespace cereal {
class access;
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::automl {

class FlashIndex;

// An index built from a JSON model configuration: "num_tables",
// "hashes_per_table", "range", "hash_fn" and the optional "reservoir_size",
// each a literal or a user parameter resolved against `parameters`.
std::unique_ptr<FlashIndex> flashIndexFromConfig(const nlohmann::json& config,
                                                 const ParameterMap& parameters);

namespace qvm {

class SymPreTrainer;

class QVMQueryReformulation final : public QVMBackend {
 public:
  // Prints "Initialized a QuorumVectorModel for Query Reformulation".
  QVMQueryReformulation(const ColumnDataTypes& data_types, const std::string& target,
                        char delimiter, const std::optional<std::string>& model_config,
                        const ParameterMap& options);
  explicit QVMQueryReformulation(const ar::Archive& archive);
  ~QVMQueryReformulation() override;

  // Indexes the correct phrases (and the source phrases when the file has
  // the source column) under the ids of the correct phrases. Returns an
  // empty history; Python sees None.
  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                      const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  // {"val_recall": [recall at kwargs.top_k]} over the source phrases.
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;

  // Ids and scores per row of {"phrase": query} maps.
  std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>> predictImpl(
      const MapInputBatch& rows, uint32_t top_k);

  const FlashIndex& flashIndex() const { return *_flashIndex; }
  const std::optional<std::string>& incorrectColumnName() const { return _incorrectColumnName; }
  const std::string& correctColumnName() const { return _correctColumnName; }
  bool useSpellChecker() const { return _useSpellChecker; }
  const std::shared_ptr<SymPreTrainer>& spellChecker() const { return _spellChecker; }
  const std::vector<uint32_t>& nGrams() const { return _nGrams; }
  char delimiter() const { return _delimiter; }
  const dataset::ThreadSafeVocabulary& phraseIdMap() const { return *_phraseIdMap; }

  // Old binary form (legacy_query_reformulation.cpp).
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(serialization::BoundedBinaryInputArchive& archive);

 private:
  friend class cereal::access;
  // The empty state an old file is read into.
  QVMQueryReformulation();

  dataset::BlockList ngramBlockList(const std::string& column) const;
  void buildInferenceFeaturizer();
  bool containsColumn(const DataSourcePtr& data, const std::string& column) const;
  std::pair<std::shared_ptr<dataset::InMemoryDataset>, std::shared_ptr<dataset::InMemoryDataset>>
  loadData(const DataSourcePtr& data, const std::string& column, size_t batch_size, bool verbose);
  // Gives every new correct phrase of the file its id, in row order; reads
  // the file through `featurizer` and restarts it.
  void assignPhraseIds(const DataSourcePtr& data, dataset::TabularFeaturizer& featurizer);
  std::vector<MapInputBatch> loadPhraseRows(const DataSourcePtr& data, const std::string& column);
  void addDataToIndex(const dataset::InMemoryDataset& inputs,
                      const dataset::InMemoryDataset& labels, ProgressBar* bar);

  std::unique_ptr<FlashIndex> _flashIndex;
  std::shared_ptr<dataset::TabularFeaturizer> _inferenceFeaturizer;
  std::shared_ptr<dataset::ThreadSafeVocabulary> _phraseIdMap;
  std::optional<std::string> _incorrectColumnName;
  std::string _correctColumnName;
  bool _useSpellChecker = false;
  std::shared_ptr<SymPreTrainer> _spellChecker;
  std::vector<uint32_t> _nGrams = {3, 4};
  char _delimiter = ',';
};

}  // namespace qvm

}  // namespace velmora::automl
