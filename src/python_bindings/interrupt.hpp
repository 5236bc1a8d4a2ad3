#pragma once

namespace velmora::kesh::python {

// Makes every CtrlCCheck ask the interpreter for pending signals and raise
// the exception a signal handler set (KeyboardInterrupt for Ctrl-C). Called
// once while the module is imported.
void installInterruptCheck();

}  // namespace velmora::kesh::python
