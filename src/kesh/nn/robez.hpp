#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hashing/legacy_serialization.hpp"
#include "hashing/tabulation_hash.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/train/bit_vector.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh {

class KeshVector;

// How the lookups of a sample's tokens are combined. The numbers are stored in
// old model files: never renumber.
enum class EmbeddingReduction : uint32_t {
  Sum = 0,
  Concat = 1,
  Average = 2,
};

// "sum", "concat"/"concatenation" or "average"/"avg" in any letter case
// (ASCII); std::invalid_argument quoting the text as given otherwise.
EmbeddingReduction reductionFromStr(const std::string& name);

// "sum", "concat" or "avg"; empty for any other number.
std::string reductionToStr(EmbeddingReduction reduction);

struct EmbeddingLayerConfig {
  // Parses the reduction; Concat needs num_tokens_per_input
  // (std::invalid_argument otherwise).
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, uint64_t update_chunk_size,
                       const std::string& reduction, std::optional<uint64_t> num_tokens_per_input);

  uint64_t num_embedding_lookups;
  uint64_t lookup_size;
  uint64_t log_embedding_block_size;
  uint64_t update_chunk_size;
  EmbeddingReduction reduction;
  std::optional<uint64_t> num_tokens_per_input;
};

// Storage and math of a RobeZ op's hashed embedding. All tokens share a
// single array of floats; for each (token, lookup) pair a seeded tabulation
// hash gives a start offset, and lookup_size floats from there are used.
// The array is split into update_chunk_size-float chunks, and an update
// steps only those chunks that backpropagation touched after the previous
// update.
//
// Threading: forward and backpropagate may be called concurrently for the
// samples of a batch. Gradient additions and chunk marks are atomic, so the
// batch leaves summed gradients and the union of the marks. All other
// methods must not overlap with any call.
class EmbeddingLayer {
 public:
  // Block of N(0, 0.01) floats from an mt19937 seeded with `seed`; the
  // tabulation hash is seeded with the same value.
  EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed);

  // Reads the keys of a RobeZ op archive; checks the block's length.
  static std::unique_ptr<EmbeddingLayer> fromArchive(const ar::Archive& archive);

  EmbeddingLayer(const EmbeddingLayer&) = delete;
  EmbeddingLayer& operator=(const EmbeddingLayer&) = delete;

  // One sample: `tokens` must be sparse (only its ids matter); `output` dense
  // of totalEmbeddingDim floats. Zeroes the output's gradients.
  void forward(const KeshVector& tokens, KeshVector& output) const;
  // Adds the output's gradients into the block gradients; the tokens get no
  // gradient.
  void backpropagate(const KeshVector& tokens, const KeshVector& output);
  // Whether backpropagate marks chunks for the next update (on unless an
  // explanation turned it off for its backward pass).
  void setMarksChunks(bool marks) { _marksChunks = marks; }
  void updateParameters(float learning_rate, uint32_t train_steps);
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing);

  // " num_embedding_lookups=..., lookup_size=..., ..." as the op's summary
  // shows it.
  void summary(std::ostream& summary) const;

  // Adds the layer's archive keys to `map`; the block is a parameter
  // reference that keeps `owner` alive.
  void addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                    bool with_optimizer) const;

  // The block offset of lookup `lookup` of `token`.
  uint64_t offset(uint32_t token, uint64_t lookup) const {
    const uint64_t key = static_cast<uint64_t>(token) * _numEmbeddingLookups + lookup;
    return _hash.hash(key) >> (64 - _logEmbeddingBlockSize);
  }

  uint64_t numEmbeddingLookups() const { return _numEmbeddingLookups; }
  uint64_t lookupSize() const { return _lookupSize; }
  uint64_t totalEmbeddingDim() const { return _totalEmbeddingDim; }
  uint64_t logEmbeddingBlockSize() const { return _logEmbeddingBlockSize; }
  uint64_t updateChunkSize() const { return _updateChunkSize; }
  uint64_t embeddingBlockSize() const { return _embeddingBlockSize; }
  uint64_t numChunks() const { return _numChunks; }
  EmbeddingReduction reduction() const { return _reduction; }
  std::optional<uint64_t> numTokensPerInput() const { return _numTokensPerInput; }
  uint32_t hashSeed() const { return _hash.seed(); }

  std::vector<float>& embeddingBlock() { return *_embeddingBlock; }
  const std::vector<float>& embeddingBlock() const { return *_embeddingBlock; }
  std::vector<float>& embeddingBlockGradients() { return _embeddingBlockGradients; }
  const std::vector<float>& embeddingBlockGradients() const { return _embeddingBlockGradients; }
  const BitVector& chunksUsed() const { return _chunksUsed; }
  const Optimizer* optimizer() const { return _optimizer.get(); }

  bool disableSparseParameterUpdates() const { return _disableSparseParameterUpdates; }
  void setDisableSparseParameterUpdates(bool disable) { _disableSparseParameterUpdates = disable; }
  void setShouldSerializeOptimizer(bool flag) { _shouldSerializeOptimizer = flag; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  EmbeddingLayer() : _hash(0) {}

  // Checks the settings (std::invalid_argument) and derives the output dim,
  // the number of chunks and the block size from them.
  void deriveSizes();

  uint64_t _numEmbeddingLookups = 0;
  uint64_t _lookupSize = 0;
  uint64_t _totalEmbeddingDim = 0;
  uint64_t _logEmbeddingBlockSize = 0;
  uint64_t _updateChunkSize = 0;
  uint64_t _embeddingBlockSize = 0;
  uint64_t _numChunks = 0;
  EmbeddingReduction _reduction = EmbeddingReduction::Sum;
  std::optional<uint64_t> _numTokensPerInput;
  hashing::TabulationHash _hash;
  // Shared so that a loaded block is held, not copied.
  std::shared_ptr<std::vector<float>> _embeddingBlock;
  BitVector _chunksUsed;
  bool _marksChunks = true;
  std::vector<float> _embeddingBlockGradients;
  OptimizerPtr _optimizer;
  bool _shouldSerializeOptimizer = false;
  bool _disableSparseParameterUpdates = false;
};

