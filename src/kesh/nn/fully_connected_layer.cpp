/*
 * Holds a dense weight matrix, one row of input_dim floats per output neuron, with its biases, and
 * computes forward passes, backward passes and optimizer steps over dense or sparse vectors. For a
 * sparse output, the active neurons are chosen by a neuron index whose contents are built from the
 * weight rows, so it is refilled when the weights change. Backward adds weight gradients
 * atomically per sample; inside a beginBatchBackward/finishBatchBackward bracket it instead
 * records each sample and adds everything at the close, with each row owned by one thread and
 * samples taken in order. initOptimizer must run before backward or update. The rows and columns
 * marked by backward choose what updateParameters steps, and the marks are cleared after each
 * step.
 */
#include "kesh/nn/fully_connected_layer.hpp"

#include <Eigen/Core>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/archive.hpp"
#include "hashing/dwta.hpp"
#include "hashing/fast_srp.hpp"
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/impl/row_kernels.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/sampling_config.hpp"
#include "module/console.hpp"
#include "module/parallel.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {

using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr float kSoftmaxEpsilon = 1e-7F;

// Concurrent samples add into one gradient array: the atomic addition makes
// the result the sum over all of them, whatever the interleaving.
inline void atomicAdd(float& target, float value) {
  // Float addition is not associative, so the rounding of the total can depend on the
  // interleaving, unlike the ordered batch close.
  std::atomic_ref<float>(target).fetch_add(value, std::memory_order_relaxed);
}

// The float product is truncated, not rounded: dim 1000 at 0.05 gives 50, and dim 10 at 0.15 gives
// 1, with the 1.5 cut down.
uint64_t truncatedSparseDim(uint64_t dim, float sparsity) {
  return static_cast<uint64_t>(static_cast<float>(dim) * sparsity);
}

bool validSparsity(float sparsity) { return sparsity > 0 && sparsity <= 1; }

std::string shapeText(uint64_t rows, uint64_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// Works in place on len floats. Linear leaves the values as they are, and Sigmoid goes through the
// scalar loop defined below.
void applyActivation(ActivationFunction activation, float* values, uint32_t len) {
  Eigen::Map<Eigen::ArrayXf> z(values, len);
  switch (activation) {
    case ActivationFunction::ReLU:
      z = z.max(0.0F);
      return;
    case ActivationFunction::Linear:
      return;
    case ActivationFunction::Tanh:
      z = z.tanh();
      return;
    case ActivationFunction::Sigmoid:
      applySigmoidScalar(values, values, 0, len);
      return;
    case ActivationFunction::Softmax: {
      if (len == 0) {
        return;
      }
      // The true maximum of the computed logits: a fixed floor such as 0
      // would let every exponential underflow for very negative logits.
      const float max = z.maxCoeff();
      // Example: logits [1, 2, 3] minus their max 3 give exponentials of about [0.135, 0.368, 1],
      // which sum to 1.503, so the outputs are about [0.090, 0.245, 0.665].
      z = (z - max).exp();
      const float sum = z.sum();
      z /= (sum + kSoftmaxEpsilon);
      return;
    }
  }
}

// Moves the loaded values out of the archive entry; their sizes are checked afterwards by
// checkShape.
std::vector<float> loadedParameter(const ar::Archive& archive, const std::string& key) {
  return archive.get(key)->param().moveLoadedParameter();
}

// The bias optimizer is checked as a (dim, 1) matrix, the same shape initOptimizer creates.
void checkOptimizerShape(const Optimizer& optimizer, uint64_t rows, uint64_t cols,
                         const char* what) {
  if (optimizer.rows() != rows || optimizer.cols() != cols) {
    throw std::invalid_argument(std::string("Loaded ") + what + " optimizer of shape " +
                                shapeText(optimizer.rows(), optimizer.cols()) +
                                " does not match the layer's " + what + " of shape " +
                                shapeText(rows, cols) + ".");
  }
}

}  // namespace

// Writes 1 / (1 + e^-x) for each index in [first, last), one element at a time, so input and
// output may be the same buffer, as applyActivation uses it. For example, x = 0 gives 0.5.
void applySigmoidScalar(const float* input, float* output, uint64_t first, uint64_t last) {
  for (uint64_t i = first; i < last; i++) {
    output[i] = 1.0F / (std::exp(-input[i]) + 1.0F);
  }
}

// --- Construction -----------------------------------------------------------

