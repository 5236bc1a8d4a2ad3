#pragma once

// Instances that hold no native object.
//
// `cls.__new__(cls)` (and a `__setstate__` that failed) leaves an instance of
// a bound class without its native object. In this pybind11 version a method
// or property that takes `self` by pointer or reference then receives freshly
// allocated, unconstructed memory, and reading a string member of it crashes
// the interpreter. The guard below is installed once over a whole extension
// module, after everything is bound: every function, method, property getter
// and setter, constructor and operator of it then refuses such an instance,
// as `self`, as any other argument or among the values of its `*args` and
// `**kwargs`, before its own code runs. An instance inside a container
// argument (a list, a dict) is left to the holder casts, which refuse it too.

#include "python_bindings/pybind.hpp"

namespace velmora::python {

// The message of the RuntimeError raised for such an instance.
inline constexpr const char* kNeverInitialised =
    "This object was never initialised: it holds no native object (it was made by "
    "__new__ without __init__, or a __setstate__ failed).";

// Guards every callable bound in `module` and its submodules, and every
// member of each class whose `__module__` is `module` or one of its
// submodules. Call it last, once the module's body is complete: a member
// bound afterwards is not guarded. It also makes the classes' common base
// refuse to be instantiated itself (pickle protocols 0 and 1 try to) with a
// TypeError instead of ending the process.
void guardUninitialisedInstances(py::module_& module);

}  // namespace velmora::python
