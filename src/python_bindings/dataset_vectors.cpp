// The dataset area's vectors, batches and datasets: KeshVector, Explanation,
// KeshBatch, KeshDataset's construction and element access, datasets over
// NumPy arrays, the fixed-format loads and the comparison functions used by
// tests.
//
// Every class here is held by shared pointer and every member takes `self`
// as its holder, so an instance that was never initialised is refused.
// Elements handed out by `get` / `__getitem__` are views into their
// container that share its ownership: the container lives as long as any
// of its elements does.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataset/blocks/block.hpp"
#include "dataset/fixed_format_loading.hpp"
#include "dataset/in_memory_dataset.hpp"
#include "python_bindings/dataset_bindings.hpp"
#include "python_bindings/numpy_dataset.hpp"

namespace velmora::dataset::python {

namespace {

using KeshVectorPtr = std::shared_ptr<KeshVector>;
using KeshBatchPtr = std::shared_ptr<KeshBatch>;

// Deep copies of the elements of a Python sequence (not a str or bytes) of
// T; anything else raises the binding library's cast error (an instance that
// was never initialised, the error that says so).
template <class T>
std::vector<T> copyElements(const py::iterable& elements) {
  // PySequence_Check also accepts str and bytes, which are refused explicitly so a string is never
  // read element by element; generators and other iterables that are not sequences are refused
  // because the length is needed up front.
  if (!PySequence_Check(elements.ptr()) || py::isinstance<py::str>(elements) ||
      py::isinstance<py::bytes>(elements)) {
    throwCastError();
  }
  // Borrowing only adds a reference to the same object; the sequence itself is not copied.
  const auto sequence = py::reinterpret_borrow<py::sequence>(elements);
  std::vector<T> copies;
  copies.reserve(sequence.size());
  for (const auto& element : sequence) {
    // isinstance checks against the registered class, so subclass instances pass; the first
    // element of another type raises the cast error and no partial result is kept.
    if (!py::isinstance<T>(element)) {
      throwCastError();
    }
    // The element is cast to its shared-pointer holder and then dereferenced and copy-constructed,
    // so the returned vector owns values independent of the Python objects.
    copies.push_back(*element.template cast<std::shared_ptr<T>>());
  }
  return copies;
}

// Allocates a new 1-d NumPy array of count elements and copies into it, so the array owns its
// memory and stays valid after the source is gone; for count 0 the source pointer is never read.
template <class T>
py::array_t<T> copyToArray(const T* data, uint32_t count) {
  py::array_t<T> array(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
  if (count > 0) {
    // The byte count is computed in size_t; for example 3 floats copy 12 bytes.
    std::memcpy(array.mutable_data(), data, size_t{count} * sizeof(T));
  }
  return array;
}

// A dense vector becomes one array of its len activations; a sparse one becomes a tuple of two
// arrays of length len, for example (array([5, 9]), array([0.5, 1.0])) for indices 5 and 9.
py::object vectorToNumpy(const KeshVector& vector) {
  auto activations = copyToArray(vector.activations, vector.len);
  if (vector.isDense()) {
    // Moving converts the array into a py::object without taking an extra reference.
    return std::move(activations);
  }
  // The indices come first in the tuple, as the to_numpy docstring promises.
  return py::make_tuple(copyToArray(vector.active_neurons, vector.len), activations);
}

// Docstrings of Explanation: a leading newline, five-space indent, and a
// newline with six spaces at the end.
constexpr const char* kExplanationDoc = R"doc(
     One input column and how much it weighed in a prediction.
      )doc";
constexpr const char* kSignificanceDoc = R"doc(
     How much this column moved the prediction (float). The sign follows the
     column's relation to the predicted outcome: below zero where more of
     the column means less of the outcome.
      )doc";
constexpr const char* kKeywordDoc = R"doc(
     A brief description of the value in this column.
      )doc";
constexpr const char* kColumnNameDoc = R"doc(
     Identifies the responsible input column.
      )doc";