FullyConnectedLayer::FullyConnectedLayer(const FullyConnectedLayerConfig& config,
                                         uint64_t input_dim,
                                         bool disable_sparse_parameter_updates, bool use_bias)
    : _dim(config.dim),
      _inputDim(input_dim),
      _sparseDim(truncatedSparseDim(config.dim, config.sparsity)),
      _sparsity(config.sparsity),
      _activation(config.activation),
      _disableSparseParameterUpdates(disable_sparse_parameter_updates),
      _useBias(use_bias) {
  // Checked before any allocation: a sparsity of 0 or above 1 throws.
  if (!validSparsity(_sparsity)) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  uint64_t weightCount = 0;
  // Each dim must fit 32 bits, because the index and the row pointers are handed u32 dims, and the
  // weight count must fit 64 bits.
  if (_dim > std::numeric_limits<uint32_t>::max() ||
      _inputDim > std::numeric_limits<uint32_t>::max() ||
      __builtin_mul_overflow(_dim, _inputDim, &weightCount)) {
    throw std::invalid_argument("Fully connected layer of shape " + shapeText(_dim, _inputDim) +
                                " is too large.");
  }
  _weights.resize(weightCount);
  _biases.assign(_dim, 0.0F);

  // A single generator draws all the weights and then the biases, so one seed sets both. Without
  // bias, the biases stay at the zeros assigned above.
  std::mt19937 generator(seeding::drawSeed());
  std::normal_distribution<float> distribution(0.0F, 0.01F);
  for (float& weight : _weights) {
    weight = distribution(generator);
  }
  if (_useBias) {
    for (float& bias : _biases) {
      bias = distribution(generator);
    }
  }

  // Only a sparse layer gets an index. It is filled at once from the new weights, keeping its hash
  // functions (false), so the first sparse forward has tables to query.
  if (_sparsity < 1) {
    auto index = config.sampling_config->getNeuronIndex(static_cast<uint32_t>(_dim),
                                                        static_cast<uint32_t>(_inputDim));
    checkIndexFits(*index);
    _neuronIndex = std::move(index);
    _neuronIndex->buildIndex(_weights, static_cast<uint32_t>(_dim), false);
  }
  // Marks for the next sparse update: input columns and output rows, sized to the input dim and
  // the output dim.
  _prevIsActive = BitVector(_inputDim);
  _isActive = BitVector(_dim);
}

// Validates in this order: the sparsity range, the shapes, then the saved index and optimizers
// against those shapes.
FullyConnectedLayer::FullyConnectedLayer(const ar::Archive& archive) {
  _dim = archive.u64("dim");
  _inputDim = archive.u64("input_dim");
  _sparsity = archive.getAs<float>("sparsity");
  if (!validSparsity(_sparsity)) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  // The sparse dim is derived rather than loaded, with the same truncation a new layer uses.
  _sparseDim = truncatedSparseDim(_dim, _sparsity);
  _activation = activationFunctionFromStr(archive.getAs<std::string>("activation"));
  _weights = loadedParameter(archive, "weights");
  _biases = loadedParameter(archive, "biases");
  _indexFrozen = archive.getAs<bool>("index_frozen");
  _disableSparseParameterUpdates = archive.getAs<bool>("disable_sparse_parameter_updates");
  _useBias = archive.getAs<bool>("use_bias");
  checkShape();

  if (archive.contains("neuron_index")) {
    auto index = NeuronIndex::fromArchive(*archive.get("neuron_index"));
    // A null index from the archive counts as missing; if the layer is sparse, it is replaced by
    // the fallback below.
    if (index) {
      checkIndexFits(*index);
      _neuronIndex = std::move(index);
    }
  }
  if (archive.contains("weight_optimizer")) {
    _weightOptimizer = Optimizer::fromArchive(*archive.get("weight_optimizer"));
    checkOptimizerShape(*_weightOptimizer, _dim, _inputDim, "weight");
  }
  if (archive.contains("bias_optimizer")) {
    _biasOptimizer = Optimizer::fromArchive(*archive.get("bias_optimizer"));
    checkOptimizerShape(*_biasOptimizer, _dim, 1, "bias");
  }

  _prevIsActive = BitVector(_inputDim);
  _isActive = BitVector(_dim);
  if (!_neuronIndex && _sparsity < 1) {
    installFallbackIndex();
  }
}

// Needed after loading, when the dims and the arrays come from the archive separately and may
// disagree. For example, a (10, 4) layer needs exactly 40 weights and 10 biases.
void FullyConnectedLayer::checkShape() const {
  uint64_t weightCount = 0;
  if (_dim > std::numeric_limits<uint32_t>::max() ||
      _inputDim > std::numeric_limits<uint32_t>::max() ||
      __builtin_mul_overflow(_dim, _inputDim, &weightCount)) {
    throw std::invalid_argument("Fully connected layer of shape " + shapeText(_dim, _inputDim) +
                                " is too large.");
  }
  if (_weights.size() != weightCount) {
    throw std::invalid_argument("Loaded " + std::to_string(_weights.size()) +
                                " weights for a fully connected layer of shape " +
                                shapeText(_dim, _inputDim) + ", expected " +
                                std::to_string(weightCount) + ".");
  }
  if (_biases.size() != _dim) {
    throw std::invalid_argument("Loaded " + std::to_string(_biases.size()) +
                                " biases for a fully connected layer of dim " +
                                std::to_string(_dim) + ".");
  }
  if (_sparseDim > _dim) {
    throw std::invalid_argument("Sparse dim " + std::to_string(_sparseDim) +
                                " of a fully connected layer cannot exceed its dim " +
                                std::to_string(_dim) + ".");
  }
}

void FullyConnectedLayer::installFallbackIndex() {
  // No usable saved index: an autotuned DWTA index, filled at the next
  // rebuild.
  auto config = DWTASamplingConfig::autotune(static_cast<uint32_t>(_dim), _sparsity, false);
  _neuronIndex =
      config->getNeuronIndex(static_cast<uint32_t>(_dim), static_cast<uint32_t>(_inputDim));
}

