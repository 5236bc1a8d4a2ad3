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

// Trampoline so that Python classes can subclass ColumnMapIterator. Each
// override acquires the GIL on entry, which makes it safe for C++ code to
// invoke from whatever thread it is running on.
class PyColumnMapIterator : public ColumnMapIterator {
 public:
  // Asks the Python subclass for its next load while holding the interpreter lock, so a C++ caller
  // on any thread may call it. A None result means the source is exhausted. Any other result must
  // be a ColumnMap. A subclass that defines no `next` gets the pure-virtual failure instead of a
  // silent end.
  std::optional<ColumnMap> next() override {
    py::gil_scoped_acquire gil;
    // The override is looked up through the Python instance registered for this object under the
    // ColumnMapIterator type. A `next` defined on the Python subclass is found, while the base
    // binding's own `next` would not count as an override.
    py::function override = py::get_override(static_cast<const ColumnMapIterator*>(this), "next");
    if (!override) {
      py::pybind11_fail("Tried to call pure virtual function \"ColumnMapIterator::next\"");
    }
    // Runs with the lock still held. An exception raised by the Python method propagates out of
    // this call as a C++ exception carrying the Python error.
    py::object result = override();
    if (result.is_none()) {
      return std::nullopt;
    }
    // A copy: the Python object keeps its map (the columns are shared). Taken
    // through the holder, so a map that was never initialised is refused.
    auto map = result.cast<std::shared_ptr<ColumnMap>>();
    // Copy-constructs a native map from the one the Python object holds, so the returned value
    // does not depend on the Python object living on.
    return ColumnMap(*map);
  }

  // The macro takes the interpreter lock itself, calls the Python method named `restart`, and
  // fails as a pure virtual call when the subclass has none.
  void restart() override {
    PYBIND11_OVERRIDE_PURE_NAME(void, ColumnMapIterator, "restart", restart);
  }

  // Maps the C++ name to the Python spelling `resource_name`; the Python result is converted to
  // std::string, so a non-string return raises a cast error.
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
  // Sole owner of one strong reference to the Python object. It is shared only through the control
  // block of the returned pointer, so the reference is dropped exactly once, when the last native
  // copy goes.
  struct PythonOwner {
    explicit PythonOwner(py::object held) : self(std::move(held)) {}
    // Copying is deleted because a second copy would drop the reference a second time when it was
    // destroyed.
    PythonOwner(const PythonOwner&) = delete;
    PythonOwner& operator=(const PythonOwner&) = delete;
    // Runs wherever the last native copy of the returned pointer dies. That can be a thread that
    // does not hold the interpreter lock, or a moment after the interpreter has finalised.
    ~PythonOwner() {
      if (!Py_IsInitialized()) {
        // `release` gives up the handle without decrementing it, so no Python API is touched once
        // the interpreter is down.
        self.release();  // the interpreter is gone; nothing left to free
        return;
      }
      // Decrementing a reference count needs the lock; a C++ thread without it acquires it here.
      py::gil_scoped_acquire gil;
      // Assigning an empty object drops the held reference while the lock is held, rather than
      // later in the member destructor after the lock is released.
      self = py::object();
    }
    py::object self;
  };
  // The raw pointer is read before `object` is moved away into the cast; after the move, `object`
  // is empty.
  T* raw = object.get();
  // Converting a shared_ptr yields the Python wrapper already registered for that pointer when
  // there is one, such as the instance of a Python subclass. Otherwise it yields a new wrapper
  // holding the pointer. Either way the owner keeps that Python object alive.
  auto owner = std::make_shared<PythonOwner>(py::cast(std::move(object)));
  // Aliasing constructor: the result points at `raw` but shares ownership with the owner. The
  // native object lives on through the wrapper's own holder, and a Python-written iterator keeps
  // its overrides because its instance stays alive.
  return std::shared_ptr<T>(std::move(owner), raw);
}

using ColumnMapPtr = std::shared_ptr<ColumnMap>;
using OutputColumnsPtr = std::shared_ptr<OutputColumns>;

// Output columns arrive through their holders (an instance that was never
// initialised, and None, are refused there); the native side takes copies.
std::vector<OutputColumns> copyOutputColumns(const std::vector<OutputColumnsPtr>& columns) {
  // Reserving first avoids reallocation for the known count of columns.
  std::vector<OutputColumns> copies;
  copies.reserve(columns.size());
  for (const auto& column : columns) {
    // Each holder is dereferenced and its value copied, so the native side keeps columns that do
    // not change with later Python-side use of these objects.
    copies.push_back(*column);
  }
  return copies;
}

// --- columns ----------------------------------------------------------------

template <typename T>
std::vector<T> copyVector(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
  // The forcecast flag converts other dtypes on the way in, and c_style makes the data contiguous.
  // As a result, data() through data()+size() covers every element in order. A float64 array [1.5,
  // 2.0] arrives as float32 [1.5, 2.0].
  if (array.ndim() != 1) {
    // std::invalid_argument surfaces in Python as ValueError, which matches the constructors'
    // documented Raises.
    throw std::invalid_argument("Expected 1D array when creating ValueColumn.");
  }
  // The std::vector is its own copy, so the NumPy array may be freed or changed after the call.
  return std::vector<T>(array.data(), array.data() + array.size());
}

// Splits a contiguous row-major 2-d array into one std::vector per row; every row gets the same
// width.
template <typename T>
std::vector<std::vector<T>> copyRows(
    const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("Expected 2D array when creating ArrayColumn.");
  }
  // Shapes are signed in NumPy, and the cast to size_t is only reached after the ndim check. A (0,
  // n) array yields zero rows.
  const auto rows = static_cast<size_t>(array.shape(0));
  const auto width = static_cast<size_t>(array.shape(1));
  std::vector<std::vector<T>> out(rows);
  for (size_t i = 0; i < rows; i++) {
    // Row i is the slice [i*width, (i+1)*width) of the flat buffer. For shape (2, 3), row 1 is
    // elements 3, 4 and 5. A width of 0 gives empty rows.
    out[i].assign(array.data() + i * width, array.data() + (i + 1) * width);
  }
  return out;
}

// A one-dimensional array over `count` elements at `data`: a view kept alive
// by `base`, or a copy when `base` is empty. (The binding library's
// count-only constructor leaves the stride at 0 in this version.)
template <typename T>
py::array_t<T> oneDimensional(const T* data, size_t count, py::handle base = py::handle()) {
  // Shape {count} and a stride of sizeof(T) bytes. For three uint32 values this is a stride of 4
  // and 12 bytes in all. Passing `base` tells NumPy which object owns the memory.
  return py::array_t<T>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)},
                        std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, data,
                        base);
}

