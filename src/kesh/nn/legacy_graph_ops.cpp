// The old cereal byte forms of the graph ops beyond Input and FullyConnected
// (those live in legacy_ops.cpp), and the names under which old model files
// registered them. The names and field orders are part of saved files: never
// change them. Every count is checked against the bytes left before anything
// is sized from it, and sizes that index arrays are checked against each
// other before the op can run.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <limits>
#include <stdexcept>
#include <string>

#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/cosine_similarity.hpp"
#include "kesh/nn/dot_product.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/quantile_mixing.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/nn/weighted_sum.hpp"
#include "kesh/train/impl/legacy_io.hpp"

namespace velmora::kesh {

namespace {

// A bit vector of an old form: a u64 bit count, then one byte per bit.
template <class Archive>
std::vector<uint8_t> loadBitBytes(Archive& archive) {
  // The count is read as a size tag and checked against the bytes left, one byte per bit, before
  // the vector is sized from it.
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(count, 1);
  std::vector<uint8_t> bytes(count);
  archive(cereal::binary_data(bytes.data(), count));
  return bytes;
}

}  // namespace

// --- Embedding -----------------------------------------------------------------

template <class Archive>
void Embedding::saveBody(Archive& /*archive*/) const {
  // The old Embedding form is load-only, so writing it throws.
  throw std::runtime_error(legacy::kLoadOnlyMessage);
}

template <class Archive>
void Embedding::loadBody(Archive& archive) {
  // Field order: Op base, dim, input dim, bias flag, activation code, table, biases, sparse-update
  // flag, optimizer flag, then optional optimizer states and row bits.
  archive(cereal::base_class<Op>(this), _dim, _inputDim);
  _useBias = legacy::loadFlag(archive, "use_bias");
  uint32_t activationCode = 0;
  archive(activationCode);
  _activation = activationFunctionFromCode(activationCode);
  legacy::loadNumbers(archive, _embeddings);
  legacy::loadNumbers(archive, _biases);
  // Sizes are checked only after both arrays are read; checkedProduct guards the table size
  // against overflow, e.g. input dim 1000 and dim 64 need 64000 floats.
  detail::checkedU32(_dim, "Embedding dim");
  detail::checkedU32(_inputDim, "Embedding input_dim");
  detail::checkParameterSize(_embeddings,
                             detail::checkedProduct(_inputDim, _dim, "Embedding table"),
                             "the embedding table");
  detail::checkParameterSize(_biases, _dim, "the embedding biases");
  _disableSparseParameterUpdates =
      legacy::loadFlag(archive, "disable_sparse_parameter_updates");
  _shouldSerializeOptimizer = legacy::loadFlag(archive, "should_serialize_optimizer");
  if (_shouldSerializeOptimizer) {
    const auto embeddingState = legacy::loadOptimizerState(archive);
    const auto biasState = legacy::loadOptimizerState(archive);
    // Read only to step past its bytes so the following fields line up.
    loadBitBytes(archive);  // the rows in use when saved: dropped
    // The table optimizer is shaped input dim by dim, the bias optimizer dim by 1.
    _embeddingOptimizer = detail::legacyAdam(embeddingState, _inputDim, _dim);
    _biasOptimizer = detail::legacyAdam(biasState, _dim, 1);
    // Gradient buffers exist only when optimizer state was loaded, sized like the parameters.
    _embeddingGradients.assign(_embeddings.size(), 0.0F);
    _biasGradients.assign(_biases.size(), 0.0F);
  }
  // Rows in use always start empty after loading, with one bit per input row.
  _rowsUsed = BitVector(_inputDim);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Embedding)

// --- RobeZ -----------------------------------------------------------------------

template <class Archive>
void EmbeddingLayer::saveBody(Archive& /*archive*/) const {
  throw std::runtime_error(legacy::kLoadOnlyMessage);
}

template <class Archive>
void EmbeddingLayer::loadBody(Archive& archive) {
  uint64_t totalEmbeddingDim = 0;
  uint32_t reductionCode = 0;
  // Field order: lookups, lookup size, total output dim, log block size, update chunk size,
  // reduction code.
  archive(_numEmbeddingLookups, _lookupSize, totalEmbeddingDim, _logEmbeddingBlockSize,
          _updateChunkSize, reductionCode);
  // Codes above Average are refused before the cast, so _reduction always holds a named
  // enumerator.
  if (reductionCode > static_cast<uint32_t>(EmbeddingReduction::Average)) {
    throw std::invalid_argument("Invalid embedding reduction code " +
                                std::to_string(reductionCode) +
                                " in saved layer; expected a value from 0 to 2.");
  }
  _reduction = static_cast<EmbeddingReduction>(reductionCode);
  // A set flag means the token count is absent, so the count field is read only when the flag is
  // clear.
  if (legacy::loadFlag(archive, "num_tokens_per_input absent")) {
    _numTokensPerInput.reset();
  } else {
    uint64_t numTokens = 0;
    archive(numTokens);
    _numTokensPerInput = numTokens;
  }
  uint64_t embeddingBlockSize = 0;
  archive(embeddingBlockSize);
  uint32_t seed = 0;
  hashing::TabulationHash::Words words{};
  // The seed, then the hash word table as raw bytes of exactly its own size.
  archive(seed, cereal::binary_data(words.data(), sizeof(words)));
  _hash = hashing::TabulationHash(seed, words);

  // deriveSizes recomputes output dim, block size and chunk count from the settings just read; the
  // saved values must agree with them, or the block and chunk bits that follow would be checked
  // against the wrong sizes.
  deriveSizes();
  if (totalEmbeddingDim != _totalEmbeddingDim || embeddingBlockSize != _embeddingBlockSize) {
    throw std::invalid_argument("Saved embedding layer has output dim " +
                                std::to_string(totalEmbeddingDim) + " and block size " +
                                std::to_string(embeddingBlockSize) +
                                ", but its settings give " + std::to_string(_totalEmbeddingDim) +
                                " and " + std::to_string(_embeddingBlockSize) + ".");
  }
  std::shared_ptr<std::vector<float>> block;
  // The block is a shared pointer record; a null one or one of the wrong length is refused.
  archive(block);
  if (!block || block->size() != _embeddingBlockSize) {
    throw std::invalid_argument("Saved embedding block holds " +
                                std::to_string(block ? block->size() : 0) + " floats, expected " +
                                std::to_string(_embeddingBlockSize) + ".");
  }
  _embeddingBlock = std::move(block);

  const std::vector<uint8_t> chunkBits = loadBitBytes(archive);
  // One byte per chunk is required, so a mismatched count is refused before bits are set.
  if (chunkBits.size() != _numChunks) {
    throw std::invalid_argument("Saved embedding layer marks " +
                                std::to_string(chunkBits.size()) + " chunks, expected " +
                                std::to_string(_numChunks) + ".");
  }
  _chunksUsed = BitVector(_numChunks);
  for (uint64_t chunk = 0; chunk < _numChunks; chunk++) {
    // Any nonzero byte marks the chunk as used.
    if (chunkBits[chunk] != 0) {
      _chunksUsed.set(chunk);
    }
  }
  _disableSparseParameterUpdates =
      legacy::loadFlag(archive, "disable_sparse_parameter_updates");
  _shouldSerializeOptimizer = legacy::loadFlag(archive, "should_serialize_optimizer");
  if (_shouldSerializeOptimizer) {
    const auto state = legacy::loadOptimizerState(archive);
    // The optimizer is shaped chunk count by update chunk size; gradients cover the whole block.
    _optimizer = detail::legacyAdam(state, _numChunks, _updateChunkSize);
    _embeddingBlockGradients.assign(_embeddingBlockSize, 0.0F);
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(EmbeddingLayer)

template <class Archive>
void RobeZ::saveBody(Archive& archive) const {
  // The presence byte, then the layer, whose body refuses to be written.
  archive(cereal::base_class<Op>(this), _kernel);
}

template <class Archive>
void RobeZ::loadBody(Archive& archive) {
  // Op base, then the embedding layer pointer; a null layer is refused since the op cannot run
  // without it.
  archive(cereal::base_class<Op>(this), _kernel);
  if (!_kernel) {
    throw std::invalid_argument("Saved RobeZ op '" + name() + "' holds no embedding layer.");
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(RobeZ)

// --- Patch ops and max pooling -------------------------------------------------------

template <class Archive>
void PatchEmbedding::saveBody(Archive& archive) const {
  archive(cereal::base_class<Op>(this));
  // A presence byte first, so a PatchEmbedding without a layer still writes a readable record.
  const uint8_t present = _kernel ? 1 : 0;
  archive(present);
  if (_kernel) {
    archive(*_kernel);  // refuses: the layer's old form is only read
  }
  archive(_nPatches, _rebuildHashTables, _reconstructHashFunctions, _updatesSinceRebuild,
          _updatesSinceReconstruct);
}

template <class Archive>
void PatchEmbedding::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this));
  std::unique_ptr<FullyConnectedLayer> kernel;
  // Read as a pointer record; a null layer is refused.
  archive(kernel);
  if (!kernel) {
    throw std::invalid_argument("Saved PatchEmbedding op '" + name() + "' holds no layer.");
  }
  _kernel = std::move(kernel);
  archive(_nPatches, _rebuildHashTables, _reconstructHashFunctions, _updatesSinceRebuild,
          _updatesSinceReconstruct);
  // The output dim is layer dim times patch count and must fit in 32 bits, e.g. 128 times 16 gives
  // 2048.
  detail::requireNonZero(_nPatches, "PatchEmbedding", "n_patches");
  detail::checkedU32(detail::checkedProduct(_kernel->dim(), _nPatches, "PatchEmbedding output"),
                     "PatchEmbedding output dim");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(PatchEmbedding)

template <class Archive>
void PatchSum::saveBody(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _nPatches, _patchDim);
}

template <class Archive>
void PatchSum::loadBody(Archive& archive) {
  // Both sizes must be nonzero and their product, the input size, must not overflow.
  archive(cereal::base_class<Op>(this), _nPatches, _patchDim);
  detail::requireNonZero(_nPatches, "PatchSum", "n_patches");
  detail::requireNonZero(_patchDim, "PatchSum", "patch_dim");
  detail::checkedU32(_patchDim, "PatchSum patch_dim");
  detail::checkedProduct(_nPatches, _patchDim, "PatchSum input");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(PatchSum)

template <class Archive>
void MaxPool1D::saveBody(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _outputDim, _windowSize);
}

template <class Archive>
void MaxPool1D::loadBody(Archive& archive) {
  // Field order: Op base, output dim, window size.
  archive(cereal::base_class<Op>(this), _outputDim, _windowSize);
  // The first apply divides by the window.
  detail::requireNonZero(_windowSize, "MaxPool1D", "window_size");
  detail::checkedU32(_outputDim, "MaxPool1D output_dim");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(MaxPool1D)

// --- Parameter-free element-wise and pairwise ops ----------------------------------

template <class Impl>
template <class Archive>
void Activation<Impl>::saveBody(Archive& archive) const {
  // Only the Op base and dim are stored; the activation kind is told apart by the registered class
  // name.
  archive(cereal::base_class<Op>(this), _dim);
}

template <class Impl>
template <class Archive>
void Activation<Impl>::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this), _dim);
}

