/*
 * Builds, pretrains and fine-tunes an embedding model for seismic subcubes. make checks the
 * geometry, the size name and the embedding dimension, then buildModel chains the patch layer, the
 * patch sum, the tanh embedding and a softmax decoder with cross-entropy. Pretraining needs no
 * labels from the caller. subcubePatchHashes turns each subcube's volume and origin into hashed
 * grid-cell ids, and pretrainingLabels packs these into sparse batches for the base's training.
 * prepareFinetuning swaps in a model that ends at the embedding and uses an external loss.
 * finetuningStep wraps the forward and backpropagate calls so that a failed first switch is
 * undone. _mode is the shared state: it blocks pretraining after the switch and picks the
 * embedding computation in setModel.
 */
#include "kesh/seismic/seismic_embedding.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include "hashing/murmur_hash.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/seismic/impl/patch_network.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/contrastive_loss.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh::seismic {

namespace {

// Width of the patch layer, of each patch's output and of their sum.
constexpr uint32_t kPatchEmbeddingDim = 100000;
// Each patch's layer keeps a 0.01 share of its 100000 outputs, about 1000.
constexpr float kPatchEmbeddingSparsity = 0.01F;

struct DecoderSize {
  uint32_t dim;
  float sparsity;
};

// The names are matched exactly. Each size keeps about 2000 to 2500 decoder outputs active: 20000
// × 0.1, 50000 × 0.05 and 100000 × 0.025.
DecoderSize decoderSize(const std::string& size) {
  if (size == "small") {
    return {20000, 0.1F};
  }
  if (size == "medium") {
    return {50000, 0.05F};
  }
  if (size == "large") {
    return {100000, 0.025F};
  }
  throw std::invalid_argument("Invalid model size. Please use 'small', 'medium', or 'large.");
}

// The low byte goes first whatever the host's byte order, so the hash keys, and with them the
// label ids, are the same on every platform. For example, 258 becomes 02 01 00 00 00 00 00 00.
void appendLittleEndian(uint64_t value, uint8_t* bytes) {
  for (size_t i = 0; i < 8; i++) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::vector<uint32_t> subcubePatchHashes(const SubcubeMetadata& metadata,
                                         const Shape3D& subcube_shape, uint64_t cell_size,
                                         uint32_t label_dim) {
  // A zero cell size would divide by zero below, and a zero label_dim would take a modulo by zero.
  if (cell_size == 0 || label_dim == 0) {
    throw std::invalid_argument("Expected a nonzero cell size and label dimension.");
  }
  // The seed mixes the volume name's bytes with the cell size. The same coordinates in another
  // volume, or with another cell size, therefore hash from a different seed.
  const auto seed = hashing::murmurHash3(metadata.volume.data(),
                                         static_cast<uint32_t>(metadata.volume.size()),
                                         static_cast<uint32_t>(cell_size));
  // Truncating division gives the origin's cell. For example, x = 70 with cells of 32 gives cell
  // 2, so an unaligned origin counts from the cell it falls in.
  const uint64_t bx = metadata.x / cell_size;
  const uint64_t by = metadata.y / cell_size;
  const uint64_t bz = metadata.z / cell_size;
  // This counts cells per axis, with at least one. A 64-wide subcube with 32-wide cells gives 2,
  // and a 20-wide one gives 0, raised to 1. A 64³ subcube therefore yields 8 ids.
  const uint64_t nx = std::max<uint64_t>(subcube_shape.x / cell_size, 1);
  const uint64_t ny = std::max<uint64_t>(subcube_shape.y / cell_size, 1);
  const uint64_t nz = std::max<uint64_t>(subcube_shape.z / cell_size, 1);

  std::vector<uint32_t> ids;
  ids.reserve(nx * ny * nz);
  // The 24-byte key holds the x, y and z cell indices, 8 bytes each. Each loop rewrites only its
  // own third, so the inner loop re-encodes just z.
  std::array<uint8_t, 24> key{};
  for (uint64_t i = 0; i < nx; i++) {
    appendLittleEndian(bx + i, key.data());
    for (uint64_t j = 0; j < ny; j++) {
      appendLittleEndian(by + j, key.data() + 8);
      for (uint64_t k = 0; k < nz; k++) {
        appendLittleEndian(bz + k, key.data() + 16);
        // The modulo folds each hash into the label range. Distinct cells can land on the same id,
        // so one subcube's ids may repeat.
        ids.push_back(hashing::murmurHash3(key.data(), key.size(), seed) % label_dim);
      }
    }
  }
  return ids;
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::make(const Shape3D& subcube_shape,
                                                         const Shape3D& patch_shape,
                                                         uint64_t embedding_dim,
                                                         const std::string& size,
                                                         const std::optional<Shape3D>& max_pool) {
  // The geometry is built first, so its checks throw before the size and dimension checks.
  SubcubeGeometry geometry(subcube_shape, patch_shape, max_pool);
  const DecoderSize decoder = decoderSize(size);
  if (embedding_dim == 0 || embedding_dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Expected embedding_dim to be between 1 and 4294967295, but it "
                                "is " +
                                std::to_string(embedding_dim) + ".");
  }
  // The range check above keeps the cast to uint32_t from truncating.
  ModelPtr model = buildModel(geometry.nPatches(), geometry.patchSize(),
                              static_cast<uint32_t>(embedding_dim), decoder.dim, decoder.sparsity);
  return std::make_shared<SeismicEmbedding>(std::move(geometry), std::move(model));
}

std::shared_ptr<SeismicEmbedding> SeismicEmbedding::make(uint64_t subcube_side,
                                                         uint64_t patch_side,
                                                         uint64_t embedding_dim,
                                                         const std::string& size,
                                                         std::optional<uint64_t> max_pool_side) {
  std::optional<Shape3D> maxPool;
  if (max_pool_side) {
    maxPool = Shape3D{*max_pool_side, *max_pool_side, *max_pool_side};
  }
  return make(Shape3D{subcube_side, subcube_side, subcube_side},
              Shape3D{patch_side, patch_side, patch_side}, embedding_dim, size, maxPool);
}

SeismicEmbedding::SeismicEmbedding(SubcubeGeometry geometry, ModelPtr model)
    : SeismicBase(std::move(geometry), std::move(model)) {
  // The result is unused. The call makes outputDim's own requirements fail at construction instead
  // of at the first training run.
  outputDim();
}

ModelPtr SeismicEmbedding::buildModel(uint64_t n_patches, uint64_t patch_size,
                                      uint32_t embedding_dim, uint32_t decoder_dim,
                                      float decoder_sparsity) {
  // The input width is the number of patches times the values per patch. For example, 8 patches of
  // 512 values give 4096.
  auto input = Input::make(static_cast<uint32_t>(n_patches * patch_size));

  auto patchEmbedding =
      PatchEmbedding::make(kPatchEmbeddingDim, patch_size, n_patches, kPatchEmbeddingSparsity,
                           "relu", /*sampling_config=*/nullptr, /*use_bias=*/true,
                           /*rebuild_hash_tables=*/4, /*reconstruct_hash_functions=*/100);
  patchEmbedding->setName(kPatchEmbeddingName);
  auto patches = patchEmbedding->applyToInput(input);

  // The n_patches outputs, each of width kPatchEmbeddingDim, add up to one vector of that width.
  auto patchSum = PatchSum::make(n_patches, kPatchEmbeddingDim);
  patchSum->setName(kPatchSumName);
  auto summed = patchSum->applyToInput(patches);

  auto embedding = FullyConnected::make(embedding_dim, kPatchEmbeddingDim, /*sparsity=*/1.0F,
                                        "tanh", /*sampling_config=*/nullptr, /*use_bias=*/true,
                                        /*rebuild_hash_tables=*/4,
                                        /*reconstruct_hash_functions=*/100);
  embedding->setName(kEmbeddingName);
  auto embedded = embedding->applyToInput(summed);

  auto decoder = FullyConnected::make(decoder_dim, embedding_dim, decoder_sparsity, "softmax",
                                      /*sampling_config=*/nullptr, /*use_bias=*/true,
                                      /*rebuild_hash_tables=*/4,
                                      /*reconstruct_hash_functions=*/100);
  auto output = decoder->applyToInput(embedded);

  // Its width matches the decoder's output. pretrainingLabels builds its tensors with the same
  // width, read back through outputDim.
  auto labels = Input::make(decoder_dim);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  return Model::make({input}, {output}, {loss}, /*additional_labels=*/{}, patchNetworkOptimizer());
}

void SeismicEmbedding::setModel(ModelPtr model) {
  // The number says which computation, counted from the end, is the embedding. In fine-tuning it
  // is the last one. In pretraining the decoder follows it, so it is second from the end.
  replaceModel(std::move(model), _mode == Mode::Finetuning ? 1 : 2);
}

History SeismicEmbedding::trainOnPatches(const FloatArrayView& subcubes,
                                         const std::vector<SubcubeMetadata>& metadata,
                                         float learning_rate, uint64_t batch_size,
                                         const std::vector<callbacks::CallbackPtr>& callbacks,
                                         std::optional<uint32_t> log_interval,
                                         const DistributedCommPtr& comm) {
  if (_mode == Mode::Finetuning) {
    throw std::invalid_argument(
        "Can not use unsupervised pretraining on a model after using finetuning since the "
        "decoder has been invalidated.");
  }
  // A view with no shape counts as zero subcubes.
  const uint64_t nSubcubes = subcubes.shape.empty() ? 0 : subcubes.shape[0];
  if (metadata.size() != nSubcubes) {
    throw std::invalid_argument(
        "Expected number of subcubes to match the number of subcube metadatas.");
  }
  BatchList labels = pretrainingLabels(metadata, batch_size);
  return SeismicBase::trainOnPatches(subcubes, std::move(labels), learning_rate, batch_size,
                                     callbacks, log_interval, comm);
}

BatchList SeismicEmbedding::pretrainingLabels(const std::vector<SubcubeMetadata>& metadata,
                                              uint64_t batch_size) const {
  // A zero batch size would leave the loop below stuck at start 0, so it is rejected first.
  checkBatchSize(batch_size);
  const uint32_t labelDim = outputDim();
  BatchList batches;
  // The last batch can be short. For example, 10 rows in batches of 4 give batches of 4, 4 and 2.
  for (size_t start = 0; start < metadata.size(); start += batch_size) {
    const size_t end = start + std::min<uint64_t>(batch_size, metadata.size() - start);
    std::vector<uint32_t> ids;
    std::vector<float> values;
    std::vector<size_t> rowLengths;
    for (size_t row = start; row < end; row++) {
      std::vector<uint32_t> rowIds =
          subcubePatchHashes(metadata[row], subcubeShape(), _labelCubeSize, labelDim);
      // Every row has at least one id, because each axis counts at least one cell, so this never
      // divides by zero. With 8 ids each gets 0.125, and a repeated id appears as its own entry.
      const auto value = static_cast<float>(1.0 / static_cast<double>(rowIds.size()));
      ids.insert(ids.end(), rowIds.begin(), rowIds.end());
      values.insert(values.end(), rowIds.size(), value);
      rowLengths.push_back(rowIds.size());
    }
    // The row lengths mark where each row's ids start in the flat ids and values.
    batches.push_back({Tensor::sparse(std::move(ids), std::move(values), rowLengths, labelDim)});
  }
  return batches;
}

void SeismicEmbedding::prepareFinetuning() {
  // Calling this again once fine-tuning has started changes nothing.
  if (_mode == Mode::Finetuning) {
    return;
  }
  auto input = Input::make(_model->inputDims().at(0));
  PatchNetwork network = PatchNetwork::of(*_model);
  auto embedded = network.applyTo(input);

  // The gradient input has the embedding's width. Its values arrive through
  // backpropagateFinetuning rather than as labels.
  auto gradients = Input::make(embedded->dim());
  auto loss = ExternalLoss::make(embedded, gradients);
  ModelPtr finetuning = Model::make({input}, {embedded}, {loss}, /*additional_labels=*/{},
                                    patchNetworkOptimizer());
  // 1: the embedding is now the model's last computation.
  replaceModel(std::move(finetuning), 1);
  // The mode is set last, so a throw anywhere above leaves it at pretraining.
  _mode = Mode::Finetuning;
}

template <class Step>
auto SeismicEmbedding::finetuningStep(Step&& step) {
  if (_mode == Mode::Finetuning) {
    return step();
  }
  // These are the two members prepareFinetuning replaces. Keeping them lets a throw in the switch
  // or in the first step restore the pretraining model, decoder included, before the original
  // exception is rethrown.
  ModelPtr pretrainingModel = _model;
  ComputationPtr pretrainingEmbedding = _embeddingComputation;
  try {
    prepareFinetuning();
    return step();
  } catch (...) {
    _model = std::move(pretrainingModel);
    _embeddingComputation = std::move(pretrainingEmbedding);
    _mode = Mode::Pretraining;
    throw;
  }
}

TensorPtr SeismicEmbedding::forwardFinetuning(const FloatArrayView& subcubes) {
  return finetuningStep([&] {
    TensorList batch = singleBatch(subcubes);
    // use_sparsity is true, so the pass samples as in training.
    return _model->forward(batch, /*use_sparsity=*/true).at(0);
  });
}

void SeismicEmbedding::backpropagateFinetuning(const FloatArrayView& gradients) {
  finetuningStep([&] {
    if (gradients.shape.size() != 2) {
      throw std::invalid_argument("Expected values to be 2D.");
    }
    const uint64_t rows = gradients.shape[0];
    const uint64_t cols = gradients.shape[1];
    // This accepts only a C-ordered float32 layout: elements 4 bytes apart and rows cols × 4 bytes
    // apart. For example, 3×5 needs strides (20, 4). An axis of length 0 or 1 may have any stride.
    const bool contiguous =
        gradients.strides.size() == 2 && (cols <= 1 || gradients.strides[1] == sizeof(float)) &&
        (rows <= 1 || gradients.strides[0] == static_cast<int64_t>(cols * sizeof(float)));
    if (!contiguous) {
      throw std::invalid_argument("Expected array to be c_style and contiguous.");
    }
    // The tensor is rows × cols, with a row length of cols.
    auto tensor = Tensor::fromArray(nullptr, gradients.data, rows, cols, cols,
                                    /*withGradients=*/false);
    _model->backpropagate({tensor});
  });
}

// There is no mode check here: the step applies to whichever model is current.
void SeismicEmbedding::updateParameters(float learning_rate) {
  _model->updateParameters(learning_rate);
}

}  // namespace velmora::kesh::seismic
