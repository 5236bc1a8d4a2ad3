#include "python_bindings/numpy_dataset.hpp"

#include <Python.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset::numpy {

NumpyInMemoryDataset::NumpyInMemoryDataset(std::vector<KeshBatch>&& batches,
                                           std::vector<py::object> keptObjects)
    : InMemoryDataset(std::move(batches)), _keptObjects(std::move(keptObjects)) {}

NumpyInMemoryDataset::~NumpyInMemoryDataset() {
  if (!Py_IsInitialized()) {
    for (auto& object : _keptObjects) {
      object.release();  // the interpreter is gone; nothing left to free
    }
    return;
  }
  // The last owner may be native code running without the interpreter lock.
  py::gil_scoped_acquire gil;
  _keptObjects.clear();
}

namespace {

// Calls addRow(r, batch) for every row, in batches of batchSize rows (the
// last holds the rest). No position overflows, whatever the batch size.
template <class AddRow>
std::vector<KeshBatch> batchRows(uint64_t numRows, uint64_t batchSize, AddRow addRow) {
  std::vector<KeshBatch> batches;
  uint64_t start = 0;
  while (start < numRows) {
    const uint64_t end = numRows - start <= batchSize ? numRows : start + batchSize;
    std::vector<KeshVector> vectors;
    vectors.reserve(end - start);
    for (uint64_t row = start; row < end; row++) {
      vectors.push_back(addRow(row));
    }
    batches.emplace_back(std::move(vectors));
    start = end;
  }
  return batches;
}

// The number of elements per row: the second dimension of a 2D array, 1 for
// a 1D one. A vector's length is 32-bit.
uint32_t rowWidth(const py::array& array) {
  if (array.ndim() != 2) {
    return 1;
  }
  const auto width = static_cast<uint64_t>(array.shape(1));
  if (width > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Rows of " + std::to_string(width) +
                                " elements are not supported: a vector holds at most " +
                                std::to_string(std::numeric_limits<uint32_t>::max()) +
                                " elements.");
  }
  return static_cast<uint32_t>(width);
}

// The binding library's conversion with forced casting: a C-contiguous array
// of the type is the same array, anything else a converted copy. Raises the
// interpreter's error when the conversion fails.
template <class Array>
Array toContiguous(const py::handle& object) {
  return Array(py::reinterpret_borrow<py::object>(object));
}

}  // namespace

bool isNumpyArray(const py::handle& object) {
  return py::str(py::type::of(object)).cast<std::string>() == "<class 'numpy.ndarray'>";
}

py::object dtypeOf(const py::handle& array) { return array.attr("dtype"); }

bool isUint32Array(const py::handle& array) { return dtypeOf(array).equal(py::str("uint32")); }

bool isFloat32Array(const py::handle& array) { return dtypeOf(array).equal(py::str("float32")); }

InMemoryDatasetPtr numpyToKeshDataset(const py::object& data, uint64_t batchSize) {
  if (batchSize == 0) {
    throw std::invalid_argument("Passed in batch size was 0, but must be greater than 0");
  }
  if (isNumpyArray(data)) {
    // Before any conversion copies a non-contiguous array.
    rowWidth(py::reinterpret_borrow<py::array>(data));
    if (isFloat32Array(data)) {
      return denseNumpyToDataset(toContiguous<FloatArray>(data), batchSize);
    }
    if (isUint32Array(data)) {
      return tokenNumpyToDataset(toContiguous<Uint32Array>(data), batchSize);
    }
    throw std::invalid_argument(
        "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
        "type " +
        py::str(dtypeOf(data)).cast<std::string>());
  }
  if (py::str(py::type::of(data)).cast<std::string>() == "<class 'tuple'>") {
    return sparseTupleToDataset(data, batchSize);
  }
  throw std::invalid_argument(
      "Expected a numpy array or a tuple of numpy arrays, but instead received an object of type " +
      py::str(py::type::of(data)).cast<std::string>());
}

InMemoryDatasetPtr denseNumpyToDataset(const FloatArray& array, uint64_t batchSize) {
  if (array.ndim() > 2) {
    throw std::invalid_argument(
        "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D (each "
        "element is treated as a row).");
  }
  if (array.ndim() == 0) {
    throw std::out_of_range("A zero-dimensional array has no rows.");
  }
  const auto numRows = static_cast<uint64_t>(array.shape(0));
  const uint32_t width = rowWidth(array);
  // The array is C-contiguous, so row r starts at element r * width.
  auto* data = const_cast<float*>(array.data());
  auto batches = batchRows(numRows, batchSize, [&](uint64_t row) {
    return KeshVector::wrapExternal(nullptr, data + row * width, nullptr, width);
  });
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches),
                                                std::vector<py::object>{array});
}

