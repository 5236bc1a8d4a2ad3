#include "python_bindings/interrupt.hpp"

#include <atomic>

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

std::atomic<void (*)(WriteStep)> writeStepProbe{nullptr};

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

// What telling a signal handler's exception apart needs, looked up once at
// import (installInterruptCheck): `signal.getsignal`, the numbers of
// `signal.valid_signals()`, the type `functools.partial` and
// `signal.default_int_handler`. Plain pointers holding strong references,
// never released, as `kept`.
struct SignalLookups {
  PyObject* getsignal = nullptr;
  PyObject* numbers = nullptr;  // a tuple of ints
  PyObject* partial = nullptr;
  PyObject* defaultIntHandler = nullptr;
};
SignalLookups lookups;

void makeSignalLookups() {
  if (lookups.getsignal != nullptr) {
    return;
  }
  const py::module_ signal = py::module_::import("signal");
  const py::object numbers = py::tuple(signal.attr("valid_signals")());
  const py::object partial = py::module_::import("functools").attr("partial");
  const py::object getsignal = signal.attr("getsignal");
  const py::object defaultIntHandler = signal.attr("default_int_handler");
  lookups.getsignal = getsignal.inc_ref().ptr();
  lookups.numbers = numbers.inc_ref().ptr();
  lookups.partial = partial.inc_ref().ptr();
  lookups.defaultIntHandler = defaultIntHandler.inc_ref().ptr();
}

// A wrapper's depth beyond which a handler is not unwrapped further (a
// callable whose __call__ is again such a callable, and so on).
constexpr int kMaxUnwrapping = 16;

// Adds to `codes` the code objects of the Python functions that calling
// `handler` runs first, whatever kind of callable it is: a function or
// lambda (its own code), a bound method, staticmethod or classmethod (its
// function's), a functools.partial (its function's, through partials of
// partials), a class (its __init__'s and __new__'s) and any other callable
// object (its type's __call__'s). A callable implemented in C runs no code
// object and adds none.
void addHandlerCodes(const py::handle& handler, py::list& codes, int depth) {
  if (depth > kMaxUnwrapping || handler.is_none()) {
    return;
  }
  const py::object code = py::getattr(handler, "__code__", py::none());
  if (PyCode_Check(code.ptr())) {
    codes.append(code);
    return;
  }
  if (PyObject_IsInstance(handler.ptr(), lookups.partial) == 1) {
    addHandlerCodes(handler.attr("func"), codes, depth + 1);
    return;
  }
  if (py::hasattr(handler, "__func__")) {
    addHandlerCodes(handler.attr("__func__"), codes, depth + 1);
    return;
  }
  if (PyType_Check(handler.ptr())) {
    addHandlerCodes(py::getattr(handler, "__init__", py::none()), codes, depth + 1);
    addHandlerCodes(py::getattr(handler, "__new__", py::none()), codes, depth + 1);
  }
  const py::object call = py::getattr(py::type::of(handler), "__call__", py::none());
  if (!call.is(handler)) {
    addHandlerCodes(call, codes, depth + 1);
  }
}

// What the signal handlers installed now run: the code objects they run
// first, and whether one of them runs none (a callable implemented in C,
// such as `sys.exit` or `int`) whose exceptions therefore cannot be told
// apart by their traceback. The interpreter's default SIGINT handler is such
// a callable, but it only ever raises KeyboardInterrupt, which is no
// Exception and is recognised without a traceback.
struct InstalledHandlers {
  py::list codes;
  bool opaque = false;
};

InstalledHandlers installedHandlers() {
  InstalledHandlers installed;
  const py::handle getsignal(lookups.getsignal);
  probeWriteStep(WriteStep::Lookup);
  for (const py::handle number : py::reinterpret_borrow<py::tuple>(lookups.numbers)) {
    const py::object handler = getsignal(number);
    // SIG_DFL and SIG_IGN (integers) and None (a handler not set from
    // Python) run nothing.
    if (handler.is(py::handle(lookups.defaultIntHandler)) || !PyCallable_Check(handler.ptr())) {
      continue;
    }
    const size_t before = installed.codes.size();
    addHandlerCodes(handler, installed.codes, 0);
    installed.opaque = installed.opaque || installed.codes.size() == before;
  }
  return installed;
}

}  // namespace

void installInterruptCheck() {
  makeSignalLookups();
  setInterruptHook([] {
    // Training may have released the interpreter lock around native work;
    // signal handlers run only with it held.
    py::gil_scoped_acquire gil;
    probeWriteStep(WriteStep::Check);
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
    // Before the lookups are made (output while the module is imported)
    // no handler of the module's user is known.
    if (lookups.getsignal == nullptr) {
      PyErr_Clear();
      return false;
    }
    const InstalledHandlers handlers = installedHandlers();
    for (py::object tb = error.trace(); tb && !tb.is_none(); tb = tb.attr("tb_next")) {
      const py::object code = tb.attr("tb_frame").attr("f_code");
      for (const py::handle handler : handlers.codes) {
        if (handler.is(code)) {
          return true;
        }
      }
    }
    // Handlers run on the main thread only. There, with a handler that runs
    // no Python code installed, any exception may be that handler's (its
    // call fails, say, with the TypeError of a C function given (signum,
    // frame)): it is taken for the handler's, as plain Python's print
    // raises whatever its write raised.
    if (handlers.opaque && _PyOS_IsMainThread() != 0) {
      PyErr_Clear();
      return true;
    }
  } catch (py::error_already_set&) {
    // Nothing to tell it by: an ordinary failure of the code that ran.
  }
  PyErr_Clear();
  return false;
}

bool exceptionKept() { return kept.type != nullptr; }

void keepForNextCheck(const py::error_already_set& error) {
  if (kept.type != nullptr || !error.type()) {
    return;
  }
  kept.type = error.type().inc_ref().ptr();
  kept.value = error.value() ? error.value().inc_ref().ptr() : nullptr;
  kept.traceback = error.trace() ? error.trace().inc_ref().ptr() : nullptr;
  probeWriteStep(WriteStep::Keep);
  // The queue of pending calls is short; when it is full the next interrupt
  // check still raises the exception.
  static_cast<void>(Py_AddPendingCall(&raiseKeptPending, nullptr));
}

void setWriteStepProbe(void (*probe)(WriteStep)) { writeStepProbe.store(probe); }

void probeWriteStep(WriteStep step) {
  if (auto* probe = writeStepProbe.load()) {
    probe(step);
  }
}

}  // namespace velmora::kesh::python
