// The console sink of the module: library output (status lines, warnings,
// progress bars) goes through Python's sys.stdout, so redirect_stdout,
// notebooks and pytest's capture see it.

#include <cstdio>
#include <string>
#include <string_view>

#include "module/console.hpp"
#include "python_bindings/interrupt.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

// The interpreter can run Python code for this thread: it is up and not
// shutting down (a thread that asks for the lock during finalisation may
// never get it back).
bool interpreterUsable() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

void writeToStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Calls `work` with the interpreter lock held and any Python error of the
// caller kept aside, so a write never clobbers an exception in flight.
// `work` returns whether the text is dealt with (written, or to be dropped);
// so does this, and false when the text is to go to the process's standard
// output instead.
template <typename Work>
bool withInterpreter(Work&& work) {
  if (!interpreterUsable()) {
    return false;
  }
  py::gil_scoped_acquire gil;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  bool done = false;
  try {
    done = work();
  } catch (py::error_already_set& error) {
    kesh::python::probeWriteStep(kesh::python::WriteStep::Write);
    // A signal that arrives during the write runs its handler here (a write
    // blocked in a full pipe is interrupted and checks for signals), but
    // what the handler raises (KeyboardInterrupt for Ctrl-C, SystemExit,
    // ...) is not the write's to drop: it is kept, and the next interrupt
    // check (training makes one after every batch, queries and
    // introductions before every model pass) raises it. The handler has
    // run once for its signal and does not run again. The text is dropped
    // with the write, as plain Python's print abandons it: written again
    // anywhere, it would block again in the same pipe, and the call would
    // not end until somebody read it. An ordinary failure of the write is
    // dropped, and the text goes to the process's standard output instead.
    // Telling the two apart runs no Python code: a second signal that comes
    // meanwhile is handled at the next check or once the call has ended,
    // and its handler's exception chains to this one.
    done = kesh::python::keepIfRaisedBySignalHandler(error);
  } catch (...) {
    done = false;
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return done;
}

// sys.stdout as it is now (a caller may replace it at any time), read from
// the interpreter's own sys module without the import machinery; a null
// object when sys has no stdout at all (deleted).
py::object pythonStdout() {
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  return out != nullptr ? py::reinterpret_borrow<py::object>(out) : py::object();
}

void writeToPython(std::string_view text) {
  const bool written = withInterpreter([&] {
    if (_PyOS_IsMainThread() != 0) {
      kesh::python::probeWriteStep(kesh::python::WriteStep::Check);
      // The call ends at its next interrupt check with what a signal
      // handler raised; until then its lines are dropped, as the one that
      // the handler interrupted was.
      if (kesh::python::exceptionKept()) {
        return true;
      }
      // A signal that came since the last check is handled before the
      // write: in a full pipe nobody reads, the write would block, and no
      // later signal might come to interrupt it.
      if (PyErr_CheckSignals() != 0) {
        kesh::python::keepForNextCheck(py::error_already_set());
        return true;
      }
    }
    py::object out = pythonStdout();
    if (!out) {
      return false;  // sys.stdout deleted: the process's standard output
    }
    if (out.is_none()) {
      return true;  // no stdout at all (pythonw): the text has nowhere to go
    }
    // Invalid UTF-8 (a file's bytes in a message) is shown, not refused.
    py::object line = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!line) {
      throw py::error_already_set();
    }
    out.attr("write")(line);
    out.attr("flush")();
    return true;
  });
  if (!written) {
    writeToStandardOutput(text);
  }
}

// Whether `cls` has the module and the name given as text.
bool classIs(const py::handle& cls, const char* module, const char* name) {
  const py::object classModule = py::getattr(cls, "__module__", py::none());
  const py::object className = py::getattr(cls, "__name__", py::none());
  return py::isinstance<py::str>(classModule) && py::isinstance<py::str>(className) &&
         classModule.cast<std::string>() == module && className.cast<std::string>() == name;
}

// A notebook kernel's output stream (ipykernel's OutStream or a class
// derived from it) is no terminal, but the notebook shows a carriage return
// as a redraw of the line. The class is recognised by its module and name,
// so the kernel's package is never imported here.
bool isNotebookKernelStream(const py::handle& out) {
  const py::object mro = py::getattr(py::type::of(out), "__mro__", py::none());
  if (!py::isinstance<py::tuple>(mro)) {
    return false;
  }
  for (const py::handle cls : py::reinterpret_borrow<py::tuple>(mro)) {
    if (classIs(cls, "ipykernel.iostream", "OutStream")) {
      return true;
    }
  }
  return false;
}

bool pythonStdoutRedrawsInPlace() {
  bool redraws = false;
  withInterpreter([&] {
    // The call is about to end with a kept exception, and its lines are
    // dropped: no Python code of the stream runs (and checks for signals).
    if (_PyOS_IsMainThread() != 0 && kesh::python::exceptionKept()) {
      return true;
    }
    py::object out = pythonStdout();
    if (!out || out.is_none()) {
      return true;
    }
    redraws = isNotebookKernelStream(out) || py::bool_(out.attr("isatty")());
    return true;
  });
  return redraws;
}

const console::Sink pythonSink{&writeToPython, &pythonStdoutRedrawsInPlace};

}  // namespace

void installConsoleSink() {
  console::setSink(&pythonSink);
  // Back to plain standard output before the interpreter goes away, so late
  // output (other threads, static destructors) never asks for its lock.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { console::setSink(nullptr); }));
}

}  // namespace velmora::python
