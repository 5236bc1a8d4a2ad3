/*
 * Maps each sparse token id to embeddings held in one shared float block. For each of
 * num_embedding_lookups lookups, offset() picks a start in the block, and lookup_size consecutive
 * floats from there are summed, averaged or concatenated over the row's tokens. EmbeddingLayer
 * owns the block, its gradient buffer, one used-bit per update chunk and the optimizer. RobeZ is
 * the Op that hands it one batch row at a time and archives it. initOptimizer must run before
 * backpropagate and updateParameters, since it sets up the gradient buffer and optimizer they
 * require.
 */
#include "kesh/nn/robez.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {

// Shared by every RobeZ for default names. It is atomic, so concurrent constructions do not race
// on it.
std::atomic<uint32_t> robezCounter{0};

// Lowers only ASCII A to Z, so reduction names match case-insensitively without depending on the
// locale.
std::string asciiLower(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lowered;
}

void requirePositive(uint64_t value, const char* what) {
  if (value == 0) {
    throw std::invalid_argument(std::string("Embedding layer needs ") + what +
                                " of at least 1, but found 0.");
  }
}

}  // namespace

// Accepts the aliases below in any letter case; anything else throws and quotes the string as
// given.
EmbeddingReduction reductionFromStr(const std::string& name) {
  const std::string lowered = asciiLower(name);
  if (lowered == "sum") {
    return EmbeddingReduction::Sum;
  }
  if (lowered == "concat" || lowered == "concatenation") {
    return EmbeddingReduction::Concat;
  }
  if (lowered == "average" || lowered == "avg") {
    return EmbeddingReduction::Average;
  }
  throw std::invalid_argument("Invalid embedding reduction time '" + name +
                              "', supported options are 'sum', 'average'/'avg', or "
                              "'concat'/'concatenation'");
}

// Writes "avg" and "concat", which reductionFromStr accepts, so an archived reduction reads back
// as the same value.
std::string reductionToStr(EmbeddingReduction reduction) {
  switch (reduction) {
    case EmbeddingReduction::Sum:
      return "sum";
    case EmbeddingReduction::Concat:
      return "concat";
    case EmbeddingReduction::Average:
      return "avg";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           uint64_t update_chunk_size,
                                           const std::string& reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : num_embedding_lookups(num_embedding_lookups),
      lookup_size(lookup_size),
      log_embedding_block_size(log_embedding_block_size),
      update_chunk_size(update_chunk_size),
      reduction(reductionFromStr(reduction)),
      num_tokens_per_input(num_tokens_per_input) {
  // A concatenated row's length grows with the token count, so the row cannot be sized without
  // num_tokens_per_input.
  if (this->reduction == EmbeddingReduction::Concat && !num_tokens_per_input) {
    throw std::invalid_argument(
        "Cannot construct embedding layer with concatenation reduction without specifying "
        "num_tokens_per_input.");
  }
}

// --- EmbeddingLayer ------------------------------------------------------------

EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed)
    : _numEmbeddingLookups(config.num_embedding_lookups),
      _lookupSize(config.lookup_size),
      _logEmbeddingBlockSize(config.log_embedding_block_size),
      _updateChunkSize(config.update_chunk_size),
      _reduction(config.reduction),
      _numTokensPerInput(config.num_tokens_per_input),
      _hash(seed) {
  // Sizes come first, since the block length and chunk count are derived from the settings.
  deriveSizes();
  _embeddingBlock = std::make_shared<std::vector<float>>(_embeddingBlockSize, 0.0F);
  _chunksUsed = BitVector(_numChunks);

  // Seeded with the same seed as the hash, so one seed reproduces both the hash and the initial
  // block. Values are drawn with mean 0 and standard deviation 0.01.
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0F, 0.01F);
  for (float& value : *_embeddingBlock) {
    value = dist(rng);
  }
}