// The compressed embedding op over one sparse token input; a thin shell over
// its EmbeddingLayer. Its output row is dense.
class RobeZ final : public Op, public std::enable_shared_from_this<RobeZ> {
 public:
  // Named "robez_" + counter.
  RobeZ(uint64_t num_embedding_lookups, uint64_t lookup_size, uint64_t log_embedding_block_size,
        const std::string& reduction, std::optional<uint64_t> num_tokens_per_input,
        uint64_t update_chunk_size, uint32_t seed);

  static std::shared_ptr<RobeZ> make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                     uint64_t log_embedding_block_size,
                                     const std::string& reduction,
                                     std::optional<uint64_t> num_tokens_per_input,
                                     uint64_t update_chunk_size, uint32_t seed);

  static std::shared_ptr<RobeZ> fromArchive(const ar::Archive& archive);

  void forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
               bool training) final;
  void backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) final;
  // An explanation's backward pass marks no chunks.
  void beginBatchBackpropagate(uint32_t /*batch_size*/, BackwardPass pass) final {
    _kernel->setMarksChunks(pass == BackwardPass::Training);
  }
  void finishBatchBackpropagate() final { _kernel->setMarksChunks(true); }
  void updateParameters(float learning_rate, uint32_t train_steps) final {
    _kernel->updateParameters(learning_rate, train_steps);
  }
  void initOptimizer(const OptimizerFactoryPtr& optimizer_factory, bool replace_existing) final {
    _kernel->initOptimizer(optimizer_factory, replace_existing);
  }
  uint32_t dim() const final { return static_cast<uint32_t>(_kernel->totalEmbeddingDim()); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;
  void disableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(true); }
  void enableSparseParameterUpdates() final { _kernel->setDisableSparseParameterUpdates(false); }
  std::vector<std::vector<float>*> gradients() final {
    return {&_kernel->embeddingBlockGradients()};
  }
  std::vector<std::vector<float>*> parameters() final { return {&_kernel->embeddingBlock()}; }
  ComputationPtr apply(ComputationList inputs) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  void summary(std::ostream& summary, const ComputationList& inputs,
               const Computation& output) const final;
  void setSerializeOptimizer(bool should_serialize_optimizer) final {
    _kernel->setShouldSerializeOptimizer(should_serialize_optimizer);
  }
  NormList parameterAndGradNorms() const final;

  // A computation of this op over `input`; token ids are only hashed, so any
  // input dim fits.
  ComputationPtr applyToInput(const ComputationPtr& input);

  EmbeddingLayer& kernel() { return *_kernel; }
  const EmbeddingLayer& kernel() const { return *_kernel; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  // The old loader's starting point: "unnamed-op", no layer.
  RobeZ();
  RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> kernel);

  std::unique_ptr<EmbeddingLayer> _kernel;
};

}  // namespace velmora::kesh