// The end position used by __iter__: a dataset counts batches and a batch counts vectors, matching
// what at() indexes.
size_t elementCount(const InMemoryDataset& dataset) { return dataset.numBatches(); }
size_t elementCount(const KeshBatch& batch) { return batch.size(); }

// The elements of a container in order, each as the view `__getitem__`
// gives; the iterator holds the container. The end is the element count
// when iteration starts (the containers do not grow).
template <class Element, class Container>
struct ElementViews {
  // The holder keeps the container alive for as long as the Python iterator exists.
  std::shared_ptr<Container> container;
  size_t position;

  // The aliasing constructor shares ownership of the container while pointing at one element, so
  // the element cannot outlive its container; at() throws on a position past the end.
  std::shared_ptr<Element> operator*() const {
    return std::shared_ptr<Element>(container, &container->at(position));
  }
  ElementViews& operator++() {
    ++position;
    return *this;
  }
  // Only positions are compared, since make_iterator compares the two iterators built together in
  // one __iter__ call on the same container.
  bool operator==(const ElementViews& other) const { return position == other.position; }
};

// `get` and `__getitem__`: element i as a view into the container that
// shares its ownership; IndexError when i is not below the element count.
// `__iter__`: the same views in order.
template <class Element, class Container, class Holder>
void defineElementAccess(py::class_<Container, Holder>& cls) {
  // Both names are bound to the same lambda, so get and __getitem__ behave identically.
  for (const char* name : {"get", "__getitem__"}) {
    cls.def(
        name,
        [](const std::shared_ptr<Container>& self, size_t i) {
          // at(i) throws std::out_of_range, which the binding library raises as IndexError; a
          // negative i fails the size_t conversion with a TypeError, so Python-style negative
          // indexing is not available.
          return std::shared_ptr<Element>(self, &self->at(i));
        },
        py::arg("i"),
        "Returns element i as a view that keeps its container alive.\n\nParameters\n"
        "----------\ni : int\n    Position, below the element count.\n\nRaises\n"
        "------\nIndexError\n    When i is not below the element count.");
  }
  cls.def(
      "__iter__",
      [](const std::shared_ptr<Container>& self) {
        using Views = ElementViews<Element, Container>;
        // The end is fixed at the element count when iteration starts.
        return py::make_iterator(Views{self, 0}, Views{self, elementCount(*self)});
      },
      "Iterates over the elements in order, each a view as from indexing.");
}

// --- comparison functions ----------------------------------------------------

// The first `count` activations of two vectors, or of a vector and a row.
bool sameValues(const float* first, const float* second, uint32_t count) {
  // Exact float comparison over the first count entries; entries beyond count are never looked at.
  for (uint32_t i = 0; i < count; i++) {
    if (!(first[i] == second[i])) {  // NaN matches nothing
      return false;
    }
  }
  return true;
}

// Vector j of batch i is compared with matrix row i * batchSize + j; with a batch size of 4,
// vector 1 of batch 2 meets row 9. Extra matrix rows and entries of a row beyond the vector's len
// are not checked.
bool datasetMatchesDenseMatrix(const InMemoryDatasetPtr& dataset,
                               const std::vector<std::vector<float>>& matrix) {
  // The first batch's size is used as the stride for every batch.
  const size_t batchSize = dataset->at(0).size();
  for (size_t i = 0; i < dataset->numBatches(); i++) {
    const auto& batch = dataset->at(i);
    for (size_t j = 0; j < batch.size(); j++) {
      const KeshVector& vector = batch[j];
      // A vector with no activations is skipped, so it matches whatever row sits at its position.
      if (vector.len == 0) {
        continue;
      }
      const size_t row = i * batchSize + j;
      // A missing or shorter row differs.
      if (row >= matrix.size() || matrix[row].size() < vector.len ||
          !sameValues(vector.activations, matrix[row].data(), vector.len)) {
        return false;
      }
    }
  }
  return true;
}

