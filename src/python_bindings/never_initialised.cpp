// The guard against instances that hold no native object (see
// never_initialised.hpp).
//
// Every bound callable has a function record whose `impl` converts the
// arguments and runs the bound code. The guard takes the place of each
// record's `impl`, checks the arguments, and hands the call to the original.
// Working on the records, not on the binding calls, covers every way a member
// is bound (methods, read-only and read-write members, properties,
// operators, pickling, the enum helpers) without touching any binder.

#include "python_bindings/never_initialised.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::python {

namespace {

namespace detail = pybind11::detail;

using Impl = py::handle (*)(detail::function_call&);

// The original `impl` of each guarded record. Read and written with the GIL
// held only: records are guarded while the module is imported, and the
// dispatcher calls the guard before any bound code could release the GIL.
std::unordered_map<const detail::function_record*, Impl>& originals() {
  static auto* map = new std::unordered_map<const detail::function_record*, Impl>();
  return *map;
}

// True for an instance of a bound class that lacks a native object. An
// instance that only refers to a native object owned elsewhere (a member
// returned by reference) has no holder of its own and is not refused.
bool holdsNoNativeObject(py::handle argument) {
  auto* base = reinterpret_cast<PyTypeObject*>(detail::get_internals().instance_base);
  if (!argument || !PyObject_TypeCheck(argument.ptr(), base)) {
    return false;
  }
  auto* instance = reinterpret_cast<detail::instance*>(argument.ptr());
  for (const auto& valueAndHolder : detail::values_and_holders(instance)) {
    if (valueAndHolder.holder_constructed()) {
      continue;
    }
    if (!instance->owned && valueAndHolder.value_ptr() != nullptr) {
      continue;
    }
    return true;
  }
  return false;
}

// True when an argument of the call, or a value it gathered into its *args
// tuple or **kwargs dict (which the bound code casts later, one by one),
// holds no native object.
bool takesAnEmptyInstance(const detail::function_call& call) {
  const detail::function_record& record = call.func;
  // A constructor's first argument is the instance it fills (or, for the
  // new-style ones, a pointer to its slot, not a Python object).
  const size_t first = record.is_constructor || record.is_new_style_constructor ? 1 : 0;
  for (size_t i = first; i < call.args.size(); ++i) {
    if (holdsNoNativeObject(call.args[i])) {
      return true;
    }
  }
  if (record.has_args && record.nargs_pos < call.args.size() &&
      PyTuple_Check(call.args[record.nargs_pos].ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::tuple>(call.args[record.nargs_pos])) {
      if (holdsNoNativeObject(item)) {
        return true;
      }
    }
  }
  if (record.has_kwargs && !call.args.empty() && PyDict_Check(call.args.back().ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(call.args.back())) {
      if (holdsNoNativeObject(item.second)) {
        return true;
      }
    }
  }
  return false;
}

py::handle guardedCall(detail::function_call& call) {
  const detail::function_record& record = call.func;
  if (takesAnEmptyInstance(call)) {
    PyErr_SetString(PyExc_RuntimeError, kNeverInitialised);
    throw py::error_already_set();
  }
  auto found = originals().find(&record);
  if (found == originals().end()) {
    PyErr_SetString(PyExc_SystemError, "A bound function lost its implementation.");
    throw py::error_already_set();
  }
  return found->second(call);
}

// Guards every overload of a bound function; anything else is left alone.
void guardFunction(py::handle function) {
  function = detail::get_function(function);
  if (!function || !PyCFunction_Check(function.ptr())) {
    return;
  }
  PyObject* self = PyCFunction_GET_SELF(function.ptr());
  if (self == nullptr || !PyCapsule_CheckExact(self)) {
    return;
  }
  auto capsule = py::reinterpret_borrow<py::capsule>(self);
  if (!detail::is_function_record_capsule(capsule)) {
    return;
  }
  for (auto* record = capsule.get_pointer<detail::function_record>(); record != nullptr;
       record = record->next) {
    if (record->impl == &guardedCall || record->impl == nullptr) {
      continue;
    }
    originals()[record] = record->impl;
    record->impl = &guardedCall;
  }
}

// A class attribute: a method (instancemethod), a static method, a property
// (its getter, setter and deleter) or a bare function.
void guardAttribute(py::handle value) {
  PyObject* object = value.ptr();
  if (PyObject_TypeCheck(object, &PyProperty_Type)) {
    for (const char* accessor : {"fget", "fset", "fdel"}) {
      guardFunction(value.attr(accessor));
    }
  } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
    guardFunction(value.attr("__func__"));
  } else {
    guardFunction(value);
  }
}

