/*
 * Makes the native logging functions callable from Python as a submodule. setup takes the keyword
 * defaults declared here, and the level-named functions and flush forward to the matching logging
 * functions.
 */
#include "module/logging.hpp"

#include "python_bindings/pybind.hpp"

namespace velmora::python {

// The defaults Python sees are the py::arg values here, so changing default arguments on
// logging::setup in C++ does not change them.
void createLoggingSubmodule(py::module_& m) {
  m.def("setup", &logging::setup, py::arg("log_to_stderr") = true, py::arg("path") = "",
        py::arg("level") = "info", py::arg("pattern") = logging::kDefaultPattern,
        py::arg("flush_interval") = 10,
        R"doc(Configure the velmora logger. Every call starts from scratch.

Args:
    log_to_stderr (bool): Also write log lines to standard error. Defaults to True.
    path (str): File to append log lines to; empty means no log file.
    level (str): One of "trace", "debug", "info", "warn", "err"/"error",
        "critical" or "off". Defaults to "info".
    pattern (str): Line pattern in the logging library's pattern syntax.
        Defaults to "[%Y-%m-%dT%T] [%l] | %v".
    flush_interval (int): Seconds between periodic flushes; 0 disables them.
        Defaults to 10.)doc");
  // No py::arg is given, so pybind11 names the parameters from position only and callers pass the
  // message positionally.
  m.def("critical", &logging::critical, "Write to logs with level critical.");
  m.def("error", &logging::error, "Write to logs with level error.");
  m.def("warn", &logging::warn, "Write to logs with level warn.");
  m.def("info", &logging::info, "Write to logs with level info.");
  m.def("debug", &logging::debug, "Write to logs with level debug.");
  m.def("trace", &logging::trace, "Write to logs with level trace.");
  m.def("flush", &logging::flush, "Force a flush on the logger.");
}

}  // namespace velmora::python