void EmbeddingLayer::deriveSizes() {
  requirePositive(_numEmbeddingLookups, "num_embedding_lookups");
  requirePositive(_lookupSize, "lookup_size");
  requirePositive(_updateChunkSize, "update_chunk_size");
  // Offsets are the top log_embedding_block_size bits of a 64-bit hash.
  if (_logEmbeddingBlockSize < 1 || _logEmbeddingBlockSize > 63) {
    throw std::invalid_argument(
        "Embedding layer needs log_embedding_block_size between 1 and 63, but found " +
        std::to_string(_logEmbeddingBlockSize) + ".");
  }

  // Example: 2 lookups of lookup_size 4 give 8 floats, and with concat and 3 tokens, 24. Each
  // product is checked for overflow, and the result must fit the op's 32-bit dim.
  _totalEmbeddingDim =
      detail::checkedProduct(_numEmbeddingLookups, _lookupSize, "Embedding layer output");
  if (_reduction == EmbeddingReduction::Concat) {
    if (!_numTokensPerInput) {
      throw std::invalid_argument(
          "Must specify a number of tokens per input with a concatenation reduction.");
    }
    requirePositive(*_numTokensPerInput, "num_tokens_per_input");
    _totalEmbeddingDim =
        detail::checkedProduct(_totalEmbeddingDim, *_numTokensPerInput, "Embedding layer output");
  }
  detail::checkedU32(_totalEmbeddingDim, "Embedding layer output dim");

  // Every offset below 2^log plus lookup_size floats beyond, in whole chunks.
  const uint64_t range = uint64_t{1} << _logEmbeddingBlockSize;
  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  // Refuses settings where range + lookup_size + update_chunk_size - 1, the sum rounded up below,
  // would overflow 64 bits.
  if (_lookupSize > limit - range || _updateChunkSize - 1 > limit - range - _lookupSize) {
    throw std::invalid_argument("Embedding layer block is too large.");
  }
  // Rounds up to whole chunks. Example: log 10, lookup_size 4 and chunk 64 give (1024 + 4 + 63) /
  // 64 = 17 chunks, a block of 1088 floats, at least the 1028 needed.
  _numChunks = (range + _lookupSize + _updateChunkSize - 1) / _updateChunkSize;
  _embeddingBlockSize = _numChunks * _updateChunkSize;
}

std::unique_ptr<EmbeddingLayer> EmbeddingLayer::fromArchive(const ar::Archive& archive) {
  // Filled field by field. deriveSizes below then both validates the loaded settings and
  // recomputes the sizes that are not stored.
  std::unique_ptr<EmbeddingLayer> layer(new EmbeddingLayer());
  layer->_numEmbeddingLookups = archive.u64("num_lookups_per_token");
  layer->_lookupSize = archive.u64("lookup_size");
  layer->_logEmbeddingBlockSize = archive.u64("log_embedding_block_size");
  layer->_updateChunkSize = archive.u64("update_chunk_size");
  layer->_reduction = reductionFromStr(archive.getAs<std::string>("reduction"));
  if (archive.contains("num_tokens_per_input")) {
    layer->_numTokensPerInput = archive.u64("num_tokens_per_input");
  }
  // Rebuilt from the seed that addToArchive wrote.
  layer->_hash = hashing::TabulationHash(static_cast<uint32_t>(archive.u64("hash_seed")));
  layer->_embeddingBlock =
      std::make_shared<std::vector<float>>(detail::loadedParameter(archive, "embeddings"));
  layer->_disableSparseParameterUpdates = archive.getAs<bool>("disable_sparse_parameter_updates");

  layer->deriveSizes();
  // A block whose length differs from the size derived from the loaded settings is refused.
  if (layer->_embeddingBlock->size() != layer->_embeddingBlockSize) {
    throw std::runtime_error("Embedding block does not have expected size in fromArchive.");
  }
  layer->_chunksUsed = BitVector(layer->_numChunks);
  // The optimizer is optional here, and the gradient buffer is not restored, so initOptimizer is
  // still needed before training.
  layer->_optimizer =
      detail::optionalOptimizer(archive, "embedding_optimizer", layer->_numChunks,
                                layer->_updateChunkSize, "embedding block");
  return layer;
}