// These four overloads forward to the templated bodies so that the explicit instantiations below
// are the only definitions other files link against.
template <class Impl>
void Activation<Impl>::save(cereal::BinaryOutputArchive& archive) const {
  saveBody(archive);
}
template <class Impl>
void Activation<Impl>::save(cereal::PortableBinaryOutputArchive& archive) const {
  saveBody(archive);
}
template <class Impl>
void Activation<Impl>::load(serialization::BoundedBinaryInputArchive& archive) {
  loadBody(archive);
}
template <class Impl>
void Activation<Impl>::load(serialization::BoundedPortableBinaryInputArchive& archive) {
  loadBody(archive);
}

#define VELMORA_INSTANTIATE_ACTIVATION_LEGACY(Impl)                                        \
  template void Activation<Impl>::save(cereal::BinaryOutputArchive&) const;                \
  template void Activation<Impl>::save(cereal::PortableBinaryOutputArchive&) const;        \
  template void Activation<Impl>::load(serialization::BoundedBinaryInputArchive&);         \
  template void Activation<Impl>::load(serialization::BoundedPortableBinaryInputArchive&);
// Instantiated for the two activation kinds this file registers.
VELMORA_INSTANTIATE_ACTIVATION_LEGACY(ReluImpl)
VELMORA_INSTANTIATE_ACTIVATION_LEGACY(TanhImpl)
#undef VELMORA_INSTANTIATE_ACTIVATION_LEGACY

