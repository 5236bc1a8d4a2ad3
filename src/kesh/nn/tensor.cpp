/*
 * Builds Tensors, batches of KeshVector rows over a last dimension. Most constructors fill flat
 * buffers owned by the tensor: from scratch, from raw arrays, from variable-length sparse buffers,
 * or as a copy of a batch. They then add row views at computed offsets through appendView. One
 * constructor instead takes over a moved batch's vectors. Helpers in the anonymous namespace check
 * 32-bit row lengths, size overflow and id ranges before the buffers are filled. Views hold raw
 * pointers into the buffers, so each constructor finishes sizing the buffers before making views
 * and never resizes them afterwards. convertBatch, convertVectors and convertDatasets apply these
 * constructors across lists of batches, the last in parallel over batch indices.
 */
#include "kesh/nn/tensor.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/parallel.hpp"

namespace velmora::kesh {

namespace {

// Rows are KeshVectors, whose lengths are 32-bit.
uint32_t rowLength(size_t length) {
  // Example: a length of 5,000,000,000 exceeds 4,294,967,295 and throws instead of truncating.
  if (length > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Cannot make a tensor row of " + std::to_string(length) +
                                " entries; rows hold at most " +
                                std::to_string(std::numeric_limits<uint32_t>::max()) + ".");
  }
  return static_cast<uint32_t>(length);
}

size_t totalEntries(size_t batchSize, size_t nonzeros) {
  // Tests by division so the product is never formed when it would wrap. A nonzeros of 0 skips the
  // test, avoiding division by zero, and yields 0.
  if (nonzeros != 0 && batchSize > std::numeric_limits<size_t>::max() / nonzeros) {
    throw std::invalid_argument("Cannot allocate tensor of " + std::to_string(batchSize) +
                                " rows with " + std::to_string(nonzeros) + " nonzeros each.");
  }
  return batchSize * nonzeros;
}

void checkIndex(uint32_t index, size_t dim) {
  if (index >= dim) {
    throw std::invalid_argument("Invalid index " + std::to_string(index) +
                                " for tensor with dimension " + std::to_string(dim) + ".");
  }
}

// checkIndex of every index: a pass for the largest first (one the compiler
// vectorises), and only when that fails one to name the first bad index.
void checkIndices(const std::vector<uint32_t>& indices, size_t dim) {
  // Starts at 0, so an empty list passes without the second loop running.
  uint32_t largest = 0;
  for (uint32_t index : indices) {
    largest = std::max(largest, index);
  }
  if (!indices.empty() && largest >= dim) {
    for (uint32_t index : indices) {
      checkIndex(index, dim);
    }
  }
}

// Appends KeshVector::wrapExternal(...) built in place: tensors make their
// row views by the thousand, and a KeshVector's move is a call.
template <typename Rows>
void appendView(Rows& rows, uint32_t* activeNeurons, float* activations, float* gradients,
                uint32_t len) {
  KeshVector& row = rows.emplace_back();
  row.active_neurons = activeNeurons;
  row.activations = activations;
  row.gradients = gradients;
  row.len = len;
  // Marks the row as a view; this is the flag the batch-taking constructor tests to decide which
  // rows to copy.
  row.owns_data = false;
}

void validateBatch(const KeshBatch& batch, size_t dim) {
  // Must come first, since the next line reads row 0.
  if (batch.size() == 0) {
    throw std::invalid_argument("Cannot convert empty batch to tensor.");
  }
  // Row 0 sets the rule: a batch mixing dense and sparse rows is refused.
  const bool dense = batch[0].isDense();
  for (const KeshVector& vector : batch) {
    if (vector.isDense() != dense) {
      throw std::invalid_argument(
          "All vectors in batch must have same sparsity to convert to tensor.");
    }
    if (vector.hasGradients()) {
      throw std::invalid_argument("Cannot convert vector with gradients to tensor.");
    }
    if (dense) {
      // Dense rows must be exactly dim long; sparse rows may differ in length, and only their ids
      // are range-checked.
      if (vector.len != dim) {
        throw std::invalid_argument(
            "All dense vectors must have the same length to convert to tensor.");
      }
    } else {
      for (uint32_t i = 0; i < vector.len; i++) {
        if (vector.active_neurons[i] >= dim) {
          throw std::invalid_argument("Found sparse index " +
                                      std::to_string(vector.active_neurons[i]) +
                                      " that exceeded dimension " + std::to_string(dim) + ".");
        }
      }
    }
  }
}

}  // namespace

