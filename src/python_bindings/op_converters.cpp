/*
 * Converts engine ops to and from Python dicts of their parameters. Each converter's toParams
 * dynamic-casts an op to its own type and returns nullopt for any other op; otherwise it returns a
 * dict tagged with opType(), holding hyperparameters and NumPy copies of the weights. fromParams
 * reads the same keys back and builds a fresh op. It checks each array's exact shape, copies the
 * values in, and returns the op with the function that applies it to its inputs. Because every
 * toParams declines foreign ops, the converters in opConverters can be tried on one op in turn.
 * Exported arrays are copies, so later training leaves an exported dict unchanged.
 */
#include "python_bindings/op_converters.hpp"

#include <algorithm>
#include <cstring>

#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/activation.hpp"
#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/random_sampler.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/sampling_config.hpp"

namespace velmora::kesh::python {

namespace py = pybind11;

namespace {

// Arrays given in a dict, as C-order float32 (copied only when they are not).
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A missing key raises the dict's KeyError; a value of another type the
// binding library's cast error.
template <class T>
T read(const py::dict& params, const char* key) {
  py::object value = params[key];
  // Through the argument caster, so that arrays too fail with the cast error
  // (not with NumPy's own conversion error).
  py::detail::make_caster<T> caster;
  // With convert=true the caster accepts implicit conversions, and FloatArray's forcecast turns a
  // float64 or strided array into a C-contiguous float32 copy, so weights saved as float64 still
  // load.
  if (!caster.load(value, /*convert=*/true)) {
    throw py::cast_error(
        "Unable to cast Python instance to C++ type (compile in debug mode for details)");
  }
  // The value is moved out of the caster; for FloatArray it keeps its own reference to the
  // (possibly converted) array, so data() stays valid as long as the returned object lives.
  return py::detail::cast_op<T>(std::move(caster));
}

// Both the dimension count and every extent must match, so an array of shape (64, 1) fails a check
// for (64,) even though both hold 64 values.
bool hasShape(const FloatArray& array, const std::vector<py::ssize_t>& shape) {
  if (array.ndim() != static_cast<py::ssize_t>(shape.size())) {
    return false;
  }
  for (size_t axis = 0; axis < shape.size(); axis++) {
    if (array.shape(static_cast<py::ssize_t>(axis)) != shape[axis]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Makes a new array of `shape` and copies the product of its extents from `data`, e.g. shape {3,
// 4} copies 12 floats (48 bytes). The array owns its memory, independent of the op. An empty shape
// skips the copy, so `data` is never read then.
py::array_t<float> copyToNumpy(const float* data, const std::vector<size_t>& shape) {
  py::array_t<float> array(shape);
  const size_t count = static_cast<size_t>(array.size());
  if (count > 0) {
    std::memcpy(array.mutable_data(), data, count * sizeof(float));
  }
  return array;
}

// Every toParams starts from this dict. Ops with no parameters (Concatenate, Tanh) return it
// alone, so their dict holds only "type".
py::dict OpConverter::typeOnlyParams() const {
  py::dict params;
  params["type"] = opType();
  return params;
}

// --- Fully connected -------------------------------------------------------------

std::optional<py::dict> FullyConnectedOpConverter::toParams(const OpPtr& op) const {
  auto fc = std::dynamic_pointer_cast<FullyConnected>(op);
  if (!fc) {
    return std::nullopt;
  }
  const auto& layer = *fc->kernel();
  const size_t dim = fc->dim();
  const size_t inputDim = fc->inputDim();

  py::dict params = typeOnlyParams();
  params["dim"] = fc->dim();
  params["input_dim"] = fc->inputDim();
  params["sparsity"] = layer.sparsity();
  params["activation"] = activationFunctionToStr(layer.activation());
  params["use_bias"] = layer.useBias();
  // Weights are exported as (dim, inputDim), one row per output neuron; fromParams demands exactly
  // this shape and (dim,) for the biases.
  params["weights"] = copyToNumpy(fc->weightsPtr(), {dim, inputDim});
  params["biases"] = copyToNumpy(fc->biasesPtr(), {dim});
  params["rebuild_hash_tables"] = fc->rebuildHashTables();
  params["reconstruct_hash_functions"] = fc->reconstructHashFunctionsInterval();

  // A layer with both a hash function and a table exports them as Python objects. A RandomSampler
  // index exports only a flag. A layer with neither gets no sampling key, and fromParams then
  // leaves its sampling config null.
  auto [hashFn, hashTable] = fc->getHashTable();
  if (hashFn && hashTable) {
    // The layer's own objects, as the most derived Python class of each.
    params["hash_fn"] = py::cast(hashFn);
    params["hash_table"] = py::cast(hashTable);
    // Written only when the hash objects are, and read back in fromParams under the same
    // condition.
    params["hash_table_frozen"] = layer.indexFrozen();
  } else if (std::dynamic_pointer_cast<RandomSampler>(layer.neuronIndex())) {
    params["random_sampling"] = true;
  }
  return params;
}

// Every required key is read before anything is built, so a missing key (KeyError) or a mistyped
// value (cast error) fails before an op exists.
std::pair<OpPtr, OpApplyFunc> FullyConnectedOpConverter::fromParams(
    const py::dict& params) const {
  const auto dim = read<uint32_t>(params, "dim");
  const auto inputDim = read<uint32_t>(params, "input_dim");
  const auto sparsity = read<float>(params, "sparsity");
  const auto activation = read<std::string>(params, "activation");
  const auto useBias = read<bool>(params, "use_bias");
  const auto rebuildHashTables = read<uint32_t>(params, "rebuild_hash_tables");
  const auto reconstructHashFunctions = read<uint32_t>(params, "reconstruct_hash_functions");
  const auto weights = read<FloatArray>(params, "weights");
  const auto biases = read<FloatArray>(params, "biases");

  std::shared_ptr<SamplingConfig> samplingConfig;
  // contains() comes first, so dicts from layers that exported hash objects, or no sampling at
  // all, leave samplingConfig null; so does an explicit False.
  if (params.contains("random_sampling") && read<bool>(params, "random_sampling")) {
    samplingConfig = std::make_shared<RandomSamplingConfig>();
  }

  // The op is built before the shape checks; if a check throws, the new op is simply dropped.
  auto op = FullyConnected::make(dim, inputDim, sparsity, activation, samplingConfig, useBias,
                                 rebuildHashTables, reconstructHashFunctions);

  // E.g. dim 128 and inputDim 784 require weights of shape (128, 784); a (784, 128) array is
  // refused despite having the same element count.
  if (!hasShape(weights, {dim, inputDim})) {
    throw std::invalid_argument("Invalid shape for weights in FullyConnected op. Expected (" +
                                std::to_string(dim) + ", " + std::to_string(inputDim) + ").");
  }
  if (!hasShape(biases, {dim})) {
    throw std::invalid_argument("Invalid shape for biases in FullyConnected op. Expected (" +
                                std::to_string(dim) + ",).");
  }
  // Only raw pointers are passed; the checks above guarantee dim * inputDim C-ordered float32
  // weights and dim biases behind them.
  op->setWeights(weights.data());
  op->setBiases(biases.data());

  // Both keys are needed; either one alone is ignored. Once both are present, "hash_table_frozen"
  // must be too, or read raises KeyError after setHashTable has already run.
  if (params.contains("hash_fn") && params.contains("hash_table")) {
    auto hashFn = read<std::shared_ptr<hashing::HashFunction>>(params, "hash_fn");
    auto hashTable = read<std::shared_ptr<hashtable::SampledHashTable>>(params, "hash_table");
    op->setHashTable(std::move(hashFn), std::move(hashTable));
    if (read<bool>(params, "hash_table_frozen")) {
      // The dict stores no label-insertion setting, so a restored frozen layer always gets True
      // here, whatever it used before export.
      op->freezeHashTables(/*insert_labels_if_not_found=*/true);
    }
  }

  return {op, getUnaryApplyFunc<FullyConnected>()};
}

// --- Embedding ------------------------------------------------------------------

std::optional<py::dict> EmbeddingOpConverter::toParams(const OpPtr& op) const {
  auto embedding = std::dynamic_pointer_cast<Embedding>(op);
  if (!embedding) {
    return std::nullopt;
  }
  const size_t dim = embedding->dim();
  const size_t inputDim = embedding->inputDim();

  py::dict params = typeOnlyParams();
  params["dim"] = embedding->dim();
  params["input_dim"] = embedding->inputDim();
  params["activation"] = activationFunctionToStr(embedding->activation());
  params["use_bias"] = embedding->useBias();
  // Embeddings are exported as (inputDim, dim), one row per input id. This is the transpose of
  // FullyConnected's (dim, inputDim) weights, and fromParams checks this same order.
  params["embeddings"] = copyToNumpy(embedding->embeddingsPtr(), {inputDim, dim});
  params["biases"] = copyToNumpy(embedding->biasesPtr(), {dim});
  return params;
}

std::pair<OpPtr, OpApplyFunc> EmbeddingOpConverter::fromParams(const py::dict& params) const {
  const auto dim = read<uint32_t>(params, "dim");
  const auto inputDim = read<uint32_t>(params, "input_dim");
  const auto activation = read<std::string>(params, "activation");
  const auto useBias = read<bool>(params, "use_bias");
  const auto embeddings = read<FloatArray>(params, "embeddings");
  const auto biases = read<FloatArray>(params, "biases");

  // As with FullyConnected, the op is made first, and the shape checks can still discard it.
  auto op = Embedding::make(dim, inputDim, activation, useBias);

  if (!hasShape(embeddings, {inputDim, dim})) {
    throw std::invalid_argument("Invalid shape for embeddings in Embedding op. Expected (" +
                                std::to_string(inputDim) + ", " + std::to_string(dim) + ").");
  }
  if (!hasShape(biases, {dim})) {
    throw std::invalid_argument("Invalid shape for biases in Embedding op. Expected (" +
                                std::to_string(dim) + ",).");
  }
  // After the shape check, the copy is bounded at inputDim * dim values, e.g. 50000 × 64 = 3.2
  // million floats.
  std::copy(embeddings.data(), embeddings.data() + embeddings.size(), op->embeddings().begin());
  std::copy(biases.data(), biases.data() + biases.size(), op->biases().begin());

  return {op, getUnaryApplyFunc<Embedding>()};
}

// --- RobeZ ------------------------------------------------------------------------

std::optional<py::dict> RobeZOpConverter::toParams(const OpPtr& op) const {
  auto robez = std::dynamic_pointer_cast<RobeZ>(op);
  if (!robez) {
    return std::nullopt;
  }
  const auto& layer = robez->kernel();

  py::dict params = typeOnlyParams();
  params["num_embedding_lookups"] = layer.numEmbeddingLookups();
  params["lookup_size"] = layer.lookupSize();
  params["log_embedding_block_size"] = layer.logEmbeddingBlockSize();
  params["reduction"] = reductionToStr(layer.reduction());
  // py::cast maps an empty numTokensPerInput to None, which read<std::optional<uint64_t>> maps
  // back to an empty optional in fromParams.
  params["num_tokens_per_input"] = py::cast(layer.numTokensPerInput());
  params["update_chunk_size"] = layer.updateChunkSize();
  params["hash_seed"] = layer.hashSeed();
  // The block is exported flat, as one 1-D array of all its floats.
  params["embedding_block"] =
      copyToNumpy(layer.embeddingBlock().data(), {layer.embeddingBlock().size()});
  return params;
}

std::pair<OpPtr, OpApplyFunc> RobeZOpConverter::fromParams(const py::dict& params) const {
  const auto numEmbeddingLookups = read<uint64_t>(params, "num_embedding_lookups");
  const auto lookupSize = read<uint64_t>(params, "lookup_size");
  const auto logEmbeddingBlockSize = read<uint64_t>(params, "log_embedding_block_size");
  const auto reduction = read<std::string>(params, "reduction");
  const auto numTokensPerInput = read<std::optional<uint64_t>>(params, "num_tokens_per_input");
  const auto updateChunkSize = read<uint64_t>(params, "update_chunk_size");
  const auto hashSeed = read<uint32_t>(params, "hash_seed");
  const auto embeddingBlock = read<FloatArray>(params, "embedding_block");

  // The hyperparameters alone fix the block's size here; the dict's array only supplies values.
  auto op = RobeZ::make(numEmbeddingLookups, lookupSize, logEmbeddingBlockSize, reduction,
                        numTokensPerInput, updateChunkSize, hashSeed);

  auto& block = op->kernel().embeddingBlock();
  // The expected size comes from the newly made op, not from the dict, so a block saved with a
  // different log_embedding_block_size is refused rather than partly copied.
  if (!hasShape(embeddingBlock, {static_cast<py::ssize_t>(block.size())})) {
    throw std::invalid_argument("Expected embedding block to be 1D array of size " +
                                std::to_string(block.size()) + ".");
  }
  std::copy(embeddingBlock.data(), embeddingBlock.data() + block.size(), block.begin());

  return {op, getUnaryApplyFunc<RobeZ>()};
}

// --- Layer norm -------------------------------------------------------------------

std::optional<py::dict> LayerNormOpConverter::toParams(const OpPtr& op) const {
  // Only gamma and beta are exported; the dimension is recovered from their length on the way
  // back.
  auto layerNorm = std::dynamic_pointer_cast<LayerNorm>(op);
  if (!layerNorm) {
    return std::nullopt;
  }
  const size_t dim = layerNorm->dim();
  py::dict params = typeOnlyParams();
  params["gamma"] = copyToNumpy(layerNorm->gamma().data(), {dim});
  params["beta"] = copyToNumpy(layerNorm->beta().data(), {dim});
  return params;
}

std::pair<OpPtr, OpApplyFunc> LayerNormOpConverter::fromParams(const py::dict& params) const {
  const auto gamma = read<FloatArray>(params, "gamma");
  const auto beta = read<FloatArray>(params, "beta");
  // Both arrays must be 1-D and of equal length, e.g. gamma of shape (64,) with beta of shape
  // (32,) is refused.
  if (gamma.ndim() != 1 || beta.ndim() != 1 || gamma.shape(0) != beta.shape(0)) {
    throw std::invalid_argument("Expected gamma and beta to be 1D arrays of the same size.");
  }
  auto op = LayerNorm::fromParameters(gamma.data(), beta.data(),
                                      static_cast<uint32_t>(gamma.shape(0)));
  return {op, getUnaryApplyFunc<LayerNorm>()};
}

// --- Concatenate and tanh ---------------------------------------------------------------

std::optional<py::dict> ConcatenateOpConverter::toParams(const OpPtr& op) const {
  if (!std::dynamic_pointer_cast<Concatenate>(op)) {
    return std::nullopt;
  }
  return typeOnlyParams();
}

std::pair<OpPtr, OpApplyFunc> ConcatenateOpConverter::fromParams(
    const py::dict& /*params*/) const {
  // Concatenate takes the whole input list rather than a single input, so it gets its own apply
  // function. The function downcasts the op it is handed and throws runtime_error for any op of
  // another type.
  OpApplyFunc apply = [](const OpPtr& op, const ComputationList& inputs) -> ComputationPtr {
    auto concat = std::dynamic_pointer_cast<Concatenate>(op);
    if (!concat) {
      throw std::runtime_error("Op type mismatch in apply func.");
    }
    return concat->applyToInputs(inputs);
  };
  return {Concatenate::make(), std::move(apply)};
}

std::optional<py::dict> TanhOpConverter::toParams(const OpPtr& op) const {
  if (!std::dynamic_pointer_cast<Tanh>(op)) {
    return std::nullopt;
  }
  return typeOnlyParams();
}

std::pair<OpPtr, OpApplyFunc> TanhOpConverter::fromParams(const py::dict& /*params*/) const {
  // No parameters are read; every Tanh is rebuilt from the type alone.
  return {Tanh::make(), getUnaryApplyFunc<Tanh>()};
}

// One converter per op kind. dynamic_pointer_cast also accepts subclasses, so for ops of unrelated
// types at most one entry's toParams returns a dict.
const std::vector<OpConverterPtr> opConverters = {
    std::make_shared<FullyConnectedOpConverter>(), std::make_shared<EmbeddingOpConverter>(),
    std::make_shared<RobeZOpConverter>(),          std::make_shared<LayerNormOpConverter>(),
    std::make_shared<ConcatenateOpConverter>(),    std::make_shared<TanhOpConverter>(),
};

}  // namespace velmora::kesh::python
