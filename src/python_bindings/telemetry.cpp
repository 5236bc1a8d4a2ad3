/*
 * Binds the telemetry server's start and stop, and the process identifier, onto the given module;
 * start's port defaults to telemetry::kDefaultPort.
 */
#include "module/telemetry.hpp"

#include "python_bindings/pybind.hpp"

namespace velmora::python {

void createTelemetrySubmodule(py::module_& m) {
  m.def("start", &telemetry::start, py::arg("port") = telemetry::kDefaultPort,
        "Starts serving this process's metrics over HTTP.\n\n"
        "Parameters\n----------\nport : int, default 9929\n    Port on 127.0.0.1 the metrics server listens on.\n\n"
        "Returns\n-------\nstr\n    The URL the metrics are served at.\n\n"
        "Raises\n------\nRuntimeError\n    When telemetry is already running.");
  m.def("stop", &telemetry::stop, "Stops the metrics server started by start and discards the recorded values.");
  // instanceUuid is a value rather than a function, so it is wrapped in a lambda that returns it
  // on each call.
  m.def("uuid", [] { return telemetry::instanceUuid; },
        "Returns the identifier of this process, a random hexadecimal string fixed at import.");
}

}  // namespace velmora::python
