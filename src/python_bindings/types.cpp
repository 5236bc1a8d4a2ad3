// kesh.types: the column types a QuorumVectorModel is declared with.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "automl/types/data_types.hpp"
#include "data/ner/ner_learned_tag.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "python_bindings/any_int.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

using namespace automl;  // NOLINT(google-build-using-namespace)

// Docstring of the kesh.types.metadata constructor bound in createTypesSubmodule; Python callers
// pass these arguments by keyword, so each name under Args has to match a py::arg name there.
constexpr const char* kMetadataDoc = R"(
A configuration object for processing a metadata file to enrich categorical
columns with attributes of their values. When the training rows hold, say,
user_id, movie_id and timestamp, a user's age or a movie's genre belongs in
a file of its own, one row per user or movie, not on every training row.

Args:
    filename (str): Path of the metadata file (CSV with a header row).
    key_column_name (str): The metadata column holding the value (such as
        the user id) each row describes; data_types need not name it.
    data_types (Dict[str, kesh.types.ColumnType]): The metadata columns and
        their types: kesh.types.categorical, numerical, text or date.
    delimiter (str): One character between the fields of the metadata
        file. Defaults to ','.

Example:
    >>> metadata = kesh.types.metadata(
    ...     filename="user_meta.csv", key_column_name="user_id",
    ...     data_types={"age": kesh.types.numerical(range=(0, 100))})
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"user_id": kesh.types.categorical(metadata=metadata),
    ...                 "movie_id": kesh.types.categorical(n_classes=500)},
    ...     target="movie_id")
)";

// Docstring of the categorical factory; the n_classes range it states has to stay in step with the
// bounds the factory passes to within, and its defaults with the py::arg defaults.
constexpr const char* kCategoricalDoc = R"(
Categorical column type. For columns whose values name things rather than
measure them: user IDs, movie titles, age groups.

Args:
    n_classes (int): How many classes there are, 1 to 4294967295 (any
        other value raises ValueError); a classification target needs it.
    type (str): "str" (the default) for categories read as text, "int" for
        integer categories. For a target, "int" makes each value its own
        label id.
    delimiter (str): One character between several values of one cell; only
        a target column may have it. Without it each cell is one value.
    metadata (kesh.types.metadata): Optional metadata of the column's values.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"text": kesh.types.text(),
    ...                 "label": kesh.types.categorical(n_classes=10)},
    ...     target="label")
)";

// Docstring of numerical; its defaults ("m" and None) restate the py::arg defaults of that
// binding, so a change on one side needs the same change on the other.
constexpr const char* kNumericalDoc = R"(
Numerical column type.

Args:
    range (Tuple[float, float]): The (min, max) the values are expected to
        lie in; best when it matches the data the model will see.
    granularity (str): How finely an input column is binned: one of
        "extrasmall"/"xs", "small"/"s", "medium"/"m", "large"/"l" or
        "extralarge"/"xl" (any letter case). Defaults to "m". Used only when
        the column is an input.
    explicit_granularity (Optional[int]): The number of bins of a regression
        target (the column named as `target`), at least 1. Defaults to None:
        100 bins.

Resolution of a regression target:
    A numerical target is predicted by classification over equal-width bins:
    the range is cut into `explicit_granularity` bins of width
    (max - min) / bins, and a prediction is always the centre of one bin.
    Training also counts the two bins on each side of a target's bin as
    right, so a prediction is no finer than a few bin widths. A wide range
    with few bins therefore predicts coarse steps: range=(0, 100000) with
    100 bins can only answer 500, 1500, 2500, ... and a target whose values
    mostly lie below 2,000 gets about the same answer for every row.

    For a skewed target (most values small, a few very large):
      - set the range to where most values lie and raise
        explicit_granularity until a bin is much narrower than the error you
        can accept (values beyond the range fall into the end bins); or
      - train on log(1 + target) with range (0, log(1 + max)) and turn a
        prediction p back with exp(p) - 1, which gives small values fine
        bins and large values coarse ones.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"hours": kesh.types.numerical(range=(0, 25), granularity="xs"),
    ...                 "label": kesh.types.categorical(n_classes=2)},
    ...     target="label")
    >>> regression = kesh.QuorumVectorModel(
    ...     data_types={"hours": kesh.types.numerical(range=(0, 25)),
    ...                 "price": kesh.types.numerical(range=(0, 3000),
    ...                                               explicit_granularity=300)},
    ...     target="price")
)";

// Shared by both text constructor overloads, so its wording covers the string-tokenizer form and
// the tokenizer-object form alike.
constexpr const char* kTextDoc = R"(
Text column type.