void FullyConnectedLayer::checkIndexFits(const NeuronIndex& index) const {
  // The index's ids select weight rows and its hash function reads the input
  // positions, so both must match the layer.
  checkNeuronIndexDim(index, static_cast<uint32_t>(_dim));
  // Only an LSH index with a DWTA or fast SRP hash reports an input dim. Any other index passes on
  // the neuron-id check alone.
  if (const auto* lsh = dynamic_cast<const LshIndex*>(&index)) {
    std::optional<uint32_t> hashInputDim;
    if (const auto* dwta = dynamic_cast<const hashing::DWTAHashFunction*>(lsh->hashFn().get())) {
      hashInputDim = dwta->inputDim();
    } else if (const auto* srp = dynamic_cast<const hashing::FastSRP*>(lsh->hashFn().get())) {
      hashInputDim = srp->inputDim();
    }
    if (hashInputDim && *hashInputDim != _inputDim) {
      throw std::invalid_argument("Hash function with input dimension " +
                                  std::to_string(*hashInputDim) +
                                  " cannot be used in fully connected layer with input dimension " +
                                  std::to_string(_inputDim) + ".");
    }
  }
}

// --- Forward ----------------------------------------------------------------

void FullyConnectedLayer::checkInput(const KeshVector& input) const {
  // A dense input must match input_dim exactly. A sparse input may hold any number of entries, as
  // long as each id is below input_dim.
  if (input.isDense() && input.len != _inputDim) {
    throw std::invalid_argument("Dense input of length " + std::to_string(input.len) +
                                " cannot be passed to fully connected layer with input dim " +
                                std::to_string(_inputDim) + ".");
  }
  if (!input.isDense()) {
    for (uint32_t j = 0; j < input.len; j++) {
      if (input.active_neurons[j] >= _inputDim) {
        throw std::invalid_argument("Input neuron " + std::to_string(input.active_neurons[j]) +
                                    " is out of range for fully connected layer with input dim " +
                                    std::to_string(_inputDim) + ".");
      }
    }
  }
}

void FullyConnectedLayer::checkOutput(const KeshVector& output) const {
  // A dense output must cover every neuron; a sparse one may hold at most dim entries.
  if (output.isDense() ? output.len != _dim : output.len > _dim) {
    throw std::invalid_argument("Output of length " + std::to_string(output.len) +
                                " does not fit fully connected layer with dim " +
                                std::to_string(_dim) + ".");
  }
}

void FullyConnectedLayer::forward(const KeshVector& input, KeshVector& output,
                                  const KeshVector* labels) {
  checkInput(input);
  checkOutput(output);
  const bool denseInput = input.isDense();
  // A dense output never touches the index, so a layer without an index can still compute one.
  // Only a sparse output needs an index.
  if (output.isDense()) {
    if (denseInput) {
      forwardKernel<true, true>(input, output, labels);
    } else {
      forwardKernel<false, true>(input, output, labels);
    }
    return;
  }
  if (!_neuronIndex) {
    throw std::logic_error("Fully connected layer without a neuron index cannot compute a sparse "
                           "output.");
  }
  if (denseInput) {
    forwardKernel<true, false>(input, output, labels);
  } else {
    forwardKernel<false, false>(input, output, labels);
  }
}

template <bool kDenseInput, bool kDenseOutput>
void FullyConnectedLayer::forwardKernel(const KeshVector& input, KeshVector& output,
                                        const KeshVector* labels) {
  // For a sparse output, the index query (given the labels) runs first; the dot products below
  // then read the neuron ids in output.active_neurons. setStoresInIndex chooses whether the query
  // is stored in the index.
  if constexpr (!kDenseOutput) {
    if (_storesInIndex) {
      _neuronIndex->query(input, output, labels);
    } else {
      _neuronIndex->queryWithoutStoring(input, output, labels);
    }
  }

  // Dense to dense is a single matrix-vector product, z = W x + b, with W viewed row-major as
  // (dim, input_dim).
  if constexpr (kDenseInput && kDenseOutput) {
    const Eigen::Map<const RowMajorMatrix> weights(_weights.data(), static_cast<Eigen::Index>(_dim),
                                                   static_cast<Eigen::Index>(_inputDim));
    const Eigen::Map<const Eigen::VectorXf> x(input.activations,
                                              static_cast<Eigen::Index>(_inputDim));
    const Eigen::Map<const Eigen::VectorXf> biases(_biases.data(),
                                                   static_cast<Eigen::Index>(_dim));
    Eigen::Map<Eigen::VectorXf> z(output.activations, static_cast<Eigen::Index>(_dim));
    z.noalias() = weights * x;
    z += biases;
  } else {
    constexpr uint32_t kRowsAhead = 3;
    if constexpr (kDenseInput && !kDenseOutput) {
      // Rows 1 and 2, when present, are requested before the loop, and the loop requests row i + 3
      // as it goes. Each prefetch covers 16 floats, or 64 bytes.
      for (uint32_t i = 1; i < std::min(kRowsAhead, output.len); i++) {
        const float* row = _weights.data() + output.active_neurons[i] * _inputDim;
        for (uint64_t offset = 0; offset < _inputDim; offset += 16) {
          __builtin_prefetch(row + offset);
        }
      }
    }
    for (uint32_t i = 0; i < output.len; i++) {
      // For a dense output the slot is the neuron itself. For a sparse one, slot i holds neuron
      // active_neurons[i], which picks the weight row and the bias.
      const uint64_t neuron = kDenseOutput ? i : output.active_neurons[i];
      const float* row = _weights.data() + neuron * _inputDim;
      float z = 0;
      if constexpr (kDenseInput) {
        if (!kDenseOutput && i + kRowsAhead < output.len) {
          // The active rows lie anywhere in the matrix: ask for one a few
          // rows ahead now.
          const float* next =
              _weights.data() + output.active_neurons[i + kRowsAhead] * _inputDim;
          for (uint64_t offset = 0; offset < _inputDim; offset += 16) {
            __builtin_prefetch(next + offset);
          }
        }
        z = detail::rowDot(row, input.activations, _inputDim);
      } else {
        for (uint32_t j = 0; j < input.len; j++) {
          z += row[input.active_neurons[j]] * input.activations[j];
        }
      }
      output.activations[i] = _biases[neuron] + z;
    }
  }
  // The activation covers only the len computed slots, so a sparse softmax normalizes over the
  // active neurons alone.
  applyActivation(_activation, output.activations, output.len);
}

