#pragma once

namespace pybind11 {
class error_already_set;
}  // namespace pybind11

namespace velmora::kesh::python {

// Makes every CtrlCCheck ask the interpreter for pending signals and raise
// the exception a signal handler set (KeyboardInterrupt for Ctrl-C), and
// looks up what raisedBySignalHandler needs. Called once while the module is
// imported.
void installInterruptCheck();

// Keeps `error` (caught where Python code ran, e.g. a write to sys.stdout)
// for the next CtrlCCheck, as keepForNextCheck does, when a signal handler
// that ran there may have raised it, and says whether it did: an exception
// that is no Exception (KeyboardInterrupt, SystemExit), or one whose
// traceback passes through the Python code of a signal handler installed
// now, whatever kind of callable the handler is (a function, a method, a
// functools.partial of any depth, a class, an object with __call__). A
// handler implemented in C (`sys.exit`, `int`; the interpreter's default
// SIGINT handler aside) leaves no frame: while one is installed, any
// exception caught on the main thread counts as a handler's. Telling it
// apart runs no Python code, so no other handler runs meanwhile; should it
// fail all the same, `error` counts as a handler's and the failure is kept
// too, chained to it. Needs the interpreter lock; clears the Python error.
bool keepIfRaisedBySignalHandler(const pybind11::error_already_set& error);

// Whether an exception is kept for the next CtrlCCheck (keepForNextCheck):
// the call that runs is about to end with it. Needs the interpreter lock.
bool exceptionKept();

// Keeps `error` (a signal handler's exception that the code it interrupted
// may not raise) for the next CtrlCCheck, which raises it before it asks for
// new signals, or for the interpreter, which raises it once Python code runs
// in the main thread again, whichever comes first. When an exception is kept
// already (a second signal's handler raised before the call ended), `error`
// is kept instead, with the one kept before at the end of its chain of
// __context__, as plain Python chains them. Needs the interpreter lock.
void keepForNextCheck(const pybind11::error_already_set& error);

// The steps of writing a line to sys.stdout at which a signal may arrive
// while another signal's handler has raised or is about to.
enum class WriteStep {
  Write,   // a call to sys.stdout raised, and nothing has run since
  Lookup,  // the installed handlers are being read (raisedBySignalHandler)
  Keep,    // the exception is being kept (keepForNextCheck)
  Check,   // an interrupt check, or the check for signals before a line
};

// For tests only: `probe` is called at every step of the write path (a
// test raises a signal there); nullptr (the default) calls nothing. The
// probe runs with the interpreter lock held and must not run Python code.
// Exported (the module's own symbols are hidden) for the test-only module.
[[gnu::visibility("default")]] void setWriteStepProbe(void (*probe)(WriteStep));

// Calls the probe set by setWriteStepProbe, if any.
void probeWriteStep(WriteStep step);

}  // namespace velmora::kesh::python
