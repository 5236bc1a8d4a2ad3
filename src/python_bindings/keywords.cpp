// The unread-keyword warning shared by every method that takes `**kwargs`.

#include "python_bindings/keywords.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::python {

void warnUnknownKeywords(const char* method, const py::kwargs& kwargs,
                         const std::vector<std::string>& accepted) {
  std::string unknown;
  for (const auto& item : kwargs) {
    auto key = py::str(item.first).cast<std::string>();
    if (std::find(accepted.begin(), accepted.end(), key) == accepted.end()) {
      unknown += (unknown.empty() ? "'" : ", '") + key + "'";
    }
  }
  if (unknown.empty()) {
    return;
  }
  std::string known;
  for (const auto& key : accepted) {
    known += (known.empty() ? "" : ", ") + key;
  }
  const std::string message = std::string(method) + " got unknown keyword argument(s) " +
                              unknown + ", which nothing reads. Accepted keywords: " + known +
                              ".";
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();  // warnings turned into errors
  }
}

}  // namespace velmora::python