// --- Backward ---------------------------------------------------------------

void FullyConnectedLayer::backpropagate(KeshVector& input, KeshVector& output, uint32_t sample) {
  backpropagateKernel<true>(input, input.gradients, output, sample);
}

void FullyConnectedLayer::backpropagateInputLayer(const KeshVector& input, KeshVector& output,
                                                  uint32_t sample) {
  backpropagateKernel<false>(input, nullptr, output, sample);
}

template <bool kWithInputGradients>
void FullyConnectedLayer::backpropagateKernel(const KeshVector& input, float* inputGradients,
                                              KeshVector& output, uint32_t sample) {
  // initOptimizer sizes the gradient arrays; backward before that call has nothing to add into.
  if (_weightGradients.size() != _weights.size() || _biasGradients.size() != _biases.size()) {
    throw std::logic_error(
        "Fully connected layer cannot backpropagate before its optimizer is initialized.");
  }
  if constexpr (kWithInputGradients) {
    if (inputGradients == nullptr) {
      throw std::invalid_argument("Input of fully connected layer carries no gradients.");
    }
  }
  checkInput(input);
  checkOutput(output);
  // Inside an open bracket, a sample with a real index is recorded and its weight and bias
  // gradients are deferred. kNoSample, or a closed bracket, takes the atomic path below.
  const bool noted = _batchOpen && sample != kNoSample;
  // beginBatchBackward sizes the per-sample lists, so a sample index beyond them has no slot.
  if (noted && sample >= _notedBySample.size()) {
    throw std::logic_error("Sample " + std::to_string(sample) +
                           " lies outside the batch opened for the backward pass.");
  }
  const bool denseInput = input.isDense();
  const bool denseOutput = output.isDense();
  // Marking happens before the gradient loop and covers every active neuron, including those whose
  // gradient turns out to be zero.
  if (_marksUpdates) {
    markForUpdate(input, output);
  }
  for (uint32_t i = 0; i < output.len; i++) {
    float gradient = output.gradients[i];
    const float activation = output.activations[i];
    // The derivative is taken from the stored output a. ReLU passes the gradient only where a > 0,
    // and tanh scales it by 1 - a^2 (a = 0.5 gives 0.75). Softmax, Sigmoid and Linear pass the
    // gradient unchanged here.
    switch (_activation) {
      case ActivationFunction::ReLU:
        gradient *= activation > 0 ? 1.0F : 0.0F;
        break;
      case ActivationFunction::Tanh:
        gradient *= 1 - activation * activation;
        break;
      case ActivationFunction::Softmax:
      case ActivationFunction::Sigmoid:
      case ActivationFunction::Linear:
        break;
    }
    // The scaled value is written back because the deferred close reads output.gradients. The
    // recorded input and output vectors must therefore stay alive and unchanged until
    // finishBatchBackward.
    output.gradients[i] = gradient;
    // A zero gradient adds nothing to any array, which also covers an inactive ReLU neuron.
    if (gradient == 0) {
      continue;
    }
    const uint64_t neuron = denseOutput ? i : output.active_neurons[i];
    const float* row = _weights.data() + neuron * _inputDim;
    // Input gradients are added immediately on both paths, because only this sample's own input
    // vector is written.
    if constexpr (kWithInputGradients) {
      if (denseInput) {
        detail::rowAxpy(gradient, row, inputGradients, input.len);
      } else {
        for (uint32_t j = 0; j < input.len; j++) {
          inputGradients[j] += row[input.active_neurons[j]] * gradient;
        }
      }
    }
    // Deferred: the close adds this neuron's weight and bias gradients.
    if (noted) {
      continue;
    }
    // Outside a batch bracket other samples may add into the same row.
    float* gradientRow = _weightGradients.data() + neuron * _inputDim;
    for (uint32_t j = 0; j < input.len; j++) {
      const uint32_t k = denseInput ? j : input.active_neurons[j];
      atomicAdd(gradientRow[k], input.activations[j] * gradient);
    }
    atomicAdd(_biasGradients[neuron], gradient);
  }
  // Records where this sample's grouping starts, which is grouped.size() before the append, so the
  // close can find its per-block segments. Dense outputs are not grouped, because the range-owned
  // close walks them neuron by neuron.
  if (noted) {
    std::vector<uint32_t>& grouped = _groupedBySample[sample];
    _notedBySample[sample].push_back(NotedPass{&input, &output, sample, grouped.size()});
    if (!denseOutput) {
      groupByRowBlock(output, grouped);
    }
  }
}

