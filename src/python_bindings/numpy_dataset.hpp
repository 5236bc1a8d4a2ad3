#pragma once

// NumPy arrays as in-memory datasets without copying where possible: float32
// rows become dense vectors over the array's memory, uint32 rows owning
// sparse vectors of their token ids (every activation 1.0), and a tuple
// (indices uint32, values float32, offsets uint32) sparse vectors over the
// first two arrays. The dataset keeps the arrays it points into. Used by the
// dataset area's `from_numpy` and by every binder that takes embeddings.
// All of it runs with the interpreter lock held.

#include <cstdint>
#include <vector>

#include "dataset/in_memory_dataset.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::dataset::numpy {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Uint32Array = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;

// Batches whose vectors may point into NumPy arrays, with strong references
// to those arrays. The arrays are released (under the interpreter lock)
// before the batches, whose vectors never free NumPy memory.
class NumpyInMemoryDataset final : public InMemoryDataset {
 public:
  NumpyInMemoryDataset(std::vector<KeshBatch>&& batches, std::vector<py::object> keptObjects);
  ~NumpyInMemoryDataset() override;

  NumpyInMemoryDataset(const NumpyInMemoryDataset&) = delete;
  NumpyInMemoryDataset& operator=(const NumpyInMemoryDataset&) = delete;

 private:
  std::vector<py::object> _keptObjects;
};

// The entry point: batch size 0 is refused first (std::invalid_argument),
// then `data` is read as a float32 array, a uint32 array or a sparse tuple.
// With batch size B, row r lands in batch r / B; the largest batch size puts
// every row into one batch.
InMemoryDatasetPtr numpyToKeshDataset(const py::object& data, uint64_t batchSize);

// Exactly numpy.ndarray (not a subclass).
bool isNumpyArray(const py::handle& object);
py::object dtypeOf(const py::handle& array);
bool isUint32Array(const py::handle& array);
bool isFloat32Array(const py::handle& array);

InMemoryDatasetPtr denseNumpyToDataset(const FloatArray& array, uint64_t batchSize);
InMemoryDatasetPtr tokenNumpyToDataset(const Uint32Array& array, uint64_t batchSize);
// Offsets must hold n + 1 non-decreasing entries, the last one the length of
// indices and of values.
InMemoryDatasetPtr sparseNumpyToDataset(const Uint32Array& indices, const FloatArray& values,
                                        const Uint32Array& offsets, uint64_t batchSize);

void verifySparseTuple(const py::tuple& data);
InMemoryDatasetPtr sparseTupleToDataset(const py::object& data, uint64_t batchSize);

}  // namespace velmora::dataset::numpy
