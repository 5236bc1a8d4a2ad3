#pragma once

// Collects the settings of a MACH retriever before it exists. Setters
// return a modified copy rather than a reference, so calls can be chained
// from Python without aliasing; `build` makes the retriever.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::data {
class State;
class Transformation;
}  // namespace velmora::data

namespace velmora::kesh {
class Model;
}  // namespace velmora::kesh

namespace velmora::mach {

class MachRetriever;

// Columns every retriever fixes: the hashed text features and the bucket
// labels of a row. Saved retrievers refer to them by these names.
inline constexpr const char* kInputIndices = "__input_indices__";
inline constexpr const char* kInputValues = "__input_values__";
inline constexpr const char* kBuckets = "__buckets__";

class MachConfig {
 public:
  MachConfig() = default;

  // Builds a new, independent retriever; the configuration stays as it is.
  // Throws std::invalid_argument (nothing is handed out) for an unset id
  // column, then an output activation other than softmax or sigmoid, then
  // an unset text column, then an invalid contextual encoding or tokenizer.
  std::shared_ptr<MachRetriever> build() const;

  // The sizes (textFeatureDim, embDim, nBuckets, nHashes, nBucketsToEval)
  // accept 1 to 4294967295; any other value throws std::invalid_argument
  // naming the Python setter, and the configuration stays as it was.
  MachConfig textCol(std::string column);
  MachConfig idCol(std::string column);
  MachConfig tokenizer(std::string tokenizer);
  MachConfig contextualEncoding(std::string encoding);
  MachConfig lowercase(bool lowercase);
  MachConfig textFeatureDim(uint64_t dim);
  MachConfig embDim(uint64_t dim);
  MachConfig nBuckets(uint64_t buckets);
  MachConfig embBias(bool bias);
  MachConfig outputBias(bool bias);
  MachConfig embActivation(std::string activation);
  MachConfig outputActivation(std::string activation);
  MachConfig nHashes(uint64_t hashes);
  MachConfig machSamplingThreshold(float threshold);
  MachConfig nBucketsToEval(uint64_t buckets);
  MachConfig machMemoryParams(uint64_t maxIds, uint64_t maxSamplesPerId);
  MachConfig indexSeed(uint32_t seed);
  MachConfig freezeHashTablesEpoch(std::optional<uint32_t> epoch);

  // The largest size a setter accepts.
  static constexpr uint64_t kMaxSize = 4294967295;
  // The refusal of a size outside 1 to kMaxSize given to the Python setter
  // `setter`, the value shown as given (the bindings refuse values no uint64_t
  // holds, such as -1, with the same words): "Invalid value <shown> for
  // MachConfig.<setter>: it accepts an integer from 1 to 4294967295."
  static std::string sizeRefusal(const std::string& shown, const std::string& setter);

  // The steps of build, in the order it runs them.
  std::shared_ptr<data::State> buildState() const;
  std::shared_ptr<kesh::Model> buildModel() const;
  std::shared_ptr<data::Transformation> buildTextTransform() const;
  std::shared_ptr<data::Transformation> buildIdToBuckets() const;
  // The id and text columns, or the messages that ask for them.
  const std::string& requireIdCol() const;
  const std::string& requireTextCol() const;
  // The lowercased output activation is "softmax".
  bool softmaxOutput() const;

  std::optional<std::string> text_col;
  std::optional<std::string> id_col;
  std::string tokenizer_name = "char-4";
  std::string contextual_encoding = "local";
  bool lowercase_text = true;
  uint64_t text_feature_dim = 100000;
  uint64_t emb_dim = 512;
  uint64_t n_buckets = 50000;
  bool emb_bias = false;
  bool output_bias = false;
  std::string emb_activation = "relu";
  std::string output_activation = "softmax";
  uint64_t n_hashes = 7;
  float mach_sampling_threshold = 0.01F;
  uint64_t n_buckets_to_eval = 25;
  uint64_t max_memory_ids = 1000;
  uint64_t max_memory_samples_per_id = 10;
  uint32_t index_seed = 341;
  std::optional<uint32_t> freeze_hash_tables_epoch = 1;
};

}  // namespace velmora::mach
