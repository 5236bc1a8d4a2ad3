/*
 * Validates subcube geometry, picks the embedding computation out of a model, and turns float32
 * arrays from the caller into input batches for training and inference. SubcubeGeometry works out
 * the patch count and pooled patch size once, with overflow checks, and patchBatches checks array
 * shapes against them. replaceModel keeps the model and its embedding computation in step and
 * refuses a change of embedding dim once one is set. Training and embedding both build their
 * batches through patchBatches; a local guard restores sparse updates after distributed training.
 */
#include "kesh/seismic/seismic_base.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/trainer.hpp"

namespace velmora::kesh::seismic {

namespace {

bool hasZeroExtent(const Shape3D& shape) { return shape.x == 0 || shape.y == 0 || shape.z == 0; }

// Only called after the zero-extent check, so the modulo never divides by zero.
bool divides(const Shape3D& part, const Shape3D& whole) {
  return whole.x % part.x == 0 && whole.y % part.y == 0 && whole.z % part.z == 0;
}

std::string toString(const Shape3D& shape) {
  return "(" + std::to_string(shape.x) + ", " + std::to_string(shape.y) + ", " +
         std::to_string(shape.z) + ")";
}

// a x b, or nothing when the product does not fit in 64 bits.
std::optional<uint64_t> multiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  // The builtin returns true when the product overflows 64 bits.
  if (__builtin_mul_overflow(a, b, &product)) {
    return std::nullopt;
  }
  return product;
}

std::optional<uint64_t> volume(uint64_t x, uint64_t y, uint64_t z) {
  auto xy = multiply(x, y);
  return xy ? multiply(*xy, z) : std::nullopt;
}

// Whether an array of `shape` with these byte strides holds its float32
// values in C order without gaps. Axes of extent 1 never step, so their
// strides do not matter.
bool isCContiguous(const std::vector<uint64_t>& shape, const std::vector<int64_t>& strides) {
  if (strides.size() != shape.size()) {
    return false;
  }
  int64_t expected = static_cast<int64_t>(sizeof(float));
  // Walks axes from last to first; for shape (2, 4, 8) the byte strides must be 128, 32 and 4.
  for (size_t axis = shape.size(); axis-- > 0;) {
    if (shape[axis] > 1 && strides[axis] != expected) {
      return false;
    }
    expected *= static_cast<int64_t>(shape[axis]);
  }
  return true;
}

// Restores sparse parameter updates when a distributed run ends, however
// it ends.
class DenseUpdatesDuringRun {
 public:
  // Sparse updates are turned off only when active, and the destructor turns them back on even
  // when training throws.
  DenseUpdatesDuringRun(Model& model, bool active) : _model(model), _active(active) {
    if (_active) {
      _model.disableSparseParameterUpdates();
    }
  }
  ~DenseUpdatesDuringRun() {
    if (_active) {
      _model.enableSparseParameterUpdates();
    }
  }
  DenseUpdatesDuringRun(const DenseUpdatesDuringRun&) = delete;
  DenseUpdatesDuringRun& operator=(const DenseUpdatesDuringRun&) = delete;

 private:
  Model& _model;
  bool _active;
};

}  // namespace

SubcubeGeometry::SubcubeGeometry(Shape3D subcube_shape, Shape3D patch_shape,
                                 std::optional<Shape3D> max_pool)
    : _subcubeShape(subcube_shape), _patchShape(patch_shape), _maxPool(max_pool) {
  if (hasZeroExtent(_subcubeShape) || hasZeroExtent(_patchShape) ||
      (_maxPool && hasZeroExtent(*_maxPool))) {
    throw std::invalid_argument("Expected all dimensions of shape to be nonzero.");
  }
  if (!divides(_patchShape, _subcubeShape)) {
    throw std::invalid_argument("Subcube shape must be a multiple of the patch shape.");
  }
  if (_maxPool && !divides(*_maxPool, _patchShape)) {
    throw std::invalid_argument("Patch shape " + toString(_patchShape) +
                                " must be a multiple of the max pool shape " +
                                toString(*_maxPool) + ".");
  }
  // Without a pool window the divisor is 1 on each axis, so the patch size is the full patch
  // volume.
  const Shape3D& pool = _maxPool ? *_maxPool : Shape3D{1, 1, 1};
  // For subcube (64, 64, 64), patch (16, 16, 16) and pool (2, 2, 2): 64 patches of 512 values, an
  // input dim of 32768.
  auto patches = volume(_subcubeShape.x / _patchShape.x, _subcubeShape.y / _patchShape.y,
                        _subcubeShape.z / _patchShape.z);
  auto patchSize =
      volume(_patchShape.x / pool.x, _patchShape.y / pool.y, _patchShape.z / pool.z);
  auto inputDim = patches && patchSize ? multiply(*patches, *patchSize) : std::nullopt;
  // The model's input is 32 bits wide; a wrapped product would build a model
  // that fits no array of this geometry.
  if (!inputDim || *inputDim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Subcube shape " + toString(_subcubeShape) +
                                " with patch shape " + toString(_patchShape) +
                                " gives more than 4294967295 input values per subcube.");
  }
  // The counts are stored only after every check passes.
  _nPatches = *patches;
  _patchSize = *patchSize;
}

void checkBatchSize(uint64_t batch_size) {
  if (batch_size == 0) {
    throw std::invalid_argument("Expected batch_size to be at least 1, but it is 0.");
  }
}