Tensor::Tensor(size_t batchSize, size_t dim, size_t nonzeros, bool withGradients)
    : _dim(dim), _nonzeros(nonzeros) {
  if (nonzeros == 0) {
    throw std::invalid_argument("Cannot allocate tensor with 0 nonzeros.");
  }
  // Called only to throw early, before any buffer is allocated.
  rowLength(nonzeros);
  const size_t entries = totalEntries(batchSize, nonzeros);
  // Rows are sparse only when nonzeros < dim. Example: dim 1000 with nonzeros 32 gives an id
  // buffer of batchSize * 32 entries; nonzeros 1000 gives no id buffer and dense rows.
  if (nonzeros < dim) {
    _activeNeurons.assign(entries, 0);
  }
  _activations.assign(entries, 0.0F);
  if (withGradients) {
    _gradients.assign(entries, 0.0F);
  }
  // Views are made only after all three buffers have their final size, so the pointers stay valid.
  makeRowViews(batchSize, nonzeros);
}

void Tensor::makeRowViews(size_t batchSize, size_t nonzeros) {
  const uint32_t length = rowLength(nonzeros);
  // Tells Rows' destructor to skip per-row destruction, as the buffers, not the rows, own the
  // data.
  _vectors.views = true;
  _vectors.reserve(batchSize);
  for (size_t row = 0; row < batchSize; row++) {
    // Example: nonzeros 32 puts row 2 at offset 64 in every buffer.
    const size_t offset = row * nonzeros;
    appendView(_vectors, _activeNeurons.empty() ? nullptr : _activeNeurons.data() + offset,
               _activations.data() + offset,
               _gradients.empty() ? nullptr : _gradients.data() + offset, length);
  }
}

Tensor::Tensor(const uint32_t* indices, const float* values, size_t batchSize, size_t dim,
               size_t nonzeros, bool withGradients)
    : Tensor(batchSize, dim, nonzeros, withGradients) {
  // Not re-checked for overflow: the delegated constructor already passed this product through
  // totalEntries.
  const size_t entries = batchSize * nonzeros;
  if (nonzeros < dim) {
    if (indices == nullptr) {
      throw std::invalid_argument(
          "Must specify tensor indices if nonzeros is less than the last dimension.");
    }
    // Each id is range-checked before it is stored. A throw ends construction, so no partly filled
    // tensor escapes.
    for (size_t i = 0; i < entries; i++) {
      checkIndex(indices[i], dim);
      _activeNeurons[i] = indices[i];
    }
  } else if (indices != nullptr) {
    throw std::invalid_argument("Cannot specify indices for a dense tensor.");
  }
  // Reads exactly batchSize * nonzeros floats from values, which must hold that many.
  std::copy(values, values + entries, _activations.begin());
}