// Value columns appear in Python as subclasses of Column, held by shared_ptr, so one column object
// can sit in several maps and in Python at once.
template <typename T>
using ValueClass = py::class_<ValueColumn<T>, Column, std::shared_ptr<ValueColumn<T>>>;
// Same holder and base for columns with a list per row.
template <typename T>
using ArrayClass = py::class_<ArrayColumn<T>, Column, std::shared_ptr<ArrayColumn<T>>>;

// Token columns (uint32) get a list constructor and a 1-d NumPy constructor, both with an optional
// dim. Decimal columns (float) get both constructors without dim. The remaining types get the list
// constructor only. All value columns share __getitem__ and data.
template <typename T>
ValueClass<T> defineValueColumn(py::module_& columns, const char* name, const char* doc) {
  ValueClass<T> cls(columns, name, doc);
  // Only token columns take a dim, which is the bound their ids must stay below.
  if constexpr (std::same_as<T, uint32_t>) {
    // The list constructor builds the native values by converting each Python element to T.
    cls.def(py::init([](std::vector<T> data, std::optional<uint64_t> dim) {
              return ValueColumn<T>::make(std::move(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none(),
            "Creates the column from a list.\n\nParameters\n----------\n"
            "data : list of int\n    One token id per row.\ndim : int, optional\n"
            "    Bound of the ids (each below it); None means no bound.");
    // Copies the array through copyVector, so a 2-d array raises ValueError before the column is
    // made.
    cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data,
                        std::optional<uint64_t> dim) {
              return ValueColumn<T>::make(copyVector(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none(),
            "Creates the column from a copy of a 1-d uint32 array.\n\nParameters\n"
            "----------\ndata : numpy.ndarray\n    One token id per row.\n"
            "dim : int, optional\n"
            "    Bound of the ids (each below it); None means no bound.\n\nRaises\n"
            "------\nValueError\n    When the array is not one-dimensional.");
  } else {
    // String and timestamp columns can only be built from lists.
    cls.def(py::init([](std::vector<T> data) { return ValueColumn<T>::make(std::move(data)); }),
            py::arg("data"),
            "Creates the column from a list.\n\nParameters\n----------\ndata : list\n"
            "    One value per row.");
    // Decimal columns also accept a 1-d NumPy array, converted to float32 by forcecast.
    if constexpr (std::same_as<T, float>) {
      cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data) {
                return ValueColumn<T>::make(copyVector(data));
              }),
              py::arg("data"),
              "Creates the column from a copy of a 1-d float32 array.\n\nParameters\n"
              "----------\ndata : numpy.ndarray\n    One value per row.\n\nRaises\n------\n"
              "ValueError\n    When the array is not one-dimensional.");
    }
  }
  // The index is converted to an unsigned 64-bit integer, so a negative Python index fails the
  // argument conversion instead of counting from the end.
  cls.def("__getitem__", [](const std::shared_ptr<ValueColumn<T>>& column, uint64_t i) {
    return column->value(i);
  });
  // `values()` is returned by value and converted to a new Python list, so editing the list never
  // changes the column.
  cls.def(
      "data", [](const std::shared_ptr<ValueColumn<T>>& column) { return column->values(); },
      "Returns a copy of the column's values as a list, one per row.");
  return cls;
}

// Every array column gets the list-of-rows constructor and `data`. String arrays index to a list
// of str. The numeric kinds also get a 2-d NumPy constructor and index to a NumPy array.
template <typename T>
ArrayClass<T> defineArrayColumn(py::module_& columns, const char* name, const char* doc) {
  ArrayClass<T> cls(columns, name, doc);
  // Rows built from lists may differ in length; for decimal rows, the dim declares a common
  // length.
  cls.def(py::init([](std::vector<std::vector<T>> data, std::optional<uint64_t> dim) {
            return ArrayColumn<T>::make(std::move(data), dim);
          }),
          py::arg("data"), py::arg("dim") = py::none(),
          "Creates the column from a list of rows.\n\nParameters\n----------\n"
          "data : list of list\n    The rows; they may differ in length.\n"
          "dim : int, optional\n"
          "    For token rows, the bound of the ids; for decimal rows, the common row "
          "length. None means none is declared.");
  // A string row has no NumPy form, so its items are copied out as a list of str.
  if constexpr (std::same_as<T, std::string>) {
    cls.def(
        "__getitem__",
        [](const std::shared_ptr<ArrayColumn<T>>& column, uint64_t n) {
          // toVector copies the row's items, so the list outlives the column.
          return column->row(n).toVector();
        },
        py::arg("n"));
  } else {
    // A 2-d NumPy array gives rows of equal width: shape (4, 8) makes four rows of eight items.
    cls.def(py::init([](const py::array_t<T, py::array::c_style | py::array::forcecast>& data,
                        std::optional<uint64_t> dim) {
              return ArrayColumn<T>::make(copyRows(data), dim);
            }),
            py::arg("data"), py::arg("dim") = py::none(),
            "Creates the column from a copy of a 2-d array, one row per array row.\n\n"
            "Parameters\n----------\ndata : numpy.ndarray\n    The rows.\n"
            "dim : int, optional\n"
            "    For token rows, the bound of the ids; for decimal rows, the common row "
            "length. None means none is declared.\n\nRaises\n------\nValueError\n"
            "    When the array is not two-dimensional.");
    // RowView refers to the column's storage, and the array built from it copies the items.
    cls.def("__getitem__", [](const std::shared_ptr<ArrayColumn<T>>& column, uint64_t i) {
      const RowView<T> row = column->row(i);
      // No base is passed, so NumPy copies the row and the returned array does not depend on the
      // column.
      return oneDimensional(row.data(), row.size());
    });
  }
  // Returns every row converted to nested Python lists, so the result is detached from the column.
  cls.def(
      "data", [](const std::shared_ptr<ArrayColumn<T>>& column) { return column->rows(); },
      "Returns a copy of the column's rows as a list of lists.");
  return cls;
}

// Creates `data.columns` with the Column base, four value-column kinds and three array-column
// kinds. The base must be registered before the subclasses that name it.
void createColumnsSubmodule(py::module_& data) {
  auto columns = data.def_submodule("columns");
  // The largest uint32, 4294967295, exposed so Python code can compare a dim against the token id
  // range.
  columns.attr("MAX_DIM") = std::numeric_limits<uint32_t>::max();

  // Column is abstract on the Python side: it has no constructor, only the shared `dim` and `len`.
  py::class_<Column, ColumnPtr>(columns, "Column",
                                "Base class of the typed columns of a ColumnMap; len() is the "
                                "number of rows.")
      .def("dim", withHeldSelf(&Column::dim),
           "Returns the declared dimension of the column, or None when it has none.")
      .def("__len__", withHeldSelf(&Column::numRows));

  // Token columns are the only value columns whose constructors take a dim.
  defineValueColumn<uint32_t>(columns, "TokenColumn",
                              "A column of one token id (unsigned 32-bit integer) per row.");
  defineValueColumn<float>(columns, "DecimalColumn", "A column of one float per row.");
  defineValueColumn<std::string>(columns, "StringColumn", "A column of one string per row.");
  defineValueColumn<int64_t>(columns, "TimestampColumn",
                             "A column of one timestamp (signed 64-bit seconds) per row.");
  // Token array columns take the dim as the bound of their ids.
  defineArrayColumn<uint32_t>(columns, "TokenArrayColumn",
                              "A column of a list of token ids per row.");
  defineArrayColumn<std::string>(columns, "StringArrayColumn",
                                 "A column of a list of strings per row.");
  // For decimal arrays the dim is the common row length, not a bound.
  defineArrayColumn<float>(columns, "DecimalArrayColumn", "A column of a list of floats per row.");
}

// --- transformations --------------------------------------------------------

std::optional<uint64_t> widen(std::optional<uint32_t> dim) {
  // Widens a Python-facing dim limited to the uint32 range into the uint64 that the casts take.
  // Some(10) becomes Some(10), and None stays None. A Python dim above MAX_DIM already fails the
  // argument conversion.
  if (dim) {
    return *dim;
  }
  return std::nullopt;
}

// Each concrete transformation is a Python subclass of Transformation, so the inherited `__call__`
// and `serialize` apply to it.
template <class T>
using TransformationClass = py::class_<T, Transformation, std::shared_ptr<T>>;

// Registers the NER feature settings, NER tag rules, SPLADE settings and the two transformations
// built on them into `data.transformations`.
void defineNerAndSpladeClasses(py::module_& transformations) {
  // The seven bools are taken positionally in the order of the constructor's parameters; every
  // keyword is required.
  py::class_<FeatureEnhancementConfig, std::shared_ptr<FeatureEnhancementConfig>>(
      transformations, "NerFeatureConfig",
      "Which groups of hand-written token features the learned NER taggers use.")
      .def(py::init<bool, bool, bool, bool, bool, bool, bool>(), py::arg("names"),
           py::arg("location_features"), py::arg("organization_features"),
           py::arg("case_features"), py::arg("numerical_features"), py::arg("emails"),
           py::arg("phone_numbers"),
           "Creates the configuration; every switch is a bool that turns a feature group "
           "on.\n\nParameters\n----------\nnames : bool\n    Name keyword features.\n"
           "location_features : bool\n    Location keyword features.\n"
           "organization_features : bool\n    Organization keyword features.\n"
           "case_features : bool\n    Capitalisation features.\n"
           "numerical_features : bool\n    Digit and number-shape features.\n"
           "emails : bool\n    E-mail features (kept in saved models only).\n"
           "phone_numbers : bool\n    Phone number features.");

  using ner::NerLearnedTag;
  // Rules that post-process NER predictions. The factory takes the sets and optional pattern by
  // value and moves them into the shared object.
  py::class_<NerLearnedTag, std::shared_ptr<NerLearnedTag>>(
      transformations, "NERLearnedTag",
      "Rules for one learned NER tag: tokens predicted with this tag that break its "
      "rules (character type, forbidden lengths, minimum run length, a pattern the run "
      "must match) are reset to 'O'.")
      .def(py::init([](std::string tag, const std::string& supportedType,
                       uint32_t consecutiveTagsRequired, std::unordered_set<char> specialCharacters,
                       std::unordered_set<uint32_t> invalidSizes,
                       std::optional<std::string> validationPattern) {
             // Pattern validation happens in the NerLearnedTag constructor, so an invalid or
             // overlong pattern raises before the object reaches Python.
             return std::make_shared<NerLearnedTag>(
                 std::move(tag), supportedType, consecutiveTagsRequired,
                 std::move(specialCharacters), std::move(invalidSizes),
                 std::move(validationPattern));
           }),
           py::arg("tag"), py::arg("supported_type") = "all",
           py::arg("consecutive_tags_required") = 1,
           py::arg("special_characters") = std::unordered_set<char>{},
           py::arg("invalid_sizes") = std::unordered_set<uint32_t>{},
           py::arg("validation_pattern") = py::none(),
           "Creates the tag rules.\n\nParameters\n----------\ntag : str\n"
           "    Name of the tag.\nsupported_type : str, default 'all'\n"
           "    'int' (number-like tokens), 'alpha' (tokens without digits) or any other "
           "value for all tokens.\nconsecutive_tags_required : int, default 1\n"
           "    Shortest run of this tag that is kept.\n"
           "special_characters : set of str, default empty\n"
           "    Single characters also allowed in a token of the supported type.\n"
           "invalid_sizes : set of int, default empty\n"
           "    Token lengths that are never this tag.\n"
           "validation_pattern : str, optional\n"
           "    ECMAScript regular expression the space-joined run must fully match; None "
           "means no pattern.\n\nRaises\n------\nValueError\n"
           "    When the pattern is not a valid expression or is longer than 4096 bytes.")
      .def(
          "process_tags",
          [](const std::shared_ptr<NerLearnedTag>& self, ner::PredictedTags sentenceTags,
             const std::vector<std::string>& tokens) {
            // The predictions are taken by value and moved in, so the caller's list is converted
            // into a fresh native copy and never edited in place.
            return ner::processTagsChecked(*self, std::move(sentenceTags), tokens);
          },
          py::arg("sentence_tags"), py::arg("tokens"),
          "Applies the rules to one sentence's predictions.\n\nParameters\n----------\n"
          "sentence_tags : list of list of (str, float)\n"
          "    Per token, the candidate (tag, score) pairs, best first.\n"
          "tokens : list of str\n"
          "    The sentence's tokens, one per entry of sentence_tags.\n\nReturns\n"
          "-------\nlist of list of (str, float)\n"
          "    The predictions with first candidates of this tag that break a rule "
          "replaced by ('O', 1.0).");

  // A getstate/setstate pair for SpladeConfig, so configurations pickle and unpickle by value.
  auto spladePickle = kesh::python::getPickleFunction<SpladeConfig>();
  // Arguments map positionally to the eight constructor parameters. Loading the model and
  // vocabulary happens in the constructor, when the object is created.
  py::class_<SpladeConfig, std::shared_ptr<SpladeConfig>>(
      transformations, "SpladeConfig",
      "Settings of a SpladeAugmentation: the model and vocabulary paths and how many "
      "expansion tokens to add.")
      .def(py::init<std::string, std::string, std::optional<uint64_t>, std::optional<float>, bool,
                    uint64_t, bool, std::optional<uint32_t>>(),
           py::arg("model_checkpoint"), py::arg("tokenizer_vocab"),
           py::arg("n_augmented_tokens") = 100, py::arg("augmentation_frac") = py::none(),
           py::arg("filter_tokens") = true, py::arg("batch_size") = 4096,
           py::arg("lowercase") = true, py::arg("strong_sample_override") = 7,
           "Loads the model and the vocabulary.\n\nParameters\n----------\n"
           "model_checkpoint : str\n"
           "    Path of a saved model with one input and one output of the vocabulary's "
           "size.\ntokenizer_vocab : str\n    Path of the WordPiece vocabulary file.\n"
           "n_augmented_tokens : int or None, default 100\n"
           "    Expansion tokens added per text.\naugmentation_frac : float, optional\n"
           "    Expansion tokens per input token instead; give exactly one of the two.\n"
           "filter_tokens : bool, default True\n"
           "    Keep only expansion words of three or more ASCII letters.\n"
           "batch_size : int, default 4096\n    Texts scored per model call.\n"
           "lowercase : bool, default True\n    Lower-case texts before tokenizing.\n"
           "strong_sample_override : int or None, default 7\n"
           "    Words per strong sample in cold-start sampling; None keeps the sampler's "
           "own.")
      .def(py::pickle(spladePickle.first, spladePickle.second));

  // The augmentation cannot be saved; serialize raises for it as described on Transformation.
  TransformationClass<SpladeAugmentation>(
      transformations, "SpladeAugmentation",
      "Expands texts with the vocabulary entries a trained model scores highest for "
      "them, written as words to a new column. Cannot be saved.")
      .def(py::init([](std::string input, std::string output,
                       const std::shared_ptr<SpladeConfig>& config) {
             // `none(false)` on config rejects None before this dereference; the configuration is
             // copied into the augmentation.
             return std::make_shared<SpladeAugmentation>(std::move(input), std::move(output),
                                                         *config);
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("config").none(false),
           "Creates the augmentation from a configuration.\n\nParameters\n----------\n"
           "input_column : str\n    String column of texts.\noutput_column : str\n"
           "    Column the expansions are written to.\nconfig : SpladeConfig\n"
           "    Model, vocabulary and settings.")
      .def(py::init<std::string, std::string, std::shared_ptr<kesh::Model>,
                    std::shared_ptr<dataset::WordpieceTokenizer>, std::optional<uint64_t>,
                    std::optional<float>, bool, uint64_t>(),
           py::arg("input_column"), py::arg("output_column"), py::arg("model").none(false),
           py::arg("tokenizer").none(false), py::arg("n_augmented_tokens") = 100,
           py::arg("augmentation_frac") = py::none(), py::arg("filter_tokens") = true,
           py::arg("batch_size") = 4096,
           "Creates the augmentation from a loaded model and tokenizer.\n\nParameters\n"
           "----------\ninput_column : str\n    String column of texts.\n"
           "output_column : str\n    Column the expansions are written to.\n"
           "model : Model\n    One input and one output, both of the vocabulary's size.\n"
           "tokenizer : WordpieceTokenizer\n    The vocabulary.\n"
           "n_augmented_tokens : int or None, default 100\n"
           "    Expansion tokens added per text.\naugmentation_frac : float, optional\n"
           "    Expansion tokens per input token instead; give exactly one of the two.\n"
           "filter_tokens : bool, default True\n"
           "    Keep only expansion words of three or more ASCII letters.\n"
           "batch_size : int, default 4096\n    Texts scored per model call.\n\nRaises\n"
           "------\nValueError\n"
           "    When the model's shape does not fit or not exactly one of "
           "n_augmented_tokens and augmentation_frac is given.");

  // Turns one row of a token list into several rows, one per token, with neighbour tokens and an
  // optional label column.
  TransformationClass<NerTokenFromStringArray>(
      transformations, "NerTokenFromStringArray",
      "Splits each row's token list into rows of single tokens, each beside the token "
      "before and after it and, when a target column is given, its label.")
      .def(py::init<std::string, std::string, std::string, std::string,
                    std::optional<std::string>,
                    std::optional<std::unordered_map<std::string, uint32_t>>>(),
           py::arg("source_column"), py::arg("token_column"), py::arg("token_next_column"),
           py::arg("token_previous_column"), py::arg("target_column"),
           py::arg("tag_to_label"),
           "Creates the transformation.\n\nParameters\n----------\nsource_column : str\n"
           "    String-array column of token lists.\ntoken_column : str\n"
           "    Output column of the token.\ntoken_next_column : str\n"
           "    Output column of the next token ('198' at the end).\n"
           "token_previous_column : str\n"
           "    Output column of the previous token ('198' at the start).\n"
           "target_column : str or None\n"
           "    String-array column of tags; None makes no labels.\n"
           "tag_to_label : dict of str to int or None\n"
           "    Label of each tag, needed with a target column.\n\nRaises\n------\n"
           "ValueError\n    For a target column with an empty tag map.");
}

// Creates `data.transformations`. State and the Transformation base come first, since the
// subclasses and the defaults below refer to them.
void createTransformationsSubmodule(py::module_& data) {
  auto transformations = data.def_submodule("transformations");

  // Shared by reference between all transformations applied with it, so what one step learns is
  // visible to the next.
  py::class_<State, StatePtr>(
      transformations, "State",
      "What transformations learn and share while they run over data (e.g. "
      "vocabularies, a MACH index).")
      .def(py::init<>(), "Creates an empty state.")
      .def(py::init([](dataset::mach::MachIndexPtr machIndex) {
             // The second state member is left null; only the MACH index is provided.
             return std::make_shared<State>(std::move(machIndex), nullptr);
           }),
           py::arg("mach_index"),
           "Creates a state holding a MACH index.\n\nParameters\n----------\n"
           "mach_index : MachIndex\n    The index MACH label transformations use.");

  // The two `__call__` overloads differ in arity: one argument uses a fresh state, two arguments
  // share the given one.
  py::class_<Transformation, TransformationPtr>(
      transformations, "Transformation",
      "Base class of the column transformations: call one on a ColumnMap (and "
      "optionally a State) to get a new ColumnMap.")
      .def(
          "__call__",
          [](const TransformationPtr& self, const ColumnMapPtr& columns) {
            // `none(false)` rejects None before the map is dereferenced; the input map is passed
            // as a reference.
            return self->applyStateless(*columns);
          },
          py::arg("columns").none(false),
          "Applies the transformation with a fresh state.\n\nParameters\n----------\n"
          "columns : ColumnMap\n    The input columns.\n\nReturns\n-------\nColumnMap")
      .def(
          "__call__",
          [](const TransformationPtr& self, const ColumnMapPtr& columns, const StatePtr& state) {
            // Both the map and the state must be non-None. The state is passed by reference and
            // may be changed by the call.
            return self->apply(*columns, *state);
          },
          py::arg("columns").none(false), py::arg("state").none(false),
          "Applies the transformation, reading and updating a shared state.\n\n"
          "Parameters\n----------\ncolumns : ColumnMap\n    The input columns.\n"
          "state : State\n    The shared state.\n\nReturns\n-------\nColumnMap")
      .def(
          "serialize", [](const TransformationPtr& self) { return py::bytes(self->serialize()); },
          "Returns the transformation as bytes that deserialize reads back.\n\nRaises\n"
          "------\nRuntimeError\n    For a transformation that cannot be saved.");

  // A bytes argument converts to std::string, so the same bytes serialize returned can be passed
  // back unchanged.
  transformations.def(
      "deserialize",
      [](const std::string& binary) { return Transformation::deserialize(binary); },
      py::arg("binary"),
      "Rebuilds a transformation from the bytes serialize returned.\n\nParameters\n"
      "----------\nbinary : bytes\n    The bytes.\n\nReturns\n-------\n"
      "Transformation\n\nRaises\n------\nRuntimeError, ValueError\n"
      "    When the bytes are not a saved transformation.");

  // Steps run in the order given, and the empty list default makes a pipeline that changes
  // nothing.
  TransformationClass<Pipeline>(
      transformations, "Pipeline", "Applies a list of transformations one after another.")
      .def(py::init([](std::vector<TransformationPtr> steps) {
             // `then` builds a new Pipeline, leaving this one as it was, so pipelines can be
             // shared between loaders.
             return Pipeline::make(std::move(steps));
           }),
           py::arg("transformations") = std::vector<TransformationPtr>{},
           "Creates the pipeline.\n\nParameters\n----------\n"
           "transformations : list of Transformation, default []\n    The steps in order.")
      .def("then", withHeldSelf(&Pipeline::then), py::arg("transformation").none(false),
           "Returns a new pipeline with one more step at the end; this one is unchanged.\n"
           "\nParameters\n----------\ntransformation : Transformation\n"
           "    The step to add.\n\nReturns\n-------\nPipeline");

  // Parses strings to uint32 token ids; the dim is given as uint32 and widened.
  TransformationClass<CastToValue<uint32_t>>(
      transformations, "ToTokens", "Parses a string column into a token-id column.")
      .def(py::init([](std::string input, std::string output, std::optional<uint32_t> dim) {
             // widen turns a Python dim of, say, 1000 into a uint64 1000; None stays no bound.
             return std::make_shared<CastToValue<uint32_t>>(std::move(input), std::move(output),
                                                            widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("dim") = py::none(),
           "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.\n"
           "dim : int, optional\n"
           "    Bound of the ids (each below it); None means no bound.");

  // Each row's string is split at the delimiter and each piece parsed as a token id.
  TransformationClass<CastToArray<uint32_t>>(
      transformations, "ToTokenArrays",
      "Parses a string column of delimited ids into a token-array column.")
      .def(py::init([](std::string input, std::string output, char delimiter,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToArray<uint32_t>>(std::move(input), std::move(output),
                                                            delimiter, widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none(),
           "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.\n"
           "delimiter : str\n    Single character between the items of a row.\n"
           "dim : int, optional\n"
           "    Bound of the ids (each below it); None means no bound.");

  // Splits each row's string at the delimiter; the pieces stay strings.
  TransformationClass<CastToArray<std::string>>(
      transformations, "ToStringArrays",
      "Splits a string column at a delimiter into a string-array column.")
      .def(py::init([](std::string input, std::string output, char delimiter,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToArray<std::string>>(
                 std::move(input), std::move(output), delimiter, widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none(),
           "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.\n"
           "delimiter : str\n    Single character between the items of a row.\n"
           "dim : int, optional\n"
           "    Declared dimension of the output column; None declares none.");

  // No dim: decimal value columns carry none.
  TransformationClass<CastToValue<float>>(
      transformations, "ToDecimals", "Parses a string column into a decimal column.")
      .def(py::init<std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"), "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.");

  // Here the dim is a uint64 taken directly, since it is a row length, not a token bound.
  TransformationClass<CastToArray<float>>(
      transformations, "ToDecimalArrays",
      "Parses a string column of delimited numbers into a decimal-array column.")
      .def(py::init<std::string, std::string, char, std::optional<uint64_t>>(),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none(),
           "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.\n"
           "delimiter : str\n    Single character between the items of a row.\n"
           "dim : int, optional\n    Length every row has; None declares none.");

  // The format defaults to ISO dates, and each parsed date becomes signed 64-bit seconds.
  TransformationClass<CastToValue<int64_t>>(
      transformations, "ToTimestamps",
      "Parses a string column of dates into a timestamp column (seconds).")
      .def(py::init<std::string, std::string, std::string>(), py::arg("input_column"),
           py::arg("output_column"), py::arg("format") = "%Y-%m-%d",
           "Creates the cast.\n\nParameters\n----------\ninput_column : str\n"
           "    String column to read.\noutput_column : str\n    Column to write.\n"
           "format : str, default '%Y-%m-%d'\n    strptime-style layout of the dates.");

  // Settings are given only by unpickling (the constructor takes none).
  auto variableLengthPickle = kesh::python::getPickleFunction<VariableLengthConfig>(
      [](const VariableLengthConfig& config, std::ostream& output) { config.toBytes(output); },
      [](std::istream& input) { return VariableLengthConfig::fromBytes(input); });
  // The constructor builds defaults only; other settings are set through the pickle pair's
  // setstate, which reads fromBytes.
  py::class_<VariableLengthConfig, std::shared_ptr<VariableLengthConfig>>(
      transformations, "VariableLengthConfig",
      "Settings of variable-length cold-start sampling (how phrases are drawn from "
      "catalogue columns). Only the defaults can be built; other settings come from "
      "unpickling.")
      .def(py::init([] { return std::make_shared<VariableLengthConfig>(); }),
           "Creates the default settings; takes no arguments.")
      .def(py::pickle(variableLengthPickle.first, variableLengthPickle.second));

  // NER and SPLADE classes are registered last, after the Transformation base they derive from.
  defineNerAndSpladeClasses(transformations);
}

// --- column maps, iterators, loader -----------------------------------------

void defineColumnMap(py::module_& data, uint32_t defaultShuffleSeed) {
  // Constructors are tried in registration order: a dict of Columns, then one dict of strings,
  // then a list of such dicts.
  py::class_<ColumnMap, ColumnMapPtr>(
      data, "ColumnMap",
      "Named columns of equal row count; index it by name, iterate over (name, column) "
      "pairs; len() is the number of rows.")
      .def(py::init([](ColumnMap::Columns columns) { return ColumnMap(std::move(columns)); }),
           py::arg("columns"),
           "Creates the map from columns.\n\nParameters\n----------\n"
           "columns : dict of str to Column\n"
           "    The columns, all with the same number of rows.\n\nRaises\n------\n"
           "ValueError\n    When the row counts differ.")
      .def(py::init(&ColumnMap::fromMapInput), py::arg("sample"),
           "Creates a one-row map of string columns.\n\nParameters\n----------\n"
           "sample : dict of str to str\n    One string column per key.")
      .def(py::init(&ColumnMap::fromMapInputBatch), py::arg("samples"),
           "Creates a map of string columns, one row per sample.\n\nParameters\n"
           "----------\nsamples : list of dict of str to str\n"
           "    The rows; every row has the same keys.")
      .def("num_rows", withHeldSelf(&ColumnMap::numRows), "Returns the number of rows.")
      .def("__getitem__", withHeldSelf(&ColumnMap::getColumn))
      .def(
          "__iter__",
          [](const ColumnMapPtr& columns) {
            // keep_alive<0, 1> ties the map to the returned iterator, so the map's storage
            // outlives the iteration even if Python drops the map first.
            return py::make_iterator(columns->begin(), columns->end());
          },
          py::keep_alive<0, 1>())
      .def("__len__", withHeldSelf(&ColumnMap::numRows))
      .def("columns", withHeldSelf(&ColumnMap::columns),
           "Returns the column names, in no set order.")
      .def("shuffle", withHeldSelf(&ColumnMap::shuffle), py::arg("seed") = defaultShuffleSeed,
           "Reorders every column in place by one random permutation; equal seeds give "
           "equal permutations to maps with equally many rows.\n\nParameters\n"
           "----------\nseed : int, optional\n"
           "    Seed of the permutation; the default is drawn once at import.")
      .def(
          "concat",
          [](const ColumnMapPtr& self, const ColumnMapPtr& other) { return self->concat(*other); },
          py::arg("other").none(false),
          "Returns a map of this map's rows followed by other's rows of the same-named "
          "columns. Both operands are emptied; a failed concat leaves them as they were.\n"
          "\nParameters\n----------\nother : ColumnMap\n"
          "    A map with the same column names, dimensions and kinds.\n\nReturns\n"
          "-------\nColumnMap\n\nRaises\n------\nValueError\n"
          "    When names, dimensions or kinds differ.")
      .def("split", withHeldSelf(&ColumnMap::split), py::arg("offset"),
           "Splits the rows at offset and empties this map.\n\nParameters\n----------\n"
           "offset : int\n    Rows in the first part; below num_rows().\n\nReturns\n"
           "-------\ntuple of (ColumnMap, ColumnMap)\n"
           "    Rows [0, offset) and [offset, num_rows()).");
}

// Registers the iterator base with its trampoline and three native iterators. Each native one that
// wraps another object holds it through keepPythonObject.
void defineIterators(py::module_& data) {
  // Naming PyColumnMapIterator as the alias lets Python subclasses override next, restart and
  // resource_name, and lets native callers reach those overrides.
  py::class_<ColumnMapIterator, PyColumnMapIterator, ColumnMapIteratorPtr>(
      data, "ColumnMapIterator",
      "A source of successive ColumnMaps, a load of rows at a time. Derive from it in "
      "Python and define next, restart and resource_name to feed a Loader from "
      "anywhere.")
      .def(py::init<>(), "Initialises the base class; call it from a subclass's __init__.")
      .def("next", withHeldSelf(&ColumnMapIterator::next),
           "Returns the next load.\n\nReturns\n-------\nColumnMap or None\n"
           "    None once the source is exhausted.")
      .def("resource_name", withHeldSelf(&ColumnMapIterator::resourceName),
           "Returns the name of the source used in messages.")
      .def("restart", withHeldSelf(&ColumnMapIterator::restart),
           "Makes the next call of next start again at the first row.");

  // Two constructors: one opens a file by name, and the other reads from any DataSource, including
  // one written in Python.
  py::class_<CsvIterator, ColumnMapIterator, std::shared_ptr<CsvIterator>>(
      data, "CsvIterator",
      "Reads CSV with a header row into string columns; a quoted field may span lines.")
      .def(py::init<const std::string&, char, size_t>(), py::arg("filename"),
           py::arg("delimiter") = ',', py::arg("rows_per_load") = 1000000,
           "Opens a CSV file and reads its header.\n\nParameters\n----------\n"
           "filename : str\n    Path of the file.\ndelimiter : str, default ','\n"
           "    Single field separator character.\nrows_per_load : int, default 1000000\n"
           "    Rows per ColumnMap returned by next.\n\nRaises\n------\nRuntimeError\n"
           "    When the file cannot be opened.\nValueError\n"
           "    When it has no header row.")
      .def(py::init([](dataset::DataSourcePtr source, char delimiter, size_t rowsPerLoad) {
             // keepPythonObject holds the Python object of the source, so a Python-written source
             // stays alive as long as the iterator uses it.
             return std::make_shared<CsvIterator>(keepPythonObject(std::move(source)), delimiter,
                                                  rowsPerLoad);
           }),
           py::arg("data_source").none(false), py::arg("delimiter") = ',',
           py::arg("rows_per_load") = 1000000,
           "Reads CSV from a data source, rewinding it and reading its header.\n\n"
           "Parameters\n----------\ndata_source : DataSource\n"
           "    Where the lines come from.\ndelimiter : str, default ','\n"
           "    Single field separator character.\nrows_per_load : int, default 1000000\n"
           "    Rows per ColumnMap returned by next.\n\nRaises\n------\nValueError\n"
           "    When the source has no header row.")
      .def_static("all", &CsvIterator::all, py::arg("data_source").none(false),
                  py::arg("delimiter"),
                  "Reads every data row of a CSV source into one map.\n\nParameters\n"
                  "----------\ndata_source : DataSource\n    Where the lines come from.\n"
                  "delimiter : str\n    Single field separator character.\n\nReturns\n-------\n"
                  "ColumnMap\n\nRaises\n------\nValueError\n"
                  "    When the source has no data row, or a row has the wrong number of fields.");

  // A column's kind is decided per load from that load's first line, as the docstring says.
  py::class_<JsonIterator, ColumnMapIterator, std::shared_ptr<JsonIterator>>(
      data, "JsonIterator",
      "Reads JSON lines (one object per line) into columns of the listed keys. A "
      "column's kind follows its value in a load's first line: integer (tokens), "
      "string, list of integers (token arrays) or list of strings (string arrays).")
      .def(py::init([](dataset::DataSourcePtr source, std::vector<std::string> columns,
                       size_t rowsPerLoad) {
             // The data source is held through keepPythonObject so its Python methods stay
             // reachable.
             return std::make_shared<JsonIterator>(keepPythonObject(std::move(source)),
                                                   std::move(columns), rowsPerLoad);
           }),
           py::arg("data_source").none(false), py::arg("columns"),
           py::arg("rows_per_load") = 1000000,
           "Creates the iterator.\n\nParameters\n----------\ndata_source : DataSource\n"
           "    Where the lines come from.\ncolumns : list of str\n"
           "    Keys to read from every object.\nrows_per_load : int, default 1000000\n"
           "    Rows per ColumnMap returned by next.");

  // The transformed iterator shares the inner iterator's position, so restarting one restarts the
  // reading of both.
  py::class_<TransformedIterator, ColumnMapIterator, std::shared_ptr<TransformedIterator>>(
      data, "TransformedIterator",
      "Applies a transformation, with a State, to every load of another iterator (and "
      "shares its position).")
      .def(py::init([](ColumnMapIteratorPtr iterator, TransformationPtr transformation,
                       StatePtr state) {
             // The inner iterator may be a Python subclass; keepPythonObject keeps its instance,
             // and with it its overrides.
             return std::make_shared<TransformedIterator>(keepPythonObject(std::move(iterator)),
                                                          std::move(transformation),
                                                          std::move(state));
           }),
           py::arg("iter").none(false), py::arg("transformation").none(false),
           py::arg("state") = py::none(),
           "Creates the iterator.\n\nParameters\n----------\niter : ColumnMapIterator\n"
           "    The inner iterator.\ntransformation : Transformation\n"
           "    Applied to every load.\nstate : State, optional\n"
           "    Shared state; None keeps one of the iterator's own for all loads.");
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
  // `total` counts entries of every row even when a buffer exists, because the view's length is
  // the sum. Rows of lengths 2 and 3 give a view of 5.
  size_t total = 0;
  std::vector<T> copy;
  for (size_t row = 0; row < tensor.batchSize(); row++) {
    const kesh::KeshVector& vector = tensor.getVector(row);
    total += vector.len;
    // The `buffer == nullptr` test stops the gathering loop whenever there is a flat buffer, so a
    // copy is built only in the no-buffer case.
    for (uint32_t i = 0; buffer == nullptr && i < vector.len; i++) {
      copy.push_back(entry(vector, i));
    }
  }
  // With a buffer, the view starts at its first element and spans `total` entries, kept alive by
  // `self`. Without one, the gathered copy is copied again into a new array.
  py::array_t<T> array = buffer != nullptr ? oneDimensional(buffer, total, self)
                                           : oneDimensional(copy.data(), copy.size());
  // Both kinds of array are marked read-only, so Python cannot write through the view into the
  // tensor.
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// Registers the read-only Tensor. `indices` and `values` share the flatEntries path, and `lengths`
// is always a fresh copy.
void defineTensor(py::module_& data) {
  py::class_<kesh::Tensor, kesh::TensorPtr>(
      data, "Tensor",
      "A read-only batch of sparse rows: `indices` and `values` view the entries of all rows "
      "one after the other, `lengths` gives each row's entry count.")
      .def_property_readonly("indices",
                             [](const py::object& self) {
                               // The Python object, not just the tensor, is passed on so it can
                               // serve as the base that keeps the view's memory alive.
                               const kesh::TensorPtr tensor = heldTensor(self);
                               // activeNeuronsPtr gives the flat index buffer; flatEntries falls
                               // back to gathering with neuronAt when it returns null.
                               return flatEntries(self, *tensor, tensor->activeNeuronsPtr(),
                                                  [](const kesh::KeshVector& vector, uint32_t i) {
                                                    return vector.neuronAt(i);
                                                  });
                             },
                             "Read-only uint32 array of the indices of all rows, one row after "
                             "the other.")
      .def_property_readonly("values",
                             [](const py::object& self) {
                               // Same path as `indices`, over the value buffer.
                               const kesh::TensorPtr tensor = heldTensor(self);
                               return flatEntries(self, *tensor, tensor->activationsPtr(),
                                                  [](const kesh::KeshVector& vector, uint32_t i) {
                                                    // The fallback reads each row's activations by
                                                    // position.
                                                    return vector.activations[i];
                                                  });
                             },
                             "Read-only float32 array of the values of all rows, one row after "
                             "the other.")
      .def_property_readonly("lengths",
                             [](const kesh::TensorPtr& tensor) {
                               // One uint64 per row. A batch of 3 rows with 2, 0 and 5 entries
                               // gives [2, 0, 5].
                               std::vector<uint64_t> lengths(tensor->batchSize());
                               for (size_t row = 0; row < lengths.size(); row++) {
                                 lengths[row] = tensor->getVector(row).len;
                               }
                               // No base is passed, so the lengths are copied out of the local
                               // vector before it goes away.
                               return oneDimensional(lengths.data(), lengths.size());
                             },
                             "uint64 array of the number of entries of each row.")
      .def_property_readonly("dim", withHeldSelf(&kesh::Tensor::dim),
                             "The last dimension: every index is below it.")
      .def_property_readonly("batch_size", withHeldSelf(&kesh::Tensor::batchSize),
                             "The number of rows (also len()).")
      .def("__len__", withHeldSelf(&kesh::Tensor::batchSize));
}

// Registers ValueFillType, OutputColumns and Loader, in that order: OutputColumns uses
// ValueFillType.Ones as a default argument, so the enum must exist first.
void defineLoader(py::module_& data, uint32_t defaultShuffleSeed) {
  // export_values also puts Ones and SumToOne on the `data` module itself, besides the enum.
  py::enum_<ValueFillType>(data, "ValueFillType",
                           "Values given to a row of n indices that has no values column: "
                           "Ones gives 1 each, SumToOne 1/n each.")
      .value("Ones", ValueFillType::Ones)
      .value("SumToOne", ValueFillType::SumToOne)
      .export_values();

  // The two constructors are told apart by the second argument's type: a str names a values
  // column, while a ValueFillType, or nothing, fills the values.
  py::class_<OutputColumns, OutputColumnsPtr>(
      data, "OutputColumns",
      "The columns that make one tensor: a token column of indices and their values.")
      .def(py::init<std::string, std::string>(), py::arg("indices"), py::arg("values"),
           "Names an indices column and a values column.\n\nParameters\n----------\n"
           "indices : str\n"
           "    Token column (value or array); its dimension is the tensor's last "
           "dimension.\nvalues : str\n"
           "    Decimal column (value or array) whose rows match the index rows.")
      .def(py::init<std::string, ValueFillType>(), py::arg("indices"),
           py::arg("value_fill_type") = ValueFillType::Ones,
           "Names an indices column whose values are filled in.\n\nParameters\n"
           "----------\nindices : str\n"
           "    Token column (value or array); its dimension is the tensor's last "
           "dimension.\nvalue_fill_type : ValueFillType, default ValueFillType.Ones\n"
           "    Ones or SumToOne.");

  // The largest uint64 stands for no batch limit, so a call without max_batches takes everything
  // left.
  constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  // The loader holds its iterator through keepPythonObject, and the output columns as copies.
  py::class_<Loader, LoaderPtr>(
      data, "Loader",
      "Batches of tensors from an iterator of column maps: each load is transformed "
      "with the shared State, reduced to the tensor columns, buffered, shuffled when "
      "asked and handed out.")
      .def(py::init([](ColumnMapIteratorPtr iterator, TransformationPtr transformation,
                       StatePtr state, const std::vector<OutputColumnsPtr>& inputColumns,
                       const std::vector<OutputColumnsPtr>& labelColumns, uint64_t batchSize,
                       bool shuffle,
                       bool verbose, uint64_t shuffleBufferSize, uint32_t shuffleSeed) {
             // `state` accepts None, which arrives as a null StatePtr. The iterator and
             // transformation refuse None before this call.
             return Loader::make(keepPythonObject(std::move(iterator)), std::move(transformation),
                                 std::move(state), copyOutputColumns(inputColumns),
                                 copyOutputColumns(labelColumns), batchSize, shuffle, verbose,
                                 shuffleBufferSize, shuffleSeed);
           }),
           py::arg("data_iterator").none(false), py::arg("transformation").none(false),
           py::arg("state").none(true), py::arg("input_columns"), py::arg("output_columns"),
           py::arg("batch_size"), py::arg("shuffle") = true, py::arg("verbose") = true,
           py::arg("shuffle_buffer_size") = 64000, py::arg("shuffle_seed") = defaultShuffleSeed,
           "Creates the loader.\n\nParameters\n----------\n"
           "data_iterator : ColumnMapIterator\n    Where the rows come from.\n"
           "transformation : Transformation\n    Applied to every load.\n"
           "state : State or None\n    Shared state; None makes an empty one.\n"
           "input_columns : list of OutputColumns\n    One input tensor each.\n"
           "output_columns : list of OutputColumns\n    One label tensor each.\n"
           "batch_size : int\n    Rows per batch, at least 1.\n"
           "shuffle : bool, default True\n    Shuffle rows through a buffer.\n"
           "verbose : bool, default True\n    Log progress.\n"
           "shuffle_buffer_size : int, default 64000\n"
           "    Rows kept buffered for shuffling.\nshuffle_seed : int, optional\n"
           "    Seed of the shuffle; the default is drawn once at import.\n\nRaises\n"
           "------\nValueError\n    For a batch_size of 0.")
      .def("next", withHeldSelf(&Loader::next), py::arg("max_batches") = kNoLimit,
           "Returns the next rows as tensors.\n\nParameters\n----------\n"
           "max_batches : int, default no limit\n    Most batches to return.\n\nReturns\n"
           "-------\ntuple of (list of list of Tensor, list of list of Tensor) or None\n"
           "    Input batches and label batches; None when no rows are left.")
      .def("next_column_map", withHeldSelf(&Loader::nextColumnMap),
           py::arg("max_batches") = kNoLimit,
           "Returns the next at most max_batches * batch_size rows, transformed and reduced "
           "to the tensor columns.\n\nParameters\n----------\n"
           "max_batches : int, default no limit\n    Most batches' worth of rows.\n\n"
           "Returns\n-------\nColumnMap or None\n    None when no rows are left.")
      .def("all", withHeldSelf(&Loader::all),
           "Returns everything left as tensors.\n\nReturns\n-------\n"
           "tuple of (list of list of Tensor, list of list of Tensor)\n"
           "    Input batches and label batches.\n\nRaises\n------\nValueError\n"
           "    When nothing is left.");
}

// Registers `to_tensors` and the two overloads of `stem` on the `data` module.
void defineFunctions(py::module_& data) {
  data.def(
      "to_tensors",
      [](const ColumnMapPtr& columns, const std::vector<OutputColumnsPtr>& outputColumns,
         size_t batchSize) {
        // The output column holders are copied first, and the map is passed by reference.
        return toTensors(*columns, copyOutputColumns(outputColumns), batchSize);
      },
      py::arg("column_map").none(false), py::arg("columns_to_convert"), py::arg("batch_size"),
      "Converts columns of a map into batches of tensors.\n\nParameters\n"
      "----------\ncolumn_map : ColumnMap\n    The rows.\n"
      "columns_to_convert : list of OutputColumns\n"
      "    One tensor per entry in every batch.\nbatch_size : int\n"
      "    Rows per batch, at least 1.\n\nReturns\n-------\nlist of list of Tensor\n"
      "    Per batch, one tensor per entry of columns_to_convert.");
  // overload_cast picks the list overload of the stemmer.
  data.def("stem",
           py::overload_cast<const std::vector<std::string>&, bool>(&text::porter_stemmer::stem),
           py::arg("words"), py::arg("lowercase") = true,
           "Returns the Porter stems of a list of words.\n\nParameters\n----------\n"
           "words : list of str\n    The words.\nlowercase : bool, default True\n"
           "    Lower-case each word first.\n\nReturns\n-------\nlist of str");
  // The single-word overload. The list converter refuses a str, so a plain string reaches this
  // overload rather than being split into characters.
  data.def("stem", py::overload_cast<const std::string&, bool>(&text::porter_stemmer::stem),
           py::arg("word"), py::arg("lowercase") = true,
           "Returns the Porter stem of one word.\n\nParameters\n----------\nword : str\n"
           "    The word.\nlowercase : bool, default True\n"
           "    Lower-case the word first.\n\nReturns\n-------\nstr");
}

}  // namespace

// Builds `data` and its submodules; defaults that depend on a seed are fixed here, once per
// import.
void createDataSubmodule(py::module_& data) {
  // Seed used as the default of ColumnMap.shuffle.
  const uint32_t defaultShuffleSeed = seeding::drawSeed();
  defineColumnMap(data, defaultShuffleSeed);
  createColumnsSubmodule(data);
  createTransformationsSubmodule(data);
  defineIterators(data);
  // The loader's default seed is a separate draw from the shuffle default.
  const uint32_t defaultLoaderSeed = seeding::drawSeed();
  defineTensor(data);
  // The loader seed becomes the default of `shuffle_seed`, so loaders built without a seed in one
  // process share it.
  defineLoader(data, defaultLoaderSeed);
  defineFunctions(data);
}

}  // namespace velmora::python