template <class Archive>
void DotProduct::saveBody(Archive& archive) const {
  // Neither pairwise op has fields beyond its Op base.
  archive(cereal::base_class<Op>(this));
}

template <class Archive>
void DotProduct::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this));
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DotProduct)

template <class Archive>
void CosineSimilarity::saveBody(Archive& archive) const {
  archive(cereal::base_class<Op>(this));
}

template <class Archive>
void CosineSimilarity::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this));
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(CosineSimilarity)

template <class Archive>
void QuantileMixing::saveBody(Archive& archive) const {
  // Field order: Op base, fraction, output dim, window size.
  archive(cereal::base_class<Op>(this), _frac, _outputDim, _windowSize);
}

template <class Archive>
void QuantileMixing::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this), _frac, _outputDim, _windowSize);
  // The settings are validated together only once all three are read.
  checkSettings();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(QuantileMixing)

// --- Ops with parameters -----------------------------------------------------------------

template <class Archive>
void WeightedSum::saveBody(Archive& /*archive*/) const {
  // The old WeightedSum form is load-only, so writing it throws.
  throw std::runtime_error(legacy::kLoadOnlyMessage);
}

template <class Archive>
void WeightedSum::loadBody(Archive& archive) {
  // Field order: Op base, chunk count, chunk size, weights, optimizer flag, then optional
  // optimizer state.
  archive(cereal::base_class<Op>(this), _nChunks, _chunkSize);
  legacy::loadNumbers(archive, _weights);
  detail::requireNonZero(_nChunks, "WeightedSum", "n_chunks");
  detail::requireNonZero(_chunkSize, "WeightedSum", "chunk_size");
  detail::checkedU32(_chunkSize, "WeightedSum chunk_size");
  // Weights must number exactly chunk count times chunk size, with the product checked for
  // overflow.
  detail::checkParameterSize(
      _weights, detail::checkedProduct(_nChunks, _chunkSize, "WeightedSum weights"),
      "the WeightedSum weights");
  _shouldSerializeOptimizer = legacy::loadFlag(archive, "should_serialize_optimizer");
  if (_shouldSerializeOptimizer) {
    // A flag without a state loads without an optimizer; initOptimizer makes one.
    _optimizer = detail::legacyAdam(legacy::loadOptimizerState(archive), 1, _weights.size());
    // Gradient buffers are made only when an optimizer was.
    if (_optimizer) {
      _weightGradients.assign(_weights.size(), 0.0F);
    }
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(WeightedSum)

template <class Archive>
void Concatenate::saveBody(Archive& archive) const {
  archive(cereal::base_class<Op>(this), _inputDims, _neuronOffsets);
}

template <class Archive>
void Concatenate::loadBody(Archive& archive) {
  // The input dims and offsets are read as two separate number lists, checked against each other
  // below.
  archive(cereal::base_class<Op>(this));
  legacy::loadNumbers(archive, _inputDims);
  legacy::loadNumbers(archive, _neuronOffsets);
  // The offsets place each input's ids in the output: they must be the
  // running sums of the dims, or ids would land outside the output.
  if (_neuronOffsets.size() != _inputDims.size()) {
    throw std::invalid_argument("Saved Concatenate op '" + name() + "' holds " +
                                std::to_string(_inputDims.size()) + " input dims but " +
                                std::to_string(_neuronOffsets.size()) + " offsets.");
  }
  // Example: dims [3, 5, 2] need offsets [0, 3, 8] and give a concatenated dim of 10, which must
  // fit in 32 bits.
  uint64_t sum = 0;
  for (size_t i = 0; i < _inputDims.size(); i++) {
    if (_neuronOffsets[i] != sum) {
      throw std::invalid_argument("Saved Concatenate op '" + name() + "' has offset " +
                                  std::to_string(_neuronOffsets[i]) + " for input " +
                                  std::to_string(i) + ", expected " + std::to_string(sum) + ".");
    }
    sum += _inputDims[i];
  }
  detail::checkedU32(sum, "Concatenated dim");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Concatenate)

template <class Archive>
void LayerNorm::saveBody(Archive& /*archive*/) const {
  throw std::runtime_error(legacy::kLoadOnlyMessage);
}

template <class Archive>
void LayerNorm::loadBody(Archive& archive) {
  // Field order: Op base, gamma, beta, gamma optimizer state, beta optimizer state; there is no
  // optimizer flag, so both states are always read.
  archive(cereal::base_class<Op>(this));
  legacy::loadNumbers(archive, _gamma);
  legacy::loadNumbers(archive, _beta);
  detail::checkedU32(_gamma.size(), "LayerNorm dim");
  detail::checkParameterSize(_beta, _gamma.size(), "the LayerNorm beta");
  // A model saved without optimizer state loads without optimizers; the
  // model's initOptimizer makes them.
  _gammaOptimizer = detail::legacyAdam(legacy::loadOptimizerState(archive), 1, _gamma.size());
  _betaOptimizer = detail::legacyAdam(legacy::loadOptimizerState(archive), 1, _beta.size());
  // Gradient buffers are sized to the parameters even when no optimizer loaded.
  _gammaGradients.assign(_gamma.size(), 0.0F);
  _betaGradients.assign(_beta.size(), 0.0F);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(LayerNorm)

// --- Switch --------------------------------------------------------------------------

template <class Archive>
void Switch::saveBody(Archive& archive) const {
  // The op count as a size tag, then one polymorphic pointer record per op.
  archive(cereal::base_class<Op>(this));
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_fcOps.size())));
  for (const auto& op : _fcOps) {
    // Through the base, as the records name the op's registered class.
    const std::shared_ptr<Op> base = op;
    archive(base);
  }
}