void FullyConnectedLayer::markForUpdate(const KeshVector& input, const KeshVector& output) {
  // Every active neuron, whatever its gradient: the update steps the rows the
  // sample computed.
  if (!output.isDense()) {
    for (uint32_t i = 0; i < output.len; i++) {
      _isActive.set(output.active_neurons[i]);
    }
  }
  if (!input.isDense()) {
    for (uint32_t j = 0; j < input.len; j++) {
      _prevIsActive.set(input.active_neurons[j]);
    }
  }
  // Only the last sample's density is kept, and updateParameters picks the shape of its step from
  // these two values.
  _prevIsDense.store(input.isDense(), std::memory_order_relaxed);
  _thisIsDense.store(output.isDense(), std::memory_order_relaxed);
}

// Uses plain additions, because the close gives each row to a single thread. The bias gradient for
// the neuron is added here too.
void FullyConnectedLayer::addRowGradient(uint64_t neuron, const KeshVector& input, float g) {
  float* gradientRow = _weightGradients.data() + neuron * _inputDim;
  if (input.isDense()) {
    detail::rowAxpy(g, input.activations, gradientRow, input.len);
  } else {
    for (uint32_t j = 0; j < input.len; j++) {
      gradientRow[input.active_neurons[j]] += input.activations[j] * g;
    }
  }
  _biasGradients[neuron] += g;
}

// The lists only grow, so a smaller batch reuses them; all of them are cleared for the new batch.
void FullyConnectedLayer::beginBatchBackward(uint32_t batch_size) {
  if (_notedBySample.size() < batch_size) {
    _notedBySample.resize(batch_size);
    _groupedBySample.resize(batch_size);
  }
  for (auto& passes : _notedBySample) {
    passes.clear();
  }
  for (auto& grouped : _groupedBySample) {
    grouped.clear();
  }
  // Blocks of 2^shift rows hold about 512 KiB of gradient rows, and there
  // are at most 256 of them (larger blocks for larger layers).
  constexpr uint64_t kBlockFloats = uint64_t{1} << 17;
  constexpr uint64_t kMaxBlocks = 256;
  uint32_t shift = 0;
  // Example: with input_dim 1024 and dim 10000 the loop stops at shift 7, where 2^8 × 1024 exceeds
  // 2^17. That gives blocks of 128 rows (131072 floats, 512 KiB) and (9999 >> 7) + 1 = 79 blocks.
  while (shift < 31 && ((uint64_t{2} << shift) * std::max<uint64_t>(_inputDim, 1) <= kBlockFloats ||
                        ((std::max<uint64_t>(_dim, 1) - 1) >> shift) + 1 > kMaxBlocks)) {
    shift++;
  }
  _rowBlockShift = shift;
  _rowBlocks = ((std::max<uint64_t>(_dim, 1) - 1) >> shift) + 1;
  _batchOpen = true;
}

// A close without an open bracket does nothing. Passes are collected in sample order, and within a
// sample in recording order, which sets the order in which each row adds.
void FullyConnectedLayer::finishBatchBackward() {
  if (!_batchOpen) {
    return;
  }
  _batchOpen = false;
  _notedPasses.clear();
  for (auto& passes : _notedBySample) {
    _notedPasses.insert(_notedPasses.end(), passes.begin(), passes.end());
    passes.clear();
  }
  // With nothing recorded, or no rows, there is nothing to add, and the per-sample lists are
  // already empty.
  if (_notedPasses.empty() || _dim == 0) {
    return;
  }
  // The block grouping made during backward is used only if every pass has a sparse output. A
  // single dense output sends all passes through the range split below.
  if (std::none_of(_notedPasses.begin(), _notedPasses.end(),
                   [](const NotedPass& pass) { return pass.output->isDense(); })) {
    addSparseOutputGradients();
    return;
  }
  // The neurons are split into ranges, each range owned by one thread: no
  // two threads add into one gradient row. Each range walks the passes in
  // sample order, so every row adds its contributions in that order, as a
  // sequential pass would, on any thread count.
  const uint64_t threads = static_cast<uint64_t>(std::max(1, omp_get_max_threads()));
  // Example: dim 10 on 2 threads gives 8 ranges: [0,1), [1,2), [2,3), [3,5), [5,6), [6,7), [7,8),
  // [8,10). Each range scans every sparse pass's ids and keeps only its own.
  const uint64_t ranges = std::min<uint64_t>(_dim, 4 * threads);
  parallelForDynamic<uint64_t>(0, ranges, [&](uint64_t range) {
    const uint64_t low = _dim * range / ranges;
    const uint64_t high = _dim * (range + 1) / ranges;
    for (const NotedPass& pass : _notedPasses) {
      const KeshVector& out = *pass.output;
      if (out.isDense()) {
        for (uint64_t n = low; n < high; n++) {
          if (out.gradients[n] != 0) {
            addRowGradient(n, *pass.input, out.gradients[n]);
          }
        }
        continue;
      }
      for (uint32_t i = 0; i < out.len; i++) {
        const uint32_t n = out.active_neurons[i];
        if (n >= low && n < high && out.gradients[i] != 0) {
          addRowGradient(n, *pass.input, out.gradients[i]);
        }
      }
    }
  });
}

