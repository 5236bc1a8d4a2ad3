#include "python_bindings/interrupt.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/train/distributed.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

namespace py = pybind11;

namespace {

// The exception keepForNextCheck holds, as strong references, guarded by the
// interpreter lock; with whether it was kept on the main thread, the Python
// frame that ran there then (the caller of the native call), the exception
// that Python code was handling then (sys.exception()), and the frame of a
// signal handler that its raising waits for (raiseKeptPending). Plain
// pointers: an exception still kept at exit is never released, where a
// static object would be released after the interpreter.
struct KeptException {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool onMainThread = false;
  PyObject* frame = nullptr;
  PyObject* handled = nullptr;
  PyObject* handlerFrame = nullptr;
};
KeptException kept;

std::atomic<void (*)(WriteStep)> writeStepProbe{nullptr};

// Whether `target` is `value` or in the chain of exceptions that `value`
// heads (its __context__, that one's, and so on).
bool inChain(PyObject* value, PyObject* target) {
  PyObject* current = value;
  for (int depth = 0; depth < 1000 && current != nullptr; depth++) {
    if (current == target) {
      return true;
    }
    PyObject* context = PyException_GetContext(current);  // new reference
    Py_XDECREF(context);  // still held by `current`
    current = context;
  }
  return false;
}

// Makes `root` the end of the chain of exceptions that `value` heads, as
// Python chains an exception raised while another is handled; nothing when
// `root` is in that chain already.
void chainTo(PyObject* value, PyObject* root) {
  if (inChain(value, root)) {
    return;
  }
  PyObject* last = value;
  for (int depth = 0; depth < 1000; depth++) {
    PyObject* context = PyException_GetContext(last);  // new reference
    if (context == nullptr) {
      PyException_SetContext(last, Py_NewRef(root));  // steals the reference
      return;
    }
    Py_DECREF(context);  // still held by `last`
    last = context;
  }
}

// Takes the kept exception out: its type, value and traceback as strong
// references (null when none is kept), the rest released.
KeptException takeKept() {
  KeptException taken = kept;
  kept = {};
  Py_CLEAR(taken.frame);
  Py_CLEAR(taken.handled);
  Py_CLEAR(taken.handlerFrame);
  return taken;
}

// Makes the kept exception, if any, the current Python error.
bool restoreKept() {
  if (kept.type == nullptr) {
    return false;
  }
  const KeptException error = takeKept();
  PyErr_Restore(error.type, error.value, error.traceback);  // steals the references
  return true;
}

// Drops the kept exception, if any, without raising it.
void dropKept() {
  const KeptException error = takeKept();
  Py_XDECREF(error.type);
  Py_XDECREF(error.value);
  Py_XDECREF(error.traceback);
}

void raiseKept() {
  if (restoreKept()) {
    throw py::error_already_set();
  }
}

// What telling a signal handler's exception apart needs, looked up once at
// import (installInterruptCheck). None of it runs Python code when used, so
// no signal handler can run while an exception is told apart: the signal
// module's `signal.getsignal` is Python code (in 3.11 it turns the handler
// into an enum member, which fails for a callable and builds an error
// message) that checks for signals, and a second signal's handler would run
// inside it. `_signal.getsignal` is the C function under it that returns the
// entry of the handler table. Wrappers are unwrapped through the member
// descriptors of the built-in types (`functools.partial.func`,
// `staticmethod.__func__`, `classmethod.__func__`) and the type dicts
// (`__init__`, `__new__`, `__call__`), never through attribute access, which
// a class may implement in Python. Plain pointers holding strong
// references, never released, as `kept`.
struct SignalLookups {
  PyObject* getsignal = nullptr;  // _signal.getsignal
  PyObject* numbers = nullptr;    // a tuple of ints: signal.valid_signals()
  PyObject* partial = nullptr;    // the type functools.partial
  PyObject* partialFunc = nullptr;
  PyObject* staticFunc = nullptr;
  PyObject* classFunc = nullptr;
  PyObject* defaultIntHandler = nullptr;
  PyObject* initName = nullptr;  // interned "__init__", "__new__", "__call__"
  PyObject* newName = nullptr;
  PyObject* callName = nullptr;
};
SignalLookups lookups;

// The member descriptor `name` of the built-in type `type`, refused when it
// is something else (it is read without running Python code only as such).
py::object memberDescriptor(const py::handle& type, const char* name) {
  py::object descriptor = type.attr("__dict__")[name];
  if (!PyObject_TypeCheck(descriptor.ptr(), &PyMemberDescr_Type)) {
    throw std::logic_error(std::string("Expected a member descriptor for ") + name + ".");
  }
  return descriptor;
}

void makeSignalLookups() {
  if (lookups.getsignal != nullptr) {
    return;
  }
  const py::module_ signal = py::module_::import("signal");
  const py::object getsignal = py::module_::import("_signal").attr("getsignal");
  const py::object numbers = py::tuple(signal.attr("valid_signals")());
  const py::object partial = py::module_::import("functools").attr("partial");
  const py::object partialFunc = memberDescriptor(partial, "func");
  const py::object staticFunc =
      memberDescriptor(py::handle(reinterpret_cast<PyObject*>(&PyStaticMethod_Type)), "__func__");
  const py::object classFunc =
      memberDescriptor(py::handle(reinterpret_cast<PyObject*>(&PyClassMethod_Type)), "__func__");
  const py::object defaultIntHandler = signal.attr("default_int_handler");
  if (!PyType_Check(partial.ptr()) || !PyCFunction_Check(getsignal.ptr())) {
    throw std::logic_error("Unexpected functools.partial or _signal.getsignal.");
  }
  lookups.getsignal = getsignal.inc_ref().ptr();
  lookups.numbers = numbers.inc_ref().ptr();
  lookups.partial = partial.inc_ref().ptr();
  lookups.partialFunc = partialFunc.inc_ref().ptr();
  lookups.staticFunc = staticFunc.inc_ref().ptr();
  lookups.classFunc = classFunc.inc_ref().ptr();
  lookups.defaultIntHandler = defaultIntHandler.inc_ref().ptr();
  lookups.initName = PyUnicode_InternFromString("__init__");
  lookups.newName = PyUnicode_InternFromString("__new__");
  lookups.callName = PyUnicode_InternFromString("__call__");
  if (lookups.initName == nullptr || lookups.newName == nullptr || lookups.callName == nullptr) {
    throw py::error_already_set();
  }
}

// A wrapper's depth beyond which a handler is not unwrapped further (a
// callable whose __call__ is again such a callable, and so on).
constexpr int kMaxUnwrapping = 16;

// The value of a built-in type's member descriptor on `object`, an instance
// of that type or of a subclass: read from the object's slot, whatever the
// subclass defines.
py::object readMember(PyObject* descriptor, PyObject* object) {
  PyObject* value = Py_TYPE(descriptor)->tp_descr_get(
      descriptor, object, reinterpret_cast<PyObject*>(Py_TYPE(object)));
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// `name` as the class `type` defines it or inherits it (from the type's and
// its bases' dicts, without calling descriptors); a null object when none
// does.
py::object typeAttribute(PyObject* type, PyObject* name) {
  return py::reinterpret_borrow<py::object>(
      _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name));
}

// Adds to `codes` the code objects of the Python functions that calling
// `handler` runs first, whatever kind of callable it is: a function or
// lambda (its own code), a bound method, staticmethod or classmethod (its
// function's), a functools.partial (its function's, through partials of
// partials), a class (its __init__'s and __new__'s) and any other callable
// object (its type's __call__'s). A callable implemented in C runs no code
// object and adds none. Runs no Python code.
void addHandlerCodes(const py::handle& handler, std::vector<py::object>& codes, int depth) {
  PyObject* object = handler.ptr();
  if (depth > kMaxUnwrapping || object == nullptr || object == Py_None) {
    return;
  }
  if (PyFunction_Check(object)) {
    codes.push_back(py::reinterpret_borrow<py::object>(PyFunction_GET_CODE(object)));
    return;
  }
  if (PyMethod_Check(object)) {
    addHandlerCodes(PyMethod_GET_FUNCTION(object), codes, depth + 1);
    return;
  }
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(lookups.partial))) {
    addHandlerCodes(readMember(lookups.partialFunc, object), codes, depth + 1);
    return;
  }
  if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
    addHandlerCodes(readMember(lookups.staticFunc, object), codes, depth + 1);
    return;
  }
  if (PyObject_TypeCheck(object, &PyClassMethod_Type)) {
    addHandlerCodes(readMember(lookups.classFunc, object), codes, depth + 1);
    return;
  }
  if (PyType_Check(object)) {
    addHandlerCodes(typeAttribute(object, lookups.initName), codes, depth + 1);
    addHandlerCodes(typeAttribute(object, lookups.newName), codes, depth + 1);
  }
  const py::object call =
      typeAttribute(reinterpret_cast<PyObject*>(Py_TYPE(object)), lookups.callName);
  if (!call.is(handler)) {
    addHandlerCodes(call, codes, depth + 1);
  }
}

