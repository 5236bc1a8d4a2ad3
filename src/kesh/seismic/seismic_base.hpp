#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace cereal {
class access;
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}  // namespace velmora::serialization

namespace velmora::kesh::seismic {

// One tensor list per batch (the model has one input, or one label).
using BatchList = std::vector<TensorList>;

// Three extents along x, y and z: a subcube, a patch or a max-pool window.
struct Shape3D {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t z = 0;

  bool operator==(const Shape3D& other) const = default;
};

// The fixed shape of every subcube, cut into equal patches that the caller
// may have max-pooled. Immutable; only built through the validating
// constructor.
class SubcubeGeometry {
 public:
  // Throws std::invalid_argument for a zero extent, a subcube extent that is
  // not a multiple of the patch extent, a patch extent that is not a multiple
  // of the max-pool extent, or an input dimension beyond 32 bits.
  SubcubeGeometry(Shape3D subcube_shape, Shape3D patch_shape, std::optional<Shape3D> max_pool);

  const Shape3D& subcubeShape() const { return _subcubeShape; }
  const Shape3D& patchShape() const { return _patchShape; }
  const std::optional<Shape3D>& maxPool() const { return _maxPool; }

  // Patches per subcube.
  uint64_t nPatches() const { return _nPatches; }
  // Values per (pooled) patch.
  uint64_t patchSize() const { return _patchSize; }
  // The width of the model's input: nPatches x patchSize.
  uint64_t inputDim() const { return _nPatches * _patchSize; }

 private:
  friend class SeismicBase;
  // The loader's starting point: every extent 0, no max-pool window.
  SubcubeGeometry() = default;

  Shape3D _subcubeShape;
  Shape3D _patchShape;
  std::optional<Shape3D> _maxPool;
  uint64_t _nPatches = 0;
  uint64_t _patchSize = 0;
};

// A read-only view of a float32 array: its data, its extents and its strides
// in bytes. The caller keeps the data alive for the call.
struct FloatArrayView {
  const float* data = nullptr;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
};

// The common base of the seismic models: the engine model, the computation
// whose output is a subcube's embedding, and the subcube geometry. Subcubes
// arrive as a float32 array (n_subcubes, n_patches, patch_size) of patches
// already cut (and pooled) by the caller. Everything runs on the calling
// thread; the engine parallelises inside its passes. The model and its ops
// may be shared with other seismic models, Python objects and callbacks.
class SeismicBase {
 public:
  SeismicBase(const SeismicBase&) = delete;
  SeismicBase& operator=(const SeismicBase&) = delete;

  // Replaces the model; the candidate embedding is its second-to-last
  // non-input computation (std::out_of_range when it has fewer than two). A
  // candidate whose dim differs from the current embedding's is refused
  // with std::runtime_error and nothing changes; so is an empty model
  // (std::invalid_argument).
  virtual void setModel(ModelPtr model);

  // Writes the model file to `path` (a failed write leaves any existing file
  // there untouched).
  virtual void save(const std::string& path) const = 0;

  virtual ~SeismicBase() = default;

  // ceil(n_subcubes / batch_size) batches of consecutive subcubes, each one
  // dense input tensor holding a copy of its rows. Throws
  // std::invalid_argument for a batch size of 0 or an array of the wrong
  // shape or layout.
  BatchList patchBatches(const FloatArrayView& subcubes, uint64_t batch_size) const;

  // One epoch over the subcubes with the given label batches (one per input
  // batch), metric "loss", a parameter update after every batch. With a
  // communicator the model trains with dense parameter updates and gets its
  // sparse updates back afterwards, also when training fails. Returns the
  // trainer's history.
  History trainOnPatches(const FloatArrayView& subcubes, BatchList label_batches,
                         float learning_rate, uint64_t batch_size,
                         const std::vector<callbacks::CallbackPtr>& callbacks,
                         std::optional<uint32_t> log_interval, const DistributedCommPtr& comm);

  // Runs the whole model on all subcubes as one batch and returns the
  // embedding computation's output tensor for it (live: the next pass
  // overwrites it). Throws std::invalid_argument for an empty array.
  TensorPtr embeddingsForPatches(const FloatArrayView& subcubes, bool sparse_inference);

  // The dim of the model's single label; std::invalid_argument "Expected
  // model to only have 1 output layer." otherwise.
  uint32_t outputDim() const;

  const SubcubeGeometry& geometry() const { return _geometry; }
  const Shape3D& subcubeShape() const { return _geometry.subcubeShape(); }
  const Shape3D& patchShape() const { return _geometry.patchShape(); }
  const std::optional<Shape3D>& maxPool() const { return _geometry.maxPool(); }
  const ModelPtr& model() const { return _model; }
  const ComputationPtr& embeddingComputation() const { return _embeddingComputation; }

 protected:
  // Stores the geometry, then runs the base version of setModel.
  SeismicBase(SubcubeGeometry geometry, ModelPtr model);
  // The loader's starting point: no model, an all-zero geometry.
  SeismicBase() = default;

  // setModel with the candidate embedding at `position_from_end` among the
  // model's non-input computations (1 = the last).
  void replaceModel(ModelPtr model, size_t position_from_end);

  // All subcubes as one batch (std::invalid_argument when there are none).
  TensorList singleBatch(const FloatArrayView& subcubes) const;

  // The record of the model file: the model, the embedding computation's
  // name and the geometry. Reading it rebuilds the geometry through its
  // checks and requires the model's input to match it.
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);

  ModelPtr _model;
  ComputationPtr _embeddingComputation;
  SubcubeGeometry _geometry;

 private:
  friend class cereal::access;
};

// Throws std::invalid_argument unless the batch size is at least 1.
void checkBatchSize(uint64_t batch_size);

}  // namespace velmora::kesh::seismic