// For one sparse output, appends a header of rowBlocks + 1 counters, followed by the positions of
// its counted entries ordered by row block and, within a block, by position.
void FullyConnectedLayer::groupByRowBlock(const KeshVector& output,
                                          std::vector<uint32_t>& grouped) const {
  const uint64_t ends = grouped.size();
  grouped.resize(ends + _rowBlocks + 1 + output.len);
  uint32_t* end = grouped.data() + ends;
  uint32_t* positions = end + _rowBlocks + 1;
  std::fill(end, end + _rowBlocks + 1, 0U);
  // Ids beyond the layer add nothing (as in the range-owned close).
  auto counted = [&](uint32_t i) {
    return output.gradients[i] != 0 && output.active_neurons[i] < _dim;
  };
  for (uint32_t i = 0; i < output.len; i++) {
    if (counted(i)) {
      // Counts go one slot up, so the prefix sum below turns end[block] into the block's first
      // place.
      end[(output.active_neurons[i] >> _rowBlockShift) + 1]++;
    }
  }
  for (uint64_t block = 0; block < _rowBlocks; block++) {
    end[block + 1] += end[block];
  }
  // end[block] is now the block's first place; each placed position moves it
  // on, so it ends as the block's end.
  for (uint32_t i = 0; i < output.len; i++) {
    if (counted(i)) {
      positions[end[output.active_neurons[i] >> _rowBlockShift]++] = i;
    }
  }
  // Example: with 2 blocks and counted entries in blocks 0, 1, 0, the counts [0, 2, 1] sum to [0,
  // 2, 3]. Placing gives positions [0, 2, 1] and ends [2, 3, 3], so block 0 is [0, 2) and block 1
  // is [2, 3). The resize to a total of 3 drops the unused tail.
  grouped.resize(ends + _rowBlocks + 1 + end[_rowBlocks - 1]);
}

void FullyConnectedLayer::addSparseOutputGradients() {
  // Each block of rows (about 512 KiB of gradient rows, so they stay in a
  // core's cache) is owned by one thread, which walks the passes in sample
  // order and adds each pass's gradients of that block: every row adds its
  // contributions in the order of a sequential pass, on any thread count.
  // While a pass is added, the rows of the next pass's gradients in the same
  // block are asked for.
  const uint64_t prefetchFloats = std::min<uint64_t>(_inputDim, 256);
  // A pass's segment for a block runs from the previous block's end (0 for block 0) to this
  // block's end, read from the header that groupByRowBlock wrote at pass.grouped.
  auto segment = [&](const NotedPass& pass, uint64_t block) {
    const uint32_t* grouped = _groupedBySample[pass.sample].data() + pass.grouped;
    const uint32_t* positions = grouped + _rowBlocks + 1;
    return std::pair<const uint32_t*, const uint32_t*>(
        positions + (block == 0 ? 0 : grouped[block - 1]), positions + grouped[block]);
  };
  parallelForDynamic<uint64_t>(0, _rowBlocks, [&](uint64_t block) {
    for (uint64_t p = 0; p < _notedPasses.size(); p++) {
      const NotedPass& pass = _notedPasses[p];
      if (p + 1 < _notedPasses.size()) {
        const NotedPass& next = _notedPasses[p + 1];
        const auto [first, last] = segment(next, block);
        // Only the first 256 floats (1 KiB) of each of the next pass's rows are prefetched, and
        // for writing.
        for (const uint32_t* position = first; position != last; position++) {
          const float* row =
              _weightGradients.data() + uint64_t{next.output->active_neurons[*position]} * _inputDim;
          for (uint64_t offset = 0; offset < prefetchFloats; offset += 16) {
            __builtin_prefetch(row + offset, /*rw=*/1);
          }
        }
      }
      const auto [first, last] = segment(pass, block);
      for (const uint32_t* position = first; position != last; position++) {
        addRowGradient(pass.output->active_neurons[*position], *pass.input,
                       pass.output->gradients[*position]);
      }
    }
  });
}

// --- Update -------------------------------------------------------------------

