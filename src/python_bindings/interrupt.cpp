#include "python_bindings/interrupt.hpp"

#include "kesh/train/distributed.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

namespace py = pybind11;

namespace {

// The exception keepForNextCheck holds, as strong references, guarded by the
// interpreter lock. Plain pointers: an exception still kept at exit is never
// released, where a static object would be released after the interpreter.
struct KeptException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
KeptException kept;

// Makes the kept exception, if any, the current Python error.
bool restoreKept() {
  if (kept.type == nullptr) {
    return false;
  }
  const KeptException error = kept;
  kept = {};
  PyErr_Restore(error.type, error.value, error.traceback);  // steals the references
  return true;
}

void raiseKept() {
  if (restoreKept()) {
    throw py::error_already_set();
  }
}

// A pending call of the interpreter: raises the kept exception in the main
// thread as soon as Python code runs there again, so one kept during a write
// outside any interrupt check is not left for a later call (an interrupt
// check that comes first raises it instead, and this finds nothing).
int raiseKeptPending(void* /*unused*/) { return restoreKept() ? -1 : 0; }

// The code object of a signal handler (a function or a bound method), or
// None.
py::object handlerCode(const py::handle& handler) {
  py::object function = py::reinterpret_borrow<py::object>(handler);
  if (py::hasattr(function, "__func__")) {
    function = function.attr("__func__");
  }
  return py::getattr(function, "__code__", py::none());
}

}  // namespace

void installInterruptCheck() {
  setInterruptHook([] {
    // Training may have released the interpreter lock around native work;
    // signal handlers run only with it held.
    py::gil_scoped_acquire gil;
    raiseKept();
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  });
}

bool raisedBySignalHandler(const py::error_already_set& error) {
  if (!error.value() || PyObject_IsInstance(error.value().ptr(), PyExc_Exception) != 1) {
    PyErr_Clear();
    return true;
  }
  try {
    const py::module_ signal = py::module_::import("signal");
    py::list handlers;
    for (const py::handle number : signal.attr("valid_signals")()) {
      const py::object code = handlerCode(signal.attr("getsignal")(number));
      if (!code.is_none()) {
        handlers.append(code);
      }
    }
    for (py::object tb = error.trace(); tb && !tb.is_none(); tb = tb.attr("tb_next")) {
      const py::object code = tb.attr("tb_frame").attr("f_code");
      for (const py::handle handler : handlers) {
        if (handler.is(code)) {
          return true;
        }
      }
    }
  } catch (py::error_already_set&) {
    // Nothing to tell it by: an ordinary failure of the code that ran.
  }
  PyErr_Clear();
  return false;
}

void keepForNextCheck(const py::error_already_set& error) {
  if (kept.type != nullptr || !error.type()) {
    return;
  }
  kept.type = error.type().inc_ref().ptr();
  kept.value = error.value() ? error.value().inc_ref().ptr() : nullptr;
  kept.traceback = error.trace() ? error.trace().inc_ref().ptr() : nullptr;
  // The queue of pending calls is short; when it is full the next interrupt
  // check still raises the exception.
  static_cast<void>(Py_AddPendingCall(&raiseKeptPending, nullptr));
}

}  // namespace velmora::kesh::python
