// How native exceptions reach Python.
//
// The binding library's own translation hands the exception text to Python
// as strict UTF-8, so a message that echoes bytes of a damaged input (a type
// name read from a broken archive, say) surfaces as UnicodeDecodeError
// instead of the error itself. This translation keeps the library's mapping
// of exception types to Python types, nested causes included, and decodes
// every text with invalid bytes shown as backslash escapes.

#include <Python.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>

#include "python_bindings/never_initialised.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::python {

namespace {

// What the binding library says when a holder argument (such as a `self`
// taken through withHeldSelf) belongs to an instance that holds no native
// object.
constexpr std::string_view kEmptyHolderPrefix = "Unable to cast from non-held to held instance";

// Raises `type` with `text`; an error already raised becomes its cause.
void raise(PyObject* type, const char* text) {
  // The cause is taken aside (and made an exception object) first: neither
  // the decoder nor the normalisation may run with an exception pending.
  PyObject* causeType = nullptr;
  PyObject* cause = nullptr;
  PyObject* causeTrace = nullptr;
  PyErr_Fetch(&causeType, &cause, &causeTrace);
  if (causeType != nullptr) {
    PyErr_NormalizeException(&causeType, &cause, &causeTrace);
    if (causeTrace != nullptr) {
      PyException_SetTraceback(cause, causeTrace);
    }
  }
  PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                           "backslashreplace");
  if (message == nullptr) {
    // Out of memory: that error is what Python sees.
    Py_XDECREF(causeType);
    Py_XDECREF(cause);
    Py_XDECREF(causeTrace);
    return;
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  if (causeType == nullptr) {
    return;
  }
  Py_DECREF(causeType);
  Py_XDECREF(causeTrace);
  PyObject* errorType = nullptr;
  PyObject* error = nullptr;
  PyObject* errorTrace = nullptr;
  PyErr_Fetch(&errorType, &error, &errorTrace);
  PyErr_NormalizeException(&errorType, &error, &errorTrace);
  Py_INCREF(cause);
  PyException_SetCause(error, cause);    // steals one reference
  PyException_SetContext(error, cause);  // steals the other
  PyErr_Restore(errorType, error, errorTrace);
}

void translate(const std::exception_ptr& thrown);

// The nested exception of `error`, if any, raised first as the cause.
template <class E>
void raiseNested(const E& error, const std::exception_ptr& thrown) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (nested != nullptr && nested->nested_ptr() != nullptr && nested->nested_ptr() != thrown) {
    translate(nested->nested_ptr());
  }
}

template <class E>
bool is(const std::exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

// The Python type of a native exception, as the binding library maps it: its
// own exception classes each stand for one type, the standard ones by kind
// (the most derived kind first). Null for one of the library's own classes
// that this file does not know.
PyObject* pythonTypeOf(const std::exception& error) {
  if (is<py::builtin_exception>(error)) {
    if (is<py::stop_iteration>(error)) return PyExc_StopIteration;
    if (is<py::index_error>(error)) return PyExc_IndexError;
    if (is<py::key_error>(error)) return PyExc_KeyError;
    if (is<py::value_error>(error)) return PyExc_ValueError;
    if (is<py::type_error>(error)) return PyExc_TypeError;
    if (is<py::buffer_error>(error)) return PyExc_BufferError;
    if (is<py::import_error>(error)) return PyExc_ImportError;
    if (is<py::attribute_error>(error)) return PyExc_AttributeError;
    if (is<py::cast_error>(error) || is<py::reference_cast_error>(error)) return PyExc_RuntimeError;
    return nullptr;
  }
  if (is<std::bad_alloc>(error)) return PyExc_MemoryError;
  if (is<std::out_of_range>(error)) return PyExc_IndexError;
  if (is<std::overflow_error>(error)) return PyExc_OverflowError;
  if (is<std::domain_error>(error) || is<std::invalid_argument>(error) ||
      is<std::length_error>(error) || is<std::range_error>(error)) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

void translate(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (py::error_already_set& error) {
    raiseNested(error, thrown);
    error.restore();
  } catch (const std::exception& error) {
    raiseNested(error, thrown);
    PyObject* type = pythonTypeOf(error);
    if (type == nullptr) {
      // One of the library's own classes this file does not know: its own way.
      static_cast<const py::builtin_exception&>(error).set_error();
    } else if (is<py::cast_error>(error) &&
               std::string_view(error.what()).starts_with(kEmptyHolderPrefix)) {
      raise(type, kNeverInitialised);
    } else {
      raise(type, error.what());
    }
  } catch (const std::nested_exception& error) {
    if (error.nested_ptr() != nullptr && error.nested_ptr() != thrown) {
      translate(error.nested_ptr());
    }
    raise(PyExc_RuntimeError, "Caught an unknown nested exception!");
  } catch (...) {
    raise(PyExc_RuntimeError, "Caught an unknown exception!");
  }
}

}  // namespace

void registerExceptionTranslation() {
  py::register_exception_translator([](std::exception_ptr thrown) {
    if (thrown) {
      translate(thrown);
    }
  });
}

}  // namespace velmora::python
