// The Python face of the columnar data core: the submodule `data` with its
// submodules `columns` and `transformations`.
//
// Tensors handed to Python (Loader.next, Loader.all, to_tensors) are objects
// of the read-only class `data.Tensor`: `indices` and `values` are NumPy
// views of the tensor's flat buffers (all rows one after the other; the view
// keeps the tensor alive and cannot be written), `lengths` the number of
// entries of every row, `dim` the last dimension and `batch_size` (also
// `len`) the number of rows.

#include <Python.h>

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/loader.hpp"
#include "data/ner/feature_enhancement_config.hpp"
#include "data/ner/ner_learned_tag.hpp"
#include "data/ner/ner_token_from_string_array.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "data/state.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/text/porter_stemmer.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/model.hpp"
#include "module/seeding.hpp"
#include "python_bindings/held_self.hpp"
#include "python_bindings/pickle.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::data {

// Lets a Python class derive from ColumnMapIterator. Every call takes the
// interpreter lock itself, so native code may call it from any thread.
class PyColumnMapIterator : public ColumnMapIterator {
 public:
  std::optional<ColumnMap> next() override {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const ColumnMapIterator*>(this), "next");
    if (!override) {
      py::pybind11_fail("Tried to call pure virtual function \"ColumnMapIterator::next\"");
    }
    py::object result = override();
    if (result.is_none()) {
      return std::nullopt;
    }
    // A copy: the Python object keeps its map (the columns are shared). Taken
    // through the holder, so a map that was never initialised is refused.
    auto map = result.cast<std::shared_ptr<ColumnMap>>();
    return ColumnMap(*map);
  }

  void restart() override {
    PYBIND11_OVERRIDE_PURE_NAME(void, ColumnMapIterator, "restart", restart);
  }

  std::string resourceName() const override {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, ColumnMapIterator, "resource_name", resourceName);
  }
};

}  // namespace velmora::data

namespace velmora::python {

namespace {

using namespace velmora::data;  // NOLINT: the whole file binds this namespace

// An object written in Python (an iterator or a data source subclass) lives
// in its Python object: once the last Python reference went, its methods
// would be gone. Native holders (iterators, loaders) therefore hold the
// Python object too, through a pointer that releases it under the
// interpreter lock. For a native object this only keeps its wrapper.
template <class T>
std::shared_ptr<T> keepPythonObject(std::shared_ptr<T> object) {
  struct PythonOwner {
    explicit PythonOwner(py::object held) : self(std::move(held)) {}
    PythonOwner(const PythonOwner&) = delete;
    PythonOwner& operator=(const PythonOwner&) = delete;
    ~PythonOwner() {
      if (!Py_IsInitialized()) {
        self.release();  // the interpreter is gone; nothing left to free
        return;
      }
      py::gil_scoped_acquire gil;
      self = py::object();
    }
    py::object self;
  };
  T* raw = object.get();
  auto owner = std::make_shared<PythonOwner>(py::cast(std::move(object)));
  return std::shared_ptr<T>(std::move(owner), raw);
}

using ColumnMapPtr = std::shared_ptr<ColumnMap>;
using OutputColumnsPtr = std::shared_ptr<OutputColumns>;

// Output columns arrive through their holders (an instance that was never
// initialised, and None, are refused there); the native side takes copies.
std::vector<OutputColumns> copyOutputColumns(const std::vector<OutputColumnsPtr>& columns) {
  std::vector<OutputColumns> copies;
  copies.reserve(columns.size());
  for (const auto& column : columns) {
    copies.push_back(*column);
  }
  return copies;
}

// --- columns ----------------------------------------------------------------

template <typename T>
std::vector<T> copyVector(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
  if (array.ndim() != 1) {
    throw std::invalid_argument("Expected 1D array when creating ValueColumn.");
  }
  return std::vector<T>(array.data(), array.data() + array.size());
}

template <typename T>
std::vector<std::vector<T>> copyRows(
    const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("Expected 2D array when creating ArrayColumn.");
  }
  const auto rows = static_cast<size_t>(array.shape(0));
  const auto width = static_cast<size_t>(array.shape(1));
  std::vector<std::vector<T>> out(rows);
  for (size_t i = 0; i < rows; i++) {
    out[i].assign(array.data() + i * width, array.data() + (i + 1) * width);
  }
  return out;
}

// A one-dimensional array over `count` elements at `data`: a view kept alive
// by `base`, or a copy when `base` is empty. (The binding library's
// count-only constructor leaves the stride at 0 in this version.)
template <typename T>
py::array_t<T> oneDimensional(const T* data, size_t count, py::handle base = py::handle()) {
  return py::array_t<T>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)},
                        std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, data,
                        base);
}

