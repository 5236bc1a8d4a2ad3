// The extension module's entry point and body.

#include <omp.h>

#include "module/outside_signals.hpp"
#include "module/seeding.hpp"
#include "module/version.hpp"
#include "python_bindings/never_initialised.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

// Lookups that import or call Python and are kept in a function-local
// static, made once here while the import holds the interpreter lock. Left
// to the first call, several threads making their first calls at once
// deadlock: the thread running the static's initialiser gives up the lock
// inside the import, and the next thread waits for that initialiser while
// it holds the lock.
void makeFirstUseLookups() {
  // NumPy's C interface, through which every array the module makes or
  // reads is handled (the binding library keeps it in a static). Imported
  // here first, NumPy starts the threads of its linear algebra library:
  // they are started with the outside signals blocked, as the module's own.
  const OutsideSignalsBlocked blocked;
  py::detail::npy_api::get();
}

void defineModule(py::module_& m) {
  makeFirstUseLookups();
  registerExceptionTranslation();
  installConsoleSink();

  m.def(
      "set_global_num_threads", [](int32_t maxNumThreads) { omp_set_num_threads(maxNumThreads); },
      py::arg("max_num_threads"),
      "Set the maximum number of threads to use to any future calls to the velmora library.");

  m.attr("__version__") = py::str(buildVersion());

  m.def("set_seed", &seeding::setGlobalSeed, py::arg("seed"),
        "Sets the global seed that later random draws (hash functions, model "
        "initialisation, shuffling) start from, so runs repeat.\n\n"
        "Parameters\n----------\nseed : int\n    A non-negative 32-bit integer.");

  auto logging = m.def_submodule("logging");
  createLoggingSubmodule(logging);

  dataset::python::createDatasetSubmodule(m);

  auto telemetry = m.def_submodule("telemetry");
  createTelemetrySubmodule(telemetry);

  auto data = m.def_submodule("data");
  createDataSubmodule(data);

  hashing::python::createHashingSubmodule(m);

  auto kesh = m.def_submodule("kesh");
  createNnSubmodule(kesh);
  createTrainSubmodule(kesh);
  auto compression = kesh.def_submodule("compression");
  createCompressionSubmodule(compression);
  kesh::python::createGenerativeModelBindings(kesh);
  kesh::python::createSeismicSubmodule(kesh);
  // Column types first: the signatures of the models below name them.
  createTypesSubmodule(kesh);
  createTemporalSubmodule(kesh);
  createNerBindings(kesh);
  createQVMSubmodule(kesh);
  createPretrainedBaseBindings(kesh);
  createMachBindings(kesh);

  search::python::createSearchSubmodule(m);

  // Last: it covers what is bound above.
  guardUninitialisedInstances(m);
}

}  // namespace

}  // namespace velmora::python

extern "C" PYBIND11_EXPORT PyObject* PyInit__velmora() {
  if (auto error = velmora::interpreterVersionError(Py_GetVersion())) {
    PyErr_SetString(PyExc_ImportError, error->c_str());
    return nullptr;
  }
  pybind11::detail::get_internals();
  static PyModuleDef moduleDef;
  auto m = pybind11::module_::create_extension_module("_velmora", nullptr, &moduleDef);
  try {
    velmora::python::defineModule(m);
    return m.ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