template <class Archive>
void Switch::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this));
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  // Every pointer record takes at least its 4-byte id.
  archive.requireElements(count, 4);
  // Cleared so loading into an existing op replaces its list rather than appending.
  _fcOps.clear();
  for (cereal::size_type i = 0; i < count; i++) {
    // Read through the base: cereal casts a record only to a base class.
    std::shared_ptr<Op> op;
    archive(op);
    // A record whose class is not FullyConnected casts to null and is refused.
    auto fullyConnected = std::dynamic_pointer_cast<FullyConnected>(op);
    if (op && !fullyConnected) {
      throw std::invalid_argument("Saved Switch op '" + name() + "' holds an op '" + op->name() +
                                  "' that is not a FullyConnected op.");
    }
    _fcOps.push_back(std::move(fullyConnected));
  }
  // The list as a whole is checked only after every op is read.
  checkOps();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Switch)

}  // namespace velmora::kesh

// cereal matches the class name stored in each polymorphic pointer record against these strings to
// pick the class to construct.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Embedding, "velmora::kesh::nn::ops::Embedding")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::RobeZ, "velmora::kesh::nn::ops::RobeZ")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Concatenate, "velmora::kesh::nn::ops::Concatenate")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::LayerNorm, "velmora::kesh::nn::ops::LayerNorm")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Tanh, "velmora::kesh::nn::ops::Tanh")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Relu,
                               "velmora::kesh::Activation<velmora::kesh::ReluImpl>")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::DotProduct, "velmora::kesh::DotProduct")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::CosineSimilarity, "velmora::kesh::CosineSimilarity")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::MaxPool1D, "velmora::kesh::MaxPool1D")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::PatchEmbedding, "velmora::kesh::PatchEmbedding")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::PatchSum, "velmora::kesh::PatchSum")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::QuantileMixing, "velmora::kesh::QuantileMixing")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::WeightedSum, "velmora::kesh::WeightedSum")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Switch, "velmora::kesh::Switch")
