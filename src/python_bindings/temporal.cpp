// kesh.temporal: the tracked-column configurations of a QuorumVectorModel.

#include <memory>
#include <string>

#include "automl/types/data_types.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

// Docstring of kesh.temporal.categorical below. Its argument names and defaults must stay in step
// with the py::arg list at that binding.
constexpr const char* kCategoricalDoc = R"(
Temporal categorical config.

Args:
    column_name (str): The categorical column to follow.
    track_last_n (int): How many of its latest values each tracking key
        (such as a user id) keeps.
    column_known_during_inference (bool): True when a sample to predict
        holds this column's value too. Defaults to False.
    use_metadata (bool): Features of the remembered values are taken from
        the column type's metadata file as well; without metadata the flag
        does nothing. Defaults to False.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"user": kesh.types.categorical(),
    ...                 "movie": kesh.types.categorical(n_classes=500),
    ...                 "timestamp": kesh.types.date()},
    ...     temporal_tracking_relationships={
    ...         "user": [kesh.temporal.categorical("movie", track_last_n=10)]},
    ...     target="movie")

Notes:
    The remembered values count as a set: which came first is not kept.
    To see both recent and longer habits, follow one column twice with two
    track_last_n values.
)";

// Docstring of kesh.temporal.numerical. Unlike categorical it has no use_metadata argument,
// matching the three names bound below.
constexpr const char* kNumericalDoc = R"(
Temporal numerical config.

Args:
    column_name (str): The numerical column to follow.
    history_length (int): The window of past values, in steps of the time
        granularity the QuorumVectorModel was built with.
    column_known_during_inference (bool): True when a sample to predict
        holds this column's value too. Defaults to False.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"store": kesh.types.categorical(),
    ...                 "sales": kesh.types.numerical(range=(0, 1000)),
    ...                 "timestamp": kesh.types.date(),
    ...                 "label": kesh.types.categorical(n_classes=2)},
    ...     temporal_tracking_relationships={
    ...         "store": [kesh.temporal.numerical("sales", history_length=5),
    ...                   kesh.temporal.numerical("sales", history_length=10)]},
    ...     target="label")

Notes:
    A column may be followed twice with two window lengths, as above, to
    see short and long trends side by side.
)";

}  // namespace

// Only the two factories create TemporalConfig objects from Python. The class itself is registered
// with no constructor, so that their return values can be handed back to Python and later passed
// to a QuorumVectorModel.
void createTemporalSubmodule(py::module_& kesh) {
  using automl::TemporalConfig;
  auto temporal = kesh.def_submodule("temporal");

  py::class_<TemporalConfig>(temporal, "TemporalConfig",
                             "Base class for temporal feature configs.");

  // categorical and numerical are bound directly as static factories of TemporalConfig. pybind11
  // checks at compile time that the four and three py::arg names match the factories' parameter
  // counts, and the trailing flags default to False.
  temporal.def("categorical", &TemporalConfig::categorical, py::arg("column_name"),
               py::arg("track_last_n"), py::arg("column_known_during_inference") = false,
               py::arg("use_metadata") = false, kCategoricalDoc);
  temporal.def("numerical", &TemporalConfig::numerical, py::arg("column_name"),
               py::arg("history_length"), py::arg("column_known_during_inference") = false,
               kNumericalDoc);
}

}  // namespace velmora::python