void EmbeddingLayer::forward(const KeshVector& tokens, KeshVector& output) const {
  detail::checkRowLength(output, _totalEmbeddingDim, "RobeZ output");
  // Concat too: a sample with fewer tokens than slots leaves zeros, not the
  // previous batch's values.
  std::fill(output.activations, output.activations + _totalEmbeddingDim, 0.0F);
  if (tokens.isDense()) {
    throw std::invalid_argument("Cannot pass dense KeshVector as tokens in EmbeddingLayer.");
  }
  // Zeroed so that the row's gradients hold only what is added for this sample after forward.
  if (output.gradients != nullptr) {
    std::fill(output.gradients, output.gradients + _totalEmbeddingDim, 0.0F);
  }
  // Keeps concatenation inside the row: token j's slot starts j x tokenStride floats in, so at
  // most num_tokens_per_input tokens fit.
  if (_reduction == EmbeddingReduction::Concat && tokens.len > *_numTokensPerInput) {
    throw std::invalid_argument("Cannot concatenate " + std::to_string(tokens.len) +
                                " tokens in an embedding layer with room for " +
                                std::to_string(*_numTokensPerInput) + " tokens per input.");
  }

  const float* block = _embeddingBlock->data();
  // Lookup i of token j lands at i x lookup_size, plus j x tokenStride under concat. Example: with
  // 2 lookups, lookup_size 4 and 3 tokens, tokenStride is 8, and token 1's lookup 1 fills floats
  // 12 to 15.
  const uint64_t tokenStride = _numEmbeddingLookups * _lookupSize;
  for (uint64_t i = 0; i < _numEmbeddingLookups; i++) {
    float* start = output.activations + i * _lookupSize;
    float* p = start;
    for (uint32_t j = 0; j < tokens.len; j++) {
      const float* source = block + offset(tokens.active_neurons[j], i);
      if (_reduction == EmbeddingReduction::Concat) {
        std::copy(source, source + _lookupSize, p);
        p += tokenStride;
      } else {
        for (uint64_t k = 0; k < _lookupSize; k++) {
          p[k] += source[k];
        }
      }
    }
    // Skipped for an empty row, which stays all zeros instead of dividing by 0.
    if (_reduction == EmbeddingReduction::Average && tokens.len > 0) {
      const auto count = static_cast<float>(tokens.len);
      for (uint64_t k = 0; k < _lookupSize; k++) {
        start[k] /= count;
      }
    }
  }
}

void EmbeddingLayer::backpropagate(const KeshVector& tokens, const KeshVector& output) {
  // Requires the gradient buffer that initOptimizer allocates.
  detail::requireGradients(_embeddingBlockGradients, *_embeddingBlock, "RobeZ");
  detail::checkRowLength(output, _totalEmbeddingDim, "RobeZ output");
  if (tokens.isDense()) {
    throw std::invalid_argument("Cannot pass dense KeshVector as tokens in EmbeddingLayer.");
  }
  if (_reduction == EmbeddingReduction::Concat && tokens.len > *_numTokensPerInput) {
    throw std::invalid_argument("Cannot concatenate " + std::to_string(tokens.len) +
                                " tokens in an embedding layer with room for " +
                                std::to_string(*_numTokensPerInput) + " tokens per input.");
  }

  float* gradients = _embeddingBlockGradients.data();
  const uint64_t tokenStride = _numEmbeddingLookups * _lookupSize;
  const auto count = static_cast<float>(tokens.len);
  for (uint64_t i = 0; i < _numEmbeddingLookups; i++) {
    // q walks the output gradients in the same layout that forward used for the activations.
    const float* q = output.gradients + i * _lookupSize;
    for (uint32_t j = 0; j < tokens.len; j++) {
      const uint64_t o = offset(tokens.active_neurons[j], i);
      // Every chunk the range overlaps, so that none of its gradients waits
      // for a later batch to be stepped.
      if (_marksChunks) {
        // Example: offset 62 with lookup_size 4 and chunk 64 covers floats 62 to 65, which span
        // chunks 0 and 1, so both are marked.
        const uint64_t lastChunk = (o + _lookupSize - 1) / _updateChunkSize;
        for (uint64_t chunk = o / _updateChunkSize; chunk <= lastChunk; chunk++) {
          _chunksUsed.set(chunk);
        }
      }
      for (uint64_t k = 0; k < _lookupSize; k++) {
        // count is 0 only for an empty row, and then this loop never runs, so nothing is divided
        // by 0.
        const float g = _reduction == EmbeddingReduction::Average ? q[k] / count : q[k];
        // Atomic because the block is shared, and other rows of the batch may add into the same
        // floats at the same time.
        detail::atomicAdd(gradients[o + k], g);
      }
      if (_reduction == EmbeddingReduction::Concat) {
        q += tokenStride;
      }
    }
  }
}

