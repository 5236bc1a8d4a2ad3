#include "module/telemetry.hpp"

#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTelemetrySubmodule(py::module_& m) {
  m.def("start", &telemetry::start, py::arg("port") = telemetry::kDefaultPort);
  m.def("stop", &telemetry::stop);
  m.def("uuid", [] { return telemetry::instanceUuid; });
}

}  // namespace velmora::python
