#include "python_bindings/numpy_tensor.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::kesh::python {

namespace py = pybind11;

namespace {

// The fixed number of entries per row, after the checks every conversion
// shares.
size_t checkedNonzeros(const Tensor& tensor) {
  if (!tensor.nonzeros()) {
    throw std::runtime_error(
        "Cannot convert tensor to numpy if the number of nonzeros is not fixed.");
  }
  // A tensor of no rows has empty buffers: it converts to arrays of no rows.
  if (tensor.activationsPtr() == nullptr && tensor.batchSize() != 0) {
    throw std::runtime_error("Cannot convert ragged tensor to numpy.");
  }
  return *tensor.nonzeros();
}

std::vector<py::ssize_t> shapeOf(size_t rows, size_t columns, bool squeeze_single_row) {
  if (squeeze_single_row && rows == 1) {
    return {static_cast<py::ssize_t>(columns)};
  }
  return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)};
}

// A NumPy array over a fresh copy of `count` values; the copy belongs to the
// array through a capsule that frees it.
template <class T>
py::array_t<T> ownedArray(const T* values, size_t count, const std::vector<py::ssize_t>& shape) {
  auto copy = std::make_unique<T[]>(std::max<size_t>(count, 1));
  std::copy(values, values + count, copy.get());
  T* data = copy.get();
  py::capsule owner(data, [](void* pointer) { delete[] static_cast<T*>(pointer); });
  copy.release();
  return py::array_t<T>(shape, data, owner);
}

}  // namespace

py::object tensorToNumpy(const TensorPtr& tensor, bool squeeze_single_row) {
  if (!tensor) {
    throw std::invalid_argument("Cannot convert a null tensor to numpy.");
  }
  const size_t nonzeros = checkedNonzeros(*tensor);
  const size_t rows = tensor->batchSize();
  const auto shape = shapeOf(rows, nonzeros, squeeze_single_row);
  const Tensor& source = *tensor;
  py::array_t<float> values = ownedArray(source.activationsPtr(), rows * nonzeros, shape);
  const uint32_t* indices = source.activeNeuronsPtr();
  if (indices == nullptr) {
    return std::move(values);
  }
  return py::make_tuple(ownedArray(indices, rows * nonzeros, shape), values);
}

py::object topKToNumpy(const TensorPtr& tensor, bool squeeze_single_row, uint32_t k) {
  if (!tensor) {
    throw std::invalid_argument("Cannot convert a null tensor to numpy.");
  }
  const size_t nonzeros = checkedNonzeros(*tensor);
  if (k == 0 || k > nonzeros) {
    // Fewer entries than k would leave the rows of unequal length.
    throw std::invalid_argument("Cannot take the top " + std::to_string(k) +
                                " activations of rows with " + std::to_string(nonzeros) +
                                " entries.");
  }
  const size_t rows = tensor->batchSize();
  auto [indices, values] = tensor->topKIndexValuePairs(k);
  if (indices.size() != rows * k || values.size() != rows * k) {
    throw std::runtime_error("Top-k selection returned rows of unequal length.");
  }
  const auto shape = shapeOf(rows, k, squeeze_single_row);
  return py::make_tuple(ownedArray(indices.data(), indices.size(), shape),
                        ownedArray(values.data(), values.size(), shape));
}

py::array_t<float> toOwningArray(std::vector<float>&& values,
                                 const std::vector<py::ssize_t>& shape) {
  auto* owned = new std::vector<float>(std::move(values));
  py::capsule release(owned,
                      [](void* pointer) { delete static_cast<std::vector<float>*>(pointer); });
  // Strides spelled out: the count-only constructor takes the item size from
  // the dtype object, whose layout this pybind11 version misreads under
  // NumPy 2 (giving a zero stride).
  std::vector<py::ssize_t> strides(shape.size(), static_cast<py::ssize_t>(sizeof(float)));
  for (size_t i = shape.size(); i-- > 1;) {
    strides[i - 1] = strides[i] * shape[i];
  }
  return py::array_t<float>(shape, strides, owned->data(), release);
}

py::array_t<float> toOwningArray(std::vector<float>&& values) {
  const auto count = static_cast<py::ssize_t>(values.size());
  return toOwningArray(std::move(values), std::vector<py::ssize_t>{count});
}

}  // namespace velmora::kesh::python