Tensor::Tensor(std::vector<uint32_t>&& indices, std::vector<float>&& values,
               const std::vector<size_t>& rowLengths, size_t dim)
    : _dim(dim) {
  // Checked here rather than left to callers: the rows become views at these
  // offsets, and the ids index weight rows downstream.
  if (indices.size() != values.size()) {
    throw std::invalid_argument("Expected as many values as indices for a sparse tensor, but got " +
                                std::to_string(indices.size()) + " indices and " +
                                std::to_string(values.size()) + " values.");
  }
  size_t total = 0;
  for (size_t length : rowLengths) {
    rowLength(length);
    // Compared by subtraction so total + length cannot wrap; total never exceeds indices.size().
    // Example: 10 entries with lengths {4, 7} throws at 7, since 7 > 10 - 4.
    if (length > indices.size() - total) {
      throw std::invalid_argument("Row lengths of a sparse tensor add up to more than the " +
                                  std::to_string(indices.size()) + " entries given.");
    }
    total += length;
  }
  // A sum below the entry count is refused too, so no trailing entries are left outside any row.
  if (total != indices.size()) {
    throw std::invalid_argument("Row lengths of a sparse tensor add up to " +
                                std::to_string(total) + " but " +
                                std::to_string(indices.size()) + " entries were given.");
  }
  // All checks finish before the moves below, so on a throw the caller's vectors are still intact.
  checkIndices(indices, dim);

  _activeNeurons = std::move(indices);
  _activations = std::move(values);
  _vectors.views = true;
  _vectors.reserve(rowLengths.size());
  size_t offset = 0;
  for (size_t length : rowLengths) {
    appendView(_vectors, _activeNeurons.data() + offset, _activations.data() + offset, nullptr,
               static_cast<uint32_t>(length));
    offset += length;
  }
}

// Here and in the copying constructor _nonzeros stays empty, since rows may differ in length.
Tensor::Tensor(KeshBatch&& batch, size_t dim) : _dim(dim) {
  validateBatch(batch, dim);
  // views stays false, so Rows' destructor destroys each taken-over row.
  _vectors.reserve(batch.size());
  for (KeshVector& vector : batch) {
    _vectors.push_back(std::move(vector));
  }
  // Drops the moved-from rows, leaving the batch empty as the header promises.
  batch.vectors().clear();
  for (KeshVector& vector : _vectors) {
    // A row that only viewed someone else's memory would dangle once that memory goes, so it is
    // replaced by an owning copy.
    if (!vector.owns_data) {
      vector = KeshVector(vector);  // copies always own their arrays
    }
  }
}

Tensor::Tensor(const KeshBatch& batch, size_t dim) : _dim(dim) {
  validateBatch(batch, dim);
  const bool dense = batch[0].isDense();
  size_t total = 0;
  for (const KeshVector& vector : batch) {
    total += vector.len;
  }
  if (!dense) {
    _activeNeurons.reserve(total);
  }
  _activations.reserve(total);
  for (const KeshVector& vector : batch) {
    if (!dense) {
      _activeNeurons.insert(_activeNeurons.end(), vector.active_neurons,
                            vector.active_neurons + vector.len);
    }
    _activations.insert(_activations.end(), vector.activations, vector.activations + vector.len);
  }
  // Views are made only after both buffers are fully filled, since insert may reallocate and move
  // their data.
  _vectors.views = true;
  _vectors.reserve(batch.size());
  size_t offset = 0;
  for (const KeshVector& vector : batch) {
    appendView(_vectors, dense ? nullptr : _activeNeurons.data() + offset,
               _activations.data() + offset, nullptr, vector.len);
    offset += vector.len;
  }
}

TensorPtr Tensor::make(size_t batchSize, size_t dim, size_t nonzeros) {
  return std::make_shared<Tensor>(batchSize, dim, nonzeros, /*withGradients=*/true);
}

TensorPtr Tensor::dense(size_t batchSize, size_t dim) {
  return std::make_shared<Tensor>(batchSize, dim, dim, /*withGradients=*/true);
}

TensorPtr Tensor::fromArray(const uint32_t* indices, const float* values, size_t batchSize,
                            size_t dim, size_t nonzeros, bool withGradients) {
  return std::make_shared<Tensor>(indices, values, batchSize, dim, nonzeros, withGradients);
}

TensorPtr Tensor::sparse(std::vector<uint32_t>&& indices, std::vector<float>&& values,
                         const std::vector<size_t>& rowLengths, size_t dim) {
  return std::make_shared<Tensor>(std::move(indices), std::move(values), rowLengths, dim);
}