SeismicBase::SeismicBase(SubcubeGeometry geometry, ModelPtr model)
    : _geometry(std::move(geometry)) {
  SeismicBase::setModel(std::move(model));
}

// 2 selects the second-to-last non-input computation as the embedding.
void SeismicBase::setModel(ModelPtr model) { replaceModel(std::move(model), 2); }

void SeismicBase::replaceModel(ModelPtr model, size_t position_from_end) {
  if (!model) {
    throw std::invalid_argument("Expected a model, but none was given.");
  }
  // Every check runs before any member changes, so a throw leaves the current model and embedding
  // as they were.
  const ComputationList order = model->computationOrderWithoutInputs();
  if (order.size() < position_from_end) {
    throw std::out_of_range("Expected the model to have at least " +
                            std::to_string(position_from_end) +
                            " non-input computations, but it has " +
                            std::to_string(order.size()) + ".");
  }
  const ComputationPtr& candidate = order[order.size() - position_from_end];
  // The first model, set while no embedding exists, is accepted at any dim.
  if (_embeddingComputation && candidate->dim() != _embeddingComputation->dim()) {
    throw std::runtime_error("Cannot set a model with embedding dimension " +
                             std::to_string(candidate->dim()) +
                             " in place of a model with embedding dimension " +
                             std::to_string(_embeddingComputation->dim()));
  }
  _embeddingComputation = candidate;
  _model = std::move(model);
}

BatchList SeismicBase::patchBatches(const FloatArrayView& subcubes, uint64_t batch_size) const {
  checkBatchSize(batch_size);
  const uint64_t nPatches = _geometry.nPatches();
  const uint64_t patchSize = _geometry.patchSize();
  if (subcubes.shape.size() != 3 || subcubes.shape[1] != nPatches ||
      subcubes.shape[2] != patchSize) {
    throw std::invalid_argument(
        "Expected 3D numpy array of shape (n_subcubes, n_patches, patch_size).");
  }
  if (!isCContiguous(subcubes.shape, subcubes.strides)) {
    throw std::invalid_argument("Expected array to be c_style and contiguous.");
  }

  const uint64_t nSubcubes = subcubes.shape[0];
  const uint64_t rowSize = _geometry.inputDim();
  BatchList batches;
  // Reserves ceil(n / batch_size) batches: 10 subcubes with batch size 4 give batches of 4, 4 and
  // 2 rows.
  batches.reserve((nSubcubes + batch_size - 1) / batch_size);
  for (uint64_t start = 0; start < nSubcubes; start += batch_size) {
    const uint64_t rows = std::min(batch_size, nSubcubes - start);
    // Rows sit contiguously, so a batch starts start x rowSize floats into the data, rowSize being
    // n_patches x patch_size.
    batches.push_back({Tensor::fromArray(nullptr, subcubes.data + start * rowSize, rows, rowSize,
                                         rowSize, /*withGradients=*/false)});
  }
  return batches;
}

TensorList SeismicBase::singleBatch(const FloatArrayView& subcubes) const {
  // Guards shape[0] for a rank-0 array, which patchBatches then refuses.
  const uint64_t nSubcubes = subcubes.shape.empty() ? 0 : subcubes.shape[0];
  if (subcubes.shape.size() == 3 && nSubcubes == 0) {
    throw std::invalid_argument("Expected at least one subcube, but the array holds none.");
  }
  // An array of another rank is refused by patchBatches with its message.
  BatchList batches = patchBatches(subcubes, std::max<uint64_t>(nSubcubes, 1));
  return std::move(batches.at(0));
}

History SeismicBase::trainOnPatches(const FloatArrayView& subcubes, BatchList label_batches,
                                    float learning_rate, uint64_t batch_size,
                                    const std::vector<callbacks::CallbackPtr>& callbacks,
                                    std::optional<uint32_t> log_interval,
                                    const DistributedCommPtr& comm) {
  BatchList inputs = patchBatches(subcubes, batch_size);
  Trainer trainer(_model, /*freeze_hash_tables_epoch=*/std::nullopt,
                  /*gradient_update_interval=*/1, python::CtrlCCheck{});
  // The guard is built after the batches and the trainer, and its destructor restores sparse
  // updates when this call returns or throws.
  DenseUpdatesDuringRun denseUpdates(*_model, comm != nullptr);
  return trainer.trainWithMetricNames(
      {std::move(inputs), std::move(label_batches)}, learning_rate, /*epochs=*/1, {"loss"},
      /*validation_data=*/std::nullopt, /*validation_metrics=*/{},
      /*steps_per_validation=*/std::nullopt, /*use_sparsity_in_validation=*/false, callbacks,
      /*autotune_rehash_rebuild=*/false, /*verbose=*/true, log_interval, comm);
}

TensorPtr SeismicBase::embeddingsForPatches(const FloatArrayView& subcubes,
                                            bool sparse_inference) {
  TensorList batch = singleBatch(subcubes);
  _model->forward(batch, sparse_inference);
  // Returns the embedding computation's tensor, not the model's final output.
  return _embeddingComputation->tensor();
}

uint32_t SeismicBase::outputDim() const {
  // The model must have exactly one label; its dim is the output dim.
  const std::vector<uint32_t> dims = _model->labelDims();
  if (dims.size() != 1) {
    throw std::invalid_argument("Expected model to only have 1 output layer.");
  }
  return dims[0];
}

}  // namespace velmora::kesh::seismic
