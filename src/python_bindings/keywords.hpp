#pragma once

// Keyword arguments that a method taking `**kwargs` does not read. The call
// goes on as before; the caller hears of each such keyword once per call.

#include <string>
#include <vector>

#include "python_bindings/pybind.hpp"

namespace velmora::python {

// Where some keywords a caller may try belong instead: `keys` are read from
// elsewhere, which `place` tells ("set on a kesh.TrainOptions passed as
// options", for the fields of an options object the method takes).
struct KeywordsElsewhere {
  std::vector<std::string> keys;
  const char* place = "";
};

// Warns (UserWarning) naming each keyword of `kwargs` that is not in
// `accepted`, and then every accepted keyword. `accepted` lists every
// keyword the method reads, its named parameters included, so that a typo of
// one of them points at the right spelling. An unknown keyword that is one
// of `elsewhere.keys` is also told where it goes. `method` is the name the
// caller wrote ("MachRetriever.train"). With warnings turned into errors the
// call ends with that error before anything runs.
void warnUnknownKeywords(const char* method, const py::kwargs& kwargs,
                         const std::vector<std::string>& accepted,
                         const KeywordsElsewhere& elsewhere = {});

}  // namespace velmora::python