void FullyConnectedLayer::updateParameters(float learning_rate, uint32_t train_steps) {
  // initOptimizer must have run; it also sizes the gradient arrays read here.
  if (!_weightOptimizer || !_biasOptimizer) {
    throw std::logic_error(
        "Fully connected layer cannot update its parameters before its optimizer is "
        "initialized.");
  }
  const bool prevIsDense = _prevIsDense.load(std::memory_order_relaxed);
  const bool thisIsDense = _thisIsDense.load(std::memory_order_relaxed);

  // Disabled sparse updates, or dense on both sides, step the whole matrix. Dense input with
  // sparse output steps the marked rows, sparse input with dense output steps the marked columns,
  // and sparse on both sides steps by the marked rows and columns.
  if (_disableSparseParameterUpdates || (prevIsDense && thisIsDense)) {
    _weightOptimizer->updateDense(_weights, _weightGradients, learning_rate, train_steps);
  } else if (prevIsDense) {
    _weightOptimizer->updateSparseRows(_weights, _weightGradients, _isActive, learning_rate,
                                       train_steps, /*reset_rows=*/false);
  } else if (thisIsDense) {
    _weightOptimizer->updateSparseCols(_weights, _weightGradients, _prevIsActive, learning_rate,
                                       train_steps);
  } else {
    _weightOptimizer->updateSparseRowsAndCols(_weights, _weightGradients, _isActive,
                                              _prevIsActive, learning_rate, train_steps);
  }

  if (_useBias) {
    // Biases depend only on the output side, one per neuron, so the marked rows are stepped when
    // the output was sparse. Without bias they are never stepped.
    if (_disableSparseParameterUpdates || thisIsDense) {
      _biasOptimizer->updateDense(_biases, _biasGradients, learning_rate, train_steps);
    } else {
      _biasOptimizer->updateSparseRows(_biases, _biasGradients, _isActive, learning_rate,
                                       train_steps, /*reset_rows=*/false);
    }
  }

  // Marks are cleared after each update, so the next update sees only the rows and columns touched
  // since this one.
  _prevIsActive.clearAll();
  _isActive.clearAll();
}

void FullyConnectedLayer::initOptimizer(const OptimizerFactoryPtr& optimizer_factory,
                                        bool replace_existing) {
  // Existing optimizers are kept unless replace_existing is set, and a null factory is an error
  // only when an optimizer must be made. The gradients are zeroed on every call either way.
  if (!_weightOptimizer || !_biasOptimizer || replace_existing) {
    if (!optimizer_factory) {
      throw std::invalid_argument("Cannot initialize optimizer from a null factory.");
    }
    _weightOptimizer = optimizer_factory->makeOptimizer(_dim, _inputDim);
    _biasOptimizer = optimizer_factory->makeOptimizer(_dim, 1);
  }
  _weightGradients.assign(_weights.size(), 0.0F);
  _biasGradients.assign(_biases.size(), 0.0F);
}

// --- Neuron index ---------------------------------------------------------

void FullyConnectedLayer::buildHashTables() {
  // Does nothing for a dense layer, a frozen one, or one without an index. Otherwise it refills
  // the tables from the current weights and keeps the hash functions (false).
  if (_sparsity >= 1 || _indexFrozen || !_neuronIndex) {
    return;
  }
  _neuronIndex->buildIndex(_weights, static_cast<uint32_t>(_dim), false);
}

void FullyConnectedLayer::reconstructHashFunctions() {
  // Same guards as buildHashTables; true also draws new hash functions before the tables are
  // filled.
  if (_sparsity >= 1 || _indexFrozen || !_neuronIndex) {
    return;
  }
  _neuronIndex->buildIndex(_weights, static_cast<uint32_t>(_dim), true);
}

// A non-null index is checked and filled from the current weights before it replaces the old one,
// even when the layer is frozen. Null removes the index, after which a sparse forward throws until
// a new one is set.
void FullyConnectedLayer::setNeuronIndex(std::shared_ptr<NeuronIndex> index) {
  if (index) {
    checkIndexFits(*index);
    index->buildIndex(_weights, static_cast<uint32_t>(_dim), false);
  }
  _neuronIndex = std::move(index);
}

// Wraps the given hash function and table in an LshIndex once they agree with each other and with
// the layer. The table is used as given and is not refilled from the weights.
void FullyConnectedLayer::setHashTable(std::shared_ptr<hashing::HashFunction> hash_fn,
                                       std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  if (!hash_fn || !hash_table) {
    throw std::invalid_argument("Cannot set a null hash function or hash table.");
  }
  if (hash_fn->getNumTables() != hash_table->getNumTables()) {
    throw std::invalid_argument("Hash function returning " +
                                std::to_string(hash_fn->getNumTables()) +
                                "hashes cannot be used used with a hash table with " +
                                std::to_string(hash_table->getNumTables()) + " tables.");
  }
  if (hash_fn->getRange() != hash_table->getTableRange()) {
    throw std::invalid_argument("Hash function with range " + std::to_string(hash_fn->getRange()) +
                                " cannot be used with hash table with range " +
                                std::to_string(hash_table->getTableRange()) + ".");
  }
  // Example: a 1000-neuron layer rejects a table that stores label 1000, because ids pick weight
  // rows 0 to 999.
  const uint32_t maxLabel = hash_table->maxStoredLabel();
  if (maxLabel >= _dim) {
    throw std::invalid_argument("Hash table containing neuron index " + std::to_string(maxLabel) +
                                " cannot be used in fully connected layer with dimension " +
                                std::to_string(_dim) + ".");
  }
  auto index = std::make_shared<LshIndex>(static_cast<uint32_t>(_dim), std::move(hash_fn),
                                          std::move(hash_table));
  checkIndexFits(*index);
  _neuronIndex = std::move(index);
}

std::pair<std::shared_ptr<hashing::HashFunction>, std::shared_ptr<hashtable::SampledHashTable>>
FullyConnectedLayer::getHashTable() const {
  // Returns an empty pair when there is no index or the index is not an LSH index.
  if (const auto* lsh = dynamic_cast<const LshIndex*>(_neuronIndex.get())) {
    return {lsh->hashFn(), lsh->hashTable()};
  }
  return {};
}

