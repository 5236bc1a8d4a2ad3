// kesh.temporal: the tracked-column configurations of a QuorumVectorModel.

#include <memory>
#include <string>

#include "automl/types/data_types.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

constexpr const char* kCategoricalDoc = R"(
Temporal categorical config.

Args:
    column_name (str): The tracked categorical column.
    track_last_n (int): The number of last values tracked per tracking id.
    column_known_during_inference (bool): Whether the tracked column's value
        is known at inference. Defaults to False.
    use_metadata (bool): Use the metadata of the tracked items when the
        categorical column type has metadata; ignored otherwise. Defaults to
        False.

Example:
    >>> model = kesh.QuorumVectorModel(
    ...     data_types={"user": kesh.types.categorical(),
    ...                 "movie": kesh.types.categorical(n_classes=500),
    ...                 "timestamp": kesh.types.date()},
    ...     temporal_tracking_relationships={
    ...         "user": [kesh.temporal.categorical("movie", track_last_n=10)]},
    ...     target="movie")

Notes:
    The tracked values form a set (their order is not captured), and one
    column may be tracked more than once for short and long term trends.
)";

constexpr const char* kNumericalDoc = R"(
Temporal numerical config.

Args:
    column_name (str): The tracked numerical column.
    history_length (int): How far to look back, counted in units of the time
        granularity given to the QuorumVectorModel constructor.
    column_known_during_inference (bool): Whether the tracked column's value
        is known at inference. Defaults to False.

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
    One column may be tracked more than once for short and long term trends.
)";

}  // namespace

void createTemporalSubmodule(py::module_& kesh) {
  using automl::TemporalConfig;
  auto temporal = kesh.def_submodule("temporal");

  py::class_<TemporalConfig>(temporal, "TemporalConfig",
                             "Base class for temporal feature configs.");

  temporal.def("categorical", &TemporalConfig::categorical, py::arg("column_name"),
               py::arg("track_last_n"), py::arg("column_known_during_inference") = false,
               py::arg("use_metadata") = false, kCategoricalDoc);
  temporal.def("numerical", &TemporalConfig::numerical, py::arg("column_name"),
               py::arg("history_length"), py::arg("column_known_during_inference") = false,
               kNumericalDoc);
}

}  // namespace velmora::python
