#pragma once

// The parts of the dataset area's binder (createDatasetSubmodule in
// dataset.cpp), which calls them in its fixed order. Private to the dataset
// area's binding sources.

#include <mutex>

#include "python_bindings/pybind.hpp"

namespace velmora::dataset::python {

// KeshVector, Explanation and KeshBatch, in `dataset`.
void defineVectors(py::module_& dataset);
// Block and its subclasses: bases and the test block in `dataset_internal`,
// the blocks a user builds in `dataset.blocks`.
void defineBlocks(py::module_& internal, py::module_& blocks);
// make_sparse_vector, make_dense_vector and the click-through load.
void defineVectorFunctions(py::module_& dataset);
// KeshDataset's construction and access, NumpyInMemoryDataset, the SVM
// loads, from_numpy and the comparison functions of `dataset_internal`.
void defineDatasetFunctions(py::module_& dataset, py::module_& internal);
// QueryDocumentRanker and KeywordOverlapRanker.
void defineRankers(py::module_& dataset);

// Loads read data sources and fill loader buffers without the interpreter
// lock; this lock keeps them to one at a time (data sources and loaders are
// not meant for concurrent use, which the interpreter lock used to rule
// out). It is recursive, as a data source written in Python may load from
// another source inside its callback. It is taken only after the
// interpreter lock has been released: a holder may need the interpreter
// lock to call back into Python.
class DataSourceLock {
 public:
  DataSourceLock() : _lock(mutex()) {}

 private:
  static std::recursive_mutex& mutex() {
    static std::recursive_mutex instance;
    return instance;
  }
  std::unique_lock<std::recursive_mutex> _lock;
};

// The binding library's cast error in the words the dataset area documents
// (this library version adds a note on its build macros to the text).
[[noreturn]] inline void throwCastError() {
  throw py::cast_error(
      "Unable to cast Python instance to C++ type (compile in debug mode for details)");
}

// Runs f; a cast error it raises becomes the documented one.
template <class F>
auto withDocumentedCastError(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const py::cast_error&) {
    throwCastError();
  }
}

// For members that read data sources or run a loader: the interpreter lock
// is released first, then the data-source lock is taken (released in
// reverse order).
using WithoutGilOnDataSources = py::call_guard<py::gil_scoped_release, DataSourceLock>;

}  // namespace velmora::dataset::python