InMemoryDatasetPtr tokenNumpyToDataset(const Uint32Array& array, uint64_t batchSize) {
  if (array.ndim() != 1 && array.ndim() != 2) {
    throw std::invalid_argument("Expected 1D or 2D array of tokens.");
  }
  const auto numRows = static_cast<uint64_t>(array.shape(0));
  const uint32_t width = rowWidth(array);
  const uint32_t* data = array.data();
  const std::vector<float> ones(width, 1.0F);
  auto batches = batchRows(numRows, batchSize, [&](uint64_t row) {
    const uint32_t* ids = data + row * width;
    return KeshVector::makeSparseVector(std::vector<uint32_t>(ids, ids + width), ones);
  });
  // The vectors own copies of the ids: nothing to keep.
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches), std::vector<py::object>{});
}

InMemoryDatasetPtr sparseNumpyToDataset(const Uint32Array& indices, const FloatArray& values,
                                        const Uint32Array& offsets, uint64_t batchSize) {
  if (offsets.shape(0) == 0) {
    throw std::invalid_argument(
        "Offsets array must be at least of size 1, since it has n + 1 entries (where n is the "
        "number of vectors in the sparse dataset)");
  }
  const auto numRows = static_cast<uint64_t>(offsets.shape(0)) - 1;
  const uint32_t* offset = offsets.data();
  const uint32_t last = offset[numRows];

  const auto checkLength = [last](const char* what, uint64_t firstDim, uint64_t size) {
    // Multi-dimensional arrays are consumed flattened: the first dimension
    // has to equal `last`, and the total element count must be at least
    // `last` too (an (n, 0) array has zero elements).
    if (firstDim != last || size < last) {
      throw std::invalid_argument("According to the offsets array, the flattened " +
                                  std::string(what) + " array should be of length " +
                                  std::to_string(last) + ", but it is actually of length " +
                                  std::to_string(firstDim != last ? firstDim : size));
    }
  };
  checkLength("indices", static_cast<uint64_t>(indices.shape(0)),
              static_cast<uint64_t>(indices.size()));
  checkLength("values", static_cast<uint64_t>(values.shape(0)),
              static_cast<uint64_t>(values.size()));

  // With the last offset checked, non-decreasing offsets keep every vector
  // inside the arrays; a decreasing pair would give a wrapped length.
  for (uint64_t r = 0; r < numRows; r++) {
    if (offset[r] > offset[r + 1]) {
      throw std::invalid_argument("Offsets must not decrease, but offset " + std::to_string(r) +
                                  " is " + std::to_string(offset[r]) + " and offset " +
                                  std::to_string(r + 1) + " is " + std::to_string(offset[r + 1]) +
                                  ".");
    }
  }

  auto* ids = const_cast<uint32_t*>(indices.data());
  auto* activations = const_cast<float*>(values.data());
  auto batches = batchRows(numRows, batchSize, [&](uint64_t row) {
    return KeshVector::wrapExternal(ids + offset[row], activations + offset[row], nullptr,
                                    offset[row + 1] - offset[row]);
  });
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches),
                                                std::vector<py::object>{indices, values, offsets});
}

void verifySparseTuple(const py::tuple& data) {
  if (data.size() != 3) {
    throw std::invalid_argument(
        "If passing in a tuple to specify a sparse dataset, you must pass in a tuple of 3 arrays "
        "(indices, values, offsets), but you passed in a tuple of length: " +
        std::to_string(data.size()));
  }
  for (size_t i = 0; i < 3; i++) {
    if (!isNumpyArray(data[i])) {
      throw std::invalid_argument(
          "If passing in a tuple to specify a sparse dataset, the tuple must be of 3 numpy arrays "
          "(indices, values, offsets), but you passed in a non numpy array for one of the tuple "
          "elements.");
    }
  }
  if (!isUint32Array(data[0])) {
    throw std::invalid_argument(
        "The first element of a tuple for conversion must be a uint32 numpy array");
  }
  if (!isFloat32Array(data[1])) {
    throw std::invalid_argument(
        "The second element of a tuple for conversion must be a float32 numpy array");
  }
  if (!isUint32Array(data[2])) {
    throw std::invalid_argument(
        "The third element of a tuple for conversion must be a uint32 numpy array");
  }
}

InMemoryDatasetPtr sparseTupleToDataset(const py::object& data, uint64_t batchSize) {
  auto tuple = py::reinterpret_borrow<py::tuple>(data);
  verifySparseTuple(tuple);
  return sparseNumpyToDataset(toContiguous<Uint32Array>(tuple[0]),
                              toContiguous<FloatArray>(tuple[1]),
                              toContiguous<Uint32Array>(tuple[2]), batchSize);
}

}  // namespace velmora::dataset::numpy
