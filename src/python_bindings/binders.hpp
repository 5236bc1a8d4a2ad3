#pragma once

// One binder per area; the module body (module.cpp) calls them in a fixed
// order, since a later binder may refer to a class an earlier one defined.
// Each receives the module object it fills.

namespace pybind11 {
class module_;
}

namespace velmora {
namespace py = pybind11;

namespace python {
// How native exceptions become Python ones (exceptions.cpp); installed first.
void registerExceptionTranslation();
// Points the library's console output at sys.stdout (console.cpp).
void installConsoleSink();
void createLoggingSubmodule(py::module_& logging);
void createTelemetrySubmodule(py::module_& telemetry);
void createDataSubmodule(py::module_& data);
void createNnSubmodule(py::module_& kesh);
void createTrainSubmodule(py::module_& kesh);
void createCompressionSubmodule(py::module_& compression);
void createNerBindings(py::module_& kesh);
void createQVMSubmodule(py::module_& kesh);
void createPretrainedBaseBindings(py::module_& kesh);
void createMachBindings(py::module_& kesh);
void createTypesSubmodule(py::module_& kesh);
void createTemporalSubmodule(py::module_& kesh);
}  // namespace python

namespace dataset::python {
void createDatasetSubmodule(py::module_& module);
}

namespace hashing::python {
void createHashingSubmodule(py::module_& module);
}

namespace kesh::python {
void createGenerativeModelBindings(py::module_& kesh);
void createSeismicSubmodule(py::module_& kesh);
}  // namespace kesh::python

namespace search::python {
void createSearchSubmodule(py::module_& module);
}

}  // namespace velmora
