// The unread-keyword warning shared by every method that takes `**kwargs`.

#include "python_bindings/keywords.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::python {

namespace {

// Linear search. The keyword lists are a handful of names, so each kwargs key costs one pass over
// them.
bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// 'a', 'b', 'c'
void appendQuoted(std::string& list, const std::string& key) {
  // No comma goes before the first entry: appending x then y to an empty list gives 'x', 'y'.
  list += (list.empty() ? "'" : ", '") + key + "'";
}

}  // namespace

void warnUnknownKeywords(const char* method, const py::kwargs& kwargs,
                         const std::vector<std::string>& accepted,
                         const KeywordsElsewhere& elsewhere) {
  std::string unknown;
  std::string misplaced;
  for (const auto& item : kwargs) {
    auto key = py::str(item.first).cast<std::string>();
    if (contains(accepted, key)) {
      continue;
    }
    appendQuoted(unknown, key);
    if (contains(elsewhere.keys, key)) {
      appendQuoted(misplaced, key);
    }
  }
  // When every keyword is accepted, an empty kwargs included, no message is built and nothing
  // warns.
  if (unknown.empty()) {
    return;
  }
  std::string known;
  for (const auto& key : accepted) {
    known += (known.empty() ? "" : ", ") + key;
  }
  std::string message = std::string(method) + " got unknown keyword argument(s) " + unknown +
                        ", which nothing reads. Accepted keywords: " + known + ".";
  if (!misplaced.empty()) {
    message += " " + misplaced + ": " + elsewhere.place + ".";
  }
  // Stack level 1 points the warning at the Python line that made the call. A nonzero return means
  // a warnings filter raised, and that pending Python error is rethrown.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
    throw py::error_already_set();  // warnings turned into errors
  }
}

}  // namespace velmora::python
