#pragma once

// Output tensors handed to Python as NumPy arrays that Python owns: the data
// is copied, so later batches (which overwrite the model's output tensors)
// leave returned arrays alone. Used by the binders of every area that returns
// model outputs.

#include <cstdint>
#include <vector>

#include "kesh/nn/tensor.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

// A dense tensor: float32 activations of shape (rows, dim). A sparse one: the
// tuple (uint32 neuron ids, float32 activations), each (rows, nonzeros). With
// squeeze_single_row and exactly one row the arrays are one-dimensional.
// std::runtime_error for a tensor without a fixed number of nonzeros or
// without one flat activation buffer.
pybind11::object tensorToNumpy(const TensorPtr& tensor, bool squeeze_single_row);

// The tuple (uint32 neuron ids, float32 activations) of the k highest
// activations of every row, best first, each of shape (rows, k) (or (k,)
// when squeezed). Same checks as tensorToNumpy.
pybind11::object topKToNumpy(const TensorPtr& tensor, bool squeeze_single_row, uint32_t k);

// A C-contiguous float32 array of `shape` that takes over the vector's
// buffer (no copy); the product of the shape must equal the vector's size.
pybind11::array_t<float> toOwningArray(std::vector<float>&& values,
                                       const std::vector<pybind11::ssize_t>& shape);
// The one-dimensional form.
pybind11::array_t<float> toOwningArray(std::vector<float>&& values);

}  // namespace velmora::kesh::python