void FullyConnectedLayer::setSparsity(float sparsity, bool rebuild_hash_tables,
                                      bool experimental_autotune) {
  // Dense to sparse builds a new autotuned DWTA index, and sparse to dense drops the index. Sparse
  // to sparse re-autotunes and refills the existing index only when asked and an index exists;
  // otherwise only the sparse dim changes. Dense to dense changes nothing.
  if (!validSparsity(sparsity)) {
    throw std::invalid_argument("sparsity must be between 0 exclusive and 1 inclusive.");
  }
  // Prints a warning, without failing, for any sparsity in (0.2, 1).
  if (static_cast<double>(sparsity) > 0.2 && sparsity < 1) {
    std::ostringstream line;
    line << "WARNING: Using large sparsity value " << sparsity
         << " in Layer, consider decreasing sparsity\n";
    console::write(line.str());
  }
  const auto dim = static_cast<uint32_t>(_dim);
  const auto inputDim = static_cast<uint32_t>(_inputDim);
  if (_sparsity == 1 && sparsity < 1) {
    _sparsity = sparsity;
    _sparseDim = truncatedSparseDim(_dim, sparsity);
    seeding::drawSeed();
    auto config = DWTASamplingConfig::autotune(dim, sparsity, experimental_autotune);
    _neuronIndex = config->getNeuronIndex(dim, inputDim);
    // Built at once: an empty index would hand out only its fill neurons
    // until the next scheduled rebuild.
    _neuronIndex->buildIndex(_weights, dim, false);
  } else if (_sparsity < 1 && sparsity == 1) {
    _sparsity = 1;
    _sparseDim = _dim;
    _neuronIndex.reset();
  } else if (_sparsity < 1 && sparsity < 1) {
    _sparsity = sparsity;
    _sparseDim = truncatedSparseDim(_dim, sparsity);
    if (rebuild_hash_tables && _neuronIndex) {
      _neuronIndex->autotuneForNewSparsity(dim, inputDim, sparsity, experimental_autotune);
      // The re-autotuned table starts empty; fill it from the weights now.
      _neuronIndex->buildIndex(_weights, dim, false);
    }
  }
}

// --- Accessors ------------------------------------------------------------

std::vector<float> FullyConnectedLayer::getWeightsByNeuron(uint32_t neuron_id) const {
  // Returns a copy of row neuron_id, which holds the neuron's input_dim incoming weights.
  if (neuron_id >= _dim) {
    throw std::invalid_argument(
        "Passed in neuron_id too large for this layer. Should be less than the output dim of " +
        std::to_string(_dim) + ".");
  }
  const auto begin = _weights.begin() + static_cast<std::ptrdiff_t>(neuron_id * _inputDim);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(_inputDim));
}

void FullyConnectedLayer::setWeights(const float* weights) {
  // Reads exactly dim × input_dim floats from the caller, row-major. The index is refilled unless
  // the layer is dense or frozen, because the index is built from the weights. setBiases refills
  // nothing, since the index reads weights alone.
  std::copy(weights, weights + _weights.size(), _weights.begin());
  if (_sparsity < 1 && !_indexFrozen && _neuronIndex) {
    _neuronIndex->buildIndex(_weights, static_cast<uint32_t>(_dim), false);
  }
}

void FullyConnectedLayer::setBiases(const float* biases) {
  std::copy(biases, biases + _biases.size(), _biases.begin());
}

void FullyConnectedLayer::summarizeSampling(std::ostream& summary) const {
  if (_neuronIndex) {
    _neuronIndex->summarize(summary);
  }
}

// Writes the keys the archive constructor reads back. The sparse dim is left out and recomputed on
// load, and the neuron index is written whenever one exists.
void FullyConnectedLayer::addToArchive(ar::Map& map, const std::shared_ptr<const Op>& owner,
                                       bool with_optimizer) const {
  map.set("dim", ar::Value<uint64_t>::make(_dim));
  map.set("input_dim", ar::Value<uint64_t>::make(_inputDim));
  map.set("sparsity", ar::Value<float>::make(_sparsity));
  map.set("activation", ar::Value<std::string>::make(activationFunctionToStr(_activation)));
  map.set("use_bias", ar::Value<bool>::make(_useBias));
  map.set("weights", ar::ParameterReference::make(_weights, owner));
  map.set("biases", ar::ParameterReference::make(_biases, owner));
  if (_neuronIndex) {
    map.set("neuron_index", _neuronIndex->toArchive());
  }
  map.set("index_frozen", ar::Value<bool>::make(_indexFrozen));
  // Optimizers are saved only when asked for and when both exist. A layer loaded without them
  // needs initOptimizer before backward or update.
  if (with_optimizer && _weightOptimizer && _biasOptimizer) {
    map.set("weight_optimizer", _weightOptimizer->toArchive(owner));
    map.set("bias_optimizer", _biasOptimizer->toArchive(owner));
  }
  map.set("disable_sparse_parameter_updates",
          ar::Value<bool>::make(_disableSparseParameterUpdates));
}

}  // namespace velmora::kesh