// What the signal handlers installed now run: the code objects they run
// first, and whether one of them runs none (a callable implemented in C,
// such as `sys.exit` or `int`) whose exceptions therefore cannot be told
// apart by their traceback. The interpreter's default SIGINT handler is such
// a callable, but it only ever raises KeyboardInterrupt, which is no
// Exception and is recognised without a traceback. Runs no Python code.
struct InstalledHandlers {
  std::vector<py::object> codes;
  bool opaque = false;
};

InstalledHandlers installedHandlers() {
  InstalledHandlers installed;
  for (const py::handle number : py::reinterpret_borrow<py::tuple>(lookups.numbers)) {
    const py::object handler = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(lookups.getsignal, number.ptr()));
    if (!handler) {
      throw py::error_already_set();
    }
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

bool isOneOf(const py::handle& code, const std::vector<py::object>& codes) {
  for (const py::object& handlerCode : codes) {
    if (handlerCode.is(code)) {
      return true;
    }
  }
  return false;
}

// The code object a frame runs, the frame that called it (a null object at
// the bottom of the stack) and the frame running now in this thread (a null
// object when no Python code runs).
py::object codeOf(PyFrameObject* frame) {
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
}
py::object callerOf(const py::handle& frame) {
  return py::reinterpret_steal<py::object>(
      reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
}
py::object currentFrame() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
}

// Whether the traceback `trace` passes through one of `codes`.
bool passesThrough(PyObject* trace, const std::vector<py::object>& codes) {
  for (PyObject* tb = trace; tb != nullptr && PyTraceBack_Check(tb);
       tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
    PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
    if (frame != nullptr && isOneOf(codeOf(frame), codes)) {
      return true;
    }
  }
  return false;
}

// Whether `target` is a frame of the current stack of this thread.
bool onStack(PyObject* target) {
  for (py::object frame = currentFrame(); frame; frame = callerOf(frame)) {
    if (frame.ptr() == target) {
      return true;
    }
  }
  return false;
}

// The innermost frame of the current stack of this thread, above the frame
// `below` (or any when that is not on the stack), that runs the Python code
// of a signal handler installed now; a null object when none does. Runs no
// Python code.
py::object runningHandlerFrame(PyObject* below) {
  if (lookups.getsignal == nullptr) {
    return {};
  }
  const InstalledHandlers handlers = installedHandlers();
  for (py::object frame = currentFrame(); frame && frame.ptr() != below;
       frame = callerOf(frame)) {
    if (isOneOf(codeOf(reinterpret_cast<PyFrameObject*>(frame.ptr())), handlers.codes)) {
      return frame;
    }
  }
  return {};
}

// Whether a signal handler's Python code runs in this thread, started after
// the exception was kept (a handler that made the call that kept it is not
// waited for), which the raising of the kept exception waits for: the
// handler found first is remembered, so while it runs, the pending call
// that comes again at each of its checks only walks the stack.
bool waitForHandler() {
  if (kept.handlerFrame != nullptr) {
    if (onStack(kept.handlerFrame)) {
      return true;
    }
    Py_CLEAR(kept.handlerFrame);
  }
  try {
    py::object frame = runningHandlerFrame(kept.frame);
    if (frame) {
      kept.handlerFrame = frame.release().ptr();
      return true;
    }
  } catch (py::error_already_set&) {
    PyErr_Clear();  // nothing to tell it by: not waited for
  }
  return false;
}

// A pending call of the interpreter: raises the kept exception in the main
// thread as soon as Python code runs there again, so one kept during a write
// outside any interrupt check is not left for a later call (an interrupt
// check that comes first raises it instead, and this finds nothing).
// The interpreter runs the handlers of pending signals before pending calls,
// and a handler written in Python runs pending calls as soon as it starts: a
// signal that came after the exception was kept, before Python code ran
// again, has its handler run first. That handler is let finish (raised in
// it, the kept exception would cut it short, and the handler's own exception
// would be lost): the call comes again until it has returned or raised.
// When it raised, its exception is the one Python code handles now, and the
// kept one goes to the root of its chain, where it would be had it been
// raised first, as plain Python chains them.
int raiseKeptPending(void* /*unused*/) {
  if (kept.type == nullptr) {
    return 0;
  }
  if (waitForHandler()) {
    // The queue of pending calls is short; when it is full the next
    // interrupt check still raises the exception.
    static_cast<void>(Py_AddPendingCall(&raiseKeptPending, nullptr));
    return 0;
  }
  const py::object handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
  if (handled && kept.onMainThread && !handled.is(py::handle(kept.handled)) &&
      kept.value != nullptr) {
    if (kept.traceback != nullptr) {
      PyException_SetTraceback(kept.value, kept.traceback);
    }
    chainTo(handled.ptr(), kept.value);
    dropKept();
    return 0;
  }
  return restoreKept() ? -1 : 0;
}

// Whether `error` may have been raised by a signal handler (see
// keepIfRaisedBySignalHandler). Runs no Python code; throws when a lookup
// fails.
bool raisedBySignalHandler(const py::error_already_set& error) {
  if (!error.value() ||
      !PyObject_TypeCheck(error.value().ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
    return true;
  }
  // Before the lookups are made (output while the module is imported) no
  // handler of the module's user is known.
  if (lookups.getsignal == nullptr) {
    return false;
  }
  probeWriteStep(WriteStep::Lookup);
  const InstalledHandlers handlers = installedHandlers();
  if (passesThrough(error.trace().ptr(), handlers.codes)) {
    return true;
  }
  // Handlers run on the main thread only. There, with a handler that runs
  // no Python code installed, any exception may be that handler's (its
  // call fails, say, with the TypeError of a C function given (signum,
  // frame)): it is taken for the handler's, as plain Python's print raises
  // whatever its write raised.
  return handlers.opaque && _PyOS_IsMainThread() != 0;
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

bool keepIfRaisedBySignalHandler(const py::error_already_set& error) {
  bool raised = true;
  try {
    raised = raisedBySignalHandler(error);
  } catch (py::error_already_set& lookupError) {
    // Whatever failed here failed while `error` was told apart: `error` is
    // taken for a handler's, and this one is kept too, chained to it.
    keepForNextCheck(error);
    keepForNextCheck(lookupError);
    return true;
  } catch (...) {
    // Nothing raised in Python; `error` is taken for a handler's.
  }
  PyErr_Clear();
  if (raised) {
    keepForNextCheck(error);
  }
  return raised;
}

bool exceptionKept() { return kept.type != nullptr; }

void keepForNextCheck(const py::error_already_set& error) {
  if (!error.type()) {
    return;
  }
  PyObject* value = error.value() ? error.value().inc_ref().ptr() : nullptr;
  if (kept.type != nullptr) {
    if (value == nullptr || kept.value == nullptr || inChain(value, kept.value)) {
      Py_XDECREF(value);
      return;  // nothing to chain: the kept one stays
    }
    // Raised after the kept exception, while the call was on its way to
    // end with it: this one ends the call, chained to it, as a second
    // handler's exception chains to the first's in plain Python.
    if (kept.traceback != nullptr) {
      PyException_SetTraceback(kept.value, kept.traceback);
    }
    chainTo(value, kept.value);
    Py_CLEAR(kept.type);
    Py_CLEAR(kept.value);
    Py_CLEAR(kept.traceback);
  } else {
    kept.onMainThread = _PyOS_IsMainThread() != 0;
    kept.frame = currentFrame().release().ptr();
    kept.handled = PyErr_GetHandledException();
  }
  kept.type = error.type().inc_ref().ptr();
  kept.value = value;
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