template <typename T>
using ValueClass = py::class_<ValueColumn<T>, Column, std::shared_ptr<ValueColumn<T>>>;
template <typename T>
using ArrayClass = py::class_<ArrayColumn<T>, Column, std::shared_ptr<ArrayColumn<T>>>;

template <typename T>
ValueClass<T> defineValueColumn(py::module_& columns, const char* name) {
  ValueClass<T> cls(columns, name);
  if constexpr (std::same_as<T, uint32_t>) {
    cls.def(py::init([](std::vector<T> data, std::optional<uint64_t> dim) {
              return ValueColumn<T>::make(std::move(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none());
    cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data,
                        std::optional<uint64_t> dim) {
              return ValueColumn<T>::make(copyVector(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none());
  } else {
    cls.def(py::init([](std::vector<T> data) { return ValueColumn<T>::make(std::move(data)); }),
            py::arg("data"));
    if constexpr (std::same_as<T, float>) {
      cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data) {
                return ValueColumn<T>::make(copyVector(data));
              }),
              py::arg("data"));
    }
  }
  cls.def("__getitem__", [](const std::shared_ptr<ValueColumn<T>>& column, uint64_t i) {
    return column->value(i);
  });
  cls.def("data",
          [](const std::shared_ptr<ValueColumn<T>>& column) { return column->values(); });
  return cls;
}

template <typename T>
ArrayClass<T> defineArrayColumn(py::module_& columns, const char* name) {
  ArrayClass<T> cls(columns, name);
  cls.def(py::init([](std::vector<std::vector<T>> data, std::optional<uint64_t> dim) {
            return ArrayColumn<T>::make(std::move(data), dim);
          }),
          py::arg("data"), py::arg("dim") = py::none());
  if constexpr (std::same_as<T, std::string>) {
    cls.def(
        "__getitem__",
        [](const std::shared_ptr<ArrayColumn<T>>& column, uint64_t n) {
          return column->row(n).toVector();
        },
        py::arg("n"));
  } else {
    cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data,
                        std::optional<uint64_t> dim) {
              return ArrayColumn<T>::make(copyRows(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none());
    cls.def("__getitem__", [](const std::shared_ptr<ArrayColumn<T>>& column, uint64_t i) {
      const RowView<T> row = column->row(i);
      return oneDimensional(row.data(), row.size());
    });
  }
  cls.def("data", [](const std::shared_ptr<ArrayColumn<T>>& column) { return column->rows(); });
  return cls;
}

void createColumnsSubmodule(py::module_& data) {
  auto columns = data.def_submodule("columns");
  columns.attr("MAX_DIM") = std::numeric_limits<uint32_t>::max();

  py::class_<Column, ColumnPtr>(columns, "Column")
      .def("dim", withHeldSelf(&Column::dim))
      .def("__len__", withHeldSelf(&Column::numRows));

  defineValueColumn<uint32_t>(columns, "TokenColumn");
  defineValueColumn<float>(columns, "DecimalColumn");
  defineValueColumn<std::string>(columns, "StringColumn");
  defineValueColumn<int64_t>(columns, "TimestampColumn");
  defineArrayColumn<uint32_t>(columns, "TokenArrayColumn");
  defineArrayColumn<std::string>(columns, "StringArrayColumn");
  defineArrayColumn<float>(columns, "DecimalArrayColumn");
}

// --- transformations --------------------------------------------------------

std::optional<uint64_t> widen(std::optional<uint32_t> dim) {
  if (dim) {
    return *dim;
  }
  return std::nullopt;
}

template <class T>
using TransformationClass = py::class_<T, Transformation, std::shared_ptr<T>>;

void defineNerAndSpladeClasses(py::module_& transformations) {
  py::class_<FeatureEnhancementConfig, std::shared_ptr<FeatureEnhancementConfig>>(
      transformations, "NerFeatureConfig")
      .def(py::init<bool, bool, bool, bool, bool, bool, bool>(), py::arg("names"),
           py::arg("location_features"), py::arg("organization_features"),
           py::arg("case_features"), py::arg("numerical_features"), py::arg("emails"),
           py::arg("phone_numbers"));

  using ner::NerLearnedTag;
  py::class_<NerLearnedTag, std::shared_ptr<NerLearnedTag>>(transformations, "NERLearnedTag")
      .def(py::init([](std::string tag, const std::string& supportedType,
                       uint32_t consecutiveTagsRequired, std::unordered_set<char> specialCharacters,
                       std::unordered_set<uint32_t> invalidSizes,
                       std::optional<std::string> validationPattern) {
             return std::make_shared<NerLearnedTag>(
                 std::move(tag), supportedType, consecutiveTagsRequired,
                 std::move(specialCharacters), std::move(invalidSizes),
                 std::move(validationPattern));
           }),
           py::arg("tag"), py::arg("supported_type") = "all",
           py::arg("consecutive_tags_required") = 1,
           py::arg("special_characters") = std::unordered_set<char>{},
           py::arg("invalid_sizes") = std::unordered_set<uint32_t>{},
           py::arg("validation_pattern") = py::none())
      .def(
          "process_tags",
          [](const std::shared_ptr<NerLearnedTag>& self, ner::PredictedTags sentenceTags,
             const std::vector<std::string>& tokens) {
            return ner::processTagsChecked(*self, std::move(sentenceTags), tokens);
          },
          py::arg("sentence_tags"), py::arg("tokens"));

  auto spladePickle = kesh::python::getPickleFunction<SpladeConfig>();
  py::class_<SpladeConfig, std::shared_ptr<SpladeConfig>>(transformations, "SpladeConfig")
      .def(py::init<std::string, std::string, std::optional<uint64_t>, std::optional<float>, bool,
                    uint64_t, bool, std::optional<uint32_t>>(),
           py::arg("model_checkpoint"), py::arg("tokenizer_vocab"),
           py::arg("n_augmented_tokens") = 100, py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096,
           py::arg("lowercase") = true, py::arg("strong_sample_override") = 7)
      .def(py::pickle(spladePickle.first, spladePickle.second));

  TransformationClass<SpladeAugmentation>(transformations, "SpladeAugmentation")
      .def(py::init([](std::string input, std::string output,
                       const std::shared_ptr<SpladeConfig>& config) {
             return std::make_shared<SpladeAugmentation>(std::move(input), std::move(output),
                                                         *config);
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("config").none(false))
      .def(py::init<std::string, std::string, std::shared_ptr<kesh::Model>,
                    std::shared_ptr<dataset::WordpieceTokenizer>, std::optional<uint64_t>,
                    std::optional<float>, bool, uint64_t>(),
           py::arg("input_column"), py::arg("output_column"), py::arg("model").none(false),
           py::arg("tokenizer").none(false), py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(), py::arg("filter_tokens") = true,
           py::arg("batch_size") = 4096);

  TransformationClass<NerTokenFromStringArray>(transformations, "NerTokenFromStringArray")
      .def(py::init<std::string, std::string, std::string, std::string,
                    std::optional<std::string>,
                    std::optional<std::unordered_map<std::string, uint32_t>>>(),
           py::arg("source_column"), py::arg("token_column"), py::arg("token_next_column"),
           py::arg("token_previous_column"), py::arg("target_column"),
           py::arg("tag_to_label"));
}

void createTransformationsSubmodule(py::module_& data) {
  auto transformations = data.def_submodule("transformations");

  py::class_<State, StatePtr>(transformations, "State")
      .def(py::init<>())
      .def(py::init([](dataset::mach::MachIndexPtr machIndex) {
             return std::make_shared<State>(std::move(machIndex), nullptr);
           }),
           py::arg("mach_index"));

  py::class_<Transformation, TransformationPtr>(transformations, "Transformation")
      .def(
          "__call__",
          [](const TransformationPtr& self, const ColumnMapPtr& columns) {
            return self->applyStateless(*columns);
          },
          py::arg("columns").none(false))
      .def(
          "__call__",
          [](const TransformationPtr& self, const ColumnMapPtr& columns, const StatePtr& state) {
            return self->apply(*columns, *state);
          },
          py::arg("columns").none(false), py::arg("state").none(false))
      .def("serialize",
           [](const TransformationPtr& self) { return py::bytes(self->serialize()); });

  transformations.def(
      "deserialize",
      [](const std::string& binary) { return Transformation::deserialize(binary); },
      py::arg("binary"));

  TransformationClass<Pipeline>(transformations, "Pipeline")
      .def(py::init([](std::vector<TransformationPtr> steps) {
             return Pipeline::make(std::move(steps));
           }),
           py::arg("transformations") = std::vector<TransformationPtr>{})
      .def("then", withHeldSelf(&Pipeline::then), py::arg("transformation").none(false));

  TransformationClass<CastToValue<uint32_t>>(transformations, "ToTokens")
      .def(py::init([](std::string input, std::string output, std::optional<uint32_t> dim) {
             return std::make_shared<CastToValue<uint32_t>>(std::move(input), std::move(output),
                                                            widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("dim") = py::none());

  TransformationClass<CastToArray<uint32_t>>(transformations, "ToTokenArrays")
      .def(py::init([](std::string input, std::string output, char delimiter,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToArray<uint32_t>>(std::move(input), std::move(output),
                                                            delimiter, widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none());

  TransformationClass<CastToArray<std::string>>(transformations, "ToStringArrays")
      .def(py::init([](std::string input, std::string output, char delimiter,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToArray<std::string>>(
                 std::move(input), std::move(output), delimiter, widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none());

  TransformationClass<CastToValue<float>>(transformations, "ToDecimals")
      .def(py::init<std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"));

  TransformationClass<CastToArray<float>>(transformations, "ToDecimalArrays")
      .def(py::init<std::string, std::string, char, std::optional<uint64_t>>(),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none());

  TransformationClass<CastToValue<int64_t>>(transformations, "ToTimestamps")
      .def(py::init<std::string, std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"), py::arg("format") = "%Y-%m-%d");

  // Settings are given only by unpickling (the constructor takes none).
  auto variableLengthPickle = kesh::python::getPickleFunction<VariableLengthConfig>(
      [](const VariableLengthConfig& config, std::ostream& output) { config.toBytes(output); },
      [](std::istream& input) { return VariableLengthConfig::fromBytes(input); });
  py::class_<VariableLengthConfig, std::shared_ptr<VariableLengthConfig>>(transformations,
                                                                          "VariableLengthConfig")
      .def(py::init([] { return std::make_shared<VariableLengthConfig>(); }))
      .def(py::pickle(variableLengthPickle.first, variableLengthPickle.second));

  defineNerAndSpladeClasses(transformations);
}

// --- column maps, iterators, loader -----------------------------------------

void defineColumnMap(py::module_& data, uint32_t defaultShuffleSeed) {
  py::class_<ColumnMap, ColumnMapPtr>(data, "ColumnMap")
      .def(py::init([](ColumnMap::Columns columns) { return ColumnMap(std::move(columns)); }),
           py::arg("columns"))
      .def(py::init(&ColumnMap::fromMapInput), py::arg("sample"))
      .def(py::init(&ColumnMap::fromMapInputBatch), py::arg("samples"))
      .def("num_rows", withHeldSelf(&ColumnMap::numRows))
      .def("__getitem__", withHeldSelf(&ColumnMap::getColumn))
      .def(
          "__iter__",
          [](const ColumnMapPtr& columns) {
            return py::make_iterator(columns->begin(), columns->end());
          },
          py::keep_alive<0, 1>())
      .def("__len__", withHeldSelf(&ColumnMap::numRows))
      .def("columns", withHeldSelf(&ColumnMap::columns))
      .def("shuffle", withHeldSelf(&ColumnMap::shuffle), py::arg("seed") = defaultShuffleSeed)
      .def(
          "concat",
          [](const ColumnMapPtr& self, const ColumnMapPtr& other) { return self->concat(*other); },
          py::arg("other").none(false))
      .def("split", withHeldSelf(&ColumnMap::split), py::arg("offset"));
}

void defineIterators(py::module_& data) {
  py::class_<ColumnMapIterator, PyColumnMapIterator, ColumnMapIteratorPtr>(data,
                                                                           "ColumnMapIterator")
      .def(py::init<>())
      .def("next", withHeldSelf(&ColumnMapIterator::next))
      .def("resource_name", withHeldSelf(&ColumnMapIterator::resourceName))
      .def("restart", withHeldSelf(&ColumnMapIterator::restart));

  py::class_<CsvIterator, ColumnMapIterator, std::shared_ptr<CsvIterator>>(data, "CsvIterator")
      .def(py::init<const std::string&, char, size_t>(), py::arg("filename"),
           py::arg("delimiter") = ',', py::arg("rows_per_load") = 1000000)
      .def(py::init([](dataset::DataSourcePtr source, char delimiter, size_t rowsPerLoad) {
             return std::make_shared<CsvIterator>(keepPythonObject(std::move(source)), delimiter,
                                                  rowsPerLoad);
           }),
           py::arg("data_source").none(false), py::arg("delimiter") = ',',
           py::arg("rows_per_load") = 1000000)
      .def_static("all", &CsvIterator::all, py::arg("data_source").none(false),
                  py::arg("delimiter"));

  py::class_<JsonIterator, ColumnMapIterator, std::shared_ptr<JsonIterator>>(data,
                                                                             "JsonIterator")
      .def(py::init([](dataset::DataSourcePtr source, std::vector<std::string> columns,
                       size_t rowsPerLoad) {
             return std::make_shared<JsonIterator>(keepPythonObject(std::move(source)),
                                                   std::move(columns), rowsPerLoad);
           }),
           py::arg("data_source").none(false), py::arg("columns"),
           py::arg("rows_per_load") = 1000000);

  py::class_<TransformedIterator, ColumnMapIterator, std::shared_ptr<TransformedIterator>>(
      data, "TransformedIterator")
      .def(py::init([](ColumnMapIteratorPtr iterator, TransformationPtr transformation,
                       StatePtr state) {
             return std::make_shared<TransformedIterator>(keepPythonObject(std::move(iterator)),
                                                          std::move(transformation),
                                                          std::move(state));
           }),
           py::arg("iter").none(false), py::arg("transformation").none(false),
           py::arg("state") = py::none());
}

// The tensor of `self`, taken through its holder (a tensor that was never
// initialised is refused there).
kesh::TensorPtr heldTensor(const py::object& self) { return self.cast<kesh::TensorPtr>(); }

// The entries of all rows one after the other: a read-only view of the
// tensor's flat buffer (kept alive by `self`) when it has one, otherwise a
// copy gathered row by row with entry(row vector, position).
template <typename T, typename Entry>
py::array_t<T> flatEntries(const py::object& self, const kesh::Tensor& tensor, const T* buffer,
                           Entry entry) {
  size_t total = 0;
  std::vector<T> copy;
  for (size_t row = 0; row < tensor.batchSize(); row++) {
    const kesh::KeshVector& vector = tensor.getVector(row);
    total += vector.len;
    for (uint32_t i = 0; buffer == nullptr && i < vector.len; i++) {
      copy.push_back(entry(vector, i));
    }
  }
  py::array_t<T> array = buffer != nullptr ? oneDimensional(buffer, total, self)
                                           : oneDimensional(copy.data(), copy.size());
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

void defineTensor(py::module_& data) {
  py::class_<kesh::Tensor, kesh::TensorPtr>(
      data, "Tensor",
      "A read-only batch of sparse rows: `indices` and `values` view the entries of all rows "
      "one after the other, `lengths` gives each row's entry count.")
      .def_property_readonly("indices",
                             [](const py::object& self) {
                               const kesh::TensorPtr tensor = heldTensor(self);
                               return flatEntries(self, *tensor, tensor->activeNeuronsPtr(),
                                                  [](const kesh::KeshVector& vector, uint32_t i) {
                                                    return vector.neuronAt(i);
                                                  });
                             })
      .def_property_readonly("values",
                             [](const py::object& self) {
                               const kesh::TensorPtr tensor = heldTensor(self);
                               return flatEntries(self, *tensor, tensor->activationsPtr(),
                                                  [](const kesh::KeshVector& vector, uint32_t i) {
                                                    return vector.activations[i];
                                                  });
                             })
      .def_property_readonly("lengths",
                             [](const kesh::TensorPtr& tensor) {
                               std::vector<uint64_t> lengths(tensor->batchSize());
                               for (size_t row = 0; row < lengths.size(); row++) {
                                 lengths[row] = tensor->getVector(row).len;
                               }
                               return oneDimensional(lengths.data(), lengths.size());
                             })
      .def_property_readonly("dim", withHeldSelf(&kesh::Tensor::dim))
      .def_property_readonly("batch_size", withHeldSelf(&kesh::Tensor::batchSize))
      .def("__len__", withHeldSelf(&kesh::Tensor::batchSize));
}

void defineLoader(py::module_& data, uint32_t defaultShuffleSeed) {
  py::enum_<ValueFillType>(data, "ValueFillType")
      .value("Ones", ValueFillType::Ones)
      .value("SumToOne", ValueFillType::SumToOne)
      .export_values();

  py::class_<OutputColumns, OutputColumnsPtr>(data, "OutputColumns")
      .def(py::init<std::string, std::string>(), py::arg("indices"), py::arg("values"))
      .def(py::init<std::string, ValueFillType>(), py::arg("indices"),
           py::arg("value_fill_type") = ValueFillType::Ones);

  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  py::class_<Loader, LoaderPtr>(data, "Loader")
      .def(py::init([](ColumnMapIteratorPtr iterator, TransformationPtr transformation,
                       StatePtr state, const std::vector<OutputColumnsPtr>& inputColumns,
                       const std::vector<OutputColumnsPtr>& labelColumns, uint64_t batchSize,
                       bool shuffle,
                       bool verbose, uint64_t shuffleBufferSize, uint32_t shuffleSeed) {
             return Loader::make(keepPythonObject(std::move(iterator)), std::move(transformation),
                                 std::move(state), copyOutputColumns(inputColumns),
                                 copyOutputColumns(labelColumns), batchSize, shuffle, verbose,
                                 shuffleBufferSize, shuffleSeed);
           }),
           py::arg("data_iterator").none(false), py::arg("transformation").none(false),
           py::arg("state").none(true), py::arg("input_columns"), py::arg("output_columns"),
           py::arg("batch_size"), py::arg("shuffle") = true, py::arg("verbose") = true,
           py::arg("shuffle_buffer_size") = 64000, py::arg("shuffle_seed") = defaultShuffleSeed)
      .def("next", withHeldSelf(&Loader::next), py::arg("max_batches") = kNoLimit)
      .def("next_column_map", withHeldSelf(&Loader::nextColumnMap),
           py::arg("max_batches") = kNoLimit)
      .def("all", withHeldSelf(&Loader::all));
}

void defineFunctions(py::module_& data) {
  data.def(
      "to_tensors",
      [](const ColumnMapPtr& columns, const std::vector<OutputColumnsPtr>& outputColumns,
         size_t batchSize) {
        return toTensors(*columns, copyOutputColumns(outputColumns), batchSize);
      },
      py::arg("column_map").none(false), py::arg("columns_to_convert"), py::arg("batch_size"));
  data.def("stem",
           py::overload_cast<const std::vector<std::string>&, bool>(&text::porter_stemmer::stem),
           py::arg("words"), py::arg("lowercase") = true);
  data.def("stem", py::overload_cast<const std::string&, bool>(&text::porter_stemmer::stem),
           py::arg("word"), py::arg("lowercase") = true);
}

}  // namespace

void createDataSubmodule(py::module_& data) {
  const uint32_t defaultShuffleSeed = seeding::drawSeed();
  defineColumnMap(data, defaultShuffleSeed);
  createColumnsSubmodule(data);
  createTransformationsSubmodule(data);
  defineIterators(data);
  const uint32_t defaultLoaderSeed = seeding::drawSeed();
  defineTensor(data);
  defineLoader(data, defaultLoaderSeed);
  defineFunctions(data);
}

}  // namespace velmora::python