// Only the first activation of each vector and of each row is compared, as counts of each value;
// matrix rows [[1],[2],[2]] and dataset first values 2, 1, 2 both give {1: 1, 2: 2}, so the result
// is true.
bool datasetIsPermutationOfDenseMatrix(const InMemoryDatasetPtr& dataset,
                                       const std::vector<std::vector<float>>& matrix) {
  // With the totals equal, checking every dataset value's count against the matrix is enough: a
  // matrix value the dataset lacks would leave some other count too high.
  if (dataset->len() != matrix.size()) {
    return false;
  }
  std::unordered_map<float, uint64_t> matrixCounts;
  for (const auto& row : matrix) {
    // row.at(0) throws std::out_of_range on an empty matrix row, which reaches Python as
    // IndexError.
    matrixCounts[row.at(0)]++;
  }
  std::unordered_map<float, uint64_t> datasetCounts;
  for (const auto& batch : dataset->batches()) {
    for (const auto& vector : batch) {
      if (vector.len == 0) {
        // Raised as IndexError in Python, as there is no first activation to count.
        throw std::out_of_range("A vector of the dataset has no activation to compare.");
      }
      datasetCounts[vector.activations[0]]++;
    }
  }
  for (const auto& [value, count] : datasetCounts) {
    auto found = matrixCounts.find(value);
    // A value absent from the matrix counts as 0, which differs from any dataset count, because
    // every counted value is present at least once.
    if (count != (found == matrixCounts.end() ? 0 : found->second)) {
      return false;
    }
  }
  return true;
}