bool inModule(const std::string& name, std::string_view root) {
  return name == root || (name.size() > root.size() && name.starts_with(root) &&
                          name[root.size()] == '.');
}

void guardModuleFunctions(py::handle module, std::string_view root,
                          std::unordered_set<PyObject*>& seen) {
  if (!seen.insert(module.ptr()).second) {
    return;
  }
  for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))) {
    py::handle value = item.second;
    if (PyModule_Check(value.ptr())) {
      const char* name = PyModule_GetName(value.ptr());
      if (name == nullptr) {
        PyErr_Clear();
      } else if (inModule(name, root)) {
        guardModuleFunctions(value, root, seen);
      }
    } else {
      guardFunction(value);
    }
  }
}

// The common base of the bound classes (pybind11_object) has no native type
// of its own: making an instance of it throws a C++ exception out of its
// `tp_new`, which ends the process. Pickle protocols 0 and 1 make one for
// every object (copyreg calls the first base that has a `__new__` of its
// own, and the bound classes take theirs from the base), so
// `pickle.dumps(obj, 0)` aborted. The base's `tp_new` is replaced by one
// that refuses with a TypeError and hands every other type to the original.
// Each class derived from the base copied the base's `tp_new` when it was
// made, and `cls.__new__(cls)` (as copy and pickle call it) goes through the
// base, which refuses a class whose `tp_new` differs from its own: the
// classes that exist already take the new one too; later ones copy it.
newfunc& baseNew() {
  static newfunc original = nullptr;
  return original;
}

PyObject* refusingBaseNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (type == reinterpret_cast<PyTypeObject*>(detail::get_internals().instance_base) ||
      detail::all_type_info(type).empty()) {
    PyErr_Format(PyExc_TypeError,
                 "%s cannot be made: it is the base of the module's classes and holds no "
                 "object of its own. Pickle protocols 0 and 1 need one: pickle the module's "
                 "objects with protocol 2 or higher (pickle's default).",
                 type->tp_name);
    return nullptr;
  }
  try {
    return baseNew()(type, args, kwargs);
  } catch (py::error_already_set& error) {
    error.restore();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_TypeError, error.what());
    return nullptr;
  }
}

// Gives `type` and every class derived from it that still has the original
// `tp_new` the refusing one.
void replaceBaseNew(PyTypeObject* type) {
  if (type->tp_new == baseNew()) {
    type->tp_new = &refusingBaseNew;
  }
  py::list subclasses = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type))
                            .attr("__subclasses__")();
  for (py::handle subclass : subclasses) {
    replaceBaseNew(reinterpret_cast<PyTypeObject*>(subclass.ptr()));
  }
}

void guardBaseInstances() {
  auto* base = reinterpret_cast<PyTypeObject*>(detail::get_internals().instance_base);
  if (base->tp_new == &refusingBaseNew) {
    return;
  }
  baseNew() = base->tp_new;
  replaceBaseNew(base);
}

}  // namespace

void guardUninitialisedInstances(py::module_& module) {
  guardBaseInstances();
  const std::string root = module.attr("__name__").cast<std::string>();
  std::unordered_set<PyObject*> seen;
  guardModuleFunctions(module, root, seen);

  // Every class registered so far, its own members only (a base class's are
  // guarded with the base). Taken aside first: looking attributes up may
  // register more types.
  std::vector<py::handle> classes;
  for (const auto& entry : detail::get_internals().registered_types_py) {
    auto* type = entry.first;
    if (entry.second.size() == 1 && entry.second.front()->type == type) {
      classes.emplace_back(reinterpret_cast<PyObject*>(type));
    }
  }
  for (py::handle cls : classes) {
    auto moduleName = py::getattr(cls, "__module__", py::none());
    if (!py::isinstance<py::str>(moduleName) || !inModule(moduleName.cast<std::string>(), root)) {
      continue;
    }
    auto* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    for (auto item : py::reinterpret_borrow<py::dict>(dict)) {
      guardAttribute(item.second);
    }
  }
}

}  // namespace velmora::python