Args:
    tokenizer (str): Defaults to "words"; "words-punct" keeps punctuation as
        tokens of its own, and "char-<k>" (such as "char-5") makes character
        k-grams.
    contextual_encoding (str): "local", "global", "ngram-N" or "none".
        Defaults to "none".

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"review": kesh.types.text(tokenizer="words-punct"),
    ...                 "sentiment": kesh.types.categorical(n_classes=2)},
    ...     target="sentiment")
)";

// Docstring of date, whose binding takes no arguments.
constexpr const char* kDateDoc = R"(
Date column type. Date strings must be in YYYY-MM-DD format.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"day": kesh.types.date(),
    ...                 "label": kesh.types.categorical(n_classes=2)},
    ...     target="label")
)";

// Docstring of sequence; the delimiter default " " it states matches the ' ' given to py::arg at
// its binding.
constexpr const char* kSequenceDoc = R"(
Sequence column type. Each cell is a list of strings in a fixed order,
joined by the sequence delimiter (a character other than the file's column
delimiter). A sequence target is predicted one element at a time, each
prediction fed back in for the next.

Args:
    n_classes (int): The number of distinct elements, at least 1 (required
        for a target).
    delimiter (str): Separates the elements. Defaults to " ".
    max_length (int): Required for a target column; elements beyond it are
        ignored.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"query": kesh.types.text(),
    ...                 "steps": kesh.types.sequence(n_classes=50, max_length=5)},
    ...     target="steps")
)";

}  // namespace

