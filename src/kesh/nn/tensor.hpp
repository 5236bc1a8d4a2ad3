#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kesh/nn/kesh_vector.hpp"

namespace velmora::kesh {

class Tensor;
using TensorPtr = std::shared_ptr<Tensor>;
using TensorList = std::vector<TensorPtr>;

// One batch of rows (KeshVectors) over a last dimension `dim`. Rows are either
// views into three flat buffers owned by the tensor (ids, activations,
// gradients), or, for a tensor made from a moved batch, the batch's own
// owning vectors. Always handled through shared pointers: the row views point
// into the tensor, so it can be neither copied nor moved. Dropping a tensor
// of views frees its buffers without visiting its rows.
class Tensor {
 public:
  // batchSize rows of `nonzeros` entries each, all zero; rows are sparse (with
  // an id buffer) when nonzeros < dim, dense otherwise. Throws
  // std::invalid_argument for nonzeros 0.
  Tensor(size_t batchSize, size_t dim, size_t nonzeros, bool withGradients);

  // As the allocating constructor, then copies batchSize * nonzeros ids (a
  // sparse tensor needs them and a dense one refuses them; every id must be
  // below dim) and as many values.
  Tensor(const uint32_t* indices, const float* values, size_t batchSize, size_t dim,
         size_t nonzeros, bool withGradients);

  // Rows of variable length over flat id and value buffers (taken over): row
  // r holds the next rowLengths[r] entries. The buffers must be of equal
  // length, the lengths must add up to it, and every id must be below dim.
  Tensor(std::vector<uint32_t>&& indices, std::vector<float>&& values,
         const std::vector<size_t>& rowLengths, size_t dim);

  // Takes over the batch's vectors as rows (the batch is left empty); rows
  // that are views become owning copies. Validates the batch first.
  Tensor(KeshBatch&& batch, size_t dim);

  // Copies the batch into flat buffers (the batch is untouched). Validates the
  // batch first.
  Tensor(const KeshBatch& batch, size_t dim);

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&&) = delete;
  Tensor& operator=(Tensor&&) = delete;

  // Allocation with gradients.
  static TensorPtr make(size_t batchSize, size_t dim, size_t nonzeros);
  // Allocation with nonzeros = dim and gradients.
  static TensorPtr dense(size_t batchSize, size_t dim);
  // `indices` may be null (required for a dense tensor).
  static TensorPtr fromArray(const uint32_t* indices, const float* values, size_t batchSize,
                             size_t dim, size_t nonzeros, bool withGradients);
  static TensorPtr sparse(std::vector<uint32_t>&& indices, std::vector<float>&& values,
                          const std::vector<size_t>& rowLengths, size_t dim);
  static TensorPtr convert(KeshBatch&& batch, size_t dim);
  static TensorPtr convertCopy(const KeshBatch& batch, size_t dim);
  // A one-row tensor holding a copy of `vector`.
  static TensorPtr convertVector(const KeshVector& vector, size_t dim);

  // Row i (no bounds check). The row refers to the tensor's buffers, so
  // writing through it changes the tensor. Write the row's entries, not the
  // row itself: a row of the flat buffers stays a view for the tensor's life.
  KeshVector& getVector(size_t i) { return _vectors[i]; }
  const KeshVector& getVector(size_t i) const { return _vectors[i]; }

  size_t batchSize() const { return _vectors.size(); }
  size_t dim() const { return _dim; }
  std::optional<size_t> nonzeros() const { return _nonzeros; }

  // Start of the flat buffers, or null when the buffer is empty (a dense
  // tensor has no ids; a tensor made from a moved batch has no buffers).
  float* activationsPtr() { return _activations.empty() ? nullptr : _activations.data(); }
  const float* activationsPtr() const {
    return _activations.empty() ? nullptr : _activations.data();
  }
  uint32_t* activeNeuronsPtr() { return _activeNeurons.empty() ? nullptr : _activeNeurons.data(); }
  const uint32_t* activeNeuronsPtr() const {
    return _activeNeurons.empty() ? nullptr : _activeNeurons.data();
  }
  float* gradientsPtr() { return _gradients.empty() ? nullptr : _gradients.data(); }

  // Top k per row, ranked as KeshVector's top-k ranks them, highest
  // activation first. Returns two flat arrays (ids, then activations), each
  // with k slots per row, batchSize * k in all. When a row stores fewer than k
  // entries, its results occupy the tail of its k slots and the leading slots
  // are left at 0.
  std::pair<std::vector<uint32_t>, std::vector<float>> topKIndexValuePairs(uint32_t k) const;

 private:
  // std::allocator that leaves element destruction to the owner of the
  // elements (Rows).
  template <typename T>
  struct RowAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
      using other = RowAllocator<U>;
    };
    RowAllocator() noexcept = default;
    template <typename U>
    RowAllocator(const RowAllocator<U>& /*other*/) noexcept {}
    template <typename U>
    void destroy(U* /*element*/) noexcept {}
  };

  // The rows. When they are all views (`views`, set by the constructors over
  // flat buffers) their storage is freed without a visit to each row: the
  // batches of one loader call hold a million rows. Otherwise every row is
  // destroyed, releasing what it owns. Storage growth only ever leaves
  // moved-from rows behind, which own nothing.
  struct Rows : std::vector<KeshVector, RowAllocator<KeshVector>> {
    bool views = false;
    Rows() = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows() {
      if (!views) {
        for (KeshVector& row : *this) {
          row.~KeshVector();
        }
      }
    }
  };

  void makeRowViews(size_t batchSize, size_t nonzeros);

  size_t _dim;
  std::optional<size_t> _nonzeros;
  Rows _vectors;
  std::vector<uint32_t> _activeNeurons;
  std::vector<float> _activations;
  std::vector<float> _gradients;
};

// Tensor::convert of every batch of a multi-input batch with its dim; the
// batches are consumed. Throws std::invalid_argument when the counts differ.
TensorList convertBatch(std::vector<KeshBatch>&& batches, const std::vector<uint32_t>& dims);

// One single-row tensor per vector, each with its dim.
TensorList convertVectors(const std::vector<KeshVector>& vectors, const std::vector<uint32_t>& dims);

// For every batch index b, the list [batch b of dataset j as a tensor of dim
// dims[j], for each j]. With `copy` the datasets are left untouched
// (Tensor::convertCopy); without it each converted batch is emptied
// (Tensor::convert). Batches are converted in parallel.
std::vector<TensorList> convertDatasets(const std::vector<std::vector<KeshBatch>*>& datasets,
                                        const std::vector<uint32_t>& dims, bool copy);

// The same for any dataset handle `d` whose `d->batches()` is the dataset's
// std::vector<KeshBatch>.
template <class DatasetPtr>
std::vector<TensorList> convertDatasets(const std::vector<DatasetPtr>& datasets,
                                        const std::vector<uint32_t>& dims, bool copy) {
  std::vector<std::vector<KeshBatch>*> batches;
  batches.reserve(datasets.size());
  for (const auto& dataset : datasets) {
    batches.push_back(&dataset->batches());
  }
  return convertDatasets(batches, dims, copy);
}

// convertDatasets over one dataset: one single-tensor list per batch.
template <class DatasetPtr>
std::vector<TensorList> convertDataset(const DatasetPtr& dataset, uint32_t dim, bool copy) {
  return convertDatasets(std::vector<std::vector<KeshBatch>*>{&dataset->batches()}, {dim}, copy);
}

}  // namespace velmora::kesh
