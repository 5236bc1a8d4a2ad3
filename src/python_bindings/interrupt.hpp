#pragma once

namespace pybind11 {
class error_already_set;
}  // namespace pybind11

namespace velmora::kesh::python {

// Makes every CtrlCCheck ask the interpreter for pending signals and raise
// the exception a signal handler set (KeyboardInterrupt for Ctrl-C). Called
// once while the module is imported.
void installInterruptCheck();

// Whether `error` (caught where Python code ran, e.g. a write to
// sys.stdout) was raised by a signal handler that ran there: an exception
// that is no Exception (KeyboardInterrupt, SystemExit), or one whose
// traceback passes through a Python signal handler installed now. Needs the
// interpreter lock and no Python error set.
bool raisedBySignalHandler(const pybind11::error_already_set& error);

// Keeps `error` (a signal handler's exception that the code it interrupted
// may not raise) for the next CtrlCCheck, which raises it before it asks for
// new signals, or for the interpreter, which raises it once Python code runs
// in the main thread again, whichever comes first. An exception kept already
// stays, and this one is dropped. Needs the interpreter lock.
void keepForNextCheck(const pybind11::error_already_set& error);

}  // namespace velmora::kesh::python