TensorPtr Tensor::convert(KeshBatch&& batch, size_t dim) {
  return std::make_shared<Tensor>(std::move(batch), dim);
}

TensorPtr Tensor::convertCopy(const KeshBatch& batch, size_t dim) {
  return std::make_shared<Tensor>(batch, dim);
}

TensorPtr Tensor::convertVector(const KeshVector& vector, size_t dim) {
  // The copy leaves the caller's vector untouched; convert then takes the copy over.
  std::vector<KeshVector> vectors;
  vectors.push_back(vector);
  return convert(KeshBatch(std::move(vectors)), dim);
}

std::pair<std::vector<uint32_t>, std::vector<float>> Tensor::topKIndexValuePairs(
    uint32_t k) const {
  // Guards batchSize * k against overflow before allocating.
  const size_t entries = totalEntries(batchSize(), k);
  std::vector<uint32_t> ids(entries, 0);
  std::vector<float> activations(entries, 0.0F);
  for (size_t row = 0; row < batchSize(); row++) {
    TopKActivationsQueue queue = _vectors[row].topKNeurons(k);
    // The queue pops smallest first, so the slice fills from its end.
    size_t position = (row + 1) * k;
    while (!queue.empty()) {
      position--;
      activations[position] = queue.top().first;
      ids[position] = queue.top().second;
      queue.pop();
    }
  }
  return {std::move(ids), std::move(activations)};
}

TensorList convertBatch(std::vector<KeshBatch>&& batches, const std::vector<uint32_t>& dims) {
  if (batches.size() != dims.size()) {
    throw std::invalid_argument("Expected number of dimensions to match the number of batches.");
  }
  TensorList tensors;
  tensors.reserve(batches.size());
  for (size_t i = 0; i < batches.size(); i++) {
    tensors.push_back(Tensor::convert(std::move(batches[i]), dims[i]));
  }
  return tensors;
}

TensorList convertVectors(const std::vector<KeshVector>& vectors,
                          const std::vector<uint32_t>& dims) {
  if (vectors.size() != dims.size()) {
    throw std::invalid_argument("Expected number of dimensions to match the number of vectors.");
  }
  TensorList tensors;
  tensors.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    tensors.push_back(Tensor::convertVector(vectors[i], dims[i]));
  }
  return tensors;
}

std::vector<TensorList> convertDatasets(const std::vector<std::vector<KeshBatch>*>& datasets,
                                        const std::vector<uint32_t>& dims, bool copy) {
  // Returns before the dims check, so any dims are accepted when there are no datasets.
  if (datasets.empty()) {
    return {};
  }
  if (dims.size() != datasets.size()) {
    throw std::invalid_argument(
        "Expected number of dimensions to match the number of datasets, but found " +
        std::to_string(dims.size()) + " dims and " + std::to_string(datasets.size()) +
        " datasets.");
  }
  // Every dataset must match dataset 0's batch count, since batch b is drawn from each.
  const size_t numBatches = datasets[0]->size();
  for (const auto* dataset : datasets) {
    if (dataset->size() != numBatches) {
      throw std::invalid_argument(
          "Expected all datasets to have the same number of batches for conversion.");
    }
  }

  // Sized up front so each parallel iteration writes only its own slot and the vector never grows.
  std::vector<TensorList> result(numBatches);
  // Each batch index owns its result list, so the iterations share nothing.
  parallelFor<int64_t>(0, static_cast<int64_t>(numBatches), [&](int64_t b) {
    TensorList& tensors = result[b];
    tensors.reserve(datasets.size());
    for (size_t j = 0; j < datasets.size(); j++) {
      KeshBatch& batch = (*datasets[j])[b];
      // Without copy, each batch is moved from and left empty in its dataset.
      tensors.push_back(copy ? Tensor::convertCopy(batch, dims[j])
                             : Tensor::convert(std::move(batch), dims[j]));
    }
  });
  return result;
}

}  // namespace velmora::kesh
