#include "python_bindings/interrupt.hpp"

#include "kesh/train/distributed.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

void installInterruptCheck() {
  setInterruptHook([] {
    // Training may have released the interpreter lock around native work;
    // signal handlers run only with it held.
    pybind11::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      throw pybind11::error_already_set();
    }
  });
}

}  // namespace velmora::kesh::python