void EmbeddingLayer::updateParameters(float learning_rate, uint32_t train_steps) {
  detail::requireOptimizer(_optimizer, "RobeZ");
  // With sparse updates disabled, the whole block is stepped. Otherwise only the marked chunks are
  // stepped, each one an optimizer row of update_chunk_size floats, matching the shape
  // initOptimizer gives the optimizer.
  if (_disableSparseParameterUpdates) {
    _optimizer->updateDense(*_embeddingBlock, _embeddingBlockGradients, learning_rate,
                            train_steps);
  } else {
    _optimizer->updateSparseRows(*_embeddingBlock, _embeddingBlockGradients, _chunksUsed,
                                 learning_rate, train_steps, /*reset_rows=*/true);
  }
}

void EmbeddingLayer::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                   bool replace_existing) {
  // An existing optimizer, such as one loaded from an archive, is kept unless replace_existing is
  // set. The gradient buffer is reset to zeros either way.
  if (!_optimizer || replace_existing) {
    _optimizer = optimizer_factory->makeOptimizer(_numChunks, _updateChunkSize);
  }
  _embeddingBlockGradients.assign(_embeddingBlockSize, 0.0F);
}

void EmbeddingLayer::summary(std::ostream& summary) const {
  summary << " num_embedding_lookups=" << _numEmbeddingLookups
          << ", lookup_size=" << _lookupSize
          << ", log_embedding_block_size=" << _logEmbeddingBlockSize
          << ", reduction=" << reductionToStr(_reduction);
  if (_numTokensPerInput) {
    summary << ", num_tokens_per_input=" << *_numTokensPerInput;
  }
}

void EmbeddingLayer::addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                                  bool with_optimizer) const {
  // The keys match what fromArchive reads, including num_lookups_per_token for the lookup count.
  map.set("num_lookups_per_token", ar::Value<uint64_t>::make(_numEmbeddingLookups));
  map.set("lookup_size", ar::Value<uint64_t>::make(_lookupSize));
  map.set("log_embedding_block_size", ar::Value<uint64_t>::make(_logEmbeddingBlockSize));
  map.set("reduction", ar::Value<std::string>::make(reductionToStr(_reduction)));
  if (_numTokensPerInput) {
    map.set("num_tokens_per_input", ar::Value<uint64_t>::make(*_numTokensPerInput));
  }
  map.set("update_chunk_size", ar::Value<uint64_t>::make(_updateChunkSize));
  map.set("hash_seed", ar::Value<uint64_t>::make(_hash.seed()));
  map.set("embeddings", ar::ParameterReference::make(*_embeddingBlock, owner));
  // Written only on request and when present; fromArchive treats it as optional.
  if (with_optimizer && _optimizer) {
    map.set("embedding_optimizer", _optimizer->toArchive(owner));
  }
  map.set("disable_sparse_parameter_updates",
          ar::Value<bool>::make(_disableSparseParameterUpdates));
}

