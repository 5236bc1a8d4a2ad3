#pragma once

// The pickle pair of a Python class whose native type saves itself to an
// output stream and loads a new shared object from an input stream. Install
// it with `.def(py::pickle(pair.first, pair.second))`.

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "archive/saved_files.hpp"
#include "kesh/train/membuf.hpp"
#include "python_bindings/pybind.hpp"

namespace velmora::kesh::python {

// getstate takes the instance's holder: see python_bindings/held_self.hpp.
template <class T>
using PickleGetState = std::function<pybind11::bytes(const std::shared_ptr<T>&)>;
template <class T>
using PickleSetState = std::function<std::shared_ptr<T>(const pybind11::bytes&)>;

// `save(object, stream)` writes the bytes; `load(stream)` returns the new
// shared object (the bytes are untrusted: the loader checks them). The state
// bytes are read in place, not copied. With `kind`, a failed load says that
// the bytes are not of that kind (and what they hold, when they say so), as
// ar::rethrowForBytes does.
template <class T, class Save, class Load>
std::pair<PickleGetState<T>, PickleSetState<T>> getPickleFunction(
    Save save, Load load, std::optional<ar::FileKind> kind = std::nullopt) {
  PickleGetState<T> getState = [save](const std::shared_ptr<T>& object) {
    std::ostringstream output;
    save(std::as_const(*object), output);
    // py::bytes raises "Could not allocate bytes object!" when Python cannot.
    return pybind11::bytes(output.str());
  };
  PickleSetState<T> setState = [load, kind](const pybind11::bytes& state) -> std::shared_ptr<T> {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) {
      throw pybind11::error_already_set();
    }
    // The caller keeps the bytes object referenced for the whole call.
    Membuf buffer(data, data + size);
    std::istream input(&buffer);
    if (!kind) {
      return load(input);
    }
    try {
      return load(input);
    } catch (...) {
      ar::rethrowForBytes(data, static_cast<size_t>(size), *kind);
    }
  };
  return {std::move(getState), std::move(setState)};
}

// The pair for a T with save(std::ostream&) const and static load(std::istream&).
template <class T>
std::pair<PickleGetState<T>, PickleSetState<T>> getPickleFunction(
    std::optional<ar::FileKind> kind = std::nullopt) {
  return getPickleFunction<T>([](const T& object, std::ostream& output) { object.save(output); },
                              [](std::istream& input) { return T::load(input); }, kind);
}

}  // namespace velmora::kesh::python