// Only the first dataset's vectors drive the walk, so extra batches, vectors or trailing
// activations in the second are not compared.
bool datasetsAreEqual(const InMemoryDatasetPtr& first, const InMemoryDatasetPtr& second) {
  for (size_t i = 0; i < first->numBatches(); i++) {
    const auto& batch = first->at(i);
    for (size_t j = 0; j < batch.size(); j++) {
      const KeshVector& vector = batch[j];
      if (vector.len == 0) {
        continue;
      }
      // What the second dataset lacks differs.
      if (i >= second->numBatches() || j >= second->at(i).size()) {
        return false;
      }
      const KeshVector& other = second->at(i)[j];
      // A shorter vector in the second dataset differs; a longer one is compared over the first's
      // len only.
      if (other.len < vector.len || !sameValues(vector.activations, other.activations, vector.len)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// KeshVector gets no init here; vectors are made by the module's make_* functions or taken from a
// batch as views.
void defineVectors(py::module_& dataset) {
  py::class_<KeshVector, KeshVectorPtr>(
      dataset, "KeshVector",
      "One sample: a dense vector of activations, or a sparse vector of (index, "
      "activation) pairs. Made by make_dense_vector and make_sparse_vector or taken "
      "from a batch.")
      .def(
          "to_string", [](const KeshVectorPtr& self) { return self->toString(); },
          "Returns the vector as text, the same as str().")
      .def("__str__", [](const KeshVectorPtr& self) { return self->toString(); })
      .def("__repr__", [](const KeshVectorPtr& self) { return self->toString(); })
      .def(
          "to_numpy", [](const KeshVectorPtr& self) { return vectorToNumpy(*self); },
          "Copies the vector into NumPy.\n\nReturns\n-------\n"
          "numpy.ndarray[float32] or tuple\n"
          "    The activations of a dense vector; for a sparse vector the tuple (indices "
          "uint32, activations float32).");

  using ExplanationPtr = std::shared_ptr<Explanation>;
  // Explanation has no init, so only C++ code creates one; each property returns a copy of the
  // field's value at the time it is read.
  py::class_<Explanation, ExplanationPtr>(dataset, "Explanation", kExplanationDoc)
      .def_property_readonly(
          "percentage_significance",
          [](const ExplanationPtr& self) { return self->percentage_significance; },
          kSignificanceDoc)
      .def_property_readonly(
          "keyword", [](const ExplanationPtr& self) { return self->keyword; }, kKeywordDoc)
      .def_property_readonly(
          "column_name", [](const ExplanationPtr& self) { return self->column_name; },
          kColumnNameDoc)
      .def("__str__", [](const ExplanationPtr& self) { return self->toString(); })
      .def("__repr__", [](const ExplanationPtr& self) { return self->toString(); });

  py::class_<KeshBatch, KeshBatchPtr> batch(
      dataset, "KeshBatch", "A batch of KeshVector samples; len() and indexing give its vectors.");
  batch
      .def(py::init([](const py::iterable& vectors) {
             // The batch holds copies, so later changes to the given vectors do not reach it, even
             // for vectors that are views into another batch.
             return std::make_shared<KeshBatch>(copyElements<KeshVector>(vectors));
           }),
           py::arg("vectors"),
           "A new batch holding copies of the given vectors (an iterable of KeshVector); "
           "copying many vectors takes time.")
      .def(
          "batch_size", [](const KeshBatchPtr& self) { return self->getBatchSize(); },
          "Returns the number of vectors in the batch.")
      .def("__len__", [](const KeshBatchPtr& self) { return self->size(); });
  // Vectors handed out by indexing or iteration keep the whole batch alive.
  defineElementAccess<KeshVector>(batch);
}

void defineVectorFunctions(py::module_& dataset) {
  // Bound directly to the static factory; the binding library converts the Python lists to the
  // vectors it takes.
  dataset.def("make_sparse_vector", &KeshVector::makeSparseVector, py::arg("indices"),
              py::arg("values"),
              "Builds a sparse vector.\n\nParameters\n----------\nindices : list of int\n"
              "    The active positions.\nvalues : list of float\n"
              "    Their activations, one per index.\n\nReturns\n-------\nKeshVector");
  dataset.def("make_dense_vector", &KeshVector::makeDenseVector, py::arg("values"),
              "Builds a dense vector.\n\nParameters\n----------\nvalues : list of float\n"
              "    The activations.\n\nReturns\n-------\nKeshVector");

  // The Python argument order differs from the C++ call: batch_size is taken second here but
  // passed last to the loader.
  dataset.def(
      "load_click_through_dataset",
      [](const std::string& filename, uint32_t batchSize, uint32_t maxNumNumerical,
         uint32_t maxCategorical, char delimiter) {
        // Runs with the interpreter lock released and the data-source lock held, taken in that
        // order by the call guard.
        return loadClickThroughDatasetFromFile(filename, maxNumNumerical, maxCategorical,
                                               delimiter, batchSize);
      },
      py::arg("filename"), py::arg("batch_size"), py::arg("max_num_numerical_features"),
      py::arg("max_categorical_features"), py::arg("delimiter") = '\t',
      WithoutGilOnDataSources(),
      R"doc(
Reads click-through data: per line a label, then the numerical values, then
one or more categorical ids (non-negative integers), in fields split by the
delimiter. A numerical value v is read as log(1 + v).

Args:
    filename (str): The file to read.
    batch_size (int): Rows per batch, at least 1.
    max_num_numerical_features (int): How many numerical fields follow the
        label.
    max_categorical_features (int): Not read: every field after the
        numerical ones is a categorical id, however many there are.
    delimiter (str): One character between the fields; a tab by default.

Returns:
    Three KeshDatasets: the numerical values as dense vectors, the
    categorical ids as token vectors, and the labels.
)doc");
}

void defineDatasetFunctions(py::module_& dataset, py::module_& internal) {
  // Registered with the data sources and loader (dataset.cpp); construction
  // from batches and element access are added here.
  py::class_<InMemoryDataset, InMemoryDatasetPtr> keshDataset(dataset.attr("KeshDataset"));
  // Constructing py::class_ from the existing KeshDataset type object adds members to that type
  // instead of registering a new one.
  keshDataset.def(py::init([](const py::iterable& batches) {
                    // The dataset is built from copies of the batches, so it does not share them
                    // with the Python objects passed in.
                    return InMemoryDataset::make(copyElements<KeshBatch>(batches));
                  }),
                  py::arg("batches"),
                  "A new dataset holding copies of the given batches (an iterable of "
                  "KeshBatch); copying many batches takes time.");
  // Batches handed out by indexing or iteration keep the dataset alive.
  defineElementAccess<KeshBatch>(keshDataset);

  // Registered as a subclass of InMemoryDataset, so a from_numpy result is accepted wherever a
  // KeshDataset is.
  py::class_<numpy::NumpyInMemoryDataset, InMemoryDataset,
             std::shared_ptr<numpy::NumpyInMemoryDataset>>(
      dataset, "NumpyInMemoryDataset",
      "A KeshDataset whose vectors point into NumPy arrays, which it keeps alive; made "
      "by from_numpy.");

  // Two overloads share this name; the binding library tries them in registration order, so a str
  // argument takes this file-name version and a data source takes the next.
  dataset.def(
      "load_kesh_svm_dataset",
      [](const std::string& filename, uint32_t batchSize, bool softmaxForMulticlass) {
        return loadKeshSvmDatasetFromFile(filename, batchSize, softmaxForMulticlass);
      },
      py::arg("filename"), py::arg("batch_size"), py::arg("softmax_for_multiclass") = true,
      WithoutGilOnDataSources(),
      R"doc(
Reads a file of sparse rows in SVM form. A line starts with its labels
(integers joined by commas, as many as the row has), then a tab, then the
row's non-zero entries as index:value fields, joined by tabs.

Args:
    filename (str): The file to read.
    batch_size (int): Rows per batch, at least 1.
    softmax_for_multiclass (bool): Defaults to True: each of a row's k
        labels gets the value 1/k, so they sum to 1 as a softmax output
        trained with categorical cross-entropy expects; False gives each the
        value 1, as for sigmoid outputs. A row with one label gets 1 either
        way.

Returns:
    Two KeshDatasets: the rows, then their labels.
)doc");
  // This overload takes batch_size as uint64_t where the file version takes uint32_t, and
  // none(false) makes passing None for the source a TypeError.
  dataset.def(
      "load_kesh_svm_dataset",
      [](const DataSourcePtr& dataSource, uint64_t batchSize, bool softmaxForMulticlass) {
        return loadKeshSvmDataset(dataSource, batchSize, softmaxForMulticlass);
      },
      py::arg("data_source").none(false), py::arg("batch_size"),
      py::arg("softmax_for_multiclass") = true, WithoutGilOnDataSources(),
      "The same as the other implementation of this method, but takes in a custom data source "
      "instead of a file name.");

  // Bound directly to the conversion function; its argument checks produce the ValueError named in
  // the docstring.
  dataset.def("from_numpy", &numpy::numpyToKeshDataset, py::arg("data"), py::arg("batch_size"),
              "Wraps NumPy data as a dataset, without copying where possible.\n\n"
              "Parameters\n----------\ndata : numpy.ndarray or tuple\n"
              "    A 2-d float32 array (dense rows), a 2-d uint32 array (rows of token ids, "
              "each activation 1.0), or a tuple (indices uint32, values float32, offsets "
              "uint32) of sparse rows.\nbatch_size : int\n"
              "    Rows per batch, at least 1; row r lands in batch r // batch_size.\n\n"
              "Returns\n-------\nNumpyInMemoryDataset\n\nRaises\n------\nValueError\n"
              "    For a batch_size of 0 or data of another kind.");

  // The comparison helpers go into dataset_internal; none(false) on dataset arguments turns None
  // into a TypeError before any dereference.
  internal.def("dense_kesh_dataset_matches_dense_matrix", &datasetMatchesDenseMatrix,
               py::arg("dataset").none(false), py::arg("matrix"),
               "Checks whether the given kesh dataset and dense 2d matrix have the same values. "
               "For testing purposes only.");
  internal.def("dense_kesh_dataset_is_permutation_of_dense_matrix",
               &datasetIsPermutationOfDenseMatrix, py::arg("dataset").none(false),
               py::arg("matrix"),
               "Checks whether the given kesh dataset represents a permutation of the rows of the "
               "given dense 2d matrix. Assumes that each row of the matrix is 1-dimensional; only "
               "has one element. For testing purposes only.");
  internal.def("dense_kesh_datasets_are_equal", &datasetsAreEqual,
               py::arg("dataset1").none(false), py::arg("dataset2").none(false),
               "Checks whether the given kesh datasets have the same values. For testing purposes "
               "only.");
}

}  // namespace velmora::dataset::python