// Registers kesh.types on the given module. ColumnType is registered first because pybind11 needs
// a base class to be known before any class_ that names it as a base. Each column type then
// becomes a Python class whose constructor builds the matching C++ object behind a shared pointer.
void createTypesSubmodule(py::module_& kesh) {
  // def_submodule attaches the new module as the attribute types of kesh, which is how
  // kesh.types.categorical and the other types are reached.
  auto types = kesh.def_submodule("types");

  // Both __str__ and __repr__ use toString, so a type shows the same text whether printed on its
  // own or inside a dict of data_types.
  py::class_<DataType, DataTypePtr>(types, "ColumnType", "Base class for kesh types.")
      .def("__str__", [](const DataTypePtr& self) { return self->toString(); })
      .def("__repr__", [](const DataTypePtr& self) { return self->toString(); });

  // neighbors and node_id carry no settings, so their constructors take no arguments.
  py::class_<NeighborsDataType, DataType, std::shared_ptr<NeighborsDataType>>(types, "neighbors",
      "Graph classification: a column of blank-separated neighbour node ids.")
      .def(py::init<>(), "A neighbours column.");
  py::class_<NodeIDDataType, DataType, std::shared_ptr<NodeIDDataType>>(types, "node_id",
      "Graph classification: the column of node ids.")
      .def(py::init<>(), "A node id column.");

  // delimiter is bound as char, so a Python str of more than one character fails conversion rather
  // than being cut to its first character.
  py::class_<CategoricalMetadataConfig, CategoricalMetadataConfigPtr>(types, "metadata",
      "Extra columns of a categorical column, read from a CSV file keyed by its values.")
      .def(py::init<std::string, std::string, ColumnDataTypes, char>(), py::arg("filename"),
           py::arg("key_column_name"), py::arg("data_types"), py::arg("delimiter") = ',',
           kMetadataDoc);

  // Bound through a factory rather than py::init<...> so that n_classes can be range-checked and
  // turned into uint64_t before the constructor sees it.
  py::class_<CategoricalDataType, DataType, std::shared_ptr<CategoricalDataType>>(types,
                                                                                  "categorical",
      "A categorical column: class names or ids, optionally several per cell.")
      // n_classes is taken whole so that -1 or 2**64 get the range the type
      // refuses 0 and 2**32 with.
      .def(py::init([](const std::optional<AnyInt>& n_classes, std::string type,
                       std::optional<char> delimiter, CategoricalMetadataConfigPtr metadata) {
             // Stays empty when n_classes is None, which the constructor then receives as no class
             // count.
             std::optional<uint64_t> count;
             if (n_classes) {
               // within is given the bounds 1 and kMaxClasses; for example n_classes=10 yields 10,
               // while 0 yields nothing and is refused below.
               const auto value =
                   n_classes->within(1, static_cast<long long>(CategoricalDataType::kMaxClasses));
               if (!value) {
                 // pybind11 raises std::invalid_argument in Python as ValueError, which is what
                 // the docstring promises for an out-of-range n_classes.
                 throw std::invalid_argument(
                     CategoricalDataType::nClassesRefusal(n_classes->shown()));
               }
               // The value is at least 1 here, so the cast to unsigned cannot wrap.
               count = static_cast<uint64_t>(*value);
             }
             return std::make_shared<CategoricalDataType>(count, std::move(type), delimiter,
                                                          std::move(metadata));
           }),
           py::arg("n_classes") = py::none(), py::arg("type") = "str",
           py::arg("delimiter") = py::none(), py::arg("metadata") = py::none(), kCategoricalDoc)
      .def_property_readonly("delimiter",
                             [](const std::shared_ptr<CategoricalDataType>& self) -> py::object {
                               // An absent delimiter, meaning one value per cell, reads as None.
                               if (!self->delimiter) {
                                 return py::none();
                               }
                               // The byte as a Latin-1 character.
                               char32_t code = static_cast<unsigned char>(*self->delimiter);
                               // The cast through unsigned char keeps bytes above 127 positive:
                               // byte 0xE9 gives ordinal 233, the str 'é', where a signed char
                               // read directly could give -23. reinterpret_steal takes over the
                               // new reference PyUnicode_FromOrdinal returns, so it is released
                               // exactly once.
                               return py::reinterpret_steal<py::object>(
                                   PyUnicode_FromOrdinal(static_cast<int>(code)));
                             },
                             "The separator of several values in one cell (str), or None.");

  // range arrives as a two-element Python sequence converted to std::pair, and
  // explicit_granularity as an unsigned integer, so a negative bin count fails conversion before
  // the constructor runs.
  py::class_<NumericalDataType, DataType, std::shared_ptr<NumericalDataType>>(types, "numerical",
      "A numerical column: numbers in a range, binned for the model.")
      .def(py::init<std::pair<double, double>, std::string, std::optional<uint64_t>>(),
           py::arg("range"), py::arg("granularity") = "m",
           py::arg("explicit_granularity") = py::none(), kNumericalDoc);

  // Two overloads: pybind11 tries them in order, so a str tokenizer matches this one and a
  // WordpieceTokenizer object falls through to the factory below.
  py::class_<TextDataType, DataType, std::shared_ptr<TextDataType>>(types, "text", "A text column, tokenised for the model.")
      .def(py::init<const std::string&, const std::string&, bool>(), py::arg("tokenizer") = "words",
           py::arg("contextual_encoding") = "none", py::arg("lowercase") = true, kTextDoc)
      .def(py::init([](const std::shared_ptr<dataset::WordpieceTokenizer>& tokenizer,
                       const std::string& contextual_encoding) {
             // The object form parses contextual_encoding itself and fixes lowercase to false;
             // none(false) on tokenizer makes None fail overload matching, so this factory never
             // receives a null tokenizer.
             return std::make_shared<TextDataType>(tokenizer,
                                                   parseContextualEncoding(contextual_encoding),
                                                   /*lowercase=*/false);
           }),
           py::arg("tokenizer").none(false), py::arg("contextual_encoding") = "none", kTextDoc);

  py::class_<DateDataType, DataType, std::shared_ptr<DateDataType>>(types, "date", "A date column: YYYY-MM-DD.")
      .def(py::init<>(), kDateDoc);

  // Unlike categorical, n_classes and max_length go straight through pybind11's unsigned casters,
  // so a negative or too large value fails overload matching with TypeError rather than
  // ValueError.
  py::class_<SequenceDataType, DataType, std::shared_ptr<SequenceDataType>>(types, "sequence",
      "A sequence column: delimiter-separated items; as a target, predicted item by item.")
      // The constructor refuses max_length 0.
      .def(py::init<std::optional<uint64_t>, char, std::optional<uint32_t>>(),
           py::arg("n_classes") = py::none(), py::arg("delimiter") = ' ',
           py::arg("max_length") = py::none(), kSequenceDoc);

  // The factory takes the tag list by value and moves it and default_tag into the new object, so
  // no second copy of the list is made.
  py::class_<TokenTagsDataType, DataType, std::shared_ptr<TokenTagsDataType>>(types, "token_tags",
      "A token-tagging target: one tag per blank-separated token of the text column.")
      .def(py::init([](std::vector<TokenTagsDataType::Tag> tags, std::string default_tag) {
             return std::make_shared<TokenTagsDataType>(std::move(tags), std::move(default_tag));
           }),
           py::arg("tags"), py::arg("default_tag"),
           R"doc(
Parameters
----------
tags : list of str (or tag objects)
    The tags to learn (no spaces); with ``rules=True`` tags that a rule
    recogniser knows ("EMAIL", "PHONENUMBER", "CREDITCARDNUMBER",
    "CREDITCARDCVV", "IBAN", ...) are found by rules.
default_tag : str
    The tag of every other token, e.g. "O".
)doc");
}

}  // namespace velmora::python