// --- RobeZ ------------------------------------------------------------------------

RobeZ::RobeZ(uint64_t num_embedding_lookups, uint64_t lookup_size,
             uint64_t log_embedding_block_size, const std::string& reduction,
             std::optional<uint64_t> num_tokens_per_input, uint64_t update_chunk_size,
             uint32_t seed)
    : Op(nextDefaultName("robez_", robezCounter)) {
  // The config takes update_chunk_size before reduction, unlike this constructor. It checks the
  // reduction name and the concat setting before the kernel is built.
  const EmbeddingLayerConfig config(num_embedding_lookups, lookup_size, log_embedding_block_size,
                                    update_chunk_size, reduction, num_tokens_per_input);
  _kernel = std::make_unique<EmbeddingLayer>(config, seed);
}

RobeZ::RobeZ() : Op("unnamed-op") {}

RobeZ::RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> kernel)
    : Op(std::move(name)), _kernel(std::move(kernel)) {}

std::shared_ptr<RobeZ> RobeZ::make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                   uint64_t log_embedding_block_size,
                                   const std::string& reduction,
                                   std::optional<uint64_t> num_tokens_per_input,
                                   uint64_t update_chunk_size, uint32_t seed) {
  return std::make_shared<RobeZ>(num_embedding_lookups, lookup_size, log_embedding_block_size,
                                 reduction, num_tokens_per_input, update_chunk_size, seed);
}

std::shared_ptr<RobeZ> RobeZ::fromArchive(const ar::Archive& archive) {
  std::string name = archive.getAs<std::string>("name");
  auto kernel = EmbeddingLayer::fromArchive(archive);
  // The kernel is read before the type check, so an archive of another op may fail while the
  // kernel is being read.
  std::shared_ptr<RobeZ> op(new RobeZ(std::move(name), std::move(kernel)));
  assertOpType(archive, "robez");
  return op;
}

void RobeZ::forward(const ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch,
                    bool /*training*/) {
  // Only the first input is used; its row index_in_batch carries the token ids.
  _kernel->forward(inputs.at(0)->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch));
}

void RobeZ::backpropagate(ComputationList& inputs, TensorPtr& output, uint32_t index_in_batch) {
  _kernel->backpropagate(inputs.at(0)->tensor()->getVector(index_in_batch),
                         output->getVector(index_in_batch));
}

std::optional<uint32_t> RobeZ::nonzeros(const ComputationList& /*inputs*/,
                                        bool /*use_sparsity*/) const {
  // forward writes every position of the output row, so all of them count regardless of sparsity.
  return dim();
}

ComputationPtr RobeZ::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("Expected RobeZ op to have one input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr RobeZ::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply RobeZ op to a null input.");
  }
  // The input's dim is not checked, and its token ids are not compared with any vocabulary size.
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr RobeZ::toArchive(bool with_optimizer) const {
  // shared_from_this needs the op to be owned by a shared_ptr, as make and fromArchive return it.
  std::shared_ptr<const Op> owner = shared_from_this();
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("robez"));
  _kernel->addToArchive(*map, owner, with_optimizer);
  return map;
}

void RobeZ::summary(std::ostream& summary, const ComputationList& inputs,
                    const Computation& output) const {
  summary << "RobeZ(" << name() << "): " << inputs.at(0)->name() << " -> " << output.name()
          << " [";
  _kernel->summary(summary);
  summary << "]";
}

NormList RobeZ::parameterAndGradNorms() const {
  NormList norms;
  appendNorms(norms, "embeddings", _kernel->embeddingBlock());
  // Gradient norms are listed only when an optimizer is set.
  if (_kernel->optimizer() != nullptr) {
    appendNorms(norms, "embeddings_grad", _kernel->embeddingBlockGradients());
  }
  return norms;
}

}  // namespace velmora::kesh
